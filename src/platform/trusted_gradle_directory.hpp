#pragma once
// Where an administrator installs the Gradle bridges' init scripts: a directory every level of
// which, from "/" down, belongs to root and is writable by root only. Debian's /etc is root:root
// 0755; /usr/local can be group-writable (root:staff 2775) and would never pass.

#include <array>
#include <string_view>

namespace velmora::platform {

inline constexpr std::array<std::string_view, 3> kTrustedGradleChain = {"etc", "velmora", "gradle"};
inline constexpr std::string_view kTrustedGradleParent = "/etc/velmora";
inline constexpr std::string_view kTrustedGradleDirectory = "/etc/velmora/gradle";

}  // namespace velmora::platform
