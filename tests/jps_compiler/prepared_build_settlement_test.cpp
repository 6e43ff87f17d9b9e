/*
 * Runs short shell commands as a controller and builder pair, settles them through the different
 * paths of a prepared build, and checks three records: the returned settlement, the fence on disk
 * and the generation window. A settlement first collects the children and may close a window;
 * clearing the pair from the fence is a separate step in the window and recording paths, so tests
 * check the fence before or after it. Request state exists both in memory and on disk, and the
 * expected outcome turns on whether a request was staged, committed or delivered. Tests whose
 * settlement path leaves the settled flag to the caller end by setting it, before the build is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "jps_compiler/prepared_jps_build.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

using testing::PairFence;

// A controller that ends once "CANCEL\n" arrives (echoing it to its error output), or after a
// second without it; a BuildMain that ends at once.
constexpr const char* kCancellableController = "exec timeout 1 head -c 7 >&2";
constexpr const char* kEndingBuilder = "exit 0";

// Brings the pair fence to the state the tests prepare a build from. The base is fully constructed
// before this body runs, and the request is frozen after the fence is made ready.
struct ReadyCompiler : PairFence {
  ReadyCompiler() {
    make_ready();
    freeze_request();
  }
};

TEST(HeadlessJpsPreparedSettlement, ARecordedStopCancelsOnlyAControllerThatHadNoRequest) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged);
    ReadyCompiler f;
    PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
    if (staged) {
      ASSERT_TRUE(testing::record_staged_request(build));
    }
    // With no request staged, this call itself sends the cancel, which the controller echoes. With
    // one staged it must send nothing, so the expected error output is empty.
    const ChildSettlement settlement = build.settle_children_for_recorded_stop(/*reset_request_write_state=*/true);
    // The dereference is evaluated only when the expectation fails, which is exactly when the
    // optional holds a message.
    EXPECT_FALSE(settlement.error) << *settlement.error;
    ASSERT_TRUE(settlement.children_settled);
    testing::await_tail_text(build.controller_stderr(), staged ? "" : "CANCEL\n");
    EXPECT_EQ(build.controller_stderr().text(), staged ? "" : "CANCEL\n");
    const DurableBrokerFence after = f.on_disk();
    EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
    EXPECT_FALSE(after.controller || after.builder || after.session_id);
    // Holds in the staged round too: the reset argument takes the staged request's state back,
    // which the next test shows does not happen without it.
    EXPECT_EQ(after.request_write_state, JpsRequestWriteState::NotAttempted);
    // The caller sets the flag; the drop then leaves the fence alone.
    build.mark_children_settled();
  }
}

TEST(HeadlessJpsPreparedSettlement, AnUnexecutedReturnIsSafeOnlyForARequestNeverWritten) {
  {
    ReadyCompiler f;
    PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
    // An empty optional means success here. This path sets the settled flag and gives up the
    // staged-only authority by itself, so no later marking is needed.
    EXPECT_EQ(build.settle_before_unexecuted_return(), std::nullopt);
    EXPECT_TRUE(build.children_settled());
    EXPECT_FALSE(build.holds_staged_only_authority());
    EXPECT_EQ(f.on_disk().request_write_state, JpsRequestWriteState::NotAttempted);
  }
  // The first pair lived in its own block, so its build and fence are gone before this one starts.
  ReadyCompiler f;
  PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
  ASSERT_TRUE(testing::record_staged_request(build));
  // Refusal concerns the fallback, not the children: they are still settled and leave the fence,
  // while the uncertain request state stays on disk so that nobody takes the request for one never
  // written.
  EXPECT_EQ(build.settle_before_unexecuted_return(),
            "pre-request fallback is forbidden because the in-memory JPS request state is not NotAttempted");
  EXPECT_TRUE(build.children_settled());
  const DurableBrokerFence after = f.on_disk();
  EXPECT_FALSE(after.controller || after.builder);
  EXPECT_EQ(after.request_write_state, JpsRequestWriteState::AttemptedUncertain);
}

