// The launch gate of app-owned Builds and the projection fence that opens it, on the manual main
// actor with its virtual clock.

#include <gtest/gtest.h>

#include <thread>

#include "server_ops/build_projection_fence.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Gate = AppOwnedBuildExecutionLaunchGate;
using Outcome = AppOwnedBuildControlProjectionLaunchFenceOutcome;
using Publication = AppOwnedBuildControlProjectionPublicationResult;
namespace Fence = AppOwnedBuildControlProjectionLaunchFence;

// Each slot starts at -1 and gains 2 for true or 1 for false, so a single true answer leaves
// exactly 1. A waiter answered twice would end at 2 or 3, and one answered false would end at 0.
// The cancel and second open after the first open must therefore change nothing.
TEST(BuildLaunchGate, ResolvesEveryWaiterOnceWithTheFirstAnswer) {
  Gate gate;
  std::vector<int> answers(100, -1);
  for (int i = 0; i < 100; ++i) gate.wait({}, [&, i](bool v) { answers[static_cast<std::size_t>(i)] += v ? 2 : 1; });
  gate.open();
  gate.cancel();
  gate.open();
  EXPECT_EQ(answers, std::vector<int>(100, 1));
  bool late = false;
  // A waiter that arrives after the decision is answered inside the wait call itself, which is why
  // late can be read on the next line.
  gate.wait({}, [&](bool v) { late = v; });
  EXPECT_TRUE(late);
  EXPECT_TRUE(gate.wait(std::stop_token{}));

  // The same rule in the other order: once cancelled, a later open cannot turn the answer into
  // true.
  Gate cancelled;
  cancelled.cancel();
  cancelled.open();
  EXPECT_FALSE(cancelled.wait(std::stop_token{}));
}

TEST(BuildLaunchGate, CancelledWaitersGetFalseAndLeaveNothingBehind) {
  Gate gate;
  std::stop_source already;
  already.request_stop();
  int calls = 0;
  // The callback adds 10 for true and 1 for false, so a total of 1 proves one single false answer,
  // given during registration because the token had already stopped.
  gate.wait(already.get_token(), [&](bool v) { calls += v ? 10 : 1; });
  EXPECT_EQ(calls, 1);

  std::stop_source first, second;
  std::optional<bool> a, b;
  gate.wait(first.get_token(), [&](bool v) { a = v; });
  gate.wait(second.get_token(), [&](bool v) { b = v; });
  // Stop callbacks run inside request_stop, so the first waiter has its answer when the call
  // returns, while the second stays registered for the open below.
  first.request_stop();
  EXPECT_EQ(a, false);
  EXPECT_FALSE(b);
  gate.open();
  EXPECT_EQ(b, true);
  EXPECT_EQ(a, false);  // resumed once only

  // A cancellation while the step before registration runs: the registration answers false.
  Gate other;
  std::stop_source during;
  std::optional<bool> c;
  other.wait(
      during.get_token(), [&](bool v) { c = v; }, [&] { during.request_stop(); });
  EXPECT_EQ(c, false);
  other.open();
  EXPECT_EQ(c, false);

  // A blocking waiter on another thread is released by the cancellation of its token.
  Gate blocking;
  std::stop_source stop;
  std::optional<bool> d;
  std::thread waiter([&] { d = blocking.wait(stop.get_token()); });
  // The pause gives the waiter time to block before the stop. The result does not depend on it,
  // because a token that has already stopped also yields false. Reading d is ordered by the join.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(d, false);
}

// A publisher whose replies the test gives, one attempt at a time.
struct ScriptedPublisher {
  std::vector<std::chrono::nanoseconds> attemptTimes;
  std::function<void(Publication)> pending;
  std::stop_token lastToken;
  // The returned function keeps this publisher and the actor by reference, so both must outlive
  // the fence that calls it.
  Fence::PublishAndConfirm function(ManualMainActor& actor) {
    return [this, &actor](std::stop_token token, std::function<void(Publication)> reply) {
      attemptTimes.push_back(actor.now());
      lastToken = token;
      pending = std::move(reply);
    };
  }
  // The stored reply is moved out and the slot cleared before the reply runs. The reply may lead
  // to a new attempt that fills the slot again, and clearing afterwards would erase it. An attempt
  // must be pending, since calling an empty std::function throws.
  void answer(Publication result) {
    auto reply = std::move(pending);
    pending = nullptr;
    reply(result);
  }
};

struct FenceRun {
  ManualMainActor actor;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ScriptedPublisher publisher;
  std::stop_source caller;
  std::vector<Outcome> outcomes;
  std::optional<bool> gateAnswer;

  // The gate waiter is registered before the fence starts, so gateAnswer stays empty until the
  // fence decides. Running the actor until idle brings the fence to its first publish attempt. The
  // callbacks capture this object, so it must stay in place.
  void open(Fence::Options options = {}) {
    gate->wait({}, [this](bool v) { gateAnswer = v; });
    Fence::open(
        gate, actor, caller.get_token(), publisher.function(actor), [this](Outcome o) { outcomes.push_back(o); },
        std::move(options));
    actor.runUntilIdle();
  }
};

