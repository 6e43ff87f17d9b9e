/*
 * Ends a supervised child and its process group, and reaps the leader only once nothing else in
 * the group runs. The abort loop observes the leader without reaping it, scans the group once the
 * leader is terminal, kills while anything may be alive, and reaps after the confirmation window
 * has held. An unreaped leader keeps the group number reserved, so the reap must come last. The
 * confirmation object carries state from pass to pass, and the owner records when the pid may no
 * longer be used.
 */
#include "process/settlement.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/proc_group.hpp"
#include "process/child_owner.hpp"
#include "process/child_wait.hpp"
#include "process/command_errors.hpp"
#include "process/supervised_identity.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

namespace {

// Two matching consecutive snapshots are needed, so four scans leave room for two that are
// incomplete or differ: incomplete, A, B, B still succeeds on the last.
constexpr int kMaxEnumerations = 4;
// As long as the confirmation window, so the pass after the first empty one can already confirm
// it, unless the cleanup deadline cuts the sleep short.
constexpr std::chrono::milliseconds kSettlePass{50};

// One zombie as compared between scans. The start ticks tell a reused pid from the old one, and a
// changed parent also makes two snapshots differ.
struct TerminalMember {
  std::uint64_t start_ticks = 0;
  std::int32_t pid = 0;
  std::uint32_t parent_pid = 0;
  friend bool operator==(const TerminalMember&, const TerminalMember&) = default;
};

}  // namespace

Result<bool> signal_supervised_process_group_observed(std::int32_t process_group_id, int signal) {
  if (process_group_id < 1) return VelmoraError::message("supervised process group id must be positive");
  if (::kill(-process_group_id, signal) == 0) return false;
  if (errno == ESRCH) return true;
  return IoError::last();
}

Result<bool> supervised_process_group_is_proved_absent(std::int32_t process_group_id) {
  if (process_group_id < 1) return VelmoraError::message("supervised process group id must be positive");
  if (::kill(-process_group_id, 0) == 0 || errno == EPERM) return false;
  if (errno == ESRCH) return true;
  return IoError::last();
}

Result<bool> supervised_process_group_live_member_state(std::int32_t process_group_id, std::int32_t leader_pid) {
  if (process_group_id < 1) return VelmoraError::message("supervised process group id must be positive");
  std::optional<std::vector<TerminalMember>> previous;
  for (int enumeration = 1; enumeration <= kMaxEnumerations; ++enumeration) {
    // One scan of /proc both lists the group and describes each member.
    const std::vector<platform::ProcStat> members = TRY(platform::process_group_members(process_group_id));
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].pid < 1) {
        return VelmoraError::message(fmt::format(
            "macOS returned an invalid PID while enumerating supervised process group {}", process_group_id));
      }
      // Pids must rise strictly, so comparing neighbours is enough to find a repeat: 10, 12, 12
      // fails. The fixed order also lets two snapshots be compared element by element.
      if (i > 0 && members[i].pid <= members[i - 1].pid) {
        return VelmoraError::message(fmt::format(
            "macOS returned duplicate PIDs while enumerating supervised process group {}", process_group_id));
      }
    }
    // An unreaped leader still appears in the process table, so a scan without it cannot be taken
    // as the whole group.
    const bool complete =
        std::any_of(members.begin(), members.end(), [&](const platform::ProcStat& m) { return m.pid == leader_pid; });
    std::vector<TerminalMember> snapshot;
    for (const auto& member : members) {
      if (!complete) break;
      if (member.pid == leader_pid) continue;
      if (!member.is_zombie()) return true;
      snapshot.push_back(TerminalMember{member.start_ticks, member.pid, static_cast<std::uint32_t>(member.ppid)});
    }
    if (complete) {
      // Zombies {20, 21} and then {20} differ, so the second becomes the new baseline and a third
      // {20} returns false. Two empty snapshots match as well.
      if (previous && *previous == snapshot) return false;
      previous = std::move(snapshot);
    } else {
      previous.reset();
    }
  }
  return VelmoraError::message(fmt::format(
      "macOS could not obtain two stable complete terminal-member snapshots for supervised process group {}",
      process_group_id));
}

Result<bool> supervised_cleanup_process_group_live_member_state(std::int32_t process_group_id,
                                                                std::int32_t leader_pid) {
  return supervised_process_group_live_member_state(process_group_id, leader_pid);
}

bool EmptyProcessGroupSnapshotConfirmation::observe_complete_empty(rt::Clock::time_point now) {
  if (!started_) {
    started_ = now;
    return false;
  }
  return now >= *started_ + kEmptyGroupConfirmationWindow;
}

std::optional<rt::Clock::time_point> EmptyProcessGroupSnapshotConfirmation::confirmation_deadline() const {
  if (!started_) return std::nullopt;
  return *started_ + kEmptyGroupConfirmationWindow;
}

