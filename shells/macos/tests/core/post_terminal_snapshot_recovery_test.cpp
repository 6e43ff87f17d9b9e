// The post-terminal snapshot recovery on the manual actor: the capture clock's stamp, when the
// capability projection publishes again, which recovery is current, the retry delays, and the retry
// loop's ends (a recovery for a superseded token starts over; a loop told to stop calls nothing).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote_control/post_terminal_snapshot_recovery.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Mode = AccountDeviceSessionWireMode;
using Loop = AccountDevicePostTerminalSnapshotRetryLoop::Effects;
using Outcome = AccountDevicePostTerminalSnapshotRetryLoopOutcome;
using Step = AccountDevicePostTerminalSnapshotRetryLoop::Step;
using Error = AccountDevicePostTerminalSnapshotRecoveryError;

TEST(PostTerminalSnapshotRecovery, TheCaptureIsStampedAfterTheLatestOneInMilliseconds) {
  const auto now = *parseInternetDateTime("2026-12-30T10:00:00.000Z", true);
  AccountDeviceSessionPublishRequest frozen;
  // An hour behind `now`, so a stamp left over from the frozen request would show at once.
  frozen.capturedAt = "2026-12-30T09:00:00.000Z";
  // The latest capture lies two seconds ahead of `now`, so the new stamp is that capture plus 1
  // ms: 10:00:02.000 becomes 10:00:02.001. This keeps captures strictly increasing even when the
  // clock is behind.
  const auto later = AccountDevicePostTerminalProjectionRequestClock::next(frozen, now, now + 2s);
  EXPECT_EQ(later.capturedAt, now + 2001ms);
  EXPECT_EQ(later.request.capturedAt, "2026-12-30T10:00:02.001Z");
  // The latest capture is already in the past, so `now` is used as it is, without the extra
  // millisecond.
  const auto earlier = AccountDevicePostTerminalProjectionRequestClock::next(frozen, now, now - 5s);
  EXPECT_EQ(earlier.capturedAt, now);
  EXPECT_EQ(earlier.request.capturedAt, "2026-12-30T10:00:00.000Z");
  EXPECT_EQ(AccountDevicePostTerminalProjectionRequestClock::next(frozen, now, std::nullopt).capturedAt, now);
}

// `rounds` is taken by value so that it lives in the coroutine's frame, where the publishing
// callback refers to it across suspensions. `out` and `published` belong to the caller and must
// outlive the task.
Async<void> converge(TaskHandle task, std::vector<AccountDevicePostTerminalCapabilityProjection::PublishResult> rounds,
                     std::expected<int, std::string>* out, int* published) {
  *out = co_await AccountDevicePostTerminalCapabilityProjection::publishUntilConverged(
      task, [&rounds, published](TaskHandle) -> Async<AccountDevicePostTerminalCapabilityProjection::PublishResult> {
        // Each publish takes the next scripted round. `at` throws when the projection publishes
        // more often than scripted, instead of reading past the end.
        co_return rounds.at(static_cast<std::size_t>((*published)++));
      });
}

TEST(PostTerminalSnapshotRecovery, ACapabilityTheServiceAddsPublishesAgain) {
  // The first mode is the one published, the second the service's. Only a capability that the
  // service has and the publish lacked calls for another round; fewer capabilities do not.
  EXPECT_FALSE(AccountDevicePostTerminalCapabilityProjection::requiresAnotherPublish(Mode::current(), Mode::legacy()));
  EXPECT_TRUE(AccountDevicePostTerminalCapabilityProjection::requiresAnotherPublish(
      Mode{Mode::titleSemanticsV1}, Mode{Mode::titleSemanticsV1 | Mode::projectSizeV1}));
  EXPECT_FALSE(AccountDevicePostTerminalCapabilityProjection::requiresAnotherPublish(Mode::current(), Mode::current()));

  using Round = AccountDevicePostTerminalCapabilityProjection::PublishRound;
  struct Case {
    const char* name;
    std::vector<AccountDevicePostTerminalCapabilityProjection::PublishResult> rounds;
    std::expected<int, std::string> result;
  };
  // The result is the number of publishes. In "grown twice" the service answers 1 and then 3, each
  // time more than was sent, and the third round sends 3 and gets 3 back, so it ends with 3. A
  // failed round ends the sequence and passes its error on.
  const std::vector<Case> cases{
      {"converged at once", {Round{Mode::current(), Mode::current()}}, 1},
      {"grown twice", {Round{Mode::legacy(), Mode{1}}, Round{Mode{1}, Mode{3}}, Round{Mode{3}, Mode{3}}}, 3},
      {"a failed round", {Round{Mode::legacy(), Mode{1}}, std::unexpected(std::string("offline"))},
       std::unexpected(std::string("offline"))},
  };
  for (const auto& c : cases) {
    ManualMainActor actor;
    std::expected<int, std::string> result = 0;
    int published = 0;
    startTask(actor, [&](TaskHandle task) { return converge(task, c.rounds, &result, &published); });
    actor.runUntilIdle();
    EXPECT_EQ(result, c.result) << c.name;
    // Exactly the scripted rounds were used: nothing is published after convergence or after an
    // error.
    EXPECT_EQ(published, static_cast<int>(c.rounds.size())) << c.name;
  }
}