TEST(BuildProjectionFence, ConfirmedAfterRetriesWithBackOff) {
  FenceRun run;
  run.open();
  ASSERT_EQ(run.publisher.attemptTimes.size(), 1u);
  // The first retry waits 500 ms and the second 1 s, so the attempts fall at 0, 500 and 1500 ms of
  // virtual time. Advancing 499 ms and then 1 ms pins the first boundary exactly.
  run.publisher.answer(Publication::retryableFailure);
  run.actor.advance(499ms);
  EXPECT_EQ(run.publisher.attemptTimes.size(), 1u);
  run.actor.advance(1ms);
  ASSERT_EQ(run.publisher.attemptTimes.size(), 2u);
  run.publisher.answer(Publication::retryableFailure);
  run.actor.advance(1s);
  ASSERT_EQ(run.publisher.attemptTimes.size(), 3u);
  EXPECT_EQ(run.publisher.attemptTimes[2], 1500ms);
  run.publisher.answer(Publication::confirmed);
  run.actor.runUntilIdle();
  EXPECT_EQ(run.outcomes, std::vector<Outcome>{Outcome::confirmed});
  EXPECT_EQ(run.gateAnswer, true);
  // Deciding the fence also stops the token given to the last attempt, so a publisher still at
  // work can give up.
  EXPECT_TRUE(run.publisher.lastToken.stop_requested());
  run.actor.advance(20s);  // the timer was withdrawn
  EXPECT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.publisher.attemptTimes.size(), 3u);
}

TEST(BuildProjectionFence, UnavailableTimedOutAndCancelled) {
  FenceRun unavailable;
  unavailable.open();
  // An unavailable projection ends the fence at once without a retry, yet still opens the gate; in
  // these cases only a cancelled caller makes the gate answer false.
  unavailable.publisher.answer(Publication::unavailable);
  unavailable.actor.runUntilIdle();
  EXPECT_EQ(unavailable.outcomes, std::vector<Outcome>{Outcome::unavailable});
  EXPECT_EQ(unavailable.gateAnswer, true);

  FenceRun silent;
  silent.open();
  // The whole wait is limited to 13 s: nothing is decided at 12,999 ms, and one more millisecond
  // gives timedOut.
  silent.actor.advance(12999ms);
  EXPECT_TRUE(silent.outcomes.empty());
  silent.actor.advance(1ms);
  EXPECT_EQ(silent.outcomes, std::vector<Outcome>{Outcome::timedOut});
  EXPECT_EQ(silent.gateAnswer, true);
  silent.publisher.answer(Publication::confirmed);  // too late
  silent.actor.runUntilIdle();
  EXPECT_EQ(silent.outcomes.size(), 1u);

  FenceRun cancelled;
  cancelled.open();
  // The failure leaves a retry waiting on its delay. The cancellation must withdraw it, so 20 s
  // later there is still only one attempt.
  cancelled.publisher.answer(Publication::retryableFailure);
  cancelled.caller.request_stop();
  cancelled.actor.runUntilIdle();
  EXPECT_EQ(cancelled.outcomes, std::vector<Outcome>{Outcome::cancelled});
  EXPECT_EQ(cancelled.gateAnswer, false);
  cancelled.actor.advance(20s);
  EXPECT_EQ(cancelled.publisher.attemptTimes.size(), 1u);

  FenceRun early;
  // The caller has stopped before the fence opens, so it must report cancelled without depending
  // on any publisher reply.
  early.caller.request_stop();
  early.open();
  EXPECT_EQ(early.outcomes, std::vector<Outcome>{Outcome::cancelled});
  EXPECT_EQ(early.gateAnswer, false);
}

TEST(BuildProjectionFence, SimultaneousTimerAndConfirmationDecideOnce) {
  FenceRun run;
  Fence::Options options;
  // The injected timer delivers the confirmation and its own expiry in one call, so both compete
  // to decide. Only the number of outcomes is checked, not which one wins. A publish attempt must
  // already be pending when the timer runs, because answer calls its stored reply.
  options.waitForTimeout = [&](std::uint64_t, std::stop_token, std::function<void()> done) {
    run.publisher.answer(Publication::confirmed);
    done();
  };
  run.open(std::move(options));
  run.actor.runUntilIdle();
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.gateAnswer, true);

  // The delay is 500 ms doubled for each attempt after the first and capped at 4 s: attempt 3
  // gives 500 × 2 × 2 = 2000 ms. Numbers below 1 count as the first attempt. For attempt 1000 the
  // doubling would not fit in 64 bits, so the cap has to hold there too.
  EXPECT_EQ(Fence::retryDelayNanoseconds(-3), 500'000'000u);
  EXPECT_EQ(Fence::retryDelayNanoseconds(0), 500'000'000u);
  EXPECT_EQ(Fence::retryDelayNanoseconds(2), 1'000'000'000u);
  EXPECT_EQ(Fence::retryDelayNanoseconds(3), 2'000'000'000u);
  EXPECT_EQ(Fence::retryDelayNanoseconds(4), 4'000'000'000u);
  EXPECT_EQ(Fence::retryDelayNanoseconds(1000), 4'000'000'000u);
}

}  // namespace
}  // namespace velmora::mac
