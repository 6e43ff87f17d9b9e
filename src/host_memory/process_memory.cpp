/*
 * Ties a memory reading to one process instance instead of a bare pid. exact_process_snapshot
 * reads the counters between two calls of exact_process_instance_is_current, so a pid that changes
 * hands around the read gives an error or no reading, not another process's figures.
 */
#include <signal.h>

#include <fmt/format.h>
#include <cerrno>

#include "host_memory/host_memory.hpp"
#include "host_memory/process_reading.hpp"
#include "platform/proc_status.hpp"
#include "process_scan/instance_id.hpp"

namespace velmora::host_memory {

Result<bool> exact_process_instance_is_current(std::int32_t pid, std::string_view expected_instance) {
  const auto current = process_scan::current_process_instance_id(pid);
  if (!current) {
    // Signal 0 delivers nothing and only asks whether the pid exists. Negative values skip the
    // call, because kill would take them as a process group or, for -1, as every process it may
    // signal.
    if (pid >= 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return false;
    return IoError::custom(IoKind::other,
                           fmt::format("the exact process instance for memory-observation PID {} is unavailable",
                                       static_cast<std::uint32_t>(pid)));
  }
  if (*current == expected_instance) return true;
  return IoError::custom(
      IoKind::invalid_data,
      fmt::format("memory-observation PID {} was reused by another process instance", static_cast<std::uint32_t>(pid)));
}

Result<std::optional<ProcessMemorySnapshot>> exact_process_snapshot(std::uint32_t pid, std::string_view instance) {
  if (pid == 0 || instance.empty()) {
    return IoError::custom(IoKind::invalid_input,
                           "exact process memory snapshot requires a non-zero PID and process instance id");
  }
  // A pid beyond the signed range reads as negative and is reported unavailable.
  const auto native_pid = static_cast<std::int32_t>(pid);
  if (!TRY(exact_process_instance_is_current(native_pid, instance))) return std::optional<ProcessMemorySnapshot>();
  const auto memory = TRY(platform::read_proc_memory(native_pid));
  // Runs before the memory result is looked at, so a reused pid is reported as an error even when
  // the read found nothing.
  if (!TRY(exact_process_instance_is_current(native_pid, instance))) return std::optional<ProcessMemorySnapshot>();
  if (!memory) return std::optional<ProcessMemorySnapshot>();
  return std::optional<ProcessMemorySnapshot>(snapshot_of(*memory));
}

}  // namespace velmora::host_memory
