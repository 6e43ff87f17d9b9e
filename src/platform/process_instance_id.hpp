#pragma once
// The exact identity of a process instance: a pid alone is reused, the pair pid plus
// process instance id is not. Process execution, process scanning and the IDE probes all name
// processes this way, so the computation sits here, below all of them.
//
// Raw start identity on Linux: "linux:{boot_id}:{start}" where `start` is the decimal
// start time in clock ticks since boot from /proc/<pid>/stat and `boot_id` the kernel's id
// of this boot. The pair changes whenever a pid is reused (a new start, or a new boot).
//
// Process instance id: 64 lowercase hexadecimal characters, SHA-256 of
//   "velmora/process-instance/v1", 0x00, pid as big-endian u32, 0x00, raw start identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc_stat.hpp"

namespace velmora::platform {

// Pure: the instance id of `pid` with the given raw start identity.
std::string opaque_process_instance_id(std::uint32_t pid, std::string_view raw_start_identity);

// The raw start identity a stat record gives; nothing for a zero start time or an unreadable
// boot id.
std::optional<std::string> raw_start_identity(const ProcStat& stat);
// The same for a start stamp (clock ticks since boot) already read.
std::optional<std::string> raw_start_identity(std::uint64_t start_ticks);

// The raw start identity of the process that now holds `pid`. Nothing for a negative pid,
// a process that is gone or unreadable, or a zero start time. Never fails otherwise; no
// side effects. A zombie keeps its identity until it is reaped.
std::optional<std::string> current_raw_process_identity(std::int32_t pid);

// opaque_process_instance_id of current_raw_process_identity: the same text for two calls
// on one live process, a different one for a new process on a reused pid.
std::optional<std::string> current_process_instance_id(std::int32_t pid);

}  // namespace velmora::platform
