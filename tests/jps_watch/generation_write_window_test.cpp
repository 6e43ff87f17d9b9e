/*
 * Drives generation-write windows through their life against a SourceSnapshot: freeze a source
 * batch, take a guard, begin a window, obtain a stable revision, authorize, commit, close at a
 * bound and finalize. The guard and its windows depend on shared cells and the source journal,
 * which the tests change between steps to imitate movement during a request. Refusals are matched
 * by their full text, because the same change can be caught at several stages and the message
 * tells which one caught it.
 */
#include "jps_watch/generation_write_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::headless_jps {
namespace {

class GenerationWindowTest : public ::testing::Test {
 protected:
  // delta_before_build freezes the journal revision that the guard later compares; a guard taken
  // without it refuses delivery.
  GenerationDeliveryGuard frozen_guard() {
    EXPECT_TRUE(snapshot.delta_before_build());
    return snapshot.generation_delivery_guard();
  }
  PortableGenerationCells& cells() { return *snapshot.generation_state().cells; }
  void advance_journal() {
    std::lock_guard lock(snapshot.journal()->lock);
    advance_source_journal_revision(snapshot.journal()->state);
  }

  SourceSnapshot snapshot;
};

TEST_F(GenerationWindowTest, ARequestRunsThroughTheWindowInOrder) {
  const auto guard = frozen_guard();
  auto window = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(window);
  // The returned revision is handed to the later steps; authorize and commit_and_activate refuse
  // one that does not match the cells.
  const auto revision = guard.validate_stable_generation([] { return ok(); });
  ASSERT_TRUE(revision);
  ASSERT_TRUE(window->authorize(*revision));
  ASSERT_TRUE(window->validate_at_precommit_boundary(*revision));
  int writes = 0;
  ASSERT_TRUE(window->commit_and_activate(*revision, [&] {
    ++writes;
    return ok();
  }));
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(window->committed());
  EXPECT_TRUE(cells().fallback_window_open.load());
  // A zero bound is refused without using up the one close, so the call with 7 still succeeds.
  EXPECT_EQ(window->close_at_terminal_bound(0).error().text(), "JPS terminal event bound is not durable");
  ASSERT_TRUE(window->close_at_terminal_bound(7));
  EXPECT_FALSE(cells().fallback_window_open.load());
  EXPECT_EQ(window->close_at_terminal_bound(8).error().text(), "JPS generation-write window was closed more than once");
  ASSERT_TRUE(window->finalize(std::nullopt));
  EXPECT_EQ(window->finalize(std::nullopt).error().text(), "JPS generation-write window was finalized more than once");
}

TEST_F(GenerationWindowTest, DeliveryRefusesWhatMovedSinceTheFreeze) {
  const auto unfrozen = snapshot.generation_delivery_guard();
  EXPECT_EQ(unfrozen.validate_frozen_journal().error().text(),
            "JPS request delivery has no frozen source-journal revision");

  const auto guard = frozen_guard();
  auto window = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(window);
  cells().generation_inputs_changed = true;
  // The flag alone is enough to refuse, although revision 0 is still current; the two stages word
  // the same change differently.
  EXPECT_EQ(window->authorize(0).error().text(),
            "JPS generation inputs changed after semantic validation and before request delivery");
  EXPECT_EQ(window->validate_at_precommit_boundary(0).error().text(),
            "JPS generation inputs changed after write authorization and before request delivery");
  cells().generation_inputs_changed = false;
  // The flag is clear again, but the cells stand at revision 0, so 1 does not match.
  EXPECT_EQ(window->authorize(1).error().text(),
            "JPS generation inputs changed after semantic validation and before request delivery");
  bool ran = false;
  EXPECT_FALSE(window->commit_and_activate(1, [&] {
    ran = true;
    return ok();
  }));
  // The stale revision was refused before the callback could write anything.
  EXPECT_FALSE(ran);
  // With the matching revision the callback runs and its own error comes back unchanged. The
  // window is then neither committed nor left open in the cells.
  EXPECT_EQ(window->commit_and_activate(0, [] { return Status(VelmoraError::message("COMMIT write failed")); })
                .error()
                .text(),
            "COMMIT write failed");
  EXPECT_FALSE(window->committed());
  EXPECT_FALSE(cells().fallback_window_open.load());

  advance_journal();
  // Revision 0 still matches the cells; this refusal comes from the journal, frozen at 0 and now
  // at 1.
  EXPECT_EQ(window->authorize(0).error().text(),
            "JPS filesystem state changed after the source batch was frozen and before request delivery "
            "(frozen_revision=0, current_revision=1, rescan=false, continuity_lost=false)");
  cells().fallback_binary_invalidated = true;
  EXPECT_EQ(guard.begin(GenerationWindowPurpose::Active).error().text(),
            "project-local binary generation was invalidated outside a proved build window");
  EXPECT_EQ(guard.validate_stable_generation([] { return ok(); }).error().text(),
            "project-local binary generation changed outside a proved build window");
}

TEST_F(GenerationWindowTest, StableGenerationNeedsARevisionThatStandsStill) {
  const auto guard = frozen_guard();
  int calls = 0;
  const auto moving = [&] {
    ++calls;
    // Moving the revision inside the callback means it differs before and after, so the attempt
    // does not count as stable. The guard gives up after three, which leaves the revision at 3.
    ++cells().fallback_revision;
    return ok();
  };
  EXPECT_EQ(guard.validate_stable_generation(moving).error().text(),
            "JPS generation inputs did not reach a stable fingerprint epoch");
  EXPECT_EQ(calls, 3);
  // One moving epoch, then a still one: the flag is cleared and the revision returned.
  calls = 0;
  cells().generation_inputs_changed = true;
  const auto once = [&] {
    if (++calls == 1) ++cells().fallback_revision;
    return ok();
  };
  // Starting from 3, the first call moves the revision to 4 and the second leaves it there, so 4
  // is the answer.
  EXPECT_EQ(guard.validate_stable_generation(once).value(), 4u);
  EXPECT_FALSE(cells().generation_inputs_changed.load());
  EXPECT_EQ(
      guard.validate_stable_generation([] { return Status(VelmoraError::message("launch moved")); }).error().text(),
      "launch moved");
}

TEST_F(GenerationWindowTest, FinalizationChecksTheCloseAndRecordsTheSettlement) {
  const auto guard = frozen_guard();
  {
    std::lock_guard lock(snapshot.generation_state().completed_window->lock);
    snapshot.generation_state().completed_window->value = CompletedGenerationWindowBounds{};
  }
  auto window = guard.begin(GenerationWindowPurpose::Maintenance);
  ASSERT_TRUE(window);
  EXPECT_FALSE(snapshot.generation_state().completed_window->value);  // every begin empties the slot

  std::vector<std::pair<std::optional<std::string>, bool>> recorded;
  const auto record = [&](const GenerationWindowSettlement& settled, bool before_request) {
    recorded.emplace_back(settled.failure_reason, before_request);
  };
  GenerationWindowSettlement settlement{
      .failure_reason = "builder was killed", .children_settled_exactly = true, .builder_exit_status = 137};
  // The window was not closed, so finalizing fails and that error is joined to the settlement's
  // own reason after a semicolon. The last argument, 1, is recorded as before_request true; 2
  // gives false further down.
  finalize_generation_window_after_settlement(record, settlement, *window, {}, 1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first,
            "builder was killed; JPS generation-write window was finalized before its exact upper bound");
  EXPECT_TRUE(recorded[0].second);

  // A request-free maintenance close of a Maintenance window finalizes; of an Active one it does not.
  window->close_at_child_settlement(false, true);
  GenerationWindowSettlement clean{
      .failure_reason = std::nullopt, .children_settled_exactly = true, .builder_exit_status = 0};
  // The failed attempt did not use the window up: now that it is closed, it finalizes and no
  // reason is recorded.
  finalize_generation_window_after_settlement(record, clean, *window, {}, 1);
  EXPECT_EQ(recorded.back().first, std::nullopt);
  EXPECT_TRUE(window->finalized());

  auto active = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(active);
  // Same close arguments as for the Maintenance window, so the purpose is what makes this finalize
  // fail.
  active->close_at_child_settlement(false, true);
  EXPECT_EQ(active->finalize(std::nullopt).error().text(),
            "request-free JPS maintenance settlement lost its unactivated clean-maintenance identity");
  BuildMainWriteAttestation maintenance{
      .own_events = {}, .external_events = {}, .purpose = GenerationWindowPurpose::Maintenance};
  auto other = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(other);
  // Closed properly first, so that the refusal below comes from the attestation's purpose and not
  // from a missing bound.
  ASSERT_TRUE(other->close_at_terminal_bound(3));
  EXPECT_EQ(other->finalize(maintenance).error().text(), "portable-fallback BuildMain attestation changed its purpose");

  // Children that did not settle exactly finalize nothing, but the settlement is still recorded.
  auto unsettled = guard.begin(GenerationWindowPurpose::Active);
  ASSERT_TRUE(unsettled);
  GenerationWindowSettlement lost{
      .failure_reason = "lost", .children_settled_exactly = false, .builder_exit_status = std::nullopt};
  finalize_generation_window_after_settlement(record, lost, *unsettled, {}, 2);
  // The reason stays plain "lost", with no finalization error joined to it as in the first
  // settlement.
  EXPECT_EQ(recorded.back(), (std::pair<std::optional<std::string>, bool>{"lost", false}));
  EXPECT_FALSE(unsettled->finalized());
}

TEST_F(GenerationWindowTest, ADiscardedWindowClosesTheFallbackWindow) {
  const auto guard = frozen_guard();
  {
    auto window = guard.begin(GenerationWindowPurpose::Active);
    ASSERT_TRUE(window);
    // Committed but not closed: leaving the scope has to clear the flag, or the cells would keep
    // reporting an open window after its owner is gone.
    ASSERT_TRUE(window->commit_and_activate(0, [] { return ok(); }));
    EXPECT_TRUE(cells().fallback_window_open.load());
  }
  EXPECT_FALSE(cells().fallback_window_open.load());
}

}  // namespace
}  // namespace velmora::headless_jps
