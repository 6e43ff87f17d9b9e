#pragma once
// The line discipline of the engine's marked event lines on standard error: lines end at a line
// feed; a line whose body grew past the decoder's limit is dropped up to its line feed; a last
// line without a line feed is handed over at the end. Chunks may split a line, a character or a
// marker anywhere. Memory stays within the limit however long a line is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmora::mac
