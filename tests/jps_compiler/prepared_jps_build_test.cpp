/*
 * Checks what a prepared build owns and what happens when that ownership ends, using real shell
 * children and a fence file on disk. Destroying or assigning over an unsettled record kills both
 * children and clears them from the fence. A moved-from record does nothing, and one marked as
 * settled leaves the fence alone. The tests therefore hold pids and line channels outside the
 * record, to look at them after it is gone.
 */
#include "jps_compiler/prepared_jps_build.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

using testing::PairFence;

constexpr const char* kPreparedChild = "exec sleep 30";
// An ignored signal stays ignored across `exec`, so the sleep ignores TERM as well and has to be
// ended by SIGKILL.
constexpr const char* kPreparedChildIgnoringTerm = "trap '' TERM; exec sleep 30";

TEST(HeadlessJpsPreparedBuild, AFreshRecordHoldsItsOneShotAuthorityAndNamesItsPair) {
  PairFence f;
  f.make_ready();
  // The controller shows what reaches its standard input.
  PreparedJpsBuild build = f.prepare("exec head -c 7 >&2", kPreparedChild);
  EXPECT_TRUE(build.holds_staged_only_authority());
  EXPECT_FALSE(build.children_settled());
  EXPECT_EQ(build.request_write_state(), JpsRequestWriteState::NotAttempted);
  // The authority can be taken once: the first call returns true, and later ones return false.
  EXPECT_TRUE(build.take_staged_only_authority());
  EXPECT_FALSE(build.take_staged_only_authority());
  EXPECT_FALSE(build.holds_staged_only_authority());

  const HeadlessJpsIdentity identity = build.identity();
  EXPECT_EQ(identity.controller_pid, static_cast<std::uint32_t>(build.controller().pid));
  EXPECT_EQ(identity.builder_pid, static_cast<std::uint32_t>(build.builder().pid));
  EXPECT_EQ(identity.session_id, f.session);
  EXPECT_EQ(identity.application_name, "App");
  EXPECT_EQ(identity.request_fingerprint, f.fence.request_fingerprint);

  // "CANCEL" and its newline are exactly the 7 bytes that `head -c 7` waits for, so the controller
  // copies them to stderr and exits by itself.
  ASSERT_TRUE(PreparedJpsBuild::send_cancel(build.controller_stdin()));
  testing::await_exit_unreaped(build.controller());
  testing::await_tail_text(build.controller_stderr(), "CANCEL\n");
  EXPECT_EQ(build.controller_stderr().text(), "CANCEL\n");
}

TEST(HeadlessJpsPreparedBuild, DroppingAnUnsettledRecordKillsBothChildrenAndClearsThePairFromTheFence) {
  PairFence f;
  f.make_ready();
  pid_t controller = 0;
  pid_t builder = 0;
  std::shared_ptr<ProtocolChannel> lines;
  const auto started = std::chrono::steady_clock::now();
  {
    PreparedJpsBuild build = f.prepare(kPreparedChild, kPreparedChildIgnoringTerm);
    controller = build.controller().pid;
    builder = build.builder().pid;
    // This shared pointer keeps the channel alive past the record, so the test can still offer it
    // a line after the drop.
    lines = build.protocol_lines();
  }
  // The children would sleep for 30 seconds, so finishing within 3 shows that the drop ended them
  // rather than waiting for them, even with TERM ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(testing::process_alive(controller));
  EXPECT_FALSE(testing::process_alive(builder));
  const DurableBrokerFence after = f.on_disk();
  EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
  EXPECT_FALSE(after.controller || after.builder || after.session_id);
  EXPECT_EQ(after.request_write_state, JpsRequestWriteState::NotAttempted);
  // The controller's line reader is told nobody reads any more.
  EXPECT_EQ(lines->try_push(ProtocolLine{"late"}), ProtocolChannel::Offer::closed);
}

TEST(HeadlessJpsPreparedBuild, OnlyTheLastOwnerSettlesAndASettledRecordLeavesItsChildren) {
  PairFence f;
  f.make_ready();
  // An optional lets the test choose the moment of the drop with reset().
  std::optional<PreparedJpsBuild> slot;
  {
    PreparedJpsBuild build = f.prepare(kPreparedChild, kPreparedChild);
    slot.emplace(std::move(build));
  }  // the moved-from record drops nothing
  ASSERT_TRUE(testing::process_alive(slot->controller().pid));
  ASSERT_TRUE(testing::process_alive(slot->builder().pid));
  EXPECT_EQ(f.on_disk().phase, DurableBrokerPhase::Ready);

  // A settlement the caller proved: the drop then touches neither children nor fence.
  const ChildSettlement settlement = [&] {
    ::kill(slot->controller().pid, SIGKILL);
    ::kill(slot->builder().pid, SIGKILL);
    // Both children died from SIGKILL, so a settlement that demanded successful exits would not
    // fit here.
    return slot->settle_children_inner(/*require_successful_exit=*/false);
  }();
  ASSERT_TRUE(settlement.children_settled);
  EXPECT_TRUE(WIFSIGNALED(*settlement.controller_exit));
  // Settling alone doesn't tell the destructor anything. This mark is what makes the later reset()
  // leave the fence as it is.
  slot->mark_children_settled();
  const DurableBrokerFence before = f.on_disk();
  slot.reset();
  EXPECT_EQ(f.on_disk(), before);
}

TEST(HeadlessJpsPreparedBuild, AssigningOverAHeldRecordDropsTheOldOneFirst) {
  // Each record gets its own fence, so clearing the old pair can be told apart from recording the
  // new one.
  PairFence first;
  PairFence second;
  first.make_ready();
  second.make_ready();
  PreparedJpsBuild held = first.prepare(kPreparedChild, kPreparedChild);
  const pid_t old_controller = held.controller().pid;
  const pid_t old_builder = held.builder().pid;
  // The right side is evaluated first, so both pairs are alive for a moment before the assignment
  // drops the old one.
  held = second.prepare(kPreparedChild, kPreparedChild);
  EXPECT_FALSE(testing::process_alive(old_controller));
  EXPECT_FALSE(testing::process_alive(old_builder));
  EXPECT_FALSE(first.on_disk().controller);
  EXPECT_TRUE(testing::process_alive(held.controller().pid));
  EXPECT_EQ(second.on_disk().controller, held.controller_identity());
}

}  // namespace
}  // namespace velmora::headless_jps
