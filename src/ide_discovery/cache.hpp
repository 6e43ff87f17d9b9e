#pragma once
// The discovery cache file: the last "ide_discovery.v1" snapshot, written whole by one rename
// and read back in four ways (the cached disk usage map, the cached disk usage time, the seed
// of a membership search, the entries of a cache-only answer). A cache is usable while it is at
// most 8 MiB, valid UTF-8, a snapshot of this schema and at most 7 days old; what happens to an
// unusable one depends on the reading (see each function).
//
// Also: the repair every entry restored from the cache goes through, and the assembly of a
// snapshot from a discovery result. All of it runs on the discovery's thread; the file is shared
// between processes without a lock (readers see the old or the new file, never a partial one).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_discovery/classification.hpp"
#include "ide_discovery/collector.hpp"
#include "ide_discovery/records.hpp"
#include "storage/disk_usage.hpp"

namespace velmora::ide_discovery {

inline constexpr std::uint64_t kDiscoveryCacheSizeLimit = 8'388'608;
inline constexpr std::uint64_t kDiscoveryCacheMaxAgeMs = 604'800'000;
inline constexpr std::size_t kDiscoveryCacheSeedLimit = 256;

// The reduced view of a cached snapshot: only the roots, sizes and times.
struct CachedIdeDiscoveryEntry {
  std::string project_root;
  std::optional<storage::ProjectDiskUsage> disk_usage;
  std::uint64_t last_seen_unix_ms = 0;
  bool operator==(const CachedIdeDiscoveryEntry&) const = default;
};

struct CachedIdeDiscoverySnapshot {
  std::string schema_version;
  std::uint64_t observed_at_unix_ms = 0;
  std::optional<std::uint64_t> disk_usage_observed_at_unix_ms;
  std::string search_root;
  std::vector<CachedIdeDiscoveryEntry> entries;
  bool operator==(const CachedIdeDiscoverySnapshot&) const = default;
};

// Strict: a repeated key fails, `schema_version` and `observed_at_unix_ms` are required, every
// other key of the full snapshot is skipped.
Result<CachedIdeDiscoverySnapshot> read_cached_ide_discovery_snapshot(std::string_view text);

// What a membership search starts from.
struct CachedDiscoverySeed {
  std::vector<IdeDiscoveryEntry> entries;  // file order, at most 256, one per path key; not repaired
  std::vector<std::string> warnings;       // at most one
  bool truncated = false;                  // cached projects may be missing
  bool recovery_required = false;          // the file is unusable and should be rewritten
};

// Writes the snapshot indented to ".{name}.{pid}.tmp" beside the path (parents created) and
// renames it into place; no sync, default permissions. Fails with the I/O error; a failed write
// leaves the previous file as it was.
Status write_cache_snapshot(const std::filesystem::path& cache_path, const IdeDiscoverySnapshot& snapshot);

// path_key of each cached root -> its cached disk usage (a later entry wins). Empty, silently,
// for every unusable cache.
CachedDiskUsageMap read_cached_disk_usage_map(const std::filesystem::path& cache_path, std::uint64_t now_unix_ms);

// The cached `disk_usage_observed_at_unix_ms` of a usable cache; nothing otherwise, silently.
std::optional<std::uint64_t> read_cached_disk_usage_observed_at(const std::filesystem::path& cache_path,
                                                                std::uint64_t now_unix_ms);

// The seed of a membership search. Never fails: a problem becomes at most one warning and the
// two flags.
CachedDiscoverySeed read_cache_seed(const std::filesystem::path& cache_path, std::uint64_t now_unix_ms);

// The entries of a cache-only answer and the cached facts the answer carries.
struct CacheOnlyRestore {
  std::uint64_t observed_at_unix_ms = 0;
  std::optional<std::uint64_t> disk_usage_observed_at_unix_ms;
  std::optional<std::string> search_root;  // the cached one; none when blank
  std::vector<IdeDiscoveryEntry> entries;  // restored, sorted, cut to the limit
};

// None for a missing, oversized, unparsable, wrongly versioned or too old cache (the caller
// answers the empty snapshot). Fails with the I/O error of any other read failure, content
// that is not UTF-8 included.
Result<std::optional<CacheOnlyRestore>> read_cache_snapshot(const std::filesystem::path& cache_path, std::size_t limit,
                                                            std::uint64_t now_unix_ms);

// The two ways of restoring entries: from the full cached entries (repaired) and from the
// reduced ones (classified afresh for membership). Both keep one entry per path key, refresh
// the cached sizes, keep a non-zero cached last-seen time and sort and cut to the limit.
std::vector<IdeDiscoveryEntry> restore_cached_entries(const IdeDiscoverySnapshot& cached, std::size_t limit);
std::vector<IdeDiscoveryEntry> restore_cached_entries(const CachedIdeDiscoverySnapshot& cached, std::size_t limit);

// The canonical project root of a cached root text, when it still is one (probed within its
// own canonical path); none, silently, otherwise.
std::optional<std::filesystem::path> validated_cached_project_root(std::string_view root);

// A cached entry repaired for its validated root: identity, confidence, last-seen time (now),
// display name when blank, product facts, one "product_properties" item, and the logo kept
// only when it still is a plain supported file directly in the project's logos folder.
IdeDiscoveryEntry sanitize_cached_membership_entry(IdeDiscoveryEntry entry, const std::filesystem::path& root);

// The listing order (stable), then everything beyond the limit dropped.
void sort_and_truncate_cached_entries(std::vector<IdeDiscoveryEntry>& entries, std::size_t limit);

// The snapshot of a search result: coverage from its truncated flag, summary from its counters.
IdeDiscoverySnapshot snapshot_from_result(std::string mode, std::string search_root, DiscoveryResult result,
                                          std::uint64_t observed_at_unix_ms);

// Mode "cache", coverage "truncated", nothing found, observed now.
IdeDiscoverySnapshot empty_snapshot(std::string search_root);

// Milliseconds since 1970-01-01 UTC; 0 before it, the largest value on overflow.
std::uint64_t unix_time_millis();

}  // namespace velmora::ide_discovery
