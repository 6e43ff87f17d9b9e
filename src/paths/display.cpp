/*
 * Turns a path's native bytes into text through text::lossy_utf8.
 */
#include "paths/display.hpp"

#include "text/text.hpp"

namespace velmora::paths {

std::string display(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace velmora::paths
