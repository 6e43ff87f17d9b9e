/*
 * Supplies memory samples of one process or of a whole group, reducing every failure to no sample.
 * Both methods pass their reading through sample_of, so a caller cannot tell a process that has
 * gone from a reading that failed.
 */
#include "host_memory/request_peak_sampler.hpp"

#include <limits>

#include "host_memory/host_memory.hpp"

namespace velmora::host_memory {
namespace {

std::optional<headless_jps::ProcessPeakSample> sample_of(const Result<std::optional<ProcessMemorySnapshot>>& read) {
  // The first test covers an error, the second a process that has gone; the order matters because
  // read may be dereferenced only when it holds a value.
  if (!read || !*read) return std::nullopt;
  const ProcessMemorySnapshot& snapshot = **read;
  return headless_jps::ProcessPeakSample{snapshot.lifetime_peak_bytes, snapshot.physical_bytes,
                                         snapshot.physical_metric == PhysicalMemoryMetric::PhysicalFootprint};
}

}  // namespace

std::optional<headless_jps::ProcessPeakSample> HostRequestPeakSampler::exact_process(
    const headless_jps::DurableProcessIdentity& identity) {
  return sample_of(exact_process_snapshot(identity.pid, identity.process_instance_id));
}

std::optional<headless_jps::ProcessPeakSample> HostRequestPeakSampler::process_group(
    const headless_jps::DurableProcessIdentity& leader) {
  // Ends here before the cast below could make the pid negative.
  if (leader.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto id = static_cast<std::int32_t>(leader.pid);
  // The broker leads its own session and group.
  return sample_of(supervised_process_group_snapshot(leader.pid, leader.process_instance_id, id, id));
}

}  // namespace velmora::host_memory
