#pragma once
// A one-shot yes-or-no latch around a Build the app starts itself: any number of waiters; the
// first `open` or `cancel` releases all of them with true or false; later waiters get the same
// answer at once; a waiter whose task is cancelled gets false and leaves nothing behind.
// Thread-safe; every waiter's continuation runs exactly once, outside the gate's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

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

}  // namespace velmora::mac