TEST(HeadlessJpsPreparedSettlement, RecordingNeedsTheFenceToStillNameThePairAndReportsFailedExits) {
  ReadyCompiler f;
  PreparedJpsBuild build = f.prepare("echo controller-tail >&2; exit 0", "echo out; echo err >&2; exit 3");
  // Both children must have ended by themselves before settlement starts, so that the statuses it
  // collects are their own 0 and 3.
  testing::await_exit_unreaped(build.controller());
  testing::await_exit_unreaped(build.builder());
  // Each stream has its own reader, maybe behind: the settlement waits for them to drain, so the
  // text checked below carries what both children wrote last.
  ChildSettlement settlement = build.settle_children_inner(/*require_successful_exit=*/true);
  ASSERT_TRUE(settlement.children_settled);
  // Puts a different session into the fence after the children are settled, so its identities no
  // longer match the pair the settlement is about to clear.
  ASSERT_TRUE(build.fence()->update([](DurableBrokerFence& copy) -> Status {
    copy.session_id = "00000000-0000-4000-8000-000000000000";
    return ok();
  }));
  const DurableBrokerFence before = f.on_disk();
  settlement = build.record_settled_children_in_fence(settlement, false);
  // Both failures are kept, joined by "; ", the fence mismatch first. A Unix wait status holds the
  // exit code in its second byte, so exit 3 reads 3 * 256 = 768. The tails follow as controller
  // error output, builder output, builder error output.
  EXPECT_EQ(settlement.error,
            "cannot clear settled JPS child identities from the durable fence: durable broker fence no longer records "
            "the exact settled JPS controller, BuildMain, and session identities; JPS child exit was not successful: "
            "controller=Some(ExitStatus(unix_wait_status(0))), builder=Some(ExitStatus(unix_wait_status(768))); "
            "controller-tail\nout\nerr\n");
  // A refused clear must not write part of its change: the whole fence equals the copy read just
  // before.
  EXPECT_EQ(f.on_disk(), before);
  build.mark_children_settled();
}

// Keeps the snapshots behind the windows alive for the whole test. They are held by pointer, so
// growing the vector doesn't move them, and as fixture members they outlive the windows local to a
// test body.
class HeadlessJpsWindowSettlement : public ::testing::Test {
 protected:
  // Each window comes from a source snapshot of its own, frozen for one request.
  GenerationDeliveryWindow open_window(GenerationWindowPurpose purpose, bool commit) {
    SourceSnapshot& snapshot = *snapshots.emplace_back(std::make_unique<SourceSnapshot>());
    EXPECT_TRUE(snapshot.delta_before_build());
    const GenerationDeliveryGuard guard = snapshot.generation_delivery_guard();
    auto window = guard.begin(purpose);
    EXPECT_TRUE(window);
    if (commit) {
      // A commit takes three steps on one revision: validate it, authorize the window for it, then
      // activate. Skipping this leaves the window open but uncommitted, the state the
      // non-executable close needs.
      const auto revision = guard.validate_stable_generation([] { return ok(); });
      EXPECT_TRUE(revision && window->authorize(*revision));
      EXPECT_TRUE(window->commit_and_activate(*revision, [] { return ok(); }));
    }
    // The explicit move is needed because the dereferenced result is not a local variable that
    // would be moved implicitly.
    return std::move(*window);
  }
  // Reads the newest snapshot, so it describes the window opened last and needs at least one
  // opened before.
  bool fallback_flag() const { return snapshots.back()->generation_state().cells->fallback_window_open.load(); }

  std::vector<std::unique_ptr<SourceSnapshot>> snapshots;
};

