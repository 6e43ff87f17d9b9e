/*
 * Ends a splitter's stream, leaving it empty, and cuts the marker off an event line; the payload
 * is a view into the caller's text.
 */
#include "engine_client/marker_lines.hpp"

namespace velmora::mac {

std::optional<std::string> BoundedLineSplitter::finish() {
  std::optional<std::string> last;
  if (!discarding_) last = std::move(buffer_);
  buffer_.clear();
  discarding_ = false;
  return last;
}

std::optional<std::string_view> markedPayload(std::string_view line, std::string_view marker) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(marker)) return std::nullopt;
  return line.substr(marker.size());
}

}  // namespace velmora::mac
