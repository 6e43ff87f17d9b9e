#pragma once
// The real process observation cut down to a test's own processes: machine-wide queries see the
// processes of tests running in parallel too, whose JPS builders and Studios would otherwise
// take part in a scan that this test asserts on.

#include <cstdint>
#include <set>
#include <vector>

#include "process_scan/ps_observation.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::testing {

inline process_scan::ObservationSource own_observation(std::vector<pid_t> pids) {
  std::set<std::uint32_t> keep;
  for (const pid_t pid : pids) keep.insert(static_cast<std::uint32_t>(pid));
  return [keep]() -> Result<process_scan::ProcessObservation> {
    process_scan::ProcessObservation observation = TRY(process_scan::collect_process_observation());
    std::erase_if(observation.rows, [&](const process_scan::ProcessRow& row) { return !keep.contains(row.pid); });
    std::erase_if(observation.start_windows, [&](const auto& entry) { return !keep.contains(entry.first); });
    std::erase_if(observation.parents, [&](const auto& entry) { return !keep.contains(entry.first); });
    return observation;
  };
}

}  // namespace velmora::testing
