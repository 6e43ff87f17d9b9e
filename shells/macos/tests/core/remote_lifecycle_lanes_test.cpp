// The remote lifecycle lanes on the manual actor: one run per key at a time, reconciliations
// strictly in order (joined by id, skipped once cancelled), publications resolved once and only
// settled when not retryable, and the fence stopping at its first failed step.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote_control/remote_lifecycle_lanes.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using PublicationResult = AppOwnedBuildControlProjectionPublicationResult;
using Adapter = RemoteLifecyclePostTerminalProjectionAdapter;
using FenceOutcome = RemoteLifecyclePostTerminalSnapshotFenceOutcome;

// Sleeps `delay` on the virtual clock, then notes `name`.
Async<void> sleepThenLog(TaskHandle task, std::chrono::nanoseconds delay, std::vector<std::string>* log,
                         std::string name) {
  auto slept = sleepFor(task, delay);
  (void)co_await slept;
  log->push_back(name);
}

std::function<Async<void>(TaskHandle)> logging(std::chrono::nanoseconds delay, std::vector<std::string>* log,
                                               std::string name) {
  return [delay, log, name](TaskHandle task) { return sleepThenLog(std::move(task), delay, log, name); };
}

TEST(RemoteLifecycleLanes, AKeyRunsOnceAtATime) {
  ManualMainActor actor;
  RemoteLifecycleExecutionLane lane(actor);
  std::vector<std::string> log;
  EXPECT_TRUE(lane.submit("telegram:a", logging(1s, &log, "first")));
  EXPECT_FALSE(lane.submit("telegram:a", logging(1s, &log, "second")));
  EXPECT_TRUE(lane.submit("account-device:a", logging(1s, &log, "other key")));
  EXPECT_FALSE(lane.submit("", logging(1s, &log, "empty")));
  actor.runUntilIdle();
  EXPECT_TRUE(lane.isActive("telegram:a"));
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "other key"}));
  EXPECT_FALSE(lane.isActive("telegram:a"));
  EXPECT_TRUE(lane.submit("telegram:a", logging(1s, &log, "again")));
  // It runs to its end here: a task left asleep would outlive this actor and count among the
  // process's unfinished tasks in every later test.
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(log.back(), "again");
  EXPECT_FALSE(lane.isActive("telegram:a"));
}

Async<void> submitAndWaitInto(TaskHandle, RemoteLifecyclePostTerminalReconciliationLane* lane, std::string id,
                              RemoteLifecyclePostTerminalReconciliationLane::Operation operation,
                              std::vector<std::string>* log) {
  const bool isNew = co_await lane->submitAndWait(id, std::move(operation));
  log->push_back(std::string("waited ") + (isNew ? "new" : "joined"));
}

TEST(RemoteLifecycleLanes, ReconciliationsRunInOrderAndJoinByID) {
  ManualMainActor actor;
  RemoteLifecyclePostTerminalReconciliationLane lane(actor);
  std::vector<std::string> log;
  EXPECT_TRUE(lane.submit("A", logging(3s, &log, "A")));
  EXPECT_TRUE(lane.submit("B", logging(0s, &log, "B")));
  EXPECT_TRUE(lane.submit("C", logging(1s, &log, "C")));
  EXPECT_FALSE(lane.submit("", logging(0s, &log, "empty")));
  startTask(actor, [&](TaskHandle task) { return submitAndWaitInto(task, &lane, "A", logging(0s, &log, "A2"), &log); });
  actor.runUntilIdle();
  actor.advance(2s);
  actor.runUntilIdle();
  EXPECT_TRUE(log.empty());  // B waits for A although it is fast
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "waited joined", "B"}));
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(log.back(), "C");
  EXPECT_FALSE(lane.isActive("A"));
  EXPECT_FALSE(lane.isActive("C"));
}

TEST(RemoteLifecycleLanes, CancelAllSkipsWaitingReconciliations) {
  ManualMainActor actor;
  RemoteLifecyclePostTerminalReconciliationLane lane(actor);
  std::vector<std::string> log;
  lane.submit("A", logging(10s, &log, "A"));
  lane.submit("B", logging(0s, &log, "B"));
  actor.runUntilIdle();
  lane.cancelAll();
  EXPECT_FALSE(lane.isActive("A"));
  // Retained after cancelAll: starts without waiting for the cancelled ones.
  lane.submit("C", logging(0s, &log, "C"));
  actor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "C"}));  // A's sleep ended early; B never ran
}

Async<PublicationResult> answerAfter(TaskHandle task, std::chrono::nanoseconds delay, PublicationResult result,
                                     int* runs) {
  ++*runs;
  auto slept = sleepFor(task, delay);
  (void)co_await slept;
  co_return result;
}

Async<void> resolveConfirmationInto(TaskHandle, RemoteLifecyclePostTerminalProjectionConfirmationState* state,
                                    Adapter adapter,
                                    RemoteLifecyclePostTerminalProjectionConfirmationState::Operation operation,
                                    std::vector<PublicationResult>* out) {
  out->push_back(co_await state->resolve(adapter, std::move(operation)));
}

