/*
 * Runs a publisher, a timer and a cancellation handler against one shared Race, whose first stored
 * outcome is the result. `open` starts the publisher and the timer, hooks up the cancellation and
 * only then registers the waiter; Race keeps an early outcome, so this order loses nothing. The
 * waiter posts the final step to the actor, which stops the other parties, settles the gate and
 * reports. Publisher drives itself in a loop of attempt, reply, delay and next attempt.
 */
#include "server_ops/build_projection_fence.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

namespace velmora::mac::AppOwnedBuildControlProjectionLaunchFence {

namespace {

using Outcome = AppOwnedBuildControlProjectionLaunchFenceOutcome;
using Publication = AppOwnedBuildControlProjectionPublicationResult;

// One call's race: the first outcome stored wins and resumes the waiter once, outside the lock.
class Race {
 public:
  void store(Outcome outcome) {
    std::function<void(Outcome)> waiter;
    {
      std::lock_guard guard(lock_);
      if (outcome_) return;
      outcome_ = outcome;
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (waiter) waiter(outcome);
  }
  // Checking for an outcome and parking the waiter happen under one lock, so a store on another
  // thread cannot slip in between and go unnoticed. There is room for one waiter; a second call
  // before the outcome would replace the first.
  void wait(std::function<void(Outcome)> waiter) {
    std::unique_lock guard(lock_);
    if (outcome_) {
      const Outcome outcome = *outcome_;
      guard.unlock();
      waiter(outcome);
      return;
    }
    waiter_ = std::move(waiter);
  }

 private:
  std::mutex lock_;
  std::optional<Outcome> outcome_;
  std::function<void(Outcome)> waiter_;
};

// Kept alive only by the closures of the pending reply or delay, since `open` drops its own
// reference on return. It therefore has to be created through a shared_ptr.
struct Publisher : std::enable_shared_from_this<Publisher> {
  std::shared_ptr<Race> race;
  PublishAndConfirm publishAndConfirm;
  Wait waitForRetry;
  // Comes from the fence's own stop source, not from the caller's cancellation, so it is stopped
  // on the actor after the race is decided, whichever party won.
  std::stop_token token;

  // `failures` counts the retryable failures so far. If replies took no time, the default delays
  // would put retries at 0.5, 1.5, 3.5, 7.5 and 11.5 s; the next, at 15.5 s, falls after the 13 s
  // limit.
  void attempt(std::int64_t failures) {
    if (token.stop_requested()) return;
    publishAndConfirm(token, [self = shared_from_this(), failures](Publication result) {
      if (self->token.stop_requested()) return;  // a late result is ignored
      if (result != Publication::retryableFailure) {
        self->race->store(result == Publication::confirmed ? Outcome::confirmed : Outcome::unavailable);
        return;
      }
      // Sticks at the maximum instead of overflowing; from four failures on the delay is the same
      // anyway.
      const std::int64_t next = failures == std::numeric_limits<std::int64_t>::max() ? failures : failures + 1;
      self->waitForRetry(retryDelayNanoseconds(next), self->token, [self, next] {
        // The delay also ends early when the token is stopped, and that wake-up must not start
        // another attempt.
        if (!self->token.stop_requested()) self->attempt(next);
      });
    });
  }
};

}  // namespace

std::uint64_t retryDelayNanoseconds(std::int64_t afterFailureCount) {
  if (afterFailureCount <= 1) return initialRetryDelayNanoseconds;
  if (afterFailureCount == 2) return 1'000'000'000;
  if (afterFailureCount == 3) return 2'000'000'000;
  return maximumRetryDelayNanoseconds;
}

Wait sleepOn(MainActor& actor) {
  return [&actor](std::uint64_t nanoseconds, std::stop_token token, std::function<void()> done) {
    struct Sleep {
      std::atomic<bool> finished{false};
      std::function<void()> done;
      TimerHandle timer;
      std::optional<std::stop_callback<std::function<void()>>> onStop;
    };
    auto sleep = std::make_shared<Sleep>();
    sleep->done = std::move(done);
    // The timer is stored before the stop handler is set up, because an already stopped token runs
    // that handler inside its emplace, and the handler uses the timer. The `finished` exchange
    // lets only one of the two run `done`.
    sleep->timer = actor.postAfter(std::chrono::nanoseconds(nanoseconds), [sleep] {
      if (!sleep->finished.exchange(true)) sleep->done();
    });
    // Stopped first: the timer is withdrawn and `done` runs on the actor at once.
    sleep->onStop.emplace(token, std::function<void()>([&actor, raw = sleep.get()] {
                            raw->timer.cancel();
                            if (!raw->finished.exchange(true)) actor.post(std::move(raw->done));
                          }));
  };
}

void open(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, MainActor& actor, std::stop_token cancellation,
          PublishAndConfirm publishAndConfirm, std::function<void(Outcome)> done, Options options) {
  if (!options.waitForRetry) options.waitForRetry = sleepOn(actor);
  if (!options.waitForTimeout) options.waitForTimeout = sleepOn(actor);
  auto race = std::make_shared<Race>();
  auto publisherStop = std::make_shared<std::stop_source>();
  auto timerStop = std::make_shared<std::stop_source>();

  auto publisher = std::make_shared<Publisher>();
  publisher->race = race;
  publisher->publishAndConfirm = std::move(publishAndConfirm);
  publisher->waitForRetry = std::move(options.waitForRetry);
  publisher->token = publisherStop->get_token();
  // The reply may come before this returns, in which case the race is decided before the timer has
  // started.
  publisher->attempt(0);

  const std::stop_token timerToken = timerStop->get_token();
  options.waitForTimeout(options.maximumWaitNanoseconds, timerToken, [race, timerToken] {
    if (!timerToken.stop_requested()) race->store(Outcome::timedOut);
  });

  using Handler = std::stop_callback<std::function<void()>>;
  auto onCancel = std::make_shared<std::optional<Handler>>();
  onCancel->emplace(cancellation, std::function<void()>([race] { race->store(Outcome::cancelled); }));

  race->wait([&actor, gate = std::move(gate), done = std::move(done), onCancel, publisherStop,
              timerStop](Outcome outcome) mutable {
    // The outcome can be stored on whichever thread replies or cancels, so the gate and `done` are
    // handled in a posted task.
    actor.post([gate = std::move(gate), done = std::move(done), onCancel, publisherStop, timerStop, outcome] {
      // Dropping the handler first means a later cancellation no longer reaches the race. It also
      // releases the handler's reference to the race.
      onCancel->reset();
      publisherStop->request_stop();
      timerStop->request_stop();
      if (outcome == Outcome::cancelled) {
        gate->cancel();
      } else {
        gate->open();
      }
      done(outcome);
    });
  });
}

}  // namespace velmora::mac::AppOwnedBuildControlProjectionLaunchFence
