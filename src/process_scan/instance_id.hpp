#pragma once
// The exact identity of a process instance: a pid alone is reused, the pair pid plus
// process instance id is not.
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

#include "error/result.hpp"

namespace velmora::process_scan {

// Pure: the instance id of `pid` with the given raw start identity.
std::string opaque_process_instance_id(std::uint32_t pid, std::string_view raw_start_identity);

// The raw start identity of the process that now holds `pid`. Nothing for a negative pid,
// a process that is gone or unreadable, or a zero start time. Never fails otherwise; no
// side effects. A zombie keeps its identity until it is reaped.
std::optional<std::string> current_raw_process_identity(std::int32_t pid);

// opaque_process_instance_id of current_raw_process_identity: the same text for two calls
// on one live process, a different one for a new process on a reused pid.
std::optional<std::string> current_process_instance_id(std::int32_t pid);

// What the holder of a pid is now. `live` carries the instance id of a running process;
// `absent` means the pid is not negative and kill(pid, 0) gives ESRCH; `unknown` covers the
// rest: the id cannot be read and the process is not proven gone. A zombie has exited but
// still holds its pid: it is `unknown`, never `live`.
enum class ProcessInstanceStateKind { live, absent, unknown };

struct ProcessInstanceState {
  ProcessInstanceStateKind kind = ProcessInstanceStateKind::unknown;
  std::string process_instance_id;  // only for `live`

  static ProcessInstanceState live(std::string id) { return {ProcessInstanceStateKind::live, std::move(id)}; }
  static ProcessInstanceState absent() { return {ProcessInstanceStateKind::absent, {}}; }
  static ProcessInstanceState unknown() { return {ProcessInstanceStateKind::unknown, {}}; }
  friend bool operator==(const ProcessInstanceState&, const ProcessInstanceState&) = default;
};

// Never fails; reads /proc and may call kill(pid, 0), which sends nothing.
ProcessInstanceState current_process_instance_state(std::int32_t pid);

// The liveness of an expected instance, with the numbers records store for it.
enum class ProcessInstanceLiveness : std::uint8_t {
  same_instance_live = 0,  // the expected instance runs
  gone = 1,                // nothing holds the pid (ESRCH)
  reused = 2,              // a different instance holds the pid now
  unknown = 3,             // neither proven (an unreadable or exited-but-unreaped process)
};

ProcessInstanceLiveness exact_process_instance_liveness(std::int32_t pid, std::string_view expected_instance_id);

// Succeeds when the holder of `pid` still has the raw start identity `expected`. Fails with
// a Message naming `label` and the pid when the identity is unreadable (a negative pid
// included) or differs.
Status require_current_raw_process_identity(std::int32_t pid, std::string_view expected, std::string_view label);

}  // namespace velmora::process_scan