// Pairs each way of settling with windows it accepts and, for two of them, windows it must refuse.
// A refusal leaves the window open yet still settles the children.
TEST_F(HeadlessJpsWindowSettlement, EachVariantClosesOnlyItsOwnKindOfWindow) {
  constexpr std::string_view kPrefix = "cannot close the JPS generation-write window at exact child settlement: ";
  enum class Variant { AfterDelivery, NonExecutable, Maintenance };
  const struct {
    Variant variant;
    GenerationWindowPurpose purpose;
    bool committed;
    std::string_view error;  // empty: closed
  } cases[] = {
      {Variant::AfterDelivery, GenerationWindowPurpose::Active, true, ""},
      {Variant::NonExecutable, GenerationWindowPurpose::Active, false, ""},
      {Variant::NonExecutable, GenerationWindowPurpose::Maintenance, false,
       "non-executable JPS settlement is restricted to an active-build window"},
      {Variant::NonExecutable, GenerationWindowPurpose::Active, true,
       "non-executable JPS settlement cannot close an activated generation-write window"},
      {Variant::Maintenance, GenerationWindowPurpose::Maintenance, false, ""},
      {Variant::Maintenance, GenerationWindowPurpose::Active, false,
       "request-free JPS maintenance settlement requires a clean-maintenance window"},
  };
  for (const auto& c : cases) {
    // The loop variable refers into the array, so the subtraction gives the row index: the third
    // row is traced as 2.
    SCOPED_TRACE(static_cast<int>(&c - cases));
    ReadyCompiler f;
    PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
    GenerationDeliveryWindow window = open_window(c.purpose, c.committed);
    // The request paths cancel the controller themselves; the maintenance close does it.
    if (c.variant != Variant::Maintenance) {
      // After its seven bytes the controller exits with 0, whereas running into the timeout would
      // give a nonzero status. That matters for the delivery variant, which requires successful
      // exits.
      ASSERT_TRUE(PreparedJpsBuild::send_cancel(build.controller_stdin()));
    }
    const ChildSettlement settlement =
        c.variant == Variant::AfterDelivery ? build.settle_children_with_generation_window(window)
        : c.variant == Variant::NonExecutable
            ? build.settle_children_before_request_write_with_generation_window(window)
            : build.settle_request_free_clean_maintenance_children_with_generation_window(window, false);
    EXPECT_TRUE(settlement.children_settled);
    EXPECT_EQ(settlement.require_successful_exit, c.variant == Variant::AfterDelivery);
    if (c.error.empty()) {
      EXPECT_FALSE(settlement.error) << *settlement.error;
      EXPECT_TRUE(window.closed());
      EXPECT_FALSE(fallback_flag());
    } else {
      EXPECT_EQ(settlement.error, std::string(kPrefix) + std::string(c.error));
      EXPECT_FALSE(window.closed());
    }
    // The maintenance close tells an unrequested controller to cancel first.
    if (c.variant == Variant::Maintenance) {
      testing::await_tail_text(build.controller_stderr(), "CANCEL\n");
      EXPECT_EQ(build.controller_stderr().text(), "CANCEL\n");
    }
    // The variants leave the fence to the window's finalization.
    EXPECT_TRUE(f.on_disk().controller);
    build.mark_children_settled();
  }
}

TEST_F(HeadlessJpsWindowSettlement, ANonExecutableCloseNeedsTheUnconsumedAuthorityAndOneClose) {
  ReadyCompiler f;
  PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
  GenerationDeliveryWindow window = open_window(GenerationWindowPurpose::Active, false);
  ASSERT_TRUE(PreparedJpsBuild::send_cancel(build.controller_stdin()));
  // Uses up the authority beforehand. The window is active and uncommitted, so nothing else stands
  // in the way of the close and the missing authority is the error reported.
  ASSERT_TRUE(build.take_staged_only_authority());
  EXPECT_EQ(build.settle_children_before_request_write_with_generation_window(window).error,
            "cannot close the JPS generation-write window at exact child settlement: non-executable JPS settlement has "
            "no unconsumed staged-only authority");
  EXPECT_FALSE(window.closed());
  build.mark_children_settled();

  ReadyCompiler g;
  PreparedJpsBuild committed = g.prepare(kCancellableController, kEndingBuilder);
  GenerationDeliveryWindow active = open_window(GenerationWindowPurpose::Active, true);
  // Closes the window ahead of the settlement, whose own close is then the second one and is
  // refused.
  ASSERT_TRUE(active.close_at_terminal_bound(9));
  ASSERT_TRUE(PreparedJpsBuild::send_cancel(committed.controller_stdin()));
  EXPECT_EQ(committed.settle_children_with_generation_window(active).error,
            "cannot close the JPS generation-write window at exact child settlement: JPS generation-write window was "
            "closed more than once");
  committed.mark_children_settled();
}

