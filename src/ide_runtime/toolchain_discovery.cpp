/*
 * Answers a toolchain request either by scanning the default macOS roots or by reading back an
 * earlier scan from a cache file. Both ways end in the same snapshot record, with its lists cut to
 * the request's bound and its cache times counted from the moment of the scan. A cache that is
 * absent, too large, too old or of another schema becomes an empty snapshot, while a failed read
 * or write is returned as an error. A cache answer does not trigger a scan, so the caller has to
 * ask for one.
 */
#include "ide_runtime/toolchain_discovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ide_runtime/cache_file.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "numeric/saturating.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

constexpr std::string_view kMode = "known_locations";
constexpr std::string_view kCacheMode = "cache";
constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kSearchScope = "bounded_macos_applications_jvms_toolbox_and_app_owned_portable_toolchains";
constexpr std::uint64_t kDefaultBound = 64;
constexpr std::uint64_t kLargestBound = 128;
constexpr std::size_t kIdeCap = 64;

std::size_t effective_bound(const std::optional<std::uint64_t>& max_results) {
  // Absent gives 64, 0 becomes 1 and 1000 becomes 128; the clamp runs on 64 bits, before the cast.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_results.value_or(kDefaultBound), 1, kLargestBound));
}

void cut_lists(ToolchainDiscoverySnapshot& snapshot, std::size_t bound) {
  // Installations have a second cap: with a bound of 128 up to 128 runtime candidates stay, but at
  // most 64 installations.
  if (snapshot.ide_installations.size() > std::min(bound, kIdeCap)) {
    snapshot.ide_installations.resize(std::min(bound, kIdeCap));
  }
  if (snapshot.runtime_candidates.size() > bound) snapshot.runtime_candidates.resize(bound);
}

ToolchainDiscoveryCacheStatus cache_status(const std::optional<std::filesystem::path>& cache_path,
                                           std::uint64_t observed) {
  ToolchainDiscoveryCacheStatus status;
  if (cache_path) status.cache_path = paths::display(*cache_path);
  // Both times derive from the scan's time and not from the time of the answer, so reading the
  // cache does not extend its life. The saturating sum keeps a huge stamp from a cache file from
  // wrapping to an early time.
  status.expires_at_unix_ms = numeric::saturating_add(observed, kToolchainCacheLifetimeMs);
  status.next_refresh_not_before_unix_ms = numeric::saturating_add(observed, kToolchainRefreshFloorMs);
  return status;
}

ToolchainDiscoverySnapshot base_snapshot(std::uint64_t observed, std::string_view mode) {
  ToolchainDiscoverySnapshot snapshot;
  snapshot.schema_version = std::string(kToolchainDiscoverySchema);
  snapshot.observed_at_unix_ms = observed;
  snapshot.mode = std::string(mode);
  snapshot.platform = std::string(kPlatform);
  snapshot.search_scope = std::string(kSearchScope);
  return snapshot;
}

// The cache file's text: nothing when it does not exist or exceeds the bound (both answered
// with the empty snapshot); the I/O error for any other failure.
Result<std::optional<std::string>> read_cache_text(const std::filesystem::path& path) {
  // Non-blocking, so a named pipe in place of the file cannot hold the command.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return IoError::last();
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is tried again.
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    // Tested before the append, so the text in memory stays within the limit; a file of exactly
    // the limit is still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kToolchainCacheMaxBytes) return std::optional<std::string>{};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(bytes)) return IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8");
  return std::optional<std::string>{std::move(bytes)};
}

Result<ToolchainDiscoverySnapshot> answer_from_cache(const ToolchainDiscoveryRequest& request) {
  if (!request.cache_path) return empty_toolchain_snapshot(std::nullopt);
  const auto text = TRY(read_cache_text(*request.cache_path));
  if (!text) return empty_toolchain_snapshot(request.cache_path);
  auto cached = read_toolchain_snapshot(*text);
  if (!cached || cached->schema_version != kToolchainDiscoverySchema)
    return empty_toolchain_snapshot(request.cache_path);
  const std::uint64_t now = unix_time_millis();
  const std::uint64_t observed = cached->observed_at_unix_ms;
  // A stamp later than the clock, as after the clock was set back, counts as age 0; the plain
  // unsigned difference would wrap to a huge age.
  const std::uint64_t age = now > observed ? now - observed : 0;
  if (age > kToolchainCacheLifetimeMs) return empty_toolchain_snapshot(request.cache_path);

  ToolchainDiscoverySnapshot snapshot = std::move(*cached);
  // These fields describe this answer, so the values read from the file are replaced; the lists,
  // the platform and the scan time are kept.
  snapshot.mode = std::string(kCacheMode);
  snapshot.search_scope = std::string(kSearchScope);
  snapshot.safety = ToolchainDiscoverySafety{};
  // The file may hold more than this request wants. It cannot give more than was stored: a scan
  // saved with a bound of 10 yields at most 10 entries per list, even for a request of 100.
  cut_lists(snapshot, effective_bound(request.max_results));
  snapshot.scan_warnings.clear();
  snapshot.warnings.clear();
  snapshot.cache_status = cache_status(request.cache_path, observed);
  snapshot.cache_status.cache_hit = true;
  return snapshot;
}

Status write_cache(const std::filesystem::path& cache_path, const ToolchainDiscoverySnapshot& snapshot) {
  // The two flags tell how one answer came about, so they are cleared in a copy and the caller's
  // snapshot stays as it is.
  ToolchainDiscoverySnapshot stored = snapshot;
  stored.cache_status.cache_hit = false;
  stored.cache_status.cache_written = false;
  return replace_cache_file(cache_path, to_json_text(stored, true));
}

Result<ToolchainDiscoverySnapshot> fresh_scan(const ToolchainDiscoveryRequest& request) {
  GlobalRuntimeDiscovery found = discover_global_runtime(RuntimeDiscoveryRoots::default_macos());
  // Taken after the scan, so the cache lifetime starts when the results are complete.
  const std::uint64_t observed = unix_time_millis();
  ToolchainDiscoverySnapshot snapshot = base_snapshot(observed, kMode);
  snapshot.cache_status = cache_status(request.cache_path, observed);
  snapshot.ide_installations = std::move(found.ide_installations);
  snapshot.runtime_candidates = std::move(found.runtime_candidates);
  cut_lists(snapshot, effective_bound(request.max_results));
  // The same warnings go into both fields; the copy must come before the move, which leaves the
  // source unspecified.
  snapshot.scan_warnings = found.warnings;
  snapshot.warnings = std::move(found.warnings);
  if (request.write_cache && request.cache_path) {
    // The lists are already cut, so the file holds the bounded result. A failed write ends the
    // whole request with its error and the scan result is dropped; the flag below is therefore set
    // only after success, and the stored file has it false.
    TRY(write_cache(*request.cache_path, snapshot));
    snapshot.cache_status.cache_written = true;
  }
  return snapshot;
}

}  // namespace

ToolchainDiscoverySnapshot empty_toolchain_snapshot(const std::optional<std::filesystem::path>& cache_path) {
  const std::uint64_t now = unix_time_millis();
  ToolchainDiscoverySnapshot snapshot = base_snapshot(now, kCacheMode);
  // The times count from now, although nothing was scanned.
  snapshot.cache_status = cache_status(cache_path, now);
  return snapshot;
}

Result<ToolchainDiscoverySnapshot> discover_toolchains(const ToolchainDiscoveryRequest& request) {
  // Tested first, so `write_cache` has no effect on a cache-only request.
  if (request.cache_only) return answer_from_cache(request);
  return fresh_scan(request);
}

}  // namespace velmora::ide_runtime
