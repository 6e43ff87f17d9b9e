/*
 * Exercises how a supervised child and its process group are brought to a proven end: observing
 * the group, aborting it, reaping the leader and reporting failures. Tests start a shell as group
 * leader, often wait until it has ended but is still unreaped, and hand its pidfd to a
 * SupervisedChildOwner. The unreaped leader keeps its pid reserved, so the group number cannot
 * pass to a stranger while signals may still be sent. Once the wait status is taken, or found to
 * be gone, the owner counts as settled.
 */
#include <fcntl.h>

#include "process/settlement.hpp"
#include "supervision_fixture.hpp"

namespace velmora::process {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(Settlement, AGroupHoldingOnlyItsTerminatedLeaderIsEmpty) {
  auto child = spawn_leader("exit 0");
  wait_terminal(child);
  // The ended leader is still listed as a zombie, which makes the listing complete without
  // counting as a live member.
  EXPECT_EQ(supervised_process_group_live_member_state(child.pid, child.pid).value(), false);
  cleanup(child);
}

TEST(Settlement, AGroupThatNeverListsItsLeaderIsNeverComplete) {
  auto child = spawn_leader("exit 0");
  wait_terminal(child);
  // The test's own pid is passed as the leader. It is not in the child's group, so no snapshot can
  // contain it and the call reports an error instead of an empty group.
  auto state = supervised_process_group_live_member_state(child.pid, ::getpid());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(),
            "macOS could not obtain two stable complete terminal-member snapshots for "
            "supervised process group " +
                std::to_string(child.pid));
  cleanup(child);
}

TEST(Settlement, ALiveGrandchildKeepsTheGroupLiveUntilTheAbortKillsIt) {
  // A non-interactive shell starts background jobs in its own process group, so the sleep outlives
  // the leader under the same group number.
  auto child = spawn_leader("sleep 30 & exit 0");
  wait_terminal(child);
  EXPECT_EQ(supervised_process_group_live_member_state(child.pid, child.pid).value(), true);
  EXPECT_EQ(supervised_process_group_is_proved_absent(child.pid).value(), false);

  SupervisedChildOwner owner(std::move(child.pidfd), child.pid);
  auto status = abort_spawned_supervised_process(rt::Deadline::after(2050ms), owner, child.pid);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);  // the leader's own exit; the grandchild was killed
  EXPECT_TRUE(owner.settled());
  EXPECT_TRUE(group_gone(child.pid));
  EXPECT_EQ(supervised_process_group_is_proved_absent(child.pid).value(), true);
}

TEST(Settlement, AbortingAnExitedChildConfirmsTwiceAndSendsNoSignal) {
  auto child = spawn_leader("exit 7");
  wait_terminal(child);
  SupervisedChildOwner owner(std::move(child.pidfd), child.pid);
  const auto start = rt::Clock::now();
  auto status = abort_spawned_supervised_process(rt::Deadline::after(2050ms), owner, child.pid);
  ASSERT_TRUE(status);
  // A raw wait status holds the exit code in its second byte, so exit 7 reads as 1792. A death by
  // signal would put the signal number in the low bits.
  EXPECT_EQ(*status, 7 << 8);  // exited normally: no SIGKILL reached it
  // An empty group has to be seen twice, 50 ms apart, so even a child that has already ended
  // cannot settle faster.
  EXPECT_GE(rt::Clock::now() - start, 50ms);
  EXPECT_TRUE(owner.settled());
}

TEST(Settlement, AbortingARunningChildKillsItsGroup) {
  // Ignored signals stay ignored in child processes, so neither the shell nor the sleep reacts to
  // INT or TERM, and SIGKILL is what ends them.
  auto child = spawn_leader("trap '' INT TERM; sleep 30 & wait");
  SupervisedChildOwner owner(std::move(child.pidfd), child.pid);
  auto status = abort_spawned_supervised_process(rt::Deadline::after(2050ms), owner, child.pid);
  ASSERT_TRUE(status) << status.error().text();
  // Without a core dump, the raw status of a process killed by a signal is the signal number
  // itself.
  EXPECT_EQ(*status, SIGKILL);
  EXPECT_TRUE(group_gone(child.pid));
}

TEST(Settlement, ReapsAfterSomeoneElseReapedLoseOwnership) {
  auto child = spawn_leader("exit 0");
  wait_terminal(child);
  int raw = 0;
  // This takes the exit status away from the owner created below, as a stray wait elsewhere in the
  // process would.
  ASSERT_EQ(::waitpid(child.pid, &raw, 0), child.pid);
  const auto pid = std::to_string(child.pid);

  SupervisedChildOwner owner(std::move(child.pidfd), child.pid);
  auto reaped = reap_pinned_supervised_leader(owner, "gradle");
  ASSERT_FALSE(reaped);
  ASSERT_TRUE(reaped.error().is<VelmoraError::CommandIo>());
  EXPECT_EQ(reaped.error().as<VelmoraError::CommandIo>()->operation, "reap");
  EXPECT_THAT(reaped.error().text(),
              ::testing::StartsWith("failed to reap command `gradle` in the retained project directory: "));
  EXPECT_TRUE(owner.settled());

  // The reaped pid can no longer be opened, so the test's own pidfd stands in. A process is not
  // its own child, so waiting on it fails in the same way as lost ownership.
  SupervisedChildOwner lost(platform::pidfd_open(::getpid()).value(), child.pid);
  auto aborted = abort_spawned_supervised_process(rt::Deadline::after(2050ms), lost, child.pid);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text(), "lost wait ownership of supervised leader " + pid +
                                        " during cleanup; refusing any later signal to numeric process group " + pid);
  EXPECT_TRUE(lost.settled());
  EXPECT_EQ(abort_spawned_supervised_process(rt::Deadline::after(1s), lost, -1).error().text(),
            "supervised child PID is out of range");
}

