#pragma once
// APD access per IDE entry: the set of entries allowed to keep a cloud access token in their local
// server (migrating the earlier per-entry portal address dictionary into it). The engine call and
// the APD Portal address it passes on belong to the engine client.

#include <set>
#include <string>

#include "engine_client/apd_portal.hpp"
#include "platform/user_defaults.hpp"

namespace velmora::mac::APDAccessPreference {

inline const std::string enabledIDEIDsUserDefaultsKey = "apdAccessEnabledIDEIDs.v1";
inline const std::string legacyPortalURLsUserDefaultsKey = "apdPortalURLs";

// Merges and removes the legacy dictionary when it is there (and only then writes).
std::set<std::string> loadEnabledIDEIDs(UserDefaults& defaults);
void persistEnabledIDEIDs(const std::set<std::string>& identifiers, UserDefaults& defaults);

}  // namespace velmora::mac::APDAccessPreference
