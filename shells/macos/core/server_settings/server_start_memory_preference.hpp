#pragma once
// Whether a server start is refused when memory for its before-launch Build is short (one app-wide
// switch), and how the app recognises the engine's refusal of a start in its output.

#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac::ServerStartMemoryPreference {

inline constexpr std::string_view blockedStartErrorPrefix =
    "Velmora blocked server start: insufficient memory for before-launch Build";

inline const std::string storageKey = "blockServerStartOnLowMemory.v1";
inline constexpr bool defaultValue = false;
// The stored Boolean (or a stored number that is exactly 0 or 1), else the default.
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);

// The first line (split at every line break, each trimmed) that begins with the prefix.
std::optional<std::string> blockedStartErrorLine(std::string_view output);

}  // namespace velmora::mac::ServerStartMemoryPreference
