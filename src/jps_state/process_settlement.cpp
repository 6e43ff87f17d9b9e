/*
 * Decides whether the process named by a pid and an instance id is still running, and ends it if
 * so. Settlement first classifies the recorded identity; Current is the one result that goes on to
 * binding a capability, and both signals and waits then go through that capability, not the bare
 * pid. SIGTERM comes first and SIGKILL follows if the first wait yields no exit. A separate
 * routine captures the identity of a new child, for which its pidfd must still be open. Failures
 * come back as message texts carrying the role or label.
 */
#include "jps_state/process_settlement.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "jps_state/path_ownership.hpp"
#include "jps_state/private_files.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "process/child_wait.hpp"

namespace velmora::headless_jps {

namespace {

using namespace std::chrono_literals;

VelmoraError settlement_error(std::string text) { return VelmoraError::message(std::move(text)); }

// Applied to each signal separately, so a process that ignores SIGTERM can hold the caller for
// about 10 s.
constexpr auto kSignalWait = 5s;
constexpr auto kExitPoll = 50ms;
constexpr auto kBindWindow = 2s;
constexpr auto kBindPoll = 20ms;

// A stat record that cannot be read, or is not there, counts as "not a zombie".
bool is_zombie(std::int32_t pid) {
  const auto stat = platform::read_proc_stat(pid);
  return stat && *stat && (*stat)->is_zombie();
}

// "exit status 3", "signal 9": the wait status as people read it.
std::string wait_status_text(int status) {
  // WEXITSTATUS and WTERMSIG mean something only after their matching test. On Linux a raw status
  // of 768 (3 times 256) gives "exit status: 3" and 9 gives "signal: 9".
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

DurableProcessObservation observe_durable_process(const DurableProcessIdentity& identity) {
  const auto pid = static_cast<std::int32_t>(identity.pid);
  if (const auto current = platform::current_process_instance_id(pid)) {
    // The pid has been reused, so the recorded process is gone, yet this is kept apart from
    // Absent: settlement refuses it and signals nothing.
    if (*current != identity.process_instance_id) return DurableProcessObservation::OtherInstance;
    // Read after the identity, so a zombie seen here is that instance (its pid stays held).
    return is_zombie(pid) ? DurableProcessObservation::Absent : DurableProcessObservation::Current;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH proves absence;
  // EPERM means a process is there, so it falls through to Uninspectable. The sign test matters
  // because a recorded pid above 2147483647 turns negative in the cast: 4294967295 becomes -1,
  // which kill takes as every process it may signal.
  if (pid >= 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return DurableProcessObservation::Absent;
  return DurableProcessObservation::Uninspectable;
}

// An inspection failure is an error and never reads as an exit; false says only that no exit was
// seen.
Result<bool> wait_for_bound_durable_process_exit(rt::Deadline deadline, ExactUnixProcessCapability& capability,
                                                 std::string_view role, const DurableProcessIdentity& identity,
                                                 const rt::Interrupt& interrupt) {
  while (true) {
    const auto exited = capability.is_exited_exact();
    if (!exited) {
      return settlement_error(fmt::format("cannot inspect kernel-bound {} pid {} during settlement: {}", role,
                                          identity.pid, exited.error()));
    }
    if (*exited) return true;
    if (deadline.passed()) return false;
    // Sleeps 50 ms or up to the deadline, whichever is nearer: with 20 ms left it sleeps 20 ms,
    // looks once more and then gives up.
    if (rt::sleep_until(rt::Deadline::after(kExitPoll).earliest(deadline), interrupt) != rt::Wake::deadline) {
      return false;
    }
  }
}

Status settle_exact_durable_process(std::string_view role, const DurableProcessIdentity& identity,
                                    const ExactProcessBinder& bind, const rt::Interrupt& interrupt) {
  switch (observe_durable_process(identity)) {
    case DurableProcessObservation::Absent:
      return ok();
    case DurableProcessObservation::OtherInstance:
      return settlement_error(fmt::format(
          "refusing recovery because recorded {} pid {} belongs to another process instance", role, identity.pid));
    case DurableProcessObservation::Uninspectable:
      return settlement_error(
          fmt::format("refusing recovery because recorded {} pid {} cannot be inspected exactly", role, identity.pid));
    case DurableProcessObservation::Current:
      break;
  }
  // The process may end between the observation and this call; a binder failure is then reported
  // as an error, not taken as proof of absence.
  auto capability = bind(identity.pid, identity.process_instance_id);
  if (!capability) {
    return settlement_error(fmt::format("cannot bind recorded {} pid {} to a kernel process capability: {}", role,
                                        identity.pid, capability.error()));
  }
  // A failed SIGTERM ends the settlement here, without trying SIGKILL.
  if (const auto sent = (*capability)->signal_exact(SIGTERM); !sent) {
    return settlement_error(fmt::format("cannot signal kernel-bound {} pid {}: {}", role, identity.pid, sent.error()));
  }
  // False covers an interrupt as well as the timeout, so either one leads on to SIGKILL.
  if (TRY(wait_for_bound_durable_process_exit(rt::Deadline::after(kSignalWait), **capability, role, identity,
                                              interrupt))) {
    return ok();
  }
  if (const auto sent = (*capability)->signal_exact(SIGKILL); !sent) {
    return settlement_error(
        fmt::format("cannot force-signal kernel-bound {} pid {}: {}", role, identity.pid, sent.error()));
  }
  if (TRY(wait_for_bound_durable_process_exit(rt::Deadline::after(kSignalWait), **capability, role, identity,
                                              interrupt))) {
    return ok();
  }
  return settlement_error(fmt::format("timed out settling recorded {} pid {}", role, identity.pid));
}

Result<DurableProcessIdentity> bind_spawned_child_identity(const platform::SpawnedChild& child,
                                                           std::string_view label) {
  const rt::Deadline deadline = rt::Deadline::after(kBindWindow);
  while (true) {
    if (child.pid <= 0) return settlement_error(fmt::format("{} PID is invalid", label));
    if (const auto first = platform::current_process_instance_id(child.pid)) {
      // The identity is accepted only when two reads in a row agree, so a change between them is
      // reported rather than recorded.
      const auto second = platform::current_process_instance_id(child.pid);
      if (!second) return settlement_error(fmt::format("{} process identity disappeared during binding", label));
      if (*second != *first) return settlement_error(fmt::format("{} process identity changed during binding", label));
      return validate_captured_durable_process_identity(static_cast<std::uint32_t>(child.pid), label, *first);
    }
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so whoever owns it can still collect its status. With
    // WNOHANG a running child gives success and si_pid 0, which is why info starts zeroed.
    if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return settlement_error(
          fmt::format("cannot inspect {} during identity binding: {}", label, os_error_text(errno)));
    }
    if (info.si_pid != 0) {
      return settlement_error(fmt::format("{} exited before identity binding ({})", label,
                                          wait_status_text(process::raw_wait_status(info))));
    }
    // Checked after an attempt, so at least one is made. The sleep below is not cut to the
    // deadline and takes no interrupt, so the window can be overrun by about one 20 ms poll.
    if (deadline.passed()) return settlement_error(fmt::format("timed out binding exact {} process identity", label));
    rt::sleep_until(rt::Deadline::after(kBindPoll), rt::Interrupt::none());
  }
}

}  // namespace velmora::headless_jps
