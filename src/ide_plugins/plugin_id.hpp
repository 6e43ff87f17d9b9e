#pragma once
// The plug-in id rule the whole plug-in feature shares: 1 to 512 bytes without NUL, line feed or
// carriage return. Pure.

#include <cstddef>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_plugins {

inline constexpr std::size_t kMaxPluginIdBytes = 512;

// The text as passed (callers trim first where they say so); fails with "plugin id is empty or
// contains unsupported characters".
[[nodiscard]] Status validate_plugin_id(std::string_view id);

}  // namespace velmora::ide_plugins
