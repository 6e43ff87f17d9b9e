#pragma once
// The search of project discovery: the explicit roots of the request, the projects carried
// forward from the cache (membership runs), the file-name query of the search root and its
// project folders, and a bounded breadth-first walk of the search root. Each candidate is
// handed to the classification, which fills the collector.
//
// Nothing here fails: every problem becomes a scan warning and marks the result truncated.
// Only a session that is no longer active ends the search, with the outcome cancelled (an
// empty optional). Runs on the discovery's thread; another thread may cancel the session at
// any time, which also kills the running query child.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_discovery/cache.hpp"
#include "ide_discovery/classification.hpp"
#include "ide_discovery/collector.hpp"
#include "ide_discovery/request.hpp"
#include "ide_discovery/session.hpp"
#include "platform/spotlight.hpp"

namespace velmora::ide_discovery {

inline constexpr std::uint64_t kWalkDirectoryLimit = 20'000;
inline constexpr unsigned kWalkDepthLimit = 9;
inline constexpr std::size_t kWalkEntriesExamined = 4'096;
inline constexpr std::uint64_t kSpotlightOutputLimit = 4'194'304;
inline constexpr std::uint64_t kSpotlightLineLimit = 10'000;
inline constexpr std::size_t kSpotlightReadBuffer = 8'192;
inline constexpr std::string_view kExplicitRootLabel = "explicit project root";
inline constexpr std::string_view kSpotlightRootLabel = "Spotlight project root";

// The search root: without the home scope, the request's root as given, else HOME (an empty
// HOME counts as unset). With the home scope, the canonical request root when it is a
// directory inside the canonical home, else the canonical home. Fails with a Message.
Result<std::filesystem::path> resolve_search_root(const IdeFilesystemDiscoveryRequest& request);

// The file-name query of one root; tests substitute their own program here.
using SpotlightQueryBuilder = std::function<platform::SpotlightQuery(const std::filesystem::path& root)>;
// The platform's query for "product.properties" under the root.
platform::SpotlightQuery default_spotlight_query(const std::filesystem::path& root);

struct SearchArguments {
  std::filesystem::path search_root;
  std::uint64_t result_limit = 128;
  CachedDiskUsageMap cached_disk_usage;
  bool prefer_cached_disk_usage = false;
  bool membership_only = false;
  std::vector<std::filesystem::path> explicit_project_roots;
  bool own_scope = false;
  bool explicit_roots_only = false;
  CachedDiscoverySeed seed;
};

// The whole search. None: the session stopped it.
std::optional<DiscoveryResult> discover_from_root_with_disk_usage_cache_guarded(
    const SearchArguments& arguments, const IdeDiscoverySession* session,
    const SpotlightQueryBuilder& spotlight = default_spotlight_query);

// The bounded walk of the search root into the collector. False: the session stopped it.
bool discover_filesystem_breadth_first_guarded(const std::filesystem::path& search_root, bool membership_only,
                                               const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached,
                                               DiscoveryCollector& collector, const IdeDiscoverySession* session);

// One walked directory: classifies it when it is a project (no children then), otherwise
// answers the child directories worth walking, in listing order. None: the session stopped it.
std::optional<std::vector<std::filesystem::path>> inspect_walk_directory_guarded(
    const std::filesystem::path& directory, const std::filesystem::path& scope_root, bool membership_only,
    const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached, DiscoveryCollector& collector,
    const IdeDiscoverySession* session);

}  // namespace velmora::ide_discovery
