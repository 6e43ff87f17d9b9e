#pragma once
// The stable process observation behind the standalone JPS ownership scan: which rows matter
// (IDE-like and Java rows with their ancestors) and which of them kept one start identity.
//
// Outside an observation batch scope every call observes twice itself and is complete. Inside
// a scope (the Build Accelerator's watch pass) the first call stores its facts as the thread's
// batch and later calls compare one fresh observation against it; such a result is never
// complete, so only a call that observed twice itself can prove ownership.
//
// Blocking: two process observations and /proc reads of the relevant pids.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "error/result.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::process_scan {

struct StableStandaloneJpsObservation {
  ProcessObservation observation;
  std::set<std::uint32_t> relevant_pids;
  std::map<std::uint32_t, std::string> start_identities;  // relevant pids whose identity was confirmed
  bool complete = false;
};

// The rows that could be an IDE or a JVM (collection helpers never), each with up to 16 of its
// ancestors (stopping at pid 0, a repeated pid or an unknown parent).
std::set<std::uint32_t> standalone_jps_observation_relevant_pids(const ProcessObservation& observation);

// The observation with its confirmed identities; an observation's error is returned as it is.
Result<StableStandaloneJpsObservation> collect_stable_standalone_jps_observation(const ObservationSource& observe = {});

}  // namespace velmora::process_scan
