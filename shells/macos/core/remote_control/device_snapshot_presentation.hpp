#pragma once
// How this Mac's IDE instances are named for other devices and which of them are confirmed absent:
// - the instance title: the user's custom project title when it is safe to show, else the project
//   folder's name (never a path, a URL or a connection string);
// - the set of redacted instance ids confirmed absent on this Mac, kept in user defaults.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "platform/user_defaults.hpp"

namespace velmora::mac {

namespace AccountDeviceSnapshotBuilder {
inline const std::string titleFallback = "Unnamed Instance";
inline constexpr std::size_t labelLimit = 80;
// Control characters removed, white space runs collapsed, a URL or JDBC text replaced by the
// fallback, a file path by its last component, cut to `limit` characters.
std::string safeLabel(std::string_view value, std::string_view fallback, std::size_t limit);
std::string instanceTitle(const IdeDiscoveryEntry& entry, const std::map<std::string, std::string>& customDisplayNames);
}  // namespace AccountDeviceSnapshotBuilder

namespace AccountDeviceConfirmedAbsencePersistence {
inline const std::string userDefaultsKey = "accountDeviceConfirmedAbsentIDEInstanceIDsV2";
inline const std::string legacyScopedUserDefaultsKey = "accountDeviceConfirmedAbsentIDEInstanceIDsV1";
inline constexpr std::size_t maximumIDs = 512;
inline constexpr std::size_t maximumPayloadBytes = 262144;
std::set<std::string> load(const UserDefaults& defaults);
}  // namespace AccountDeviceConfirmedAbsencePersistence

}  // namespace velmora::mac
