#pragma once
// The snapshot of one process's memory counters (shared by the single and group readings).

#include "host_memory/host_memory.hpp"
#include "platform/proc_status.hpp"

namespace velmora::host_memory {

// Resident bytes as the physical figure and their peak as the lifetime peak; a process
// without memory of its own (a zombie) reads as 0 with no peak.
inline ProcessMemorySnapshot snapshot_of(const platform::ProcMemory& memory) {
  ProcessMemorySnapshot snapshot;
  snapshot.physical_bytes = memory.resident_bytes.value_or(0);
  snapshot.lifetime_peak_bytes = memory.resident_bytes ? memory.peak_resident_bytes : std::nullopt;
  snapshot.physical_metric = PhysicalMemoryMetric::PhysicalFootprint;
  return snapshot;
}

}  // namespace velmora::host_memory
