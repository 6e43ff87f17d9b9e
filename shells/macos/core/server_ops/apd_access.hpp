#pragma once
// APD access per IDE entry: the set of entries allowed to keep a cloud access token in their local
// server (migrating the earlier per-entry portal address dictionary into it), and the APD Portal
// address the engine receives in its environment. The engine call is a member of the engine client.

#include <set>
#include <string>

#include "platform/user_defaults.hpp"

namespace velmora::mac::APDAccessPreference {

inline const std::string enabledIDEIDsUserDefaultsKey = "apdAccessEnabledIDEIDs.v1";
inline const std::string legacyPortalURLsUserDefaultsKey = "apdPortalURLs";
inline const std::string portalURLPath = "/starsystem/gwcp/planet/dev/app/apd/products";
// "https://", the portal host (a build setting: VELMORA_APD_PORTAL_HOST of the build, a placeholder
// on a reserved domain unless set), and the path.
std::string portalURL();

// Merges and removes the legacy dictionary when it is there (and only then writes).
std::set<std::string> loadEnabledIDEIDs(UserDefaults& defaults);
void persistEnabledIDEIDs(const std::set<std::string>& identifiers, UserDefaults& defaults);

}  // namespace velmora::mac::APDAccessPreference