TEST(RemoteLifecycleLanes, PublicationsResolveOnceAndRetryOnlyWhatFailed) {
  ManualMainActor actor;
  RemoteLifecyclePostTerminalProjectionConfirmationState state(actor);
  int runs = 0;
  std::vector<PublicationResult> results;
  const auto resolveWith = [&](Adapter adapter, PublicationResult answer) {
    startTask(actor, [&, adapter, answer](TaskHandle task) {
      return resolveConfirmationInto(task, &state, adapter,
                         [&runs, answer](TaskHandle t) { return answerAfter(std::move(t), 1s, answer, &runs); }, &results);
    });
    actor.runUntilIdle();
  };
  resolveWith(Adapter::telegram, PublicationResult::retryableFailure);
  resolveWith(Adapter::telegram, PublicationResult::confirmed);  // joins the running one
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(results,
            (std::vector<PublicationResult>{PublicationResult::retryableFailure, PublicationResult::retryableFailure}));
  resolveWith(Adapter::telegram, PublicationResult::confirmed);  // not settled: runs again
  actor.advance(1s);
  actor.runUntilIdle();
  resolveWith(Adapter::telegram, PublicationResult::unavailable);  // settled: answered at once
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(results.back(), PublicationResult::confirmed);

  // A cancelled publication answers its caller but settles nothing.
  resolveWith(Adapter::accountDevice, PublicationResult::confirmed);
  state.cancelInFlight();
  actor.runUntilIdle();
  resolveWith(Adapter::accountDevice, PublicationResult::unavailable);
  actor.advance(1s);
  actor.runUntilIdle();
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(results.back(), PublicationResult::unavailable);

  using State = RemoteLifecyclePostTerminalProjectionConfirmationState;
  EXPECT_EQ(State::combined(PublicationResult::confirmed, PublicationResult::unavailable),
            PublicationResult::confirmed);
  EXPECT_EQ(State::combined(PublicationResult::unavailable, PublicationResult::unavailable),
            PublicationResult::unavailable);
  EXPECT_EQ(State::combined(PublicationResult::confirmed, PublicationResult::retryableFailure),
            PublicationResult::retryableFailure);
}

Async<RemoteLifecyclePostTerminalSnapshotFence::StepResult> step(std::vector<std::string>* log, std::string name,
                                                                 bool succeeds) {
  log->push_back(name);
  if (!succeeds) co_return std::unexpected(name + " failed");
  co_return RemoteLifecyclePostTerminalSnapshotFence::StepResult{};
}

Async<bool> confirmStep(std::vector<std::string>* log, bool confirmed) {
  log->push_back("confirm");
  co_return confirmed;
}

Async<void> reconcileInto(TaskHandle task, RemoteLifecyclePostTerminalSnapshotFence::Steps steps, FenceOutcome* out) {
  *out = co_await RemoteLifecyclePostTerminalSnapshotFence::reconcile(task, std::move(steps));
}

TEST(RemoteLifecycleLanes, TheFenceStopsAtItsFirstFailedStep) {
  const auto event = [](RemoteLifecycleActionProgress progress) {
    return *RemoteLifecycleProgressEvent::make("0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b02", 2, progress);
  };
  const auto terminal = event(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::succeeded));
  struct Case {
    const char* name;
    std::optional<RemoteLifecycleProgressEvent> recorded;
    bool confirmed;
    std::string failing;
    FenceOutcome outcome;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases{
      {"all well", terminal, true, "", FenceOutcome::snapshotPublished, {"settle", "confirm", "refresh", "publish"}},
      {"record failed", std::nullopt, true, "", FenceOutcome::terminalProgressRecordFailed, {}},
      {"not terminal", event(RemoteLifecycleActionProgress::dispatchStarted()), true, "", FenceOutcome::ignoredNonTerminalEvent, {}},
      {"settle failed", terminal, true, "settle", FenceOutcome::preTerminalSnapshotSettlementFailed, {"settle"}},
      {"unconfirmed", terminal, false, "", FenceOutcome::terminalProgressUnconfirmed, {"settle", "confirm"}},
      {"refresh failed", terminal, true, "refresh", FenceOutcome::authoritativeProcessObservationFailed,
       {"settle", "confirm", "refresh"}},
      {"publish failed", terminal, true, "publish", FenceOutcome::snapshotPublicationFailed,
       {"settle", "confirm", "refresh", "publish"}},
  };
  for (const auto& c : cases) {
    ManualMainActor actor;
    std::vector<std::string> log;
    RemoteLifecyclePostTerminalSnapshotFence::Steps steps{
        .recordTerminalProgress = [&]() -> std::expected<RemoteLifecycleProgressEvent, std::string> {
          if (!c.recorded) return std::unexpected(std::string("not stored"));
          return *c.recorded;
        },
        .awaitPreTerminalSnapshotSettlement = [&](TaskHandle) { return step(&log, "settle", c.failing != "settle"); },
        .confirmTerminalProgress = [&](TaskHandle) { return confirmStep(&log, c.confirmed); },
        .refreshAuthoritativeProcessObservation = [&](TaskHandle) { return step(&log, "refresh", c.failing != "refresh"); },
        .publishFreshSnapshot = [&](TaskHandle) { return step(&log, "publish", c.failing != "publish"); },
    };
    FenceOutcome outcome = FenceOutcome::snapshotPublicationFailed;
    startTask(actor, [&](TaskHandle task) { return reconcileInto(task, steps, &outcome); });
    actor.runUntilIdle();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(log, c.ran) << c.name;
  }
}

}  // namespace
}  // namespace velmora::mac
