#pragma once
// Draining a child's output pipe: leaving out marked lines, decoding UTF-8 across read
// boundaries, budgeted capture and streaming to the caller as the bytes arrive.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::mac {

// Leaves out every line (ending with "\n", which belongs to it) that begins with one of the
// prefixes, deciding as soon as enough bytes have arrived; bytes of an undecided line start are
// held back until then.
class ExcludedLineDataFilter {
 public:
  explicit ExcludedLineDataFilter(const std::vector<std::string>& prefixes);
  std::string consume(std::string_view chunk);
  // End of stream: an undecided line start is released (it stays in the output).
  std::string finish();

 private:
  struct Undecided {
    std::string bytes;
  };
  struct Keeping {};
  struct Dropping {};
  std::vector<std::string> prefixes_;
  std::variant<Undecided, Keeping, Dropping> state_;
};

// Turns a byte stream into text: ill-formed sequences become U+FFFD, and only a well-formed but
// unfinished sequence at the end of a chunk is held back for the next one.
class IncrementalUTF8TextDecoder {
 public:
  std::string consume(std::string_view chunk);
  std::string finish();
  // Length of the longest well-formed but unfinished UTF-8 sequence at the end of `bytes`.
  static std::size_t incompleteValidSequenceSuffixCount(std::string_view bytes);

 private:
  std::string pending_;
};

// Decodes bytes as UTF-8 with U+FFFD for ill-formed sequences (fast for ASCII).
std::string decodeUTF8Lossy(std::string_view bytes);

using TextStream = std::function<void(std::string_view)>;
using DataStream = std::function<void(std::string_view)>;

// Reads `fd` to its end and returns the captured text (within `captureLimit` bytes when given).
// Raw chunks reach `dataStreamOutput` before the text of the same chunk reaches `streamOutput`;
// empty text fragments are not delivered. Callbacks run on the calling thread.
std::string readText(int fd, std::optional<std::int64_t> captureLimit, const TextStream& streamOutput,
                     const DataStream& dataStreamOutput, const std::vector<std::string>& captureExcludedLinePrefixes,
                     const std::vector<std::string>& streamExcludedLinePrefixes);

// Reads `fd` to its end and returns its last `captureLimit` bytes (none below 1).
std::string readBoundedData(int fd, std::int64_t captureLimit, const DataStream& streamOutput);

// One blocking read of whatever is available; empty at the end of the stream (or on an error).
std::string_view readChunk(int fd, std::span<char> buffer);

}  // namespace velmora::mac
