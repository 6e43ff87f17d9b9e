#pragma once
// How the app recognises the engine's refusal of a server start for lack of memory.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac::ServerStartMemoryPreference {

inline constexpr std::string_view blockedStartErrorPrefix =
    "Velmora blocked server start: insufficient memory for before-launch Build";

// The first line (split at every line break, each trimmed) that begins with the prefix.
std::optional<std::string> blockedStartErrorLine(std::string_view output);

}  // namespace velmora::mac::ServerStartMemoryPreference
