#pragma once
// The user's "Block Build, tests and server start when memory is low" setting, shared by
// project Builds and server starts: an explicit choice wins, else the app's stored preference,
// else off. Never fails; reads one small file.

#include <optional>
#include <string_view>

namespace velmora::workspace_memory_preference {

// The app's preference key.
inline constexpr std::string_view kBlockServerStartOnLowMemoryKey = "blockServerStartOnLowMemory.v1";

// `explicit_value` when given; else the stored Boolean, false when absent or of another type.
bool server_start_memory_preference(std::optional<bool> explicit_value);
// The same preference for a Build.
bool block_build_on_low_memory(std::optional<bool> explicit_value);

}  // namespace velmora::workspace_memory_preference
