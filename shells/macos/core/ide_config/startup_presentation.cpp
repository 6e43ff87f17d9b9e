/*
 * Turns stored discovery bytes into list entries and decides which project roots may appear.
 * Stored bytes must pass the size, decoding, version, age and count checks, then go through the
 * same keyed merge as fresh results. The normalized root identifies an entry throughout: merging,
 * enrichment, ordering and the open check all match on it. No state is kept between calls; the
 * clock is read only when the caller gives no time, and folders are tested through the callback
 * passed in.
 */
#include "ide_config/startup_presentation.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "overview/overview_process_grouping.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

bool isAbsolutePathText(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '~'); }

namespace {

constexpr std::string_view kDeletionQuarantinePrefix = ".velmora-delete-";
constexpr std::string_view kPrivateBuildWorkspacePrefixes[] = {"velmora-jps-", "vl-input-capture-",
                                                               "vl-execution-tree-"};

// Empty text passes, so the caller checks the length first.
bool isLowercaseHex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Lowercasing first hides other spellings too and lets uppercase hex digits pass the check below.
// The quarantine prefix is enough by itself, but a workspace prefix must be followed by exactly 32
// hex digits, so a folder named "velmora-jps-notes" stays visible.
bool isHiddenComponent(std::string_view component) {
  const auto lowered = unicode::lowercased(component);
  if (lowered.starts_with(kDeletionQuarantinePrefix)) return true;
  for (const auto prefix : kPrivateBuildWorkspacePrefixes) {
    if (!lowered.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(lowered).substr(prefix.size());
    if (rest.size() == 32 && isLowercaseHex(rest)) return true;
  }
  return false;
}

std::string normalized(std::string_view path) { return OverviewProcessGrouping::normalizedProjectPath(path); }

// The startup root key: an absolute, visible path with a key.
std::optional<std::string> startupRootKey(const IdeDiscoveryEntry& entry) {
  // The root is tested as stored, before normalizing. visibleProjectRootKey does not make this
  // test, so the startup functions are stricter than the list policy about relative roots.
  if (!isAbsolutePathText(entry.projectRoot())) return std::nullopt;
  return IDEProjectPresentationPolicy::visibleProjectRootKey(entry.projectRoot());
}

std::optional<std::string> absoluteDirectoryKey(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const auto trimmed = text::trim(*path);
  if (trimmed.empty() || !isAbsolutePathText(trimmed)) return std::nullopt;
  return normalized(trimmed);
}

// A later entry replaces an earlier one with the same key, within a list and across lists, so the
// order of the lists decides which one wins. Entries without a startup key are dropped.
std::vector<IdeDiscoveryEntry> sortedByKey(const std::vector<const std::vector<IdeDiscoveryEntry>*>& lists) {
  std::map<std::string, IdeDiscoveryEntry> byKey;
  for (const auto* list : lists)
    for (const auto& entry : *list)
      if (auto key = startupRootKey(entry)) byKey.insert_or_assign(*key, entry);
  std::vector<IdeDiscoveryEntry> entries;
  for (auto& [key, entry] : byKey) entries.push_back(entry);
  return IdeDiscoveryCanonicalOrdering::sorted(entries);
}

}  // namespace

namespace IDEStartupPresentation {

std::uint64_t currentUnixTimeMilliseconds() {
  const double milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, and converting that to an unsigned integer
  // would be undefined.
  if (!std::isfinite(milliseconds) || milliseconds <= 0) return 0;
  return static_cast<std::uint64_t>(milliseconds);
}

std::vector<IdeDiscoveryEntry> rememberedEntries(std::string_view data, std::int64_t maximumByteCount,
                                                 std::int64_t maximumEntryCount, std::optional<std::uint64_t> now) {
  // The bounds are tested for being positive first, since a negative one would turn into a huge
  // limit in the unsigned casts. The byte limit applies before decoding, so oversized data is not
  // parsed.
  if (maximumByteCount < 1 || maximumEntryCount < 1 || data.empty() ||
      data.size() > static_cast<std::uint64_t>(maximumByteCount))
    return {};
  const auto snapshot = IdeDiscoverySnapshot::decode(data);
  if (!snapshot || snapshot->schemaVersion != "ide_discovery.v1") return {};
  const auto current = now.value_or(currentUnixTimeMilliseconds());
  // The first comparison keeps the unsigned subtraction from wrapping when the stamp lies in the
  // future. An age of exactly 604,800,000 ms is still accepted; one more is not.
  if (current >= snapshot->observedAtUnixMs && current - snapshot->observedAtUnixMs > maximumCacheAgeMilliseconds)
    return {};
  if (snapshot->entries.size() > static_cast<std::uint64_t>(maximumEntryCount)) return {};
  // Merging with an empty list removes hidden, relative and duplicate roots and sorts the rest.
  return mergedEntries(snapshot->entries, {}, false);
}

std::vector<IdeDiscoveryEntry> mergedEntries(const std::vector<IdeDiscoveryEntry>& remembered,
                                             const std::vector<IdeDiscoveryEntry>& validated,
                                             bool hasCompleteMembershipAuthority) {
  // Under full authority a remembered project missing from the validated list disappears.
  // Otherwise it stays, and a validated entry replaces the remembered one with the same root.
  if (hasCompleteMembershipAuthority) return sortedByKey({&validated});
  return sortedByKey({&remembered, &validated});
}

std::optional<double> exactDiskUsageRefreshDate(const IdeDiscoverySnapshot& snapshot,
                                                std::optional<std::uint64_t> now) {
  if (snapshot.entries.empty()) return std::nullopt;
  for (const auto& entry : snapshot.entries)
    if (!entry.fields().diskUsage) return std::nullopt;
  const auto observed = snapshot.diskUsageObservedAtUnixMs;
  // Unlike the age check for remembered entries, a future stamp is refused here. An accepted
  // 1,700,000,000,500 ms becomes 1,700,000,000.5 s.
  if (!observed || *observed == 0 || *observed > now.value_or(currentUnixTimeMilliseconds())) return std::nullopt;
  return static_cast<double>(*observed) / 1000.0;
}

std::vector<std::string> cacheHintBootstrapProjectRoots(const std::vector<IdeDiscoveryEntry>& remembered,
                                                        const std::vector<IdeDiscoveryEntry>& validated) {
  std::vector<std::string> roots;
  std::set<std::string> seen;
  // Remembered roots come first, and validated ones add only roots not yet seen. The result holds
  // normalized keys, not the paths as stored.
  for (const auto* list : {&remembered, &validated})
    for (const auto& entry : *list)
      if (auto key = startupRootKey(entry); key && seen.insert(*key).second) roots.push_back(*key);
  return roots;
}

// The validated list alone decides which projects appear; remembered entries only supply detail
// for roots found in both.
std::vector<IdeDiscoveryEntry> applyingRememberedEnrichment(const std::vector<IdeDiscoveryEntry>& remembered,
                                                            const std::vector<IdeDiscoveryEntry>& validated) {
  std::map<std::string, IdeDiscoveryEntry> byKey;
  for (const auto& entry : remembered)
    if (auto key = startupRootKey(entry)) byKey.insert_or_assign(*key, entry);
  std::vector<IdeDiscoveryEntry> result;
  for (const auto& entry : validated) {
    const auto key = startupRootKey(entry);
    if (!key) continue;
    const auto known = byKey.find(*key);
    if (known == byKey.end()) {
      result.push_back(entry);
      continue;
    }
    // The copy starts from the remembered fields, so everything except the product name and
    // version keeps its remembered value, even where the validated entry differs.
    auto fields = known->second.fields();
    fields.productName = entry.fields().productName;
    fields.productVersion = entry.fields().productVersion;
    result.emplace_back(std::move(fields));
  }
  return IdeDiscoveryCanonicalOrdering::sorted(result);
}

bool rememberedOpenTargetIsAvailable(const IdeDiscoveryEntry& presentedEntry,
                                     const std::vector<IdeDiscoveryEntry>& rememberedEntries,
                                     const std::function<bool(const std::string&)>& isDirectory) {
  if (presentedEntry.confidence() != IdeDiscoveryConfidence::high) return false;
  const auto key = startupRootKey(presentedEntry);
  if (!key) return false;
  const auto application = absoluteDirectoryKey(presentedEntry.selectedIDEAppPath());
  if (!application) return false;
  for (const auto& remembered : rememberedEntries) {
    // The first remembered entry with this root settles the answer; later ones are not consulted.
    // The comparisons run before isDirectory, so folders are only tested once root, application
    // and confidence agree.
    if (startupRootKey(remembered) != key) continue;
    return remembered.confidence() == IdeDiscoveryConfidence::high &&
           absoluteDirectoryKey(remembered.selectedIDEAppPath()) == application && isDirectory(*key) &&
           isDirectory(*application);
  }
  return false;
}

}  // namespace IDEStartupPresentation

namespace IDEProjectPresentationPolicy {

bool isVisibleProjectRoot(std::string_view path) {
  const auto key = normalized(path);
  if (key.empty()) return false;
  std::size_t start = 0;
  // Every component is tested, so a project inside a hidden folder is hidden too, such as
  // "/tmp/.velmora-delete-1/app".
  while (start <= key.size()) {
    const auto end = key.find('/', start);
    const auto component =
        std::string_view(key).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!component.empty() && isHiddenComponent(component)) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> visibleProjectRootKey(std::string_view path) {
  if (!isVisibleProjectRoot(path)) return std::nullopt;
  auto key = normalized(path);
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<IdeDiscoveryEntry> visibleEntries(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<IdeDiscoveryEntry> visible;
  for (const auto& entry : entries)
    if (isVisibleProjectRoot(entry.projectRoot())) visible.push_back(entry);
  return visible;
}

std::vector<std::string> projectRootOrder(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto& entry : entries)
    if (auto key = visibleProjectRootKey(entry.projectRoot()); key && seen.insert(*key).second) order.push_back(*key);
  return order;
}

std::vector<IdeDiscoveryEntry> ordered(const std::vector<IdeDiscoveryEntry>& entries,
                                       const std::vector<std::string>& preservingProjectRootOrder) {
  std::vector<std::pair<std::string, IdeDiscoveryEntry>> keyed;
  std::set<std::string> seen;
  // The first entry of a root is kept here, whereas the startup merge keeps the last.
  for (const auto& entry : entries)
    if (auto key = visibleProjectRootKey(entry.projectRoot()); key && seen.insert(*key).second)
      keyed.emplace_back(*key, entry);
  std::vector<IdeDiscoveryEntry> result;
  std::set<std::string> placed;
  // Listed roots without an entry are skipped, and unlisted entries follow in their incoming
  // order: entries A, B, C with the order C, X give C, A, B. The placed set keeps a path listed
  // twice from adding its entry twice.
  for (const auto& path : preservingProjectRootOrder) {
    const auto key = normalized(path);
    for (const auto& [entryKey, entry] : keyed)
      if (entryKey == key && placed.insert(entryKey).second) result.push_back(entry);
  }
  for (const auto& [entryKey, entry] : keyed)
    if (placed.insert(entryKey).second) result.push_back(entry);
  return result;
}

}  // namespace IDEProjectPresentationPolicy

}  // namespace velmora::mac
