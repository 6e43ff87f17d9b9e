#include "process/terminal_memory.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_instance_id.hpp"

namespace velmora::process::terminal_memory {

namespace {

bool observed_terminal(std::int32_t pid) {
  const auto seen = observe_owned_supervised_leader(pid);
  return seen && *seen == SupervisedLeaderObservation::Terminal;
}

// The peak RSS in bytes of a terminated, unreaped child, through the raw waitid system call
// (glibc's wrapper has no rusage argument). Nothing when it cannot be read.
std::optional<std::uint64_t> terminated_child_peak_bytes(std::int32_t pid) {
  siginfo_t info{};
  struct rusage usage {};
  long rc;
  do {
    rc = ::syscall(SYS_waitid, P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT, &usage);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || info.si_pid != pid || usage.ru_maxrss <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

std::optional<TerminalMemory> capture(const SupervisedProcessIdentity& identity) {
  if (!validate_supervised_identity_shape(identity)) return std::nullopt;
  const auto pid = static_cast<std::int32_t>(identity.pid);
  if (!observed_terminal(pid)) return std::nullopt;
  const auto peak = terminated_child_peak_bytes(pid);
  const auto instance = platform::current_process_instance_id(pid);
  // A zombie's current footprint is 0, so any non-zero peak is at least the current one.
  if (!peak || *peak == 0 || !instance || *instance != identity.process_instance_id) return std::nullopt;
  if (!observed_terminal(pid)) return std::nullopt;
  return TerminalMemory{identity.process_instance_id, identity.pid, identity.session_id, identity.process_group_id,
                        *peak};
}

}  // namespace velmora::process::terminal_memory
