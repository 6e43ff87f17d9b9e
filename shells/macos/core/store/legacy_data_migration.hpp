#pragma once
// The one-time import of the earlier app's (Pellbrook's) data on the first start of the production
// app: its custom project names and company names, merged under the current ones, and its IDE
// discovery cache when the current app has none. Runs at most until it succeeds once; every failure
// is silent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/user_defaults.hpp"

namespace velmora::mac::LegacyPellbrookDataMigration {

inline const std::string migratingBundleIdentifier = "com.dunmere.velmora";
inline const std::string legacyDefaultsDomain = "com.dunmere.pellbrook";
inline const std::string completionFlagKey = "Velmora.legacyPellbrookProjectPresentationMigration.v1";
inline const std::string displayNamesKey = "customIDEDisplayNames";
inline const std::string companyNamesKey = "customIDECompanyNames";

enum class CacheOutcome { copied, currentCacheExists, legacyCacheMissing, legacyCacheRejected, failed };

// `isStandardDefaults` tells whether `currentDefaults` is the process-wide defaults object itself;
// `legacyDomain` is the earlier app's domain (none reads as empty); the Application Support folder
// holds the "Pellbrook" and "Velmora" folders.
void migrateStandardInstallationIfNeeded(UserDefaults& currentDefaults, bool isStandardDefaults,
                                         const std::optional<std::string>& bundleIdentifier,
                                         const std::optional<std::string>& applicationSupportDirectory,
                                         const UserDefaults* legacyDomain);

std::map<std::string, std::string> normalizedLegacyProjectLabels(const std::optional<UserDefaults::Value>& value);
int mergeLegacyProjectLabels(const std::string& key, UserDefaults& currentDefaults, const UserDefaults* legacyDomain);
CacheOutcome migrateLegacyDiscoveryCache(const std::string& legacyCachePath, const std::string& currentCachePath,
                                         std::optional<std::uint64_t> currentUnixTimeMilliseconds);

}  // namespace velmora::mac::LegacyPellbrookDataMigration
