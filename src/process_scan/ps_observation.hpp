#pragma once
// The one entry point through which every process query gets its observation: the kernel
// observation, or, when that cannot be proven consistent, the whole table from `ps`.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "error/result.hpp"
#include "process_scan/process_observation.hpp"

namespace velmora::process_scan {

// The kernel observation; when it fails, its error is dropped and "ps -axo
// pid=,ppid=,etime=,args=" (found on the engine's PATH) is read instead, with start
// windows from the elapsed times; when that `ps` exits non-zero, the table without start
// times. Fails only with the failures of `ps`: a start failure (an operating-system error),
// or a Message when it does not finish within its deadline or writes too much.
Result<ProcessObservation> collect_process_observation();

// "ps -axo pid=,ppid=,args=": rows without start times, parents, no start windows. A
// non-zero exit is CommandFailed naming "ps".
Result<ProcessObservation> collect_unix_process_observation_without_start_time();

// Two observations; the second is returned with pid -> raw start identity for each row that
// could carry an instance identity and kept the same identity across both.
Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>>
collect_process_rows_with_stable_start_identities();

}  // namespace velmora::process_scan