TEST_F(HeadlessJpsWindowSettlement, AStagedRequestSettledBeforeItsCommitCanBeProvedNeverExecuted) {
  ReadyCompiler f;
  PreparedJpsBuild build = f.prepare(kCancellableController, kEndingBuilder);
  ASSERT_TRUE(testing::record_staged_request(build));
  GenerationDeliveryWindow window = open_window(GenerationWindowPurpose::Active, false);
  ASSERT_TRUE(PreparedJpsBuild::send_cancel(build.controller_stdin()));
  ChildSettlement settlement = build.settle_children_before_request_write_with_generation_window(window);
  // Finalization takes the settlement over and hands it back, and it is this step that removes the
  // pair from the fence.
  settlement = finalize_generation_window_after_settlement(std::move(settlement), window, build, 0);
  EXPECT_FALSE(settlement.error) << *settlement.error;
  EXPECT_TRUE(window.finalized());
  const DurableBrokerFence after = f.on_disk();
  EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
  // The request was staged, but its window was closed without a commit, so the state can return to
  // not attempted and the retry check below passes.
  EXPECT_EQ(after.request_write_state, JpsRequestWriteState::NotAttempted);
  EXPECT_FALSE(after.controller || after.builder || after.session_id);
  EXPECT_TRUE(build.validate_staged_only_retry_safety(settlement));
  build.mark_children_settled();
}

TEST_F(HeadlessJpsWindowSettlement, AFailedBuilderAfterDeliveryIsReportedWhenTheSettlementIsRecorded) {
  ReadyCompiler f;
  PreparedJpsBuild build = f.prepare(kCancellableController, "exit 3");
  build.set_request_write_state(JpsRequestWriteState::ConfirmedDelivered);
  // Memory and disk are both set to delivered, so the two records agree when finalization compares
  // or writes them.
  ASSERT_TRUE(build.fence()->update([](DurableBrokerFence& copy) -> Status {
    copy.phase = DurableBrokerPhase::Building;
    copy.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
    return ok();
  }));
  GenerationDeliveryWindow window = open_window(GenerationWindowPurpose::Active, true);
  ASSERT_TRUE(PreparedJpsBuild::send_cancel(build.controller_stdin()));
  ChildSettlement settlement = build.settle_children_with_generation_window(window);
  // The builder's exit 3 is not an error yet at this point; it surfaces when finalization records
  // the settlement.
  EXPECT_FALSE(settlement.error);
  settlement = finalize_generation_window_after_settlement(std::move(settlement), window, build, 2);
  ASSERT_TRUE(settlement.error);
  // Only the beginning is compared, since the captured output of the children follows it. Status
  // 768 is again exit code 3.
  EXPECT_TRUE(settlement.error->starts_with(
      "JPS child exit was not successful: controller=Some(ExitStatus(unix_wait_status(0))), "
      "builder=Some(ExitStatus(unix_wait_status(768))); "))
      << *settlement.error;
  // The pair leaves the fence; the delivered request stays recorded as delivered.
  const DurableBrokerFence after = f.on_disk();
  EXPECT_FALSE(after.controller);
  EXPECT_EQ(after.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
  build.mark_children_settled();
}

// Works on a fence copy in memory with made-up identities and a foreign product build, and starts
// no children. The change must still be accepted and clear the pair, unlike the recording path
// above, which refuses a mismatch.
TEST(HeadlessJpsPreparedSettlement, ALiveBrokersSettledChildrenLeaveTheFenceWithoutIdentityChecks) {
  PairFence f;
  DurableBrokerFence fence = f.fence;
  fence.controller = DurableProcessIdentity{1, "a"};
  fence.builder = DurableProcessIdentity{2, "b"};
  fence.product_build = "another generation";
  ASSERT_TRUE(apply_live_broker_recorded_children_fence_change(fence));
  EXPECT_EQ(fence.phase, DurableBrokerPhase::Stopping);
  EXPECT_FALSE(fence.controller || fence.builder || fence.session_id);
  // Here the request counts as delivered, in contrast to the recorded stop with reset, which ends
  // at not attempted.
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
}

}  // namespace
}  // namespace velmora::headless_jps
