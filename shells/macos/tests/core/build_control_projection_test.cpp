// The launch fence of an app-owned Build, cancelled once, and how an ended Build is classified.

#include <gtest/gtest.h>

#include "server_ops/build_control_projection.hpp"

namespace velmora::mac {
namespace {

// Two gates show both endings. The fence shares its gate with the test, which can therefore ask
// the gate itself what the Build would be told.
TEST(BuildControlProjection, TheFenceCancelsItsGateOnceAndNeverAfterSettling) {
  auto gate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  AppOwnedBuildControlProjectionFenceHandle fence(gate);
  fence.cancel();
  EXPECT_FALSE(fence.isPending());
  // wait returns false for a cancelled gate and true for an opened one. Each gate is decided
  // before the call, so wait does not block, and the empty stop token can never end it early.
  EXPECT_FALSE(gate->wait(std::stop_token()));

  auto settledGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  AppOwnedBuildControlProjectionFenceHandle settled(settledGate);
  settledGate->open();
  // Settling must come before the late cancel: it takes the fence out of its pending state, and
  // that is what turns the cancel into a no-op.
  settled.settle();
  settled.cancel();  // no longer pending: the open gate stays open
  EXPECT_TRUE(settledGate->wait(std::stop_token()));
}

// A reported phase has the first word. "stopped" means cancelled even when the error is an
// ordinary exit, and "failed" stays failed even when the task was cancelled. Without a phase the
// error decides.
TEST(BuildControlProjection, ClassifiesAnEndedBuild) {
  using O = IDEProjectBuildTerminalOutcome;
  // The padding and the newline check that the text is recognized inside untidy output. The text
  // alone is not enough: it counts as a cancellation only when the task was cancelled too.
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

using Surface = AppOwnedBuildControlProjectionConfirmationState::Adapter;
using Publication = AppOwnedBuildControlProjectionPublicationResult;

// A publication that answers when the test says so, counting its runs.
struct ScriptedPublication {
  // Counts started operations, which is how the test tells a joined call from a new publication.
  int runs = 0;
  // Empty until a run reaches its await, and replaced by each later run, so it answers the latest
  // one.
  std::function<void(Publication)> answer;
  AppOwnedBuildControlProjectionConfirmationState::Operation operation(MainActor& actor) {
    // The operation keeps a pointer to this object and a reference to the actor, so both must
    // outlive it.
    return [this, &actor](TaskHandle) { return publish(actor, this); };
  }
  // Static with an explicit self because a coroutine keeps its parameters in its own frame, while
  // the captures of a lambda coroutine would die with the lambda object.
  static Async<Publication> publish(MainActor& actor, ScriptedPublication* self) {
    ++self->runs;
    CallbackAwaiter<Publication> answered(
        actor, [self](std::function<void(Publication)> reply) { self->answer = std::move(reply); });
    co_return co_await answered;
  }
};

// Awaits one confirmation and stores its answer. The state is held by reference and must outlive
// the task.
Async<void> resolveInto(AppOwnedBuildControlProjectionConfirmationState& state, Surface surface,
                        AppOwnedBuildControlProjectionConfirmationState::Operation operation,
                        std::shared_ptr<std::optional<Publication>> out) {
  *out = co_await state.resolve(surface, std::move(operation));
}

TEST(BuildControlProjection, ConfirmationsJoinOneRunAndRememberOnlyDefiniteAnswers) {
  ManualMainActor actor;
  AppOwnedBuildControlProjectionConfirmationState state(actor);
  ScriptedPublication telegram;
  // Returns after the task has gone as far as it can, so an empty result means that the caller is
  // still waiting.
  const auto resolve = [&](ScriptedPublication& publication) {
    auto out = std::make_shared<std::optional<Publication>>();
    startTask(actor, [&, out](TaskHandle) {
      return resolveInto(state, Surface::telegram, publication.operation(actor), out);
    });
    actor.runUntilIdle();
    return out;
  };
  auto first = resolve(telegram);
  // This call brings its own operation, but a run for the same surface is in flight. It joins that
  // run, and the count stays at 1.
  auto second = resolve(telegram);
  EXPECT_EQ(telegram.runs, 1);
  // One answer serves both waiting callers.
  telegram.answer(Publication::retryableFailure);
  actor.runUntilIdle();
  EXPECT_EQ(*first, Publication::retryableFailure);
  EXPECT_EQ(*second, Publication::retryableFailure);
  EXPECT_FALSE(state.settledResult(Surface::telegram));

  // Not remembered: the next call publishes again; a definite answer is kept from then on.
  auto third = resolve(telegram);
  EXPECT_EQ(telegram.runs, 2);
  telegram.answer(Publication::confirmed);
  actor.runUntilIdle();
  EXPECT_EQ(*third, Publication::confirmed);
  // No answer is supplied for this call: the remembered result completes it, and the operation is
  // not started.
  EXPECT_EQ(*resolve(telegram), Publication::confirmed);
  EXPECT_EQ(telegram.runs, 2);

  // Cancelled while it runs: its answer settles nothing and the next call starts anew.
  ScriptedPublication account;
  auto cancelled = std::make_shared<std::optional<Publication>>();
  startTask(actor, [&](TaskHandle) {
    return resolveInto(state, Surface::accountDevice, account.operation(actor), cancelled);
  });
  actor.runUntilIdle();
  // Forgets the run without ending the publication behind it. The first caller still receives the
  // late answer, but the state no longer treats it as its own.
  state.cancelInFlight();
  EXPECT_FALSE(state.isInFlight(Surface::accountDevice));
  // "unavailable" is a definite answer, as the end of the test shows, so only the cancellation
  // explains why it is not remembered here.
  account.answer(Publication::unavailable);
  actor.runUntilIdle();
  EXPECT_EQ(*cancelled, Publication::unavailable);
  EXPECT_FALSE(state.settledResult(Surface::accountDevice));
  auto again = std::make_shared<std::optional<Publication>>();
  startTask(actor,
            [&](TaskHandle) { return resolveInto(state, Surface::accountDevice, account.operation(actor), again); });
  actor.runUntilIdle();
  // The second run proves that the late answer was not reused.
  EXPECT_EQ(account.runs, 2);
  account.answer(Publication::unavailable);
  actor.runUntilIdle();
  EXPECT_EQ(state.settledResult(Surface::accountDevice), Publication::unavailable);
}

}  // namespace
}  // namespace velmora::mac
