#pragma once
// The only locks of the Codex window routing: one gate per routing request, and one lane for the
// whole app through which every window change passes, one at a time.
//
// `CodexRoutingRequestGate`: the router invalidates the previous request's gate as soon as a new
// request starts; every step of a request asks the gate whether it is still current. A window
// mutation runs through `performIfValid`, so it either runs completely (the gate was valid when it
// started) or not at all; whoever invalidated a gate can then wait until a mutation that had already
// started has finished. Lock order: `mutationLock_` before `validityLock_`, never the other way, and
// `validityLock_` is never held while other code runs.
//
// `CodexWindowMutationLane`: one body at a time in the whole process, each with a deadline and a
// validity check (the request gate's `isValid`). A waiter looks again at least every 10 ms, so an
// invalidated or timed-out waiter gives up within about 10 ms even when nobody signals. The check
// runs with the lane's lock held (it must be quick and must not use the lane); the body runs on the
// calling thread without it. All of it may be called from any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::mac {

class CodexRoutingRequestGate {
 public:
  bool isValid() const {
    std::lock_guard guard(validityLock_);
    return valid_;
  }
  // Never waits; the gate never becomes valid again.
  void invalidate() {
    std::lock_guard guard(validityLock_);
    valid_ = false;
  }
  // Runs `body` while holding the mutation lock when the gate is valid at the start; an
  // invalidation during the body succeeds at once and affects only later checks.
  template <class Body>
  auto performIfValid(Body&& body) -> std::optional<std::invoke_result_t<Body>> {
    std::lock_guard mutation(mutationLock_);
    if (!isValid()) return std::nullopt;
    return std::forward<Body>(body)();
  }
  // Returns once no body started through `performIfValid` runs any more (at once when none does).
  void waitForStartedMutationToFinish() { std::lock_guard mutation(mutationLock_); }

 private:
  mutable std::mutex validityLock_;
  std::mutex mutationLock_;
  bool valid_ = true;
};

class CodexWindowMutationLane {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Result>
  struct Outcome {
    enum class Kind { completed, invalidated, timedOut };
    Kind kind = Kind::timedOut;
    std::optional<Result> result;  // completed only
    bool operator==(const Outcome&) const = default;
  };

  // The app's one lane, made on first use.
  static CodexWindowMutationLane& shared() {
    static CodexWindowMutationLane lane;
    return lane;
  }

  // Waits for the lane (invalidated as soon as `isValid` fails, timed out once the deadline has
  // passed), then runs `body` as the lane's only mutation.
  template <class Body>
  auto perform(Clock::time_point until, const std::function<bool()>& isValid, Body&& body)
      -> Outcome<std::invoke_result_t<Body>> {
    using Result = std::invoke_result_t<Body>;
    using Kind = typename Outcome<Result>::Kind;
    std::unique_lock lock(mutex_);
    while (transactionIsRunning_) {
      if (!isValid()) return {Kind::invalidated, std::nullopt};
      const auto now = Clock::now();
      if (now >= until) return {Kind::timedOut, std::nullopt};
      condition_.wait_for(lock, std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    if (!isValid()) return {Kind::invalidated, std::nullopt};
    if (Clock::now() >= until) return {Kind::timedOut, std::nullopt};
    transactionIsRunning_ = true;
    lock.unlock();
    struct Release {
      CodexWindowMutationLane& lane;
      ~Release() {
        {
          std::lock_guard guard(lane.mutex_);
          lane.transactionIsRunning_ = false;
        }
        lane.condition_.notify_all();
      }
    } release{*this};
    return {Kind::completed, std::forward<Body>(body)()};
  }

  bool isIdle() const {
    std::lock_guard guard(mutex_);
    return !transactionIsRunning_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool transactionIsRunning_ = false;
};

}  // namespace velmora::mac
