/*
 * Tells which process instance holds a pid now and compares it with an expected one. The current
 * state comes from the process's stat record, with a signal-less kill as fallback, and the
 * liveness check maps that state to its verdict. Zombies come out of that path as unknown, so a
 * separate check reads the record again to recognise an exited instance.
 */
#include "process_scan/instance_id.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform/proc_stat.hpp"

namespace velmora::process_scan {

ProcessInstanceState current_process_instance_state(std::int32_t pid) {
  if (pid >= 0) {
    const auto stat = platform::read_proc_stat(pid);
    // A zombie fails this test and falls through to kill, which still finds its pid, so it ends as
    // unknown.
    if (stat && *stat && !(*stat)->is_zombie()) {
      if (auto raw = platform::raw_start_identity(**stat)) {
        return ProcessInstanceState::live(opaque_process_instance_id(static_cast<std::uint32_t>(pid), *raw));
      }
    }
    // kill(0, 0) would probe our own process group: pid 0 never names one process.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return ProcessInstanceState::absent();
  }
  return ProcessInstanceState::unknown();
}

ProcessInstanceLiveness exact_process_instance_liveness(std::int32_t pid, std::string_view expected_instance_id) {
  const auto state = current_process_instance_state(pid);
  switch (state.kind) {
    case ProcessInstanceStateKind::live:
      return state.process_instance_id == expected_instance_id ? ProcessInstanceLiveness::same_instance_live
                                                               : ProcessInstanceLiveness::reused;
    case ProcessInstanceStateKind::absent:
      return ProcessInstanceLiveness::gone;
    case ProcessInstanceStateKind::unknown:
      break;
  }
  return ProcessInstanceLiveness::unknown;
}

bool exact_process_instance_exited_unreaped(std::int32_t pid, std::string_view expected_instance_id) {
  if (pid <= 0) return false;
  const auto stat = platform::read_proc_stat(pid);
  if (!stat || !*stat || !(*stat)->is_zombie()) return false;
  const auto raw = platform::raw_start_identity(**stat);
  // The id must match as well, since the zombie may be a later process that took over the same
  // pid.
  return raw && opaque_process_instance_id(static_cast<std::uint32_t>(pid), *raw) == expected_instance_id;
}

// `expected` is compared with the raw start identity, so passing an opaque instance id here would
// not match.
Status require_current_raw_process_identity(std::int32_t pid, std::string_view expected, std::string_view label) {
  const auto current = current_raw_process_identity(pid);
  if (!current) {
    return VelmoraError::message(fmt::format(
        "native Studio JPS binding is blocked because current identity for {} PID {} is unavailable", label, pid));
  }
  if (*current != expected) {
    return VelmoraError::message(fmt::format(
        "native Studio JPS binding is blocked because {} PID {} was reused by another process instance", label, pid));
  }
  return ok();
}

}  // namespace velmora::process_scan