VelmoraError SupervisedCommandError::into_build_error() && {
  if (settlement == SupervisedSettlement::Unproved) {
    return VelmoraError::BuildCancellationFailed{"Build process settlement could not be proved: " + error.text()};
  }
  return std::move(error);
}

SupervisedCommandError supervision_error_with_cleanup(VelmoraError primary, const Status& cleanup) {
  if (cleanup) return SupervisedCommandError{std::move(primary), SupervisedSettlement::Settled};
  return SupervisedCommandError{
      VelmoraError::message(fmt::format("{}; additionally failed to settle the spawned supervised process: {}",
                                        primary.text(), cleanup.error().text())),
      SupervisedSettlement::Unproved};
}

Result<int> reap_pinned_supervised_leader(SupervisedChildOwner& owner, const std::string& program) {
  siginfo_t info;
  int error = 0;
  for (;;) {
    info = siginfo_t{};
    if (::waitid(P_PIDFD, static_cast<id_t>(owner.pidfd()), &info, WEXITED | WNOHANG) == 0) break;
    error = errno;
    if (error != EINTR) break;
  }
  if (error == 0) {
    // With WNOHANG, a successful call that found nothing to reap leaves si_pid at zero. The owner
    // stays unsettled because the child is still there to be waited for.
    if (info.si_pid == 0) {
      return VelmoraError::message(fmt::format(
          "waitid reported supervised leader {} terminal, but the final reap found it running", owner.pid()));
    }
    owner.mark_settled();
    return raw_wait_status(info);
  }
  // A failed reap does not tell whether the child is still ours, so its state is observed without
  // consuming it. Only a definite loss settles the owner.
  const auto observed = observe_owned_supervised_leader(owner.pid(), owner.pidfd());
  if (observed && *observed == SupervisedLeaderObservation::WaitOwnershipLost) owner.mark_settled();
  return command_io_error_for_program(program, "reap", IoError::from_errno(error));
}

Status reap_recorded_owned_supervised_leader(const SupervisedProcessIdentity& identity) {
  const auto pid = static_cast<std::int32_t>(identity.pid);
  // A recorded pid above 2147483647 turns negative in the cast, and waitpid reads negative values
  // as any child or a group.
  if (pid < 0) return VelmoraError::message("recorded supervised leader PID is out of range");
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return ok();
    if (reaped == 0) {
      return VelmoraError::message(fmt::format(
          "waitid reported recorded supervised leader {} terminal, but the final reap found it running", identity.pid));
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      return VelmoraError::message(
          fmt::format("lost wait ownership while reaping recorded supervised leader {}", identity.pid));
    }
    return IoError::last();
  }
}

Result<int> abort_spawned_supervised_process(rt::Deadline cleanup_deadline, SupervisedChildOwner& owner,
                                             std::int32_t pid) {
  if (pid < 0) return VelmoraError::message("supervised child PID is out of range");
  EmptyProcessGroupSnapshotConfirmation confirmation;
  for (;;) {
    const auto observed = TRY(observe_owned_supervised_leader(pid, owner.pidfd()));
    bool kill_group = false;
    if (observed == SupervisedLeaderObservation::WaitOwnershipLost) {
      owner.mark_settled();
      return VelmoraError::message(fmt::format(
          "lost wait ownership of supervised leader {} during cleanup; refusing any later signal to numeric process "
          "group {}",
          pid, pid));
    }
    // A running leader can still fork, so an empty group would prove nothing yet and the window
    // starts over.
    if (observed == SupervisedLeaderObservation::Running) {
      confirmation.clear();
      kill_group = true;
    } else {
      const auto live = supervised_cleanup_process_group_live_member_state(pid, pid);
      // A failed scan counts as a live member: the window restarts and the group is killed again.
      if (!live || *live) {
        confirmation.clear();
        kill_group = true;
      } else if (confirmation.observe_complete_empty(rt::Clock::now())) {
        return reap_pinned_supervised_leader(owner, "supervised child");
      }
    }
    // The result is dropped because the next pass observes the outcome itself. The leader is
    // unreaped here, so the number still belongs to this group.
    if (kill_group) (void)signal_supervised_process_group_observed(pid, SIGKILL);
    // Checked after the kill, so a group that is still running gets one SIGKILL even when the
    // deadline had already expired on entry.
    if (cleanup_deadline.passed()) {
      return VelmoraError::message(
          fmt::format("timed out while settling supervised process group {} for `{}`", pid, "supervised child"));
    }
    rt::sleep_until(rt::Deadline::after(kSettlePass).earliest(cleanup_deadline), rt::Interrupt::none());
  }
}

}  // namespace velmora::process
