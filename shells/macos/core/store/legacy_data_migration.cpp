/*
 * Brings project labels and the discovery cache from a legacy preferences domain and folder into
 * the current ones, filling gaps without replacing what is already there. The entry point checks
 * its gates, merges two label dictionaries, copies the cache, and sets the completion flag last. A
 * run that ends before the flag is set is therefore repeated by the next call, which skips roots
 * already labelled and a cache file already in place.
 */
#include "store/legacy_data_migration.hpp"

#include <set>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/file_io.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"

namespace velmora::mac::LegacyPellbrookDataMigration {

namespace {
// 8 MiB (8 × 1024 × 1024), applied both to the file read and to the parse that checks it.
constexpr std::uint64_t kMaximumCacheBytes = 8'388'608;
constexpr std::int64_t kMaximumCacheEntries = 256;

std::string rootKey(std::string_view path) { return OverviewProcessGrouping::normalizedProjectPath(path); }
}  // namespace

// Entries with a relative path, an empty key, a non-string value or a blank label are dropped.
// When two paths normalize to the same key, the one visited later wins.
std::map<std::string, std::string> normalizedLegacyProjectLabels(const std::optional<UserDefaults::Value>& value) {
  std::map<std::string, std::string> labels;
  const auto* dictionary = value ? std::get_if<UserDefaults::Dictionary>(&*value) : nullptr;
  if (dictionary == nullptr) return labels;
  for (const auto& [path, stored] : *dictionary) {
    if (!isAbsolutePathText(path)) continue;
    auto key = rootKey(path);
    const auto* label = std::get_if<std::string>(&stored);
    if (key.empty() || label == nullptr) continue;
    const auto trimmed = text::trim(*label);
    if (trimmed.empty()) continue;
    labels.insert_or_assign(std::move(key), std::string(trimmed));
  }
  return labels;
}

int mergeLegacyProjectLabels(const std::string& key, UserDefaults& currentDefaults, const UserDefaults* legacyDomain) {
  const auto earlier = normalizedLegacyProjectLabels(legacyDomain ? legacyDomain->object(key) : std::nullopt);
  if (earlier.empty()) return 0;
  UserDefaults::Dictionary current;
  if (const auto stored = currentDefaults.object(key))
    if (const auto* dictionary = std::get_if<UserDefaults::Dictionary>(&*stored))
      for (const auto& [root, value] : *dictionary)
        if (std::holds_alternative<std::string>(value)) current.emplace(root, value);
  // Compares normalized roots, because a current key may be spelled differently: if it normalizes
  // to /a/b, an earlier label for /a/b is skipped and the current spelling stays.
  std::set<std::string> labelled;
  for (const auto& [root, value] : current)
    if (isAbsolutePathText(root))
      if (auto normalized = rootKey(root); !normalized.empty()) labelled.insert(std::move(normalized));
  int added = 0;
  for (const auto& [root, label] : earlier) {  // ascending
    if (!labelled.insert(root).second) continue;
    current.emplace(root, label);
    ++added;
  }
  // With nothing added, the stored preference is not rewritten.
  if (added > 0) currentDefaults.set(key, std::move(current));
  return added;
}

CacheOutcome migrateLegacyDiscoveryCache(const std::string& legacyCachePath, const std::string& currentCachePath,
                                         std::optional<std::uint64_t> now) {
  if (fileExists(currentCachePath)) return CacheOutcome::currentCacheExists;
  if (!fileExists(legacyCachePath)) return CacheOutcome::legacyCacheMissing;
  const auto bytes = readBoundedRegularFile(legacyCachePath, kMaximumCacheBytes);
  if (!bytes) {
    // Only a failed read counts as failed, which the caller retries; other read errors are final
    // rejections.
    return bytes.error() == BoundedReadFailure::readFailed ? CacheOutcome::failed : CacheOutcome::legacyCacheRejected;
  }
  // The parse serves only as a check that at least one entry is usable; the original bytes are
  // what gets copied.
  if (IDEStartupPresentation::rememberedEntries(*bytes, static_cast<std::int64_t>(kMaximumCacheBytes),
                                                kMaximumCacheEntries, now)
          .empty())
    return CacheOutcome::legacyCacheRejected;
  // Relies on the path containing a slash; otherwise the whole path would be taken as the folder.
  const auto folder = currentCachePath.substr(0, currentCachePath.find_last_of('/'));
  if (!createDirectories(folder) || !writeFileAtomically(currentCachePath, *bytes)) return CacheOutcome::failed;
  return CacheOutcome::copied;
}

void migrateStandardInstallationIfNeeded(UserDefaults& currentDefaults, bool isStandardDefaults,
                                         const std::optional<std::string>& bundleIdentifier,
                                         const std::optional<std::string>& applicationSupportDirectory,
                                         const UserDefaults* legacyDomain) {
  if (!isStandardDefaults || !bundleIdentifier || *bundleIdentifier != migratingBundleIdentifier) return;
  if (!applicationSupportDirectory) return;
  if (storedBoolean(currentDefaults, completionFlagKey).value_or(false)) return;
  mergeLegacyProjectLabels(displayNamesKey, currentDefaults, legacyDomain);
  mergeLegacyProjectLabels(companyNamesKey, currentDefaults, legacyDomain);
  const auto outcome =
      migrateLegacyDiscoveryCache(*applicationSupportDirectory + "/Pellbrook/ide-discovery-cache.json",
                                  *applicationSupportDirectory + "/Velmora/ide-discovery-cache.json", std::nullopt);
  // A missing, rejected or already present cache also completes the migration, so labels are not
  // merged again on later launches.
  if (outcome != CacheOutcome::failed) currentDefaults.set(completionFlagKey, true);
}

}  // namespace velmora::mac::LegacyPellbrookDataMigration
