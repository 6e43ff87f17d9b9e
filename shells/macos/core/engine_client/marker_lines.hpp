#pragma once
// The line discipline of the engine's marked event lines on standard error: lines end at a line
// feed; a line whose body grew past the decoder's limit is dropped up to its line feed; a last
// line without a line feed is handed over at the end. Chunks may split a line, a character or a
// marker anywhere. Memory stays within the limit however long a line is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/decoding.hpp"

namespace velmora::mac {

class BoundedLineSplitter {
 public:
  explicit BoundedLineSplitter(std::size_t maximumLineBytes) : maximum_(maximumLineBytes) {}

  // Calls `line(body)` for every line this chunk completes that stayed within the limit, in order.
  template <class F>
  void consume(std::string_view chunk, F&& line) {
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      const std::string_view part = chunk.substr(0, feed);
      if (!discarding_) {
        if (buffer_.size() + part.size() > maximum_) {
          buffer_.clear();
          discarding_ = true;
        } else {
          buffer_.append(part);
        }
      }
      if (feed == std::string_view::npos) return;
      if (!discarding_) line(std::string_view(buffer_));
      buffer_.clear();
      discarding_ = false;
      chunk.remove_prefix(feed + 1);
    }
  }

  // The end of the stream: the last line without a line feed, unless it is being dropped. Empties
  // the splitter.
  std::optional<std::string> finish();

 private:
  std::size_t maximum_;
  std::string buffer_;
  bool discarding_ = false;
};

// The text after `marker` when the line (one carriage return at its end removed) begins with it.
std::optional<std::string_view> markedPayload(std::string_view line, std::string_view marker);

// A decoder of one kind of marked record line, for one engine run: `Record` names its marker
// (`streamPrefix`), its JSON reader (`decode`) and its acceptance check (`satisfiesBridgeContract`).
// Lines without the marker, malformed records and refused ones are dropped without trace.
template <class Record, std::size_t MaximumRecordUTF8Bytes>
class MarkedRecordStreamDecoder {
 public:
  static constexpr std::size_t maximumRecordUTF8Bytes = MaximumRecordUTF8Bytes;

  // The records of every line this chunk completes, in line order.
  std::vector<Record> consume(std::string_view chunk) {
    std::vector<Record> records;
    lines_.consume(chunk, [&](std::string_view line) {
      if (auto record = decodeLine(line)) records.push_back(std::move(*record));
    });
    return records;
  }
  // Once, after the stream ended: a last line without a line feed.
  std::vector<Record> finish() {
    std::vector<Record> records;
    if (const auto last = lines_.finish()) {
      if (auto record = decodeLine(*last)) records.push_back(std::move(*record));
    }
    return records;
  }

 private:
  static std::optional<Record> decodeLine(std::string_view line) {
    const auto payload = markedPayload(line, Record::streamPrefix);
    if (!payload) return std::nullopt;
    auto record = decodeDocument(*payload, Record::decode);
    if (!record || !record->satisfiesBridgeContract()) return std::nullopt;
    return std::move(*record);
  }
  BoundedLineSplitter lines_{MaximumRecordUTF8Bytes};
};

}  // namespace velmora::mac
