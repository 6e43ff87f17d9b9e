/*
 * Finds a project's configured server from an observation of the process table that several
 * callers share. The batch is taken or built inside the cache's lock, then used through a shared
 * pointer outside it, so a caller keeps its batch alive even if another one replaces it meanwhile.
 * The selected pid is checked against its live start identity before the final selection, and the
 * age of the batch is tested once more at the end.
 */
#include "process_scan/server_memory_batch.hpp"

#include <limits>
#include <vector>

#include "process_scan/instance_id.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/scan_snapshot.hpp"
#include "process_scan/server_classification.hpp"
#include "text/text.hpp"

namespace velmora::process_scan::server_memory_batch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Filled completely before it is published as const, so readers need no lock. The creation time is
// taken before the source runs, so the time spent observing counts towards the age.
struct Probe::Batch {
  Clock::time_point created;
  ProcessObservation observation;
  std::map<std::uint32_t, std::string> confirmed;

  Clock::duration freshness;

  bool fresh(Clock::time_point now) const { return now - created <= freshness; }
};

namespace {

constexpr std::size_t kLookupLimit = 256;

using Found = std::optional<ConfiguredServerRuntimeProcess>;

// Uses nothing from the batch: the first call finds the pid, the second confirms the exact process
// for it.
Result<Found> direct_lookup(const fs::path& project_root, std::string_view application_name) {
  const auto entry = TRY(find_configured_server_process(project_root, application_name));
  if (!entry) return Found{};
  return find_exact_configured_server_runtime_process(project_root, application_name, entry->pid);
}

}  // namespace

// An empty source is replaced here, so find can call source_ without testing it.
Probe::Probe(StableObservationSource source, Clock::duration freshness)
    : source_(source ? std::move(source) : StableObservationSource(collect_process_rows_with_stable_start_identities)),
      freshness_(freshness) {}

Result<std::optional<ConfiguredServerRuntimeProcess>> Probe::find(const fs::path& project_root,
                                                                  std::string_view application_name) {
  auto taken = cache_.with([&](std::shared_ptr<const Batch>& cached) -> Result<std::shared_ptr<const Batch>> {
    if (cached && cached->fresh(Clock::now())) return cached;
    // Dropping the old batch first means that a failing source leaves the cache empty, and the
    // next caller builds again.
    cached.reset();
    auto batch = std::make_shared<Batch>();
    batch->created = Clock::now();
    batch->freshness = freshness_;
    auto observed = TRY(source_());
    batch->observation = std::move(observed.first);
    batch->confirmed = std::move(observed.second);
    cached = std::move(batch);
    return cached;
  });
  // Two layers of failure: this one is the guarded call itself failing, while the source's own
  // error sits inside and is passed on by the TRY below.
  if (!taken) return VelmoraError::message("server-memory process probe unavailable");
  const std::shared_ptr<const Batch> batch = TRY(std::move(*taken));

  // The rest runs on the shared, immutable batch.
  ProcessScanRequest request;
  request.max_results = kLookupLimit;
  request.project_root = text::lossy_utf8(project_root.native());
  request.application_name = std::string(application_name);
  const ProcessScanSnapshot snapshot = build_snapshot_with_start_identities_and_activity_resolver(
      request, batch->observation.rows, batch->confirmed, batch->observation.parents, {},
      batch->observation.start_windows, default_process_scan_services());

  // The lambda keeps early returns and TRY failures inside result, so the freshness test below
  // runs for them too.
  Result<Found> result = [&]() -> Result<Found> {
    const auto selected = TRY(select_configured_server_process_from_entries(snapshot.processes, application_name));
    if (!selected) return Found{};
    const std::uint32_t pid = selected->pid;
    const auto confirmed = batch->confirmed.find(pid);
    const ProcessRow* row = nullptr;
    for (const ProcessRow& candidate : batch->observation.rows) {
      if (candidate.pid == pid) {
        row = &candidate;
        break;
      }
    }
    // The range test must precede the cast to a signed pid. Reading the identity again catches a
    // pid that was reused after the observation; that gives no server, not an error.
    if (confirmed == batch->confirmed.end() || !row ||
        pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        current_raw_process_identity(static_cast<std::int32_t>(pid)) != confirmed->second) {
      return Found{};
    }
    return select_exact_configured_server_runtime_process_from_rows(project_root, application_name, pid, {*row},
                                                                    confirmed->second);
  }();

  // An outdated batch discards errors as well as results: one that was 2.9 s old on entry and is
  // 3.1 s old here leads to a direct lookup.
  if (!batch->fresh(Clock::now())) return direct_lookup(project_root, application_name);
  return result;
}

}  // namespace velmora::process_scan::server_memory_batch
