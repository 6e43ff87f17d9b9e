/*
 * Runs posted work and timers one piece at a time, either when a test drives the actor or on a
 * thread of its own. Both actors keep a queue and a timer map under one mutex, and take queued
 * work before due timers. The mutex is released while work runs, so work may post more without
 * deadlock. Cancelling a timer only sets a shared flag; its entry stays in the map until it comes
 * due and is then dropped unrun.
 */
#include "support/main_actor.hpp"

namespace velmora::mac {

// The constructing thread becomes the main thread that isCurrent compares against.
ManualMainActor::ManualMainActor() : thread_(std::this_thread::get_id()) {}

void ManualMainActor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  arrived_.notify_all();
}

TimerHandle ManualMainActor::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    const std::int64_t due = now_ns_ + std::max<std::int64_t>(delay.count(), 0);
    // The map orders by due time, then by sequence number, so timers due at the same instant run
    // in the order they were added.
    timers_.emplace(std::make_pair(due, sequence_++), Timer{std::move(work), cancelled});
  }
  arrived_.notify_all();
  return TimerHandle(cancelled);
}

bool ManualMainActor::isCurrent() const { return std::this_thread::get_id() == thread_; }

std::chrono::nanoseconds ManualMainActor::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::nanoseconds(now_ns_);
}

bool ManualMainActor::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.erase(queue_.begin());
    } else if (!timers_.empty() && timers_.begin()->first.first <= now_ns_) {
      auto timer = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // A withdrawn timer still counts as progress: returning false would make runUntilIdle stop
      // with other work left.
      if (timer.cancelled->load()) return true;
      work = std::move(timer.work);
    } else {
      return false;
    }
  }
  work();
  return true;
}

void ManualMainActor::runUntilIdle() {
  while (runOne()) {
  }
}

void ManualMainActor::waitBrieflyForWork() {
  // Work may finish elsewhere without posting anything: look again every few milliseconds.
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(5),
                    [&] { return !queue_.empty() || (!timers_.empty() && timers_.begin()->first.first <= now_ns_); });
}

bool ManualMainActor::runUntilSeen(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // One piece, then `done` again; the deadline is looked at only when nothing was left to run.
    if (runOne()) continue;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitBrieflyForWork();
  }
}

void ManualMainActor::advance(std::chrono::nanoseconds by) {
  std::int64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    target = now_ns_ + by.count();
  }
  // Work already waiting runs at the old time, so timers it adds are counted from there and can
  // still fall within this advance.
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      // The clock stops at each due time, so a timer that re-arms itself is measured from its own
      // moment. From 0, advancing by 25 with a timer repeating every 10 runs it at 10 and 20, then
      // leaves the clock at 25. The max keeps the clock from going back for a timer already
      // overdue.
      now_ns_ = std::max(now_ns_, timers_.begin()->first.first);
    }
    runUntilIdle();
  }
  {
    std::lock_guard lock(mutex_);
    now_ns_ = target;
  }
  runUntilIdle();
}

bool ManualMainActor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drains everything first, so work that keeps posting more work delays both the `done` check
    // and the deadline.
    runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitBrieflyForWork();
  }
}

std::size_t ManualMainActor::timersDueAt(std::chrono::nanoseconds at) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Sequence 0 is the lowest, so the search lands on the first timer due at `at`.
  for (auto it = timers_.lower_bound({at.count(), 0}); it != timers_.end() && it->first.first == at.count(); ++it)
    if (!it->second.cancelled->load()) ++count;
  return count;
}

ThreadMainActor::ThreadMainActor() : thread_([this](std::stop_token stop) { loop(stop); }) {}

// The jthread joins when it is destroyed, so the destructor waits for the piece of work in
// progress. It is the last member declared, hence destroyed first, while the mutex and queue the
// loop uses still exist.
ThreadMainActor::~ThreadMainActor() {
  thread_.request_stop();
  wake_.notify_all();
}

void ThreadMainActor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
}

TimerHandle ThreadMainActor::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, sequence_++),
                    Timer{std::move(work), cancelled});
  }
  wake_.notify_all();
  return TimerHandle(cancelled);
}

bool ThreadMainActor::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainActor::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.erase(queue_.begin());
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first.first <= std::chrono::steady_clock::now()) {
      auto timer = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // The lock is still held here, as the top of the loop expects.
      if (timer.cancelled->load()) continue;
      lock.unlock();
      timer.work();
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      wake_.wait(lock, stop, [&] { return !queue_.empty() || !timers_.empty(); });
    } else {
      const auto due = timers_.begin()->first.first;
      wake_.wait_until(lock, stop, due, [&] { return !queue_.empty(); });
    }
  }
}

}  // namespace velmora::mac
