/*
 * Turns one discovery request into a snapshot, either restored from the cache file or built by a
 * fresh search. Both entry points go through discover_ide_projects_inner, which checks session and
 * options, picks one of the two ways and checks the session again before answering. An empty
 * optional travels up as the sign of cancellation, separate from errors. In a searching run the
 * order matters: cached values are read first, then the search runs, then the cache may be
 * rewritten, and absent roots are worked out last.
 */
#include "ide_discovery/command.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ide_discovery/cache.hpp"
#include "ide_discovery/classification.hpp"
#include "ide_discovery/path_rules.hpp"
#include "paths/display.hpp"
#include "platform/path_query.hpp"
#include "text/text.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

using Outcome = std::optional<IdeDiscoverySnapshot>;

constexpr std::string_view kFilesystemMode = "filesystem";
constexpr std::string_view kCacheMode = "cache";

Status check_options(const IdeFilesystemDiscoveryRequest& request) {
  if (request.explicit_roots_only &&
      (!request.membership_only || request.explicit_project_roots.empty() || request.cache_only)) {
    return VelmoraError::message(
        "--explicit-roots-only requires --membership-only and at least one --explicit-project-root, and cannot be "
        "combined with --cache-only");
  }
  return ok();
}

Result<IdeDiscoverySnapshot> cache_only_answer(const IdeFilesystemDiscoveryRequest& request) {
  const std::uint64_t limit = discovery_result_limit(request.max_results);
  // Having no cache path and having nothing to restore give the same answer, an empty snapshot;
  // the search root is resolved only to be displayed, yet a failure to resolve it is still
  // returned as an error.
  if (!request.cache_path) return empty_snapshot(paths::display(TRY(resolve_search_root(request))));
  auto restored = TRY(read_cache_snapshot(*request.cache_path, static_cast<std::size_t>(limit), unix_time_millis()));
  if (!restored) return empty_snapshot(paths::display(TRY(resolve_search_root(request))));

  IdeDiscoverySnapshot snapshot;
  snapshot.observed_at_unix_ms = restored->observed_at_unix_ms;
  snapshot.mode = std::string(kCacheMode);
  // No directory was searched, so a cached answer is marked truncated whatever the number of
  // entries restored.
  snapshot.coverage = IdeDiscoveryCoverage::truncated;
  snapshot.cache_recovery_required = false;
  // A missing or blank stored root falls back to the one the request resolves to, so resolving can
  // fail the call only in that case.
  if (restored->search_root && !text::trim(*restored->search_root).empty()) {
    snapshot.search_root = *restored->search_root;
  } else {
    snapshot.search_root = paths::display(TRY(resolve_search_root(request)));
  }
  const auto count = static_cast<std::uint64_t>(restored->entries.size());
  // The summary comes from the entry count alone: three restored entries give {0, 3, 3}.
  snapshot.summary = IdeDiscoverySummary{0, count, count};
  const bool every_entry_sized = std::all_of(restored->entries.begin(), restored->entries.end(),
                                             [](const auto& e) { return e.disk_usage.has_value(); });
  // all_of is true for an empty list, hence the separate count test. One entry without a disk
  // usage is enough to leave the time unset, since a single time has to hold for the whole list.
  if (count > 0 && every_entry_sized)
    snapshot.disk_usage_observed_at_unix_ms = restored->disk_usage_observed_at_unix_ms;
  // Moved last, because the count and the size check above still read the restored entries.
  snapshot.entries = std::move(restored->entries);
  return snapshot;
}

// The explicit roots that are confirmed not to be projects, as given, in byte order.
std::vector<std::string> confirmed_absent_roots(const IdeFilesystemDiscoveryRequest& request,
                                                const fs::path& search_root,
                                                const std::vector<IdeDiscoveryEntry>& entries) {
  // Roots are compared by path_key, so two spellings with the same key count as one project.
  std::set<std::string> found;
  for (const auto& entry : entries) found.insert(path_key(entry.project_root));
  std::set<std::string> handled;
  std::vector<std::string> absent;
  for (const auto& root : request.explicit_project_roots) {
    std::string key = path_key(root);
    // Skips roots the search found and repeats of a root already handled, so the first spelling
    // given is the one reported. The key is moved only after the lookup in found has read it.
    if (found.contains(key) || !handled.insert(std::move(key)).second) continue;
    fs::path scope = search_root;
    // With own scope each root is probed within its own canonical path, or within the path as
    // given when that cannot be resolved; otherwise the search root is the scope for all of them.
    if (request.explicit_project_roots_own_scope) {
      auto canonical = platform::canonicalize(root);
      scope = canonical ? *canonical : root;
    }
    // Only a definite ProbeAbsent lists the root; with any other probe outcome it is left out, as
    // absence is not confirmed.
    if (std::holds_alternative<ProbeAbsent>(probe_exact_project_root(root, scope)))
      absent.push_back(paths::display(root));
  }
  std::sort(absent.begin(), absent.end());
  return absent;
}

