#pragma once
// The APD Portal address the engine receives in its environment when an entry's APD access is on.

#include <string>

namespace velmora::mac::APDAccessPreference {

inline const std::string portalURLPath = "/starsystem/gwcp/planet/dev/app/apd/products";
// "https://", the portal host (a build setting: VELMORA_APD_PORTAL_HOST of the build, a placeholder
// on a reserved domain unless set), and the path.
std::string portalURL();

}  // namespace velmora::mac::APDAccessPreference
