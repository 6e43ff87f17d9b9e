/*
 * Gives a waiter an id, arms its stop callback and then stores its continuation in a map, from
 * which a resolution or a cancellation moves it out under the lock and calls it after unlocking. A
 * cancellation can beat registration; its id is then kept in cancelledWaiterIDs_ for
 * registerWaiter to find. The blocking wait is the callback form plus a condition variable.
 */
#include "server_ops/build_launch_gate.hpp"

#include <condition_variable>
#include <memory>
#include <vector>

namespace velmora::mac {

void AppOwnedBuildExecutionLaunchGate::wait(std::stop_token cancellation, Continuation continuation,
                                            const std::function<void()>& beforeRegistration) {
  if (cancellation.stop_requested()) {
    continuation(false);
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    id = nextWaiterID_++;
  }
  // The handler lives until the waiter is resumed; it may fire at once, before registration.
  using Handler = std::stop_callback<std::function<void()>>;
  auto handler = std::make_shared<std::optional<Handler>>();
  // A token stopped by now runs cancelWaiter inside this emplace, on this thread, so lock_ must
  // not be held here.
  handler->emplace(cancellation, std::function<void()>([this, id] { cancelWaiter(id); }));
  if (beforeRegistration) beforeRegistration();
  registerWaiter(id, [handler, continuation = std::move(continuation)](bool value) {
    continuation(value);
    handler->reset();
  });
}

bool AppOwnedBuildExecutionLaunchGate::wait(std::stop_token cancellation) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> value;
  };
  // Shared with the continuation, so the mutex stays alive while the resolving thread is still
  // releasing it after this call has returned.
  auto answer = std::make_shared<Answer>();
  wait(cancellation, [answer](bool value) {
    std::lock_guard guard(answer->mutex);
    answer->value = value;
    answer->ready.notify_all();
  });
  std::unique_lock guard(answer->mutex);
  answer->ready.wait(guard, [&] { return answer->value.has_value(); });
  return *answer->value;
}

void AppOwnedBuildExecutionLaunchGate::registerWaiter(std::uint64_t id, Continuation continuation) {
  std::unique_lock guard(lock_);
  if (cancelledWaiterIDs_.erase(id) > 0) {
    guard.unlock();
    continuation(false);
    return;
  }
  if (resolution_) {
    const bool value = *resolution_;
    guard.unlock();
    continuation(value);
    return;
  }
  waiters_.emplace(id, std::move(continuation));
}

void AppOwnedBuildExecutionLaunchGate::cancelWaiter(std::uint64_t id) {
  std::unique_lock guard(lock_);
  Continuation continuation;
  if (const auto it = waiters_.find(id); it != waiters_.end()) {
    continuation = std::move(it->second);
    waiters_.erase(it);
  } else if (!resolution_) {
    // Without a resolution, a missing id can only be one that has yet to register. After a
    // resolution the waiter may already be served, and its id would stay in the set for good.
    cancelledWaiterIDs_.insert(id);
  }
  guard.unlock();
  if (continuation) continuation(false);
}

void AppOwnedBuildExecutionLaunchGate::resolve(bool value) {
  std::vector<Continuation> taken;
  {
    std::lock_guard guard(lock_);
    if (resolution_) return;
    resolution_ = value;
    for (auto& [id, continuation] : waiters_) taken.push_back(std::move(continuation));
    waiters_.clear();
  }
  // Outside the lock because a continuation resets its stop callback, which waits for a
  // cancelWaiter running on another thread, and that call needs lock_.
  for (auto& continuation : taken) continuation(value);
}

}  // namespace velmora::mac
