/*
 * Checks that a controller and builder child pair is reaped exactly, and that the durable broker
 * fence gives up the pair only when it names both of them. Real shell children play the two
 * processes, and their identities are taken before settlement because the settlement calls need
 * them as proof. PairFence supplies the fence, its launch and its session; changes go through the
 * handle's update() and are judged by what on_disk() then returns. The dropped-pair tests join
 * both halves: children are ended first, and the fence changes only if that succeeded.
 */
#include "jps_compiler/child_settlement.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "jps_state/owned_child_settlement.hpp"
#include "platform/process_instance_id.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

using testing::PairFence;

TEST(HeadlessJpsChildSettlement, ReasonsJoinInTheOrderTheyArose) {
  ChildSettlement settlement;
  settlement.push_error("controller gone");
  EXPECT_EQ(settlement.error, "controller gone");
  settlement.push_error("BuildMain unproved");
  settlement.push_error("third");
  EXPECT_EQ(settlement.error, "controller gone; BuildMain unproved; third");
}

TEST(HeadlessJpsChildSettlement, ThePairIsReapedWithBothStatuses) {
  platform::SpawnedChild controller = testing::spawn_shell_child("exit 0");
  // The exec replaces the shell, so the pid signalled below is the sleep itself and no grandchild
  // outlives the test.
  platform::SpawnedChild builder = testing::spawn_shell_child("exec sleep 30");
  const DurableProcessIdentity controller_id = testing::exact_identity_of(controller);
  const DurableProcessIdentity builder_id = testing::exact_identity_of(builder);
  ::usleep(100'000);  // the controller has ended by itself; BuildMain ignores everything
  const auto started = std::chrono::steady_clock::now();
  // The builder is given the shared 15 s to end by itself, so kill it from outside meanwhile
  // the way a crash would, and the settlement reaps it without signalling.
  ASSERT_EQ(::kill(builder.pid, SIGTERM), 0);
  const ChildSettlement settlement =
      settle_child_pair({controller, controller_id}, {builder, builder_id}, /*require_successful_exit=*/true);
  // Five seconds lies well below the 15 s allowance and the 30 s sleep, so passing shows that the
  // builder's exit was noticed rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(settlement.error) << *settlement.error;
  EXPECT_TRUE(settlement.children_settled);
  // The flag is only carried into the result: the builder died of a signal, yet error is empty.
  EXPECT_TRUE(settlement.require_successful_exit);
  ASSERT_TRUE(settlement.controller_exit && settlement.builder_exit);
  EXPECT_EQ(*settlement.controller_exit, 0);
  // These are raw wait statuses, not exit codes, so a signal death must be read through the W
  // macros; the controller's plain 0 means the same in both forms.
  EXPECT_TRUE(WIFSIGNALED(*settlement.builder_exit));
  EXPECT_EQ(WTERMSIG(*settlement.builder_exit), SIGTERM);
  ASSERT_TRUE(settlement.settled_at);
  EXPECT_LE(*settlement.settled_at, std::chrono::system_clock::now());
}

TEST(HeadlessJpsChildSettlement, FenceChangeRemovesOnlyTheExactPair) {
  PairFence f;
  const DurableProcessIdentity controller{111, "controller-instance"};
  const DurableProcessIdentity builder{222, "builder-instance"};
  auto handle = f.create(controller, builder);
  const SettledPairFenceRecord pair{f.launch, controller, builder, f.session};

  // Another session, another builder or another generation: refused, the file unchanged.
  const DurableProcessIdentity other_builder{222, "another-instance"};
  const std::string other_session = "00000000-0000-4000-8000-000000000000";
  ValidatedBuildMainLaunch other_launch = f.launch;
  other_launch.product_build = "IU-2";
  const struct {
    SettledPairFenceRecord record;
    std::string_view error;
  } refusals[] = {
      {{f.launch, controller, builder, other_session},
       "durable broker fence no longer records the exact settled JPS controller, BuildMain, and session identities"},
      {{f.launch, controller, other_builder, f.session},
       "durable broker fence no longer records the exact settled JPS controller, BuildMain, and session identities"},
      {{other_launch, controller, builder, f.session},
       "durable broker fence belongs to a different JPS capability generation"},
  };
  for (const auto& refusal : refusals) {
    const Status status = handle->update(
        [&](DurableBrokerFence& copy) { return apply_settled_children_fence_change(copy, refusal.record, true); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), refusal.error);
    // The whole fence is compared, so a refused change may not leave even one field half edited.
    EXPECT_EQ(f.on_disk(), f.fence);
  }

  // The write state is kept unless asked for.
  ASSERT_TRUE(
      handle->update([&](DurableBrokerFence& copy) { return apply_settled_children_fence_change(copy, pair, false); }));
  const DurableBrokerFence settled = f.on_disk();
  EXPECT_EQ(settled.phase, DurableBrokerPhase::Stopping);
  EXPECT_FALSE(settled.controller || settled.builder || settled.session_id);
  EXPECT_EQ(settled.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
  // Once settled the pair is no longer recorded, so a second change is refused.
  EXPECT_FALSE(
      handle->update([&](DurableBrokerFence& copy) { return apply_settled_children_fence_change(copy, pair, true); }));

  // The file no longer names the pair, so the reset is tried on an in-memory copy of the starting
  // fence, which still does.
  DurableBrokerFence reset = f.fence;
  EXPECT_TRUE(apply_settled_children_fence_change(reset, pair, true));
  EXPECT_EQ(reset.request_write_state, JpsRequestWriteState::NotAttempted);
}

// The result is true in both rounds, since it reports that the children were settled, not that the
// fence was changed.
TEST(HeadlessJpsChildSettlement, ADroppedPairIsKilledAndLeavesTheFenceOnlyWhenItNamesThePair) {
  for (const bool fence_names_pair : {true, false}) {
    SCOPED_TRACE(fence_names_pair);
    PairFence f;
    platform::SpawnedChild controller = testing::spawn_shell_child("exec sleep 30");
    // An ignored signal stays ignored across exec, so this sleep survives SIGTERM and has to be
    // ended by a stronger signal.
    platform::SpawnedChild builder = testing::spawn_shell_child("trap '' TERM; exec sleep 30");
    const DurableProcessIdentity controller_id = testing::exact_identity_of(controller);
    const DurableProcessIdentity builder_id = testing::exact_identity_of(builder);
    // In the second round the controller matches but the builder does not, which shows that half a
    // match removes nothing.
    auto handle = f.create(controller_id, fence_names_pair ? builder_id : DurableProcessIdentity{1, "someone-else"});
    const DurableBrokerFence before = f.on_disk();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(settle_dropped_child_pair({controller, controller_id}, {builder, builder_id}, *handle,
                                          {f.launch, controller_id, builder_id, f.session}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(testing::process_alive(controller.pid));
    EXPECT_FALSE(testing::process_alive(builder.pid));
    const DurableBrokerFence after = f.on_disk();
    if (fence_names_pair) {
      EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
      EXPECT_FALSE(after.controller || after.builder || after.session_id);
      // A dropped pair keeps the recorded write state; only an explicit reset returns it to
      // NotAttempted.
      EXPECT_EQ(after.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(HeadlessJpsChildSettlement, ADroppedPairWithAnUnprovedChildKeepsTheFence) {
  PairFence f;
  platform::SpawnedChild controller = testing::spawn_shell_child("exec sleep 30");
  platform::SpawnedChild builder = testing::spawn_shell_child("exec sleep 30");
  const DurableProcessIdentity controller_id = testing::exact_identity_of(controller);
  // The builder's recorded identity names another instance: it is never signalled.
  const DurableProcessIdentity builder_id{static_cast<std::uint32_t>(builder.pid), "another-instance"};
  // The fence and the record below carry the same wrong builder identity, so they agree with each
  // other. Only the builder that could not be proved holds the fence change back.
  auto handle = f.create(controller_id, builder_id);
  const DurableBrokerFence before = f.on_disk();
  EXPECT_FALSE(settle_dropped_child_pair({controller, controller_id}, {builder, builder_id}, *handle,
                                         {f.launch, controller_id, builder_id, f.session}));
  // One unproved child does not spare the other: the controller is still ended.
  EXPECT_FALSE(testing::process_alive(controller.pid));
  EXPECT_TRUE(testing::process_alive(builder.pid));
  EXPECT_EQ(f.on_disk(), before);
  const DurableProcessIdentity exact = testing::exact_identity_of(builder);
  // Settling again with the true identity succeeds, so the instance name was the sole obstacle. It
  // also reaps the builder, and the deadline is already reached, so its 30 s sleep is not waited
  // out.
  EXPECT_TRUE(std::holds_alternative<OwnedChildReaped>(settle_exact_owned_child(
      builder, exact, "BuildMain", rt::Deadline::at(rt::Clock::now()), std::chrono::seconds(5))));
}

}  // namespace
}  // namespace velmora::headless_jps
