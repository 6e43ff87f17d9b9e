/*
 * Checks one plug-in id by its length and by the bytes it holds, and changes nothing.
 */
#include "ide_plugins/plugin_id.hpp"

namespace velmora::ide_plugins {

Status validate_plugin_id(std::string_view id) {
  // The explicit length 3 keeps the leading NUL in the searched set; as a plain C string the set
  // would be empty.
  if (id.empty() || id.size() > kMaxPluginIdBytes ||
      id.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return VelmoraError::message("plugin id is empty or contains unsupported characters");
  }
  return ok();
}

}  // namespace velmora::ide_plugins
