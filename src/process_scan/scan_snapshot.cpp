/*
 * Turns one observation of the process table into a limited, ordered snapshot of entries. The scan
 * observes once, then the builder walks the rows in order and offers each to the IDE, server and
 * related-runtime classifiers in turn, with a cheap text test before each one, so a row yields at
 * most one entry. The chosen entries are then enriched together, sorted, counted and moved into
 * the result. Targets are read once from the requested project before the walk and shared by every
 * row.
 */
#include "process_scan/scan_snapshot.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "ide_build_activity/verdicts.hpp"
#include "platform/proc_clock.hpp"
#include "platform/wall_clock.hpp"
#include "process_scan/ide_classification.hpp"
#include "process_scan/instance_evidence.hpp"
#include "process_scan/project_root.hpp"
#include "process_scan/resource_usage.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/scan_enrichment.hpp"
#include "process_scan/scan_observation.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::process_scan {
namespace {

// A start time here counts whole clock ticks: the process may have started up to one tick after
// the time it reports, so it is known to be older than `bound` only when that whole tick is.
bool known_to_start_before(std::uint64_t start_ms, std::uint64_t bound) {
  // The floor of 1 keeps a reported tick rate of 0 from causing a division by zero below.
  const std::uint64_t ticks = std::max<std::uint64_t>(platform::clock_ticks_per_second(), 1);
  // Rounded up, so a tick is never taken as shorter than it is: 100 ticks per second give 10 ms,
  // 300 give 4 ms.
  const std::uint64_t tick_ms = (1000 + ticks - 1) / ticks;
  // The first test must come first because the unsigned subtraction would wrap for a later start.
  // With a 10 ms tick and a bound of 5000, a start of 4990 is known to be older, while 4991 is
  // not.
  return start_ms < bound && bound - start_ms >= tick_ms;
}

namespace fs = std::filesystem;

constexpr std::size_t kDefaultLimit = 128;
constexpr std::size_t kMaxLimit = 256;

// First sort key of the snapshot; a value outside the four kinds ranks last.
int kind_order(ProcessScanKind kind) {
  switch (kind) {
    case ProcessScanKind::zedorizid_server:
      return 0;
    case ProcessScanKind::server_helper:
      return 1;
    case ProcessScanKind::zedorizid_studio:
      return 2;
    case ProcessScanKind::ide_build_helper:
      return 3;
  }
  return 4;
}

// A machine-wide scan names a server only by a project mark on its command line.
bool names_a_project(std::string_view command) {
  for (std::string_view mark :
       {"gw.devroot.dir", "gw.classpath.file", "/modules/configuration", "\\modules\\configuration"}) {
    if (command.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Text test that spares most rows the full classification. It is case-sensitive, unlike the
// classifier, so a main class written in another case is dropped here.
bool is_server_candidate(const ProcessRow& row, const ProcessScanRequest& request,
                         const std::vector<ServerRuntimeTarget>& targets) {
  if (row.command.find("-Dgw.port") == std::string::npos || !could_be_java_runtime_row(row)) return false;
  // One configured main class in the command line is enough; which target really fits is settled
  // later by classify_server_row.
  if (!targets.empty()) {
    return std::any_of(targets.begin(), targets.end(), [&](const ServerRuntimeTarget& target) {
      return row.command.find(target.main_class) != std::string::npos;
    });
  }
  // A requested project without targets admits no server, rather than falling back to the
  // machine-wide rule.
  if (request.project_root) return false;
  return names_a_project(row.command);
}

ProcessScanEntry server_entry(const ProcessRow& row, ServerClassification classification,
                              const std::map<std::uint32_t, std::string>& verified_identities,
                              const ProcessResourceUsagePolicy& usage) {
  ProcessScanEntry entry;
  entry.pid = row.pid;
  entry.kind = classification.kind;
  entry.confidence = classification.confidence;
  entry.display_name = std::move(classification.display_name);
  entry.executable = basename(row.executable);
  entry.project_hint = std::move(classification.project_hint);
  entry.evidence = std::move(classification.evidence);
  // Stays empty for a pid without a verified identity, and the evidence call then decides whether
  // there is anything to add.
  std::optional<std::string> identity;
  if (const auto found = verified_identities.find(row.pid); found != verified_identities.end()) {
    identity = found->second;
  }
  if (auto evidence = process_instance_evidence(entry.kind, entry.confidence, row.pid, identity)) {
    entry.evidence.push_back(std::move(*evidence));
  }
  // Set for each server entry whatever its confidence, so a server is reported but never offered
  // for termination.
  entry.termination_allowed = false;
  entry.recommended_action =
      entry.kind == ProcessScanKind::server_helper || entry.confidence == ProcessScanConfidence::low
          ? ProcessScanAction::manual_review
          : ProcessScanAction::observe_only;
  entry.server_status = classification.server_status;
  entry.server_port = classification.server_port;
  entry.server_url = std::move(classification.server_url);
  // Without a usage sample the three fields keep their defaults, which keeps "not measured" apart
  // from a measured value.
  if (const auto resolved = usage.resolve(row.pid)) {
    entry.cpu_tenths_percent = resolved->cpu_tenths_percent;
    entry.memory_bytes = resolved->memory_bytes;
    entry.memory_tenths_percent = resolved->memory_tenths_percent;
  }
  return entry;
}

}  // namespace

std::size_t effective_process_scan_limit(const ProcessScanRequest& request) noexcept {
  // No value gives 128, 0 becomes 1 and 1000 becomes 256.
  const std::size_t wanted = request.max_results.value_or(kDefaultLimit);
  return std::clamp<std::size_t>(wanted, 1, kMaxLimit);
}

ProcessScanServices default_process_scan_services() {
  return ProcessScanServices{ide::native_studio::probe, ide_build_activity::logged_build_activity_resolver()};
}

ProcessScanSnapshot build_snapshot_with_start_identities_and_activity_resolver(
    const ProcessScanRequest& request, const std::vector<ProcessRow>& rows,
    const std::map<std::uint32_t, std::string>& verified_identities,
    const std::map<std::uint32_t, std::uint32_t>& parents, const std::map<std::uint32_t, ProcessResourceUsage>& usage,
    const std::map<std::uint32_t, StartWindow>& start_windows, const ProcessScanServices& services) {
  const std::size_t limit = effective_process_scan_limit(request);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());

  std::vector<ServerRuntimeTarget> targets;
  // An empty root string loads no targets, yet the request still counts as bound to a project in
  // is_server_candidate, so no server is admitted.
  if (request.project_root && !request.project_root->empty()) {
    std::optional<std::string_view> application;
    if (request.application_name) application = *request.application_name;
    targets = server_runtime_targets_for_project(fs::path(*request.project_root), application);
  }

  std::vector<ProcessScanEntry> entries;
  // Lives for one snapshot and is handed to each IDE classification, so inspection results can be
  // shared between rows but not between scans.
  JpsInspectionCache jps_cache;
  for (const ProcessRow& row : rows) {
    // Counts entries, not rows: skipped and unclassified rows do not use up the limit.
    if (entries.size() >= limit) break;
    if (row.pid == own_pid || is_collection_helper(row)) continue;
    // With a lower bound set, a row without a start time is dropped too, since nothing shows that
    // it started late enough.
    if (request.started_after &&
        (!row.start_time_ms || known_to_start_before(*row.start_time_ms, *request.started_after))) {
      continue;
    }
    // Deferred so that rows failing the text tests cost no usage lookup.
    const auto row_usage = [&] {
      return ProcessResourceUsagePolicy::supplied(prefetched_process_resource_usage(row.pid, usage));
    };

    // Passing the test is only a hint. When the classifier returns nothing, the row goes on to the
    // server and related-runtime tests.
    if (could_be_ide_row(row)) {
      if (auto entry =
              classify_ide_with_cached_jps_inspection(row, request, row_usage(), jps_cache, services.studio_probe)) {
        entries.push_back(std::move(*entry));
        continue;
      }
    }
    if (is_server_candidate(row, request, targets)) {
      if (auto classification = classify_server_row(row, request, targets)) {
        entries.push_back(server_entry(row, std::move(*classification), verified_identities, row_usage()));
        continue;
      }
    }
    if (could_be_related_runtime_row(row)) {
      const auto roots = infer_project_roots_from_command_line(row.command);
      // Only the first inferred root is used, and a runtime that names no project is left out.
      if (!roots.empty()) entries.push_back(classify_related_runtime_for_root(row, roots.front(), row_usage()));
    }
  }

  // Receives the full row list as well as the chosen entries, so it can consult processes that did
  // not become entries themselves.
  enrich_process_scan_entries(entries, ScanEnrichmentInputs{rows, verified_identities, parents, start_windows,
                                                            request.readiness_state_dir, services.activity_resolver});

  // The pid as last key gives entries that are otherwise equal a fixed order from one scan to the
  // next.
  std::stable_sort(entries.begin(), entries.end(), [](const ProcessScanEntry& a, const ProcessScanEntry& b) {
    if (kind_order(a.kind) != kind_order(b.kind)) return kind_order(a.kind) < kind_order(b.kind);
    if (a.confidence != b.confidence) return a.confidence < b.confidence;
    if (a.display_name != b.display_name) return a.display_name < b.display_name;
    return a.pid < b.pid;
  });

  ProcessScanSnapshot snapshot;
  snapshot.observed_at_unix_ms = platform::unix_time_millis();
  // Must precede the move below, which leaves `entries` without its contents.
  snapshot.summary = summarize_process_scan(rows.size(), entries);
  snapshot.processes = std::move(entries);
  return snapshot;
}

Result<ProcessScanSnapshot> scan_processes(const ProcessScanRequest& request) {
  return scan_processes(request, default_process_scan_services());
}

Result<ProcessScanSnapshot> scan_processes(const ProcessScanRequest& request, const ProcessScanServices& services) {
  // A failed observation returns its error here, before anything is classified.
  ScanObservation observation = TRY(observe_processes_for_scan());
  return build_snapshot_with_start_identities_and_activity_resolver(
      request, observation.rows, observation.verified_identities, observation.parents, observation.usage,
      observation.start_windows, services);
}

}  // namespace velmora::process_scan
