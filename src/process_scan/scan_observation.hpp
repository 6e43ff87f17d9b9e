#pragma once
// The observation one process scan builds its snapshot from: the rows, the start identities
// read twice with the same result, parents, start windows and the CPU figures of the Java
// and IDE candidates.
//
// Kernel readings come first; what the kernel will not give is read from "/bin/ps" for the
// listed pids only, and when the kernel readings can't be proven consistent the whole table
// comes from `ps` instead. Blocks on /proc reads and at most two bounded `ps` runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/ps_parse.hpp"

namespace velmora::process_scan {

struct ScanObservation {
  std::vector<ProcessRow> rows;                              // ascending pid
  std::map<std::uint32_t, std::string> verified_identities;  // pid -> raw start identity
  std::map<std::uint32_t, std::uint32_t> parents;            // pid -> parent pid
  std::map<std::uint32_t, StartWindow> start_windows;        // pid -> start window
  std::map<std::uint32_t, ProcessResourceUsage> usage;       // pid -> CPU (and ps figures)
};

// Fails only when no observation can be had at all: the first observation's failure, a
// whole-table `ps` that can't be started or doesn't finish, or the degraded `ps` reading's
// failure.
Result<ScanObservation> observe_processes_for_scan();

}  // namespace velmora::process_scan
