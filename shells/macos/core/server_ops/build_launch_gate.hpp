#pragma once
// A one-shot yes-or-no latch around a Build the app starts itself: any number of waiters; the
// first `open` or `cancel` releases all of them with true or false; later waiters get the same
// answer at once; a waiter whose task is cancelled gets false and leaves nothing behind.
// Thread-safe; every waiter's continuation runs exactly once, outside the gate's lock.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "support/main_actor.hpp"

namespace velmora::mac {

class AppOwnedBuildExecutionLaunchGate {
 public:
  using Continuation = std::function<void(bool)>;

  // Resumes `continuation` once: with the gate's resolution, or with false when `cancellation` is
  // stopped first. It runs at once on this thread when the answer is already known, else on the
  // thread that resolves the gate or stops the token. `beforeRegistration` runs after the
  // cancellation handler is in place and before the waiter registers.
  void wait(std::stop_token cancellation, Continuation continuation,
            const std::function<void()>& beforeRegistration = {});
  // The same, blocking the calling (worker) thread until the answer.
  bool wait(std::stop_token cancellation);

  void open() { resolve(true); }
  void cancel() { resolve(false); }

 private:
  void registerWaiter(std::uint64_t id, Continuation continuation);
  void cancelWaiter(std::uint64_t id);
  void resolve(bool value);

  std::mutex lock_;
  std::optional<bool> resolution_;
  std::map<std::uint64_t, Continuation> waiters_;
  std::set<std::uint64_t> cancelledWaiterIDs_;
  std::uint64_t nextWaiterID_ = 0;
};

// Resumes a coroutine on the actor once the gate resolves (true: open); false when `stop` ends the
// wait first.
class LaunchGateAwaiter {
 public:
  LaunchGateAwaiter(MainActor& actor, std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, std::stop_token stop)
      : actor_(actor), gate_(std::move(gate)), stop_(std::move(stop)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto result = result_;
    auto& actor = actor_;
    gate_->wait(stop_, [&actor, result, awaiting](bool open) {
      *result = open;
      actor.post([awaiting] { awaiting.resume(); });
    });
  }
  bool await_resume() const { return *result_; }

 private:
  MainActor& actor_;
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate_;
  std::stop_token stop_;
  std::shared_ptr<bool> result_ = std::make_shared<bool>(false);
};

}  // namespace velmora::mac
