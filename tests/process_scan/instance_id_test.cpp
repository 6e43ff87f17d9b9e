/*
 * Checks the identity that tells one run of a pid from a later run of the same number. A raw
 * identity, read from the system, is digested together with the pid into an opaque id, and the
 * state and liveness functions compare a recorded id with what the pid holds now. The tests take
 * real children through running, exited but unreaped, and reaped, in that order, because each step
 * changes the answer. Doubt is reported as unknown and kept apart from gone and reused.
 */
#include "process_scan/instance_id.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/proc_owner.hpp"
#include "process_scan/pid_reuse.hpp"
#include "support/scoped_child.hpp"

namespace velmora::process_scan {
namespace {

// The known answer at the end fixes the digest's input: the label, a zero byte, the pid as four
// bytes with the highest first, a zero byte, then the raw identity. Pid 1234 is 0x04D2, hence 00
// 00 04 D2. A changed layout would make ids that were recorded earlier stop matching.
TEST(OpaqueProcessInstanceId, IsAStableDigestOfPidAndStart) {
  const auto id = opaque_process_instance_id(1234, "linux:boot:5678");
  // A SHA-256 digest has 32 bytes, written as two lower-case hex digits each.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(opaque_process_instance_id(1234, "linux:boot:5678"), id);
  EXPECT_NE(opaque_process_instance_id(1235, "linux:boot:5678"), id);
  EXPECT_NE(opaque_process_instance_id(1234, "linux:boot:5679"), id);
  // Known answer: SHA-256 of "velmora/process-instance/v1\0\0\0\x04\xd2\0macos:42".
  EXPECT_EQ(opaque_process_instance_id(1234, "macos:42"),
            "5706535ab04a33b98a55411f53b48cb6d5124ecb30264c1eb73cb845fa9832ea");
}

TEST(CurrentProcessInstanceId, FollowsOneProcessInstance) {
  // The sleep is far longer than the test needs, so the child does not end by itself in between.
  testing::ScopedChild first({"sleep", "30"});
  const auto raw = current_raw_process_identity(first.pid());
  ASSERT_TRUE(raw);
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test.
  EXPECT_EQ(raw->rfind("linux:", 0), 0u);
  const auto id = current_process_instance_id(first.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(current_process_instance_id(first.pid()), id);
  EXPECT_EQ(*id, opaque_process_instance_id(static_cast<std::uint32_t>(first.pid()), *raw));

  // The first child is still running, so the two cannot share a pid.
  testing::ScopedChild second({"sleep", "30"});
  const auto other = current_process_instance_id(second.pid());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);

  // A zombie keeps its identity until it is reaped; then there is none.
  first.kill_all();
  // This waits for the exit without reaping; the zombie must still exist for the next check.
  ASSERT_TRUE(first.wait_exited());
  EXPECT_EQ(current_process_instance_id(first.pid()), id);
  const pid_t reaped = first.pid();
  ASSERT_TRUE(first.reap());
  EXPECT_FALSE(current_process_instance_id(reaped).has_value());
}

// 0x3FFFFFFF is above 4194304, the highest pid_max that Linux allows, so no process can have it.
TEST(CurrentProcessInstanceId, NoneForNegativeAndUnusedPids) {
  EXPECT_FALSE(current_process_instance_id(-1).has_value());
  EXPECT_FALSE(current_raw_process_identity(-1).has_value());
  EXPECT_FALSE(current_process_instance_id(0x3FFFFFFF).has_value());
}

// The order of the steps matters: after the exit the pid is still held by the zombie, and after
// the reap it is free.
TEST(ProcessInstanceState, FollowsOneInstanceThroughExitAndReap) {
  testing::ScopedChild child({"sleep", "30"});
  const auto id = current_process_instance_id(child.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(current_process_instance_state(child.pid()), ProcessInstanceState::live(*id));
  EXPECT_EQ(exact_process_instance_liveness(child.pid(), *id), ProcessInstanceLiveness::same_instance_live);
  // A live process holding another instance id than the one recorded.
  EXPECT_EQ(exact_process_instance_liveness(child.pid(), std::string(64, 'a')), ProcessInstanceLiveness::reused);

  // The id matches, but the process still runs, so it does not count as exited.
  EXPECT_FALSE(exact_process_instance_exited_unreaped(child.pid(), *id));

  // Exited but not reaped: neither running nor gone, though known to have ended.
  child.kill_all();
  ASSERT_TRUE(child.wait_exited());
  // A zombie is not reported as live, and not as absent either, since its pid is still taken.
  EXPECT_EQ(current_process_instance_state(child.pid()), ProcessInstanceState::unknown());
  EXPECT_EQ(exact_process_instance_liveness(child.pid(), *id), ProcessInstanceLiveness::unknown);
  EXPECT_TRUE(exact_process_instance_exited_unreaped(child.pid(), *id));
  EXPECT_FALSE(exact_process_instance_exited_unreaped(child.pid(), std::string(64, 'a')));

  // The pid is copied before the reap, so the later checks do not depend on what the child object
  // reports afterwards.
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(current_process_instance_state(pid), ProcessInstanceState::absent());
  EXPECT_EQ(exact_process_instance_liveness(pid, *id), ProcessInstanceLiveness::gone);
}

// Such numbers name no single process. They give unknown and not absent, so a caller cannot take a
// bad pid for proof that a process has ended.
TEST(ProcessInstanceState, NegativeAndZeroPidsAreUnknown) {
  EXPECT_EQ(current_process_instance_state(-1), ProcessInstanceState::unknown());
  EXPECT_EQ(current_process_instance_state(0), ProcessInstanceState::unknown());
  EXPECT_EQ(exact_process_instance_liveness(-5, std::string(64, 'a')), ProcessInstanceLiveness::unknown);
}

TEST(ProcessInstanceState, AnotherUsersProcessIsReadNatively) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  testing::ScopedChild other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  // The child starts as root and changes its user a moment later. Without this wait the checks
  // could run against a process that still belongs to the same user.
  ASSERT_TRUE(testing::eventually([&] {
    const auto uid = platform::read_proc_effective_uid(other.pid());
    // The result, the optional inside it and then the uid itself are tested in turn.
    return uid && *uid && **uid == 65534;
  }));
  const auto id = current_process_instance_id(other.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(current_process_instance_state(other.pid()), ProcessInstanceState::live(*id));
  EXPECT_EQ(exact_process_instance_liveness(other.pid(), *id), ProcessInstanceLiveness::same_instance_live);
}

TEST(ProcessInstanceState, AReusedPidIsADifferentInstance) {
  testing::ReusedPid reused;
  std::string why;
  // Reuse cannot be brought about everywhere; the test is then skipped with the reason instead of
  // failing.
  if (!testing::force_pid_reuse(reused, why)) GTEST_SKIP() << why;

  const auto state = current_process_instance_state(reused.pid);
  // The id is meaningful only for a live state, so the kind is settled first.
  ASSERT_EQ(state.kind, ProcessInstanceStateKind::live);
  EXPECT_NE(state.process_instance_id, reused.old_instance_id);
  // The pid exists and is live, but it is not the recorded instance; the answer must be reused,
  // not gone.
  EXPECT_EQ(exact_process_instance_liveness(reused.pid, reused.old_instance_id), ProcessInstanceLiveness::reused);

  // The label passed last appears in the message, which tells the reader which process of the
  // binding was affected.
  const auto blocked = require_current_raw_process_identity(reused.pid, reused.old_raw_identity, "JPS builder");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            fmt::format("native Studio JPS binding is blocked because JPS builder PID {} was reused by another "
                        "process instance",
                        reused.pid));
}

// An identity that cannot be read and one that belongs to another process are separate errors. A
// negative pid and a reaped one both give the first, "unavailable"; the reuse test above covers
// the second.
TEST(RequireCurrentRawProcessIdentity, AcceptsTheSameInstanceOnly) {
  testing::ScopedChild child({"sleep", "30"});
  const auto raw = current_raw_process_identity(child.pid());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(require_current_raw_process_identity(child.pid(), *raw, "Studio"));

  const auto unavailable = require_current_raw_process_identity(-3, *raw, "Studio");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(),
            "native Studio JPS binding is blocked because current identity for Studio PID -3 is unavailable");

  const pid_t pid = child.pid();
  child.kill_all();
  ASSERT_TRUE(child.reap());
  const auto gone = require_current_raw_process_identity(pid, *raw, "Studio");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            fmt::format("native Studio JPS binding is blocked because current identity for Studio PID {} is "
                        "unavailable",
                        pid));
}

}  // namespace
}  // namespace velmora::process_scan
