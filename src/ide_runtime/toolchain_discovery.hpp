#pragma once
// `discover-toolchains`: the toolchain snapshot ("toolchain_discovery.v1") from a fresh scan
// of the known roots, or from the app's cache file, and the cache file itself.
//
// Runs to completion on the calling thread; no cancellation point and no time-out of its own
// (the scan is bounded by the inventory's own limits). The cache file is the only state: it is
// replaced as a whole by a rename, so a reader sees the old or the new file.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

struct ToolchainDiscoveryRequest {
  std::optional<std::uint64_t> max_results;  // bound on the lists: default 64, clamped to 1..128
  std::optional<std::filesystem::path> cache_path;
  bool cache_only = false;   // answer from the cache file only; never scan
  bool write_cache = false;  // after a fresh scan, replace the cache file
};

inline constexpr std::uint64_t kToolchainCacheLifetimeMs = 86'400'000;
inline constexpr std::uint64_t kToolchainRefreshFloorMs = 30'000;
// A cache file larger than this is not one the engine wrote; it is answered as an unusable
// cache (the empty snapshot).
inline constexpr std::uint64_t kToolchainCacheMaxBytes = 4'194'304;

// The whole command. With `cache_only`: the cached snapshot when the file is a readable
// "toolchain_discovery.v1" snapshot at most 24 hours old, else the empty snapshot; a missing
// file is no error, any other read failure (including invalid UTF-8) is the I/O error.
// Otherwise a fresh scan, written to the cache file when `write_cache` and a path are given;
// writing fails with the I/O error (directories, temporary file, rename).
Result<ToolchainDiscoverySnapshot> discover_toolchains(const ToolchainDiscoveryRequest& request);

// The answer given from an unusable cache: empty lists, mode "cache", stamped now.
ToolchainDiscoverySnapshot empty_toolchain_snapshot(const std::optional<std::filesystem::path>& cache_path);

}  // namespace velmora::ide_runtime
