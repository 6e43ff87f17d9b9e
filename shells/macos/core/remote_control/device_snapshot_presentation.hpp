#pragma once
// How this Mac's IDE instances are named for other devices and which of them are confirmed absent:
// - the instance title: the user's custom project title when it is safe to show, else the project
//   folder's name (never a path, a URL or a connection string);
// - the redacted instance id: a short digest of a project root and an Application name, so other
//   devices can tell instances apart without learning the path;
// - the set of redacted instance ids confirmed absent on this Mac, kept in user defaults.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The first line of every hashed text; changing it changes every id this Mac has ever published.
inline constexpr std::string_view redactedIDDomainLine = "velmora.account-device.ide-instance.v1\n";
static_assert(redactedIDDomainLine.size() == 39 && redactedIDDomainLine.back() == '\n');
// "ide-" and the first 16 hexadecimal digits of the SHA-256 of the domain line, the normalized
// project path, a line feed and the Application name as given (callers trim it; no fallback).
std::string redactedIDEInstanceID(std::string_view projectRoot, std::string_view applicationName);
// The ids of the root for the empty name and for each of `applicationNames`.
std::set<std::string> redactedIDEInstanceCoverageIDs(std::string_view projectRoot,
                                                     const std::vector<std::string>& applicationNames);
}  // namespace AccountDeviceSnapshotBuilder

namespace AccountDeviceConfirmedAbsencePersistence {
inline const std::string userDefaultsKey = "accountDeviceConfirmedAbsentIDEInstanceIDsV2";
inline const std::string legacyScopedUserDefaultsKey = "accountDeviceConfirmedAbsentIDEInstanceIDsV1";
inline constexpr std::size_t maximumIDs = 512;
inline constexpr std::size_t maximumPayloadBytes = 262144;
std::set<std::string> load(const UserDefaults& defaults);
// Keeps exactly the valid ones of `ids` (at most 512, preferring ids not stored before); an empty
// set removes both keys. Nothing is written when the encoded set would not fit.
void save(const std::set<std::string>& ids, UserDefaults& defaults);
}  // namespace AccountDeviceConfirmedAbsencePersistence

}  // namespace velmora::mac
