/*
 * Covers how a supervised leader is tied to a recorded identity and how that record is checked
 * before anyone relies on it. An identity joins a process instance id with three numbers that must
 * all equal the leader's pid, which holds when the child leads its own session and group. The
 * tests build an identity from a live child, then move the child through running, ended and
 * reaped, and check what each observation may still claim. Observing leaves the child unreaped, so
 * the same leader can be looked at repeatedly.
 */
#include <fcntl.h>

#include "process/exec_gate.hpp"
#include "process/supervised_identity.hpp"
#include "process_scan/instance_id.hpp"
#include "supervision_fixture.hpp"

namespace velmora::process {
namespace {

using namespace testing_support;

TEST(SupervisedIdentity, AGatedChildWaitingAtTheGateBindsToItsOwnSessionAndGroup) {
  auto gate = create_supervised_exec_gate();
  ASSERT_TRUE(gate);
  // The child receives the gate's read end and waits there, so its identity can be bound before
  // the real command starts.
  auto command = prepare_supervised_exec_gate_command(CommandSpec("true"), gate->read_end.get(), gate->write_end.get());
  ASSERT_TRUE(command);
  auto child = platform::spawn(*command);
  ASSERT_TRUE(child);
  auto identity = supervised_process_identity(child->pid);
  ASSERT_TRUE(identity) << identity.error().text();
  const auto pid = static_cast<std::uint32_t>(child->pid);
  // A process that opens a new session becomes leader of both the session and its group, so all
  // three numbers equal the pid.
  EXPECT_EQ(*identity,
            (SupervisedProcessIdentity{*process_scan::current_process_instance_id(child->pid), pid, pid, pid}));
  EXPECT_EQ(observe_owned_supervised_leader(child->pid).value(), SupervisedLeaderObservation::Running);
  gate->write_end.reset();  // refused: the wrapper exits 125
  wait_terminal(*child);
  // A terminated, unreaped leader still binds to the same identity, and stays terminal.
  EXPECT_EQ(supervised_process_identity(child->pid).value(), *identity);
  EXPECT_EQ(observe_owned_supervised_leader(child->pid).value(), SupervisedLeaderObservation::Terminal);
  EXPECT_TRUE(validate_supervised_identity_shape(*identity));
  EXPECT_TRUE(validate_recorded_supervised_process_instance(*identity));
  cleanup(*child);
}

TEST(SupervisedIdentity, AChildWithoutItsOwnSessionIsRefused) {
  // The child stays in the session of the test process, so signalling by its pid as a group number
  // would not reach a group of its own.
  auto child = spawn_leader("sleep 30", /*new_session=*/false);
  auto identity = supervised_process_identity(child.pid);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(),
            "supervised child " + std::to_string(child.pid) + " did not enter its required private session");
  cleanup(child);
  EXPECT_EQ(supervised_process_identity(-1).error().text(), "supervised child PID could not be represented safely");
}

TEST(SupervisedIdentity, ObservationNeverReapsAndLosesOnlyWhatIsNotOurs) {
  auto child = spawn_leader("exit 3");
  wait_terminal(child);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(observe_owned_supervised_leader(child.pid).value(), SupervisedLeaderObservation::Terminal);
  // Neither the test process nor pid 1 is a child of the caller, so there is no wait status to
  // own, although both are alive.
  EXPECT_EQ(observe_owned_supervised_leader(::getpid()).value(), SupervisedLeaderObservation::WaitOwnershipLost);
  EXPECT_EQ(observe_owned_supervised_leader(1).value(), SupervisedLeaderObservation::WaitOwnershipLost);
  EXPECT_EQ(observe_owned_supervised_leader(-5).error().text(), "supervised leader PID is out of range");
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);  // reaped by someone else
  // An open pidfd does not bring ownership back: it still names the process, but the exit status
  // has already been collected.
  EXPECT_EQ(observe_owned_supervised_leader(child.pid, child.pidfd.get()).value(),
            SupervisedLeaderObservation::WaitOwnershipLost);
}

TEST(SupervisedIdentity, ShapeChecksGiveTheirMessages) {
  const SupervisedProcessIdentity good{"id", 42, 42, 42};
  EXPECT_TRUE(validate_supervised_identity_shape(good));
  const std::string malformed = "recorded supervised process identity is malformed";
  // The bad shapes are an empty instance id, one number differing from the other two in either of
  // the last places, and a pid of zero.
  for (auto bad : {SupervisedProcessIdentity{"", 42, 42, 42}, SupervisedProcessIdentity{"id", 42, 41, 42},
                   SupervisedProcessIdentity{"id", 42, 42, 1}, SupervisedProcessIdentity{"id", 0, 0, 0}}) {
    EXPECT_EQ(validate_supervised_identity_shape(bad).error().text(), malformed);
  }
  // 0x80000000 is 2147483648, one more than a signed 32-bit pid can hold. The three numbers agree,
  // so the shape check passes and the range check answers.
  EXPECT_EQ(validate_supervised_identity_shape({"id", 0x80000000u, 0x80000000u, 0x80000000u}).error().text(),
            "recorded supervised PID could not be represented safely");
}

TEST(SupervisedIdentity, RecordedLeaderIsExactUntilItsPidOrGroupStopsProvingIt) {
  auto child = spawn_leader("sleep 30 & wait");
  auto identity = supervised_process_identity(child.pid).value();
  EXPECT_EQ(observe_recorded_supervised_leader(identity).value(), RecordedLeaderState::Exact);

  auto forged = identity;
  // The pid stays right and just the instance id differs, as it would if the number had been given
  // to a new process.
  forged.process_instance_id = std::string(64, '0');
  const std::string changed = "refusing to signal recorded supervised pid " + std::to_string(child.pid) +
                              " because its process instance changed";
  EXPECT_EQ(validate_recorded_supervised_process_instance(forged).error().text(), changed);
  EXPECT_EQ(observe_recorded_supervised_leader(forged).error().text(), changed);

  // The leader ends and is reaped while its background child keeps the group number.
  wait_group_members(child.pid, 2);
  ::kill(child.pid, SIGKILL);
  wait_terminal(child);
  // Without WNOWAIT this wait collects the status, so the leader's pid disappears while the sleep
  // keeps the group number in use.
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
  // The remaining member could belong to anyone as far as the record can prove, so the result is
  // an error rather than a state that invites a signal.
  const auto refused = observe_recorded_supervised_leader(identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to signal recorded supervised process group " +
                                        std::to_string(child.pid) + " because its exact leader pid " +
                                        std::to_string(child.pid) +
                                        " has exited and numeric group ownership can no longer be proved");
  ::kill(-child.pid, SIGKILL);
  ASSERT_TRUE(group_gone(child.pid));
  // With no group left there is nothing to signal by mistake, so the missing leader is now an
  // ordinary state. Validating the instance still fails below, because that needs the process
  // itself.
  EXPECT_EQ(observe_recorded_supervised_leader(identity).value(), RecordedLeaderState::GroupAbsent);
  EXPECT_EQ(validate_recorded_supervised_process_instance(identity).error().text(),
            "the owned terminal supervised leader " + std::to_string(child.pid) +
                " no longer exposes its recorded process instance");
}

}  // namespace
}  // namespace velmora::process
