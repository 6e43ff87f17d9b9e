/*
 * Ties a child's pid to one process instance, so that a recorded number is accepted only while it
 * still names the same process. Binding samples the instance around the session and group lookups;
 * a recorded identity is later checked by sampling again and binding anew. When the leader is
 * gone, the only successful answer left is that its group is absent.
 */
#include "process/supervised_identity.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/process_instance_id.hpp"

namespace velmora::process {

namespace {

std::optional<std::string> instance_of(std::int32_t pid) { return platform::current_process_instance_id(pid); }

Result<SupervisedLeaderObservation> observe(std::int32_t pid, idtype_t idtype, id_t id) {
  if (pid < 0) return VelmoraError::message("supervised leader PID is out of range");
  siginfo_t info;
  for (;;) {
    info = siginfo_t{};
    // WNOWAIT leaves an ended child as a zombie, so its pid stays reserved and a later wait can
    // still collect the status.
    if (::waitid(idtype, id, &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    // Either code means the target is no longer a child this process can wait for, so it is
    // reported as a state and not as a failure.
    if (error == ESRCH || error == ECHILD) return SupervisedLeaderObservation::WaitOwnershipLost;
    return IoError::from_errno(error);
  }
  if (info.si_pid == 0) return SupervisedLeaderObservation::Running;
  // A pidfd selects the child without using pid, so this also catches a descriptor and a number
  // that name different processes.
  if (info.si_pid != pid || (info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED)) {
    return VelmoraError::message(
        fmt::format("waitid returned an unexpected terminal observation for supervised leader {}", pid));
  }
  return SupervisedLeaderObservation::Terminal;
}

// Null signal to a pid: true when the kernel says no such process.
bool null_signal_finds_no_process(std::int32_t pid) { return pid >= 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string instance_unavailable(std::uint32_t pid) {
  return fmt::format(
      "refusing to signal recorded supervised pid {} because its current process instance is unavailable", pid);
}
std::string instance_changed(std::uint32_t pid) {
  return fmt::format("refusing to signal recorded supervised pid {} because its process instance changed", pid);
}

}  // namespace

Result<SupervisedLeaderObservation> observe_owned_supervised_leader(std::int32_t pid) {
  return observe(pid, P_PID, static_cast<id_t>(pid));
}

Result<SupervisedLeaderObservation> observe_owned_supervised_leader(std::int32_t pid, int pidfd) {
  if (pidfd < 0) return observe_owned_supervised_leader(pid);
  return observe(pid, P_PIDFD, static_cast<id_t>(pidfd));
}

Result<SupervisedProcessIdentity> supervised_process_identity(std::int32_t pid) {
  if (pid < 0) return VelmoraError::message("supervised child PID could not be represented safely");
  const auto first = instance_of(pid);
  if (!first) {
    return VelmoraError::message(fmt::format("the exact process instance for supervised child {} is unavailable", pid));
  }
  const pid_t session = ::getsid(pid);
  // errno is saved at once because the next call may overwrite it.
  const std::optional<int> session_error = session < 0 ? std::optional<int>(errno) : std::nullopt;
  const pid_t group = ::getpgid(pid);
  const std::optional<int> group_error = group < 0 ? std::optional<int>(errno) : std::nullopt;
  // A second sample equal to the first shows that both lookups above fell within the life of one
  // instance. A reused pid would give a different one.
  const auto second = instance_of(pid);
  if (!second || *second != *first) {
    return VelmoraError::message(
        fmt::format("the exact process instance for supervised child {} changed during binding", pid));
  }
  const auto upid = static_cast<std::uint32_t>(pid);
  // A process that leads its own session has session and group numbers equal to its pid: child
  // 4200 gives 4200 three times. The checks below decide whether this holds.
  const SupervisedProcessIdentity identity{*first, upid, upid, upid};
  if (!session_error && session != pid) {
    return VelmoraError::message(fmt::format("supervised child {} did not enter its required private session", pid));
  }
  if (!group_error && group != pid) {
    return VelmoraError::message(
        fmt::format("supervised child {} did not enter its required private process group", pid));
  }
  if (!session_error && !group_error) return identity;

  // True when at least one lookup gave ESRCH and the other gave ESRCH or succeeded. ESRCH from
  // getsid with EPERM from getpgid is false and takes the error path.
  const bool disappearing =
      (session_error == ESRCH && (!group_error || group_error == ESRCH)) || (!session_error && group_error == ESRCH);
  if (!disappearing) {
    const auto describe = [](std::optional<int> e) { return e ? IoError::from_errno(*e).text() : std::string("none"); };
    return VelmoraError::message(fmt::format(
        "failed to bind supervised child {} to its private session/group: getsid error={}; getpgid error={}", pid,
        describe(session_error), describe(group_error)));
  }
  // Still being able to wait for the child shows it is unreaped, so its pid cannot have been
  // reused; running and terminal both pass.
  const auto observed = TRY(observe_owned_supervised_leader(pid));
  if (observed == SupervisedLeaderObservation::WaitOwnershipLost) {
    return VelmoraError::message(fmt::format(
        "lost wait ownership while binding supervised child {} after getsid/getpgid reported that it was disappearing",
        pid));
  }
  const auto third = instance_of(pid);
  if (!third) {
    return VelmoraError::message(fmt::format(
        "the exact process instance for supervised child {} became unavailable after wait ownership was confirmed",
        pid));
  }
  if (*third != *first) {
    return VelmoraError::message(fmt::format(
        "the exact process instance for supervised child {} changed after wait ownership was confirmed", pid));
  }
  return identity;
}

Status validate_supervised_identity_shape(const SupervisedProcessIdentity& identity) {
  // Values above 2147483647 turn negative in the cast: 3000000000 is refused here.
  if (static_cast<std::int32_t>(identity.pid) < 0) {
    return VelmoraError::message("recorded supervised PID could not be represented safely");
  }
  if (identity.pid == 0 || identity.process_instance_id.empty() || identity.session_id != identity.pid ||
      identity.process_group_id != identity.pid) {
    return VelmoraError::message("recorded supervised process identity is malformed");
  }
  return ok();
}

Status validate_recorded_supervised_process_instance(const SupervisedProcessIdentity& identity) {
  const auto pid = static_cast<std::int32_t>(identity.pid);
  const auto current = instance_of(pid);
  if (!current) {
    // Both outcomes are errors; the null signal only separates a process that is gone from one
    // whose instance cannot be read.
    if (null_signal_finds_no_process(pid)) {
      return VelmoraError::message(fmt::format(
          "the owned terminal supervised leader {} no longer exposes its recorded process instance", identity.pid));
    }
    return VelmoraError::message(instance_unavailable(identity.pid));
  }
  if (*current != identity.process_instance_id) return VelmoraError::message(instance_changed(identity.pid));
  return ok();
}

Result<RecordedLeaderState> observe_recorded_supervised_leader(const SupervisedProcessIdentity& identity) {
  const auto pid = static_cast<std::int32_t>(identity.pid);
  const auto current = instance_of(pid);
  if (!current) {
    if (null_signal_finds_no_process(pid)) return recorded_group_state_after_leader_exit(identity);
    return VelmoraError::message(instance_unavailable(identity.pid));
  }
  if (*current != identity.process_instance_id) return VelmoraError::message(instance_changed(identity.pid));
  // A matching instance is not enough, since a process can change its session or group; binding
  // again and comparing the whole identity covers both.
  auto bound = supervised_process_identity(pid);
  if (bound) {
    if (*bound == identity) return RecordedLeaderState::Exact;
    return VelmoraError::message(fmt::format(
        "refusing to signal recorded supervised pid {} because its session or process group changed", identity.pid));
  }
  // The process may have ended while binding. Sampling again turns that into the group check or a
  // changed-instance refusal; the binding error is returned only when the same instance is still
  // there.
  const auto again = instance_of(pid);
  if (!again) {
    if (null_signal_finds_no_process(pid)) return recorded_group_state_after_leader_exit(identity);
    return VelmoraError::message(instance_unavailable(identity.pid));
  }
  if (*again != identity.process_instance_id) return VelmoraError::message(instance_changed(identity.pid));
  return std::unexpected(std::move(bound).error());
}

Result<RecordedLeaderState> recorded_group_state_after_leader_exit(const SupervisedProcessIdentity& identity) {
  const auto pgid = static_cast<std::int32_t>(identity.process_group_id);
  if (pgid < 1) return VelmoraError::message("supervised process group id must be positive");
  // A group that answers may be a leftover of the leader or a new one using the same number, and
  // nothing here can tell them apart, so it is refused.
  if (::kill(-pgid, 0) == 0) {
    return VelmoraError::message(
        fmt::format("refusing to signal recorded supervised process group {} because its exact leader pid {} has "
                    "exited and numeric group ownership can no longer be proved",
                    identity.process_group_id, identity.pid));
  }
  const int error = errno;
  // EPERM shows that the group exists but may not be signalled, so it cannot count as absent.
  if (error == EPERM) {
    return VelmoraError::message(fmt::format("permission was denied while proving supervised process group {} state",
                                             identity.process_group_id));
  }
  if (error == ESRCH) return RecordedLeaderState::GroupAbsent;
  return IoError::from_errno(error);
}

}  // namespace velmora::process
