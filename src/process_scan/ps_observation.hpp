#pragma once
// The one entry point through which every process query gets its observation: the kernel
// observation, or, when that cannot be proven consistent, the whole table from `ps`.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "process_scan/native_process.h"
#include "process_scan/process_observation.hpp"

namespace velmora::process_scan {

// The kernel observation; when it fails, its error is dropped and "ps -axo
// pid=,ppid=,etime=,args=" (found on the engine's PATH) is read instead, with start
// windows from the elapsed times; when that `ps` exits non-zero, the table without start
// times. Fails only with the failures of `ps`: a start failure (an operating-system error),
// or a Message when it does not finish within its deadline or writes too much.
Result<ProcessObservation> collect_process_observation();

// collect_process_observation, with the inventory that closed the kernel observation (none
// when the table came from `ps`).
struct ClosedProcessObservation {
  ProcessObservation observation;
  std::optional<std::vector<NativeProcessRecord>> closing;
};
Result<ClosedProcessObservation> collect_closed_process_observation();

// The raw start identity of each row of `observation` that could carry an instance identity:
// from `closing` (the inventory that closed it, by ascending pid, taken with nothing read
// since) when there is one, else read now. Rows whose identity is unreadable are left out.
std::map<std::uint32_t, std::string> raw_start_identities_of(
    const ProcessObservation& observation, const std::optional<std::vector<NativeProcessRecord>>& closing);

// How long a whole-table `ps` may run before it is killed: a listing of a busy host stays far
// below it.
inline constexpr std::chrono::milliseconds kPsTimeout{10000};

// "ps -axo pid=,ppid=,args=": rows without start times, parents, no start windows. A
// non-zero exit is CommandFailed naming "ps"; one still running after `timeout` is killed
// ("bounded process timed out").
Result<ProcessObservation> collect_unix_process_observation_without_start_time(
    std::chrono::milliseconds timeout = kPsTimeout);

// Two observations; the second is returned with pid -> raw start identity for each row that
// could carry an instance identity and kept the same identity across both.
Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>>
collect_process_rows_with_stable_start_identities();

}  // namespace velmora::process_scan
