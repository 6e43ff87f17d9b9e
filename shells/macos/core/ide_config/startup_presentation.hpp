#pragma once
// What the project list shows before discovery has answered, and which folders may be shown at all:
// the snapshot the engine's discovery left in its cache file becomes remembered entries, merged
// with fresh results until a complete pass holds authority; deletion quarantines and private build
// workspaces never appear; the list keeps its order while a project is being deleted. Pure.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"

namespace velmora::mac {

// An absolute path as the platform writes one: "/" or "~" first, untrimmed.
bool isAbsolutePathText(std::string_view path);

namespace IDEStartupPresentation {
inline constexpr std::uint64_t maximumCacheAgeMilliseconds = 604'800'000;
// The snapshot's entries, or none at all when a bound is not positive, the bytes are empty or too
// many, they do not decode, the version is not "ide_discovery.v1", the snapshot is more than seven
// days old (a future stamp counts as fresh) or it holds more entries than allowed.
std::vector<IdeDiscoveryEntry> rememberedEntries(std::string_view data, std::int64_t maximumByteCount,
                                                 std::int64_t maximumEntryCount,
                                                 std::optional<std::uint64_t> currentUnixTimeMilliseconds);
std::vector<IdeDiscoveryEntry> mergedEntries(const std::vector<IdeDiscoveryEntry>& remembered,
                                             const std::vector<IdeDiscoveryEntry>& validated,
                                             bool hasCompleteMembershipAuthority);
// Seconds since 1970 of the snapshot's exact disk-usage measurement, when every entry has one.
std::optional<double> exactDiskUsageRefreshDate(const IdeDiscoverySnapshot& snapshot,
                                                std::optional<std::uint64_t> currentUnixTimeMilliseconds);
std::vector<std::string> cacheHintBootstrapProjectRoots(const std::vector<IdeDiscoveryEntry>& remembered,
                                                        const std::vector<IdeDiscoveryEntry>& validated);
std::vector<IdeDiscoveryEntry> applyingRememberedEnrichment(const std::vector<IdeDiscoveryEntry>& remembered,
                                                            const std::vector<IdeDiscoveryEntry>& validated);
// `isDirectory` answers for a path; the live form asks the file system.
bool rememberedOpenTargetIsAvailable(const IdeDiscoveryEntry& presentedEntry,
                                     const std::vector<IdeDiscoveryEntry>& rememberedEntries,
                                     const std::function<bool(const std::string&)>& isDirectory);
std::uint64_t currentUnixTimeMilliseconds();
}  // namespace IDEStartupPresentation

namespace IDEProjectPresentationPolicy {
bool isVisibleProjectRoot(std::string_view path);
std::optional<std::string> visibleProjectRootKey(std::string_view path);
std::vector<IdeDiscoveryEntry> visibleEntries(const std::vector<IdeDiscoveryEntry>& entries);
std::vector<std::string> projectRootOrder(const std::vector<IdeDiscoveryEntry>& entries);
std::vector<IdeDiscoveryEntry> ordered(const std::vector<IdeDiscoveryEntry>& entries,
                                       const std::vector<std::string>& preservingProjectRootOrder);
}  // namespace IDEProjectPresentationPolicy

}  // namespace velmora::mac