TEST(PostTerminalSnapshotRecovery, OnlyTheLatestRecoveryIsCurrent) {
  AccountDevicePostTerminalSnapshotRecoveryState state;
  EXPECT_FALSE(state.isPending());
  // Each request raises the serial and makes the earlier token outdated, while the epoch stays the
  // same until a reset.
  const auto first = state.requestRecovery();
  const auto second = state.requestRecovery();
  EXPECT_EQ(first.serial, 1u);
  EXPECT_EQ(second.serial, 2u);
  EXPECT_EQ(first.epoch, second.epoch);
  EXPECT_FALSE(state.isCurrentPending(first));
  // Reporting an outdated token as recovered must not clear the newer request, which is still
  // pending on the next line.
  state.markRecovered(first);
  EXPECT_TRUE(state.isCurrentPending(second));
  EXPECT_TRUE(state.shouldStart(true, true, true, false));
  // Each row spoils one of the four conditions, so each is shown to be enough to prevent a start.
  for (const auto& [signedIn, desired, active, running] :
       {std::tuple{false, true, true, false}, {true, false, true, false}, {true, true, false, false}, {true, true, true, true}})
    EXPECT_FALSE(state.shouldStart(signedIn, desired, active, running));
  state.markRecovered(second);
  EXPECT_FALSE(state.isPending());
  EXPECT_FALSE(state.shouldStart(true, true, true, false));
  // A reset sets the serial back to 0, so the next token would again be number 1. The changed
  // epoch is what keeps a token from before the reset from passing as that new one.
  const auto before = state.epoch();
  state.requestRecovery();
  state.reset();
  EXPECT_FALSE(state.isPending());
  EXPECT_EQ(state.requestSerial(), 0u);
  EXPECT_NE(state.epoch(), before);
}

TEST(PostTerminalSnapshotRecovery, RetryDelaysGrowToFiveSeconds) {
  // A negative count is treated like zero. The delay doubles up to 2 s, then goes to 5 s and stays
  // there, however many failures follow.
  const std::vector<std::pair<int, std::chrono::milliseconds>> table{
      {-1, 250ms}, {0, 250ms}, {1, 500ms}, {2, 1s}, {3, 2s}, {4, 5s}, {100, 5s}};
  for (const auto& [failures, delay] : table)
    EXPECT_EQ(AccountDevicePostTerminalSnapshotRetryPolicy::delayNanoseconds(failures),
              static_cast<std::uint64_t>(std::chrono::nanoseconds(delay).count()))
        << failures;
}

// `ended` is set last, so once it is true the outcome has been written.
Async<void> runInto(TaskHandle task, Loop effects, Outcome* out, bool* ended) {
  *out = co_await AccountDevicePostTerminalSnapshotRetryLoop::run(task, std::move(effects));
  *ended = true;
}

// A loop over scripted effects: `recoveries` answers each attempt in turn; every call is logged.
struct LoopRun {
  AccountDevicePostTerminalSnapshotRecoveryState state;
  // One answer for each attempt, in order; a loop that tries more often than scripted makes `at`
  // throw.
  std::vector<Step> recoveries;
  std::size_t attempts = 0;
  bool continuing = true;
  bool retryFailures = true;
  // Runs inside an attempt, before its answer, so a test can change the state while a recovery is
  // under way.
  std::function<void()> duringRecovery;
  std::vector<std::string> log;
  // A made-up token, so a loop that never reports an outcome does not look like an expected
  // result.
  Outcome outcome = Outcome::recovered({"unset", 0});

