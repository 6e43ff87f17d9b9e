#pragma once
// One consistent reading of the process table: every process query of the scanner starts
// from one of these (collect_process_observation in ps_observation.hpp).

#include <cstdint>
#include <map>
#include <vector>

#include "process_scan/process_row.hpp"

namespace velmora::process_scan {

// The interval, in milliseconds since the Unix epoch, in which a process certainly started.
struct StartWindow {
  std::uint64_t earliest = 0;
  std::uint64_t latest = 0;
  friend bool operator==(const StartWindow&, const StartWindow&) = default;
};

struct ProcessObservation {
  std::vector<ProcessRow> rows;                        // ascending pid, one per pid
  std::map<std::uint32_t, StartWindow> start_windows;  // pid -> start window
  std::map<std::uint32_t, std::uint32_t> parents;      // pid -> parent pid
};

}  // namespace velmora::process_scan
