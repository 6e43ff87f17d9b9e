#pragma once
// The text of a progress stream between line feeds. Text that never reaches a line feed is cut
// once it passes 65,536 bytes: only its last 4,096 characters are kept, so an endless line cannot
// grow the app's memory. Bytes go through the runner's incremental UTF-8 decoder first.

#include <string>
#include <string_view>
#include <vector>

#include "runner/output_stream.hpp"

namespace velmora::mac {

class BoundedTextLines {
 public:
  // The lines this chunk completes (without their line feeds), in order.
  std::vector<std::string> consume(std::string_view text);
  std::vector<std::string> consumeBytes(std::string_view bytes) { return consume(utf8_.consume(bytes)); }
  const std::string& pending() const { return buffer_; }

 private:
  IncrementalUTF8TextDecoder utf8_;
  std::string buffer_;
};

}  // namespace velmora::mac
