#pragma once
// Proofs about a process that hold across a pid's possible reuse: a stable row (the same raw
// start identity before and after one observation), the exact Studio runtime of a project,
// stable parent chains up to an ancestor and their revalidation, and the Studio tests of the
// standalone JPS ownership scan and the build guard.
//
// All of them are read-only and send no signal. Blocking: one process observation, /proc
// reads, the file system, a live `ps` for the Studio classification's counters, and the
// native Studio probe given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// What callers keep of a stable row.
struct StableProcessRuntime {
  std::optional<std::uint64_t> observed_start_unix_ms;
  std::string process_instance_id;
  std::string command_line;
  std::uint32_t pid = 0;

  friend bool operator==(const StableProcessRuntime&, const StableProcessRuntime&) = default;
};

struct StableProcessRow {
  ProcessRow row;
  StableProcessRuntime runtime;
};

// How an observation is collected: collect_process_observation unless a caller says otherwise.
using ObservationSource = std::function<Result<ProcessObservation>()>;

// The row of `pid` bracketed by two equal raw start identities around one observation.
// Nothing for a pid that is not a positive signed 32-bit number, has no identity, is not in the
// observation, or changed identity meanwhile; the observation's error is returned as it is.
Result<std::optional<StableProcessRow>> find_stable_process_row_runtime_with(std::uint32_t pid,
                                                                             const ObservationSource& observe = {});
Result<std::optional<StableProcessRuntime>> find_stable_process_runtime(std::uint32_t pid,
                                                                        const ObservationSource& observe = {});

// The stable row of `pid` when it is the high-confidence Zedorizid Studio of `project_root`
// (compared by canonical path key); nothing otherwise.
Result<std::optional<StableProcessRuntime>> find_exact_project_studio_runtime(const std::filesystem::path& project_root,
                                                                              std::uint32_t pid,
                                                                              const ide::native_studio::Probe& probe,
                                                                              const ObservationSource& observe = {});

// pid -> index of its row in the observation.
using ProcessRowIndex = std::map<std::uint32_t, std::size_t>;
// pid -> raw start identity, only for pids that kept one identity across two observations.
using ConfirmedIdentities = std::map<std::uint32_t, std::string>;

// The pids from `start` up through its parents to `ancestor` (both included), each observed
// with a confirmed identity; at most 16 pids. Nothing when a pid lacks a row or a confirmed
// identity, the walk meets parent 0, an unknown parent or a cycle, or the ancestor is farther.
std::optional<std::vector<std::uint32_t>> stable_process_chain_to_ancestor(
    std::uint32_t start, std::uint32_t ancestor, const std::map<std::uint32_t, std::uint32_t>& parents,
    const ProcessRowIndex& row_index, const ConfirmedIdentities& confirmed);

// Every pid of the chain still observed, confirmed and holding its confirmed identity now;
// otherwise a Message naming the first pid that fails.
Status revalidate_stable_process_chain(const std::vector<std::uint32_t>& chain, const ProcessRowIndex& row_index,
                                       const ConfirmedIdentities& confirmed);

// A native Studio launcher ("idea", or an ".app/Contents/MacOS/idea" command line) whose
// command line refers to the project root.
bool native_ide_candidate_for_project(const ProcessRow& row, const std::filesystem::path& project_root);

// The row shows a Studio role (application name, platform prefix, Studio name or native proof)
// and its JPS inspection rules out a builder.
bool is_zedorizid_studio_process(const ProcessRow& row, const JpsProcessInspection& inspection,
                                 const ide::native_studio::Probe& probe);

// False when some "native_studio_profile" evidence of the entry is not the instance id of the
// entry's pid with its verified start identity (pid -> raw start identity).
bool native_studio_entry_matches_identity(const ProcessScanEntry& entry, const ConfirmedIdentities& identities);

}  // namespace velmora::process_scan