  // The callbacks refer to this object and to the actor, so both have to outlive the loop; `run`
  // makes sure of that by keeping the actor until the loop has ended.
  Loop effects(ManualMainActor& actor) {
    return {
        .currentRequestToken = [this] { return state.pendingToken(); },
        .shouldContinue = [this] { log.push_back("continue?"); return continuing; },
        .sleep = [this, &actor](TaskHandle task, std::uint64_t nanoseconds) -> Async<Step> {
          log.push_back("sleep " + std::to_string(nanoseconds / 1'000'000) + " ms");
          const auto start = actor.now();
          auto slept = sleepFor(task, std::chrono::nanoseconds(nanoseconds));
          // An interrupted sleep is passed on as a `cancelled` error and not treated as time that
          // has elapsed.
          if (!co_await slept) co_return std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
          // Compares with the manual clock, so the loop is shown to wait the whole delay and not
          // just to ask for it.
          EXPECT_EQ(actor.now() - start, std::chrono::nanoseconds(nanoseconds));
          co_return Step{};
        },
        .recover = [this](TaskHandle) -> Async<Step> {
          log.push_back("recover");
          if (duringRecovery) duringRecovery();
          co_return recoveries.at(attempts++);
        },
        .shouldRetryAfterFailure = [this](const Error& e) {
          log.push_back("retry " + e.message + "?");
          return retryFailures;
        },
    };
  }
  // Drives the loop without real waiting: it drains the actor, then moves the clock on, until the
  // loop reports its end.
  void run() {
    ManualMainActor actor;
    bool ended = false;
    startTask(actor, [&](TaskHandle task) { return runInto(task, effects(actor), &outcome, &ended); });
    // At most 400 steps of 50 ms, or 20 seconds on the manual clock, so a loop that never ends
    // fails the test instead of hanging it.
    for (int turn = 0; turn < 400 && !ended; ++turn) {
      actor.runUntilIdle();
      // The delays used in these tests are multiples of 50 ms, so the steps land exactly on each
      // wake-up time.
      if (!ended) actor.advance(50ms);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(ended);
  }
};

TEST(PostTerminalSnapshotRecovery, TheLoopRetriesUntilARecoveryHoldsForTheCurrentToken) {
  const Error failed{Error::Kind::other, "offline"};
  {
    SCOPED_TRACE("two failures, then recovered");
    LoopRun r;
    const auto token = r.state.requestRecovery();
    r.recoveries = {std::unexpected(failed), std::unexpected(failed), Step{}};
    r.run();
    EXPECT_EQ(r.outcome, Outcome::recovered(token));
    // The loop waits 250 ms even before the first attempt. It asks whether to continue before and
    // after each sleep, and again after a failure, both before and after the retry question. The
    // delays 250, 500 and 1000 ms follow zero, one and two failures. A success for the current
    // token ends it without another question.
    EXPECT_EQ(r.log, (std::vector<std::string>{"continue?", "sleep 250 ms", "continue?", "recover", "continue?",
                                               "retry offline?", "continue?", "sleep 500 ms", "continue?", "recover",
                                               "continue?", "retry offline?", "continue?", "sleep 1000 ms", "continue?",
                                               "recover"}));
  }
  {
    SCOPED_TRACE("superseded while recovering: the newer token after 250 ms");
    LoopRun r;
    r.state.requestRecovery();
    // Both attempts succeed, but the first one's token is outdated by the time it returns, so that
    // success does not count.
    r.recoveries = {Step{}, Step{}};
    std::optional<AccountDevicePostTerminalSnapshotRecoveryToken> newer;
    r.duringRecovery = [&] {
      // Only the first attempt asks for a newer recovery; doing so each time would outdate every
      // success and the loop could not finish.
      if (!newer) newer = r.state.requestRecovery();
    };
    r.run();
    ASSERT_TRUE(newer);
    EXPECT_EQ(r.outcome, Outcome::recovered(*newer));
    EXPECT_EQ(r.attempts, 2u);
    // The second wait is 250 ms again, not 500: being superseded starts over with a fresh failure
    // count.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "sleep 250 ms"), 2);
  }
  {
    SCOPED_TRACE("told to stop at once: nothing else is called");
    LoopRun r;
    r.state.requestRecovery();
    r.continuing = false;
    r.run();
    EXPECT_EQ(r.outcome, Outcome::stopped());
    // The question comes before the first sleep, so a loop that is no longer wanted neither waits
    // nor recovers.
    EXPECT_EQ(r.log, (std::vector<std::string>{"continue?"}));
  }
  {
    SCOPED_TRACE("no token");
    LoopRun r;
    // No recovery was requested, so there is no pending token and the loop stops without sleeping.
    r.run();
    EXPECT_EQ(r.outcome, Outcome::stopped());
    EXPECT_EQ(r.log, (std::vector<std::string>{"continue?"}));
  }
  {
    SCOPED_TRACE("a failure not worth retrying");
    LoopRun r;
    r.state.requestRecovery();
    r.recoveries = {std::unexpected(Error{Error::Kind::authorization, "refused"})};
    r.retryFailures = false;
    r.run();
    EXPECT_EQ(r.outcome, Outcome::stopped());
    EXPECT_EQ(r.attempts, 1u);
    // The refusal to retry is the last call: no further sleep and no further question come after
    // it.
    EXPECT_EQ(r.log.back(), "retry refused?");
  }
}

}  // namespace
}  // namespace velmora::mac