Result<Outcome> searching_run(const IdeFilesystemDiscoveryRequest& request, const IdeDiscoverySession* session,
                              const SpotlightQueryBuilder& spotlight) {
  SearchArguments arguments;
  arguments.search_root = TRY(resolve_search_root(request));
  arguments.result_limit = discovery_result_limit(request.max_results);
  // One clock reading serves the cache reads below, so they all judge the file against the same
  // moment.
  const std::uint64_t now = unix_time_millis();
  if (request.prefer_cached_disk_usage && request.cache_path) {
    arguments.cached_disk_usage = read_cached_disk_usage_map(*request.cache_path, now);
  }
  // Has to be read before the cache is written further down, because that write may replace the
  // remembered time.
  std::optional<std::uint64_t> remembered_disk_usage_time;
  if (request.cache_path) remembered_disk_usage_time = read_cached_disk_usage_observed_at(*request.cache_path, now);
  // The seed is for a membership-only search that also looks beyond the explicit roots.
  if (request.membership_only && !request.explicit_roots_only && request.cache_path) {
    arguments.seed = read_cache_seed(*request.cache_path, now);
  }
  arguments.prefer_cached_disk_usage = request.prefer_cached_disk_usage;
  arguments.membership_only = request.membership_only;
  arguments.explicit_project_roots = request.explicit_project_roots;
  arguments.own_scope = request.explicit_project_roots_own_scope;
  arguments.explicit_roots_only = request.explicit_roots_only;

  auto result = discover_from_root_with_disk_usage_cache_guarded(arguments, session, spotlight);
  // A stopped search returns here, before the cache write, so the cache file is left as it was.
  if (!result) return Outcome{};

  // Taken after the search, so it can be later than the time used for the cache reads.
  const std::uint64_t observed = unix_time_millis();
  IdeDiscoverySnapshot snapshot = snapshot_from_result(
      std::string(kFilesystemMode), paths::display(arguments.search_root), std::move(*result), observed);

  const bool every_entry_sized =
      !snapshot.entries.empty() && std::all_of(snapshot.entries.begin(), snapshot.entries.end(),
                                               [](const auto& e) { return e.disk_usage.has_value(); });
  if (every_entry_sized) {
    // Measured now only when every project was measured by this run.
    if (!request.membership_only && !request.prefer_cached_disk_usage &&
        snapshot.coverage == IdeDiscoveryCoverage::complete) {
      snapshot.disk_usage_observed_at_unix_ms = observed;
    } else {
      // Some sizes may come from an earlier run, so the older remembered time is used; it stays
      // empty when there is no cache path or no time was read. For example, a membership-only run
      // with every entry sized reports the cached time, not the present one.
      snapshot.disk_usage_observed_at_unix_ms = remembered_disk_usage_time;
    }
  }

  // Written before the absent roots are added: the cache never lists them.
  if (request.write_cache && request.cache_path) TRY(write_cache_snapshot(*request.cache_path, snapshot));

  if (!request.explicit_project_roots.empty()) {
    snapshot.confirmed_absent_explicit_project_roots =
        confirmed_absent_roots(request, arguments.search_root, snapshot.entries);
  }
  return Outcome{std::move(snapshot)};
}

}  // namespace

// No value gives 128, 0 gives 1, 40 stays 40 and 1000 gives 256, so callers can rely on a limit
// that is neither zero nor above the maximum.
std::uint64_t discovery_result_limit(std::optional<std::uint64_t> max_results) noexcept {
  const std::uint64_t limit = max_results.value_or(kDefaultDiscoveryResultLimit);
  if (limit > kMaxDiscoveryResultLimit) return kMaxDiscoveryResultLimit;
  return limit == 0 ? 1 : limit;
}

Result<std::optional<IdeDiscoverySnapshot>> discover_ide_projects_inner(IdeFilesystemDiscoveryRequest request,
                                                                        const IdeDiscoverySession* session,
                                                                        const SpotlightQueryBuilder& spotlight) {
  if (session != nullptr) {
    // Checked before the options, so a session that has already ended gives a cancelled result
    // even when the request itself is invalid.
    if (!discovery_session_is_active(session)) return Outcome{};
    // Refused before any work starts, so a run under a session cannot reach the cache write in
    // searching_run.
    if (request.write_cache) {
      return VelmoraError::message(
          "parent-guarded IDE discovery is output-only; the owning shell must publish its cache");
    }
  }
  TRY(check_options(request));

  Outcome outcome;
  if (request.cache_only) {
    outcome = TRY(cache_only_answer(request));
  } else {
    outcome = TRY(searching_run(request, session, spotlight));
    if (!outcome) return Outcome{};
  }
  // Drops an answer completed after the session ended. For a cache-only request this is the sole
  // check after the start, since cache_only_answer is not given the session.
  if (session != nullptr && !discovery_session_is_active(session)) return Outcome{};
  return outcome;
}

Result<std::optional<IdeDiscoverySnapshot>> discover_ide_projects_with_session(IdeFilesystemDiscoveryRequest request,
                                                                               const IdeDiscoverySession& session) {
  return discover_ide_projects_inner(std::move(request), &session);
}

Result<IdeDiscoverySnapshot> discover_ide_projects(IdeFilesystemDiscoveryRequest request) {
  auto outcome = TRY(discover_ide_projects_inner(std::move(request), nullptr));
  // The null session skips both session checks, so an empty outcome could come only from the
  // search itself; it becomes an error because this return type has no cancelled state.
  if (!outcome) return VelmoraError::message("unguarded IDE discovery was cancelled");
  return std::move(*outcome);
}

}  // namespace velmora::ide_discovery
