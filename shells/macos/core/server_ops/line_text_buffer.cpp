#include "server_ops/line_text_buffer.hpp"

#include "support/unicode.hpp"

namespace velmora::mac {

std::vector<std::string> BoundedTextLines::consume(std::string_view text) {
  buffer_.append(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = buffer_.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.emplace_back(buffer_, start, feed - start);
  }
  buffer_.erase(0, start);
  if (buffer_.size() > 65'536) buffer_ = unicode::characterSuffix(buffer_, 4'096);
  return lines;
}

}  // namespace velmora::mac
