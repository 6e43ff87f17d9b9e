// The launch fence of an app-owned Build, cancelled once, and how an ended Build is classified.

#include <gtest/gtest.h>

#include "server_ops/build_control_projection.hpp"

namespace velmora::mac {
namespace {

TEST(BuildControlProjection, TheFenceCancelsItsGateOnceAndNeverAfterSettling) {
  auto gate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  AppOwnedBuildControlProjectionFenceHandle fence(gate);
  fence.cancel();
  EXPECT_FALSE(fence.isPending());
  EXPECT_FALSE(gate->wait(std::stop_token()));

  auto settledGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  AppOwnedBuildControlProjectionFenceHandle settled(settledGate);
  settledGate->open();
  settled.settle();
  settled.cancel();  // no longer pending: the open gate stays open
  EXPECT_TRUE(settledGate->wait(std::stop_token()));
}

TEST(BuildControlProjection, ClassifiesAnEndedBuild) {
  using O = IDEProjectBuildTerminalOutcome;
  const EngineCallError cancelledText =
      EngineCommandError{EngineCommandError::NonZeroExit{1, "  Build was cancelled by request\n"}};
  const EngineCallError otherExit = EngineCommandError{EngineCommandError::NonZeroExit{1, "compile error"}};
  const EngineCallError cancellation = CancellationError{};
  struct Case {
    EngineCallError error;
    bool taskCancelled;
    std::optional<AppOwnedBuildExecutionPhase> phase;
    O expected;
  };
  const std::vector<Case> cases{
      {otherExit, false, AppOwnedBuildExecutionPhase::stopped, O::cancelled},
      {cancellation, false, std::nullopt, O::cancelled},
      {cancelledText, false, std::nullopt, O::failed},
      {cancelledText, true, std::nullopt, O::cancelled},
      {otherExit, true, AppOwnedBuildExecutionPhase::failed, O::failed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(IDEProjectBuildTerminalOutcomes::classify(cases[i].error, cases[i].taskCancelled, cases[i].phase),
              cases[i].expected)
        << i;
}

}  // namespace
}  // namespace velmora::mac
