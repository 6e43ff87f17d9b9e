/*
 * Maps the exact lower-case text of a launch profile to its value; the comparison ignores neither
 * case nor surrounding blanks.
 */
#include "server_settings/server_launch_profile.hpp"

namespace velmora::mac {

std::optional<ServerLaunchProfile> ServerLaunchProfile::fromRawValue(std::string_view text) {
  if (text == "normal") return ServerLaunchProfile(Case::normal);
  if (text == "lightweight") return ServerLaunchProfile(Case::lightweight);
  return std::nullopt;
}

}  // namespace velmora::mac
