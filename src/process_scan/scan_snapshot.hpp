#pragma once
// The one routine that answers which Studios, Zedorizid servers and build helpers run, for
// which project and in what state: `scan_processes` observes the process table and builds the
// "process_scan.v1" snapshot from it. Read-only: it never signals, stops or changes a process,
// and no command line reaches the snapshot.
//
// Runs synchronously on the calling thread: /proc reads, at most a few bounded `ps` runs, the
// file system (project files, readiness stamps, launch logs), the native Studio probe and the
// build-activity resolver, and a bounded `lsof` per server UI port that /proc cannot settle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "ide_build_activity/build_activity.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/ps_parse.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// The entry limit of a request: `max_results` (default 128), at most 256, at least 1.
std::size_t effective_process_scan_limit(const ProcessScanRequest& request) noexcept;

// What the builder consults beyond the observation: the native Studio proof and the
// project build activity of JPS helpers.
struct ProcessScanServices {
  ide::native_studio::Probe studio_probe;  // may be empty: no native Studio proof then
  ide_build_activity::BuildActivityResolver activity_resolver;
};

// The services the engine runs with.
ProcessScanServices default_process_scan_services();

// The snapshot of the given observation. Walks the rows in order (skipping the engine itself,
// the scanner's own listing helpers and, with `started_after`, rows not known to start at or
// after it), classifies IDE, server and related-runtime candidates until the entry limit is
// reached (so the limit keeps the lowest pids), enriches the entries, sorts them (servers,
// server helpers, Studios, build helpers; then high to low confidence, display name bytes,
// pid) and counts them; `total_seen` is the number of rows given. Never fails.
ProcessScanSnapshot build_snapshot_with_start_identities_and_activity_resolver(
    const ProcessScanRequest& request, const std::vector<ProcessRow>& rows,
    const std::map<std::uint32_t, std::string>& verified_identities,
    const std::map<std::uint32_t, std::uint32_t>& parents, const std::map<std::uint32_t, ProcessResourceUsage>& usage,
    const std::map<std::uint32_t, StartWindow>& start_windows, const ProcessScanServices& services);

// One observation (observe_processes_for_scan) and its snapshot. Fails only when no process
// observation can be had; everything after it degrades instead.
Result<ProcessScanSnapshot> scan_processes(const ProcessScanRequest& request);
Result<ProcessScanSnapshot> scan_processes(const ProcessScanRequest& request, const ProcessScanServices& services);

}  // namespace velmora::process_scan
