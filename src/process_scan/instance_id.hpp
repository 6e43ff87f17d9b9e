#pragma once
// The exact identity of a process instance: a pid alone is reused, the pair pid plus
// process instance id is not. The raw start identity and the instance id are computed in
// platform/process_instance_id.hpp (process execution and the IDE probes need them below
// process scanning); here they are the scan's own functions, with the states built on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/process_instance_id.hpp"

namespace velmora::process_scan {

// Pure: the instance id of `pid` with the given raw start identity.
using platform::opaque_process_instance_id;

// The raw start identity of the process that now holds `pid`; nothing for a negative pid, a
// process that is gone or unreadable, or a zero start time (see the platform header).
using platform::current_raw_process_identity;

// opaque_process_instance_id of current_raw_process_identity.
using platform::current_process_instance_id;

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

// True when the expected instance has exited but is not reaped yet: `pid` holds a zombie whose
// instance id is `expected_instance_id`. Its liveness is `unknown`; this tells that the instance
// itself has ended. Reads /proc only.
bool exact_process_instance_exited_unreaped(std::int32_t pid, std::string_view expected_instance_id);

// Succeeds when the holder of `pid` still has the raw start identity `expected`. Fails with
// a Message naming `label` and the pid when the identity is unreadable (a negative pid
// included) or differs.
Status require_current_raw_process_identity(std::int32_t pid, std::string_view expected, std::string_view label);

}  // namespace velmora::process_scan
