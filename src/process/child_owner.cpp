/*
 * Settles a supervised process group when its owner is destroyed unsettled. The destructor runs
 * settle_group for a short bound on the calling thread, then passes the pidfd to a detached thread
 * that runs the same loop for longer. The leader is reaped last: while it is an unreaped zombie
 * its pid cannot be reused, so signals to the group number cannot reach an unrelated group.
 */
#include "process/child_owner.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "process/settlement.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

namespace {

constexpr std::chrono::milliseconds kPass{50};

// The owner's drop: settles the group of an unsettled leader. True once the leader was
// reaped or can no longer be waited for; false when `deadline` came first.
bool settle_group(int pidfd, std::int32_t pid, rt::Deadline deadline) {
  EmptyProcessGroupSnapshotConfirmation confirmation;
  for (;;) {
    siginfo_t info;
    int error = 0;
    do {
      // With WNOHANG a running leader is shown by si_pid staying 0, so the record is cleared
      // before each call.
      info = siginfo_t{};
      // WNOWAIT leaves an exited leader reapable while its group is still being checked.
      error = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? 0 : errno;
    } while (error == EINTR);
    bool kill_group = false;
    if (error == ESRCH || error == ECHILD) return true;
    if (error != 0) {
      // Observation failed: try again next pass.
    } else if (info.si_pid == 0) {
      kill_group = true;
    } else if (info.si_pid == pid &&
               (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
      const auto live = supervised_process_group_live_member_state(pid, pid);
      // A failed lookup goes to the else branch and counts as live members, so the group is
      // signalled again.
      if (live && !*live) {
        if (confirmation.observe_complete_empty(rt::Clock::now())) {
          siginfo_t reaped{};
          if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &reaped, WEXITED | WNOHANG) == 0 && reaped.si_pid != 0) {
            return true;
          }
          // The leader was not reaped, so the empty observations have to be gathered anew.
          confirmation.clear();
        }
      } else {
        kill_group = true;
      }
    }
    if (kill_group) {
      (void)signal_supervised_process_group_observed(pid, SIGKILL);
      confirmation.clear();
    }
    // Tested after the work, so even an expired deadline gets one full pass.
    if (deadline.passed()) return false;
    rt::sleep_until(rt::Deadline::after(kPass), rt::Interrupt::none());
  }
}

void report_unsettled(std::int32_t pid) {
  const auto line = fmt::format(
      "velmora: gave up settling supervised process group {} after its owner was dropped; its leader stays unreaped\n",
      pid);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

SupervisedChildOwner::~SupervisedChildOwner() {
  // A moved-from owner stops here, as the move marks it settled.
  if (settled_ || pid_ <= 0 || !pidfd_) return;
  if (settle_group(pidfd_.get(), pid_, rt::Deadline::after(kDropBlockingBound))) return;
  // Still unsettled: keep going beside the caller rather than block it any longer.
  auto pidfd = std::make_shared<platform::UniqueFd>(std::move(pidfd_));
  const std::int32_t pid = pid_;
  auto detached = rt::Runtime::current().detach("velmora-settle", [pidfd, pid] {
    if (!settle_group(pidfd->get(), pid, rt::Deadline::after(kDropBackgroundBound))) report_unsettled(pid);
  });
  // No thread took over, so the group is reported at once.
  if (!detached) report_unsettled(pid);
}

}  // namespace velmora::process