TEST(Settlement, ReapingARunningLeaderIsRefused) {
  auto child = spawn_leader("sleep 30");
  // A second pidfd is opened for the owner, because the fixture child needs its own one for
  // wait_terminal later.
  SupervisedChildOwner owner(platform::pidfd_open(child.pid).value(), child.pid);
  EXPECT_EQ(reap_pinned_supervised_leader(owner, "x").error().text(),
            "waitid reported supervised leader " + std::to_string(child.pid) +
                " terminal, but the final reap found it running");
  // A refused reap must leave the owner responsible, since the leader still runs and has to be
  // ended by someone.
  EXPECT_FALSE(owner.settled());
  // The instance id here is made up. The reap further down succeeds with it, so that call goes by
  // the pid and does not compare the id.
  const SupervisedProcessIdentity identity{"id", static_cast<std::uint32_t>(child.pid),
                                           static_cast<std::uint32_t>(child.pid),
                                           static_cast<std::uint32_t>(child.pid)};
  EXPECT_EQ(reap_recorded_owned_supervised_leader(identity).error().text(),
            "waitid reported recorded supervised leader " + std::to_string(child.pid) +
                " terminal, but the final reap found it running");
  ::kill(child.pid, SIGKILL);
  wait_terminal(child);
  EXPECT_TRUE(reap_recorded_owned_supervised_leader(identity));
  EXPECT_EQ(reap_recorded_owned_supervised_leader(identity).error().text(),
            "lost wait ownership while reaping recorded supervised leader " + std::to_string(child.pid));
  // The leader was reaped through the recorded identity, behind the owner's back. Without this
  // mark, the owner's destructor would try to kill and reap a pid that is no longer its own.
  owner.mark_settled();
}

TEST(Settlement, DroppingAnUnsettledOwnerKillsAndReapsTheWholeGroup) {
  auto child = spawn_leader("trap '' INT TERM; sleep 30 & wait");
  const pid_t pid = child.pid;
  { SupervisedChildOwner owner(std::move(child.pidfd), pid); }
  // The leader is reaped (not even a zombie is left) and its group is gone.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(group_gone(pid));
}

TEST(Settlement, EmptyConfirmationNeedsTwoObservationsFiftyMillisecondsApart) {
  EmptyProcessGroupSnapshotConfirmation c;
  const auto t0 = rt::Clock::now();
  EXPECT_FALSE(c.confirmation_deadline());
  EXPECT_FALSE(c.observe_complete_empty(t0));
  // The first empty observation opens the window, and the deadline tells a caller when a second
  // look can succeed.
  EXPECT_EQ(c.confirmation_deadline(), t0 + 50ms);
  EXPECT_FALSE(c.observe_complete_empty(t0 + 49ms));
  EXPECT_TRUE(c.observe_complete_empty(t0 + 50ms));
  c.clear();  // a live member in between restarts the window
  // After the clear, counting starts again at 60 ms: 100 ms is just 40 ms later and fails, while
  // 110 ms completes the 50 ms.
  EXPECT_FALSE(c.observe_complete_empty(t0 + 60ms));
  EXPECT_FALSE(c.observe_complete_empty(t0 + 100ms));
  EXPECT_TRUE(c.observe_complete_empty(t0 + 110ms));
}

TEST(Settlement, FailuresKeepTheirTextOrJoinTheCleanupAndBecomeBuildErrors) {
  // A cleanup that succeeded leaves the original error untouched. A failed one joins both texts
  // and turns into BuildCancellationFailed, so callers can tell that processes may still be
  // running.
  auto settled = supervision_error_with_cleanup(VelmoraError::message("hook failed"), ok());
  EXPECT_EQ(settled.settlement, SupervisedSettlement::Settled);
  EXPECT_EQ(std::move(settled).into_build_error().text(), "hook failed");

  auto unproved = supervision_error_with_cleanup(VelmoraError::message("hook failed"),
                                                 Status(VelmoraError::message("cleanup failed")));
  EXPECT_EQ(unproved.settlement, SupervisedSettlement::Unproved);
  EXPECT_EQ(unproved.error.text(),
            "hook failed; additionally failed to settle the spawned supervised process: cleanup failed");
  const auto build = std::move(unproved).into_build_error();
  ASSERT_TRUE(build.is<VelmoraError::BuildCancellationFailed>());
  EXPECT_EQ(build.text(),
            "Build process settlement could not be proved: hook failed; additionally failed to settle "
            "the spawned supervised process: cleanup failed");

  // Zero and negative numbers have special meanings for kill, where 0 addresses the caller's own
  // group, so they are refused before any system call could act on them.
  EXPECT_EQ(signal_supervised_process_group_observed(0, SIGTERM).error().text(),
            "supervised process group id must be positive");
  EXPECT_EQ(supervised_process_group_is_proved_absent(-3).error().text(),
            "supervised process group id must be positive");
}

TEST(Settlement, AGroupOfAnotherUsersProcessIsNotProvedAbsent) {
  platform::SpawnRequest req;
  req.program = "/usr/bin/setpriv";
  // setpriv changes user and then executes sleep in the same process, so the pid and group stay as
  // spawned. Lacking permission to signal a group must not be read as the group being absent.
  req.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.new_session = true;
  auto child = platform::spawn(req);
  ASSERT_TRUE(child);
  EXPECT_EQ(supervised_process_group_is_proved_absent(child->pid).value(), false);
  cleanup(*child);
}

}  // namespace
}  // namespace velmora::process
