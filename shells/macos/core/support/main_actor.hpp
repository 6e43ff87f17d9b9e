#pragma once
// The app's main thread as an executor. Everything the Parts confine to the main thread (the
// store, the scan coordinator, the failure gate, the build monitor cohort) is touched only from
// work posted here. Three executors implement it: the Qt event loop (in the app), a manual one
// with a virtual clock for tests, and a plain thread for headless runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::mac {

// A delayed work item that can still be withdrawn. Cancelling after the work ran does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainActor {
 public:
  virtual ~MainActor() = default;
  // Runs `work` on the main thread after everything posted before it. Callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed on the actor's clock.
  virtual TimerHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
  // True on the main thread itself.
  virtual bool isCurrent() const = 0;
  // The actor's monotonic clock (the uptime clock the delays of postAfter are counted on).
  virtual std::chrono::nanoseconds uptime() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

// Tests: work runs only when the test drives the actor, on the test's thread, and time moves only
// when the test advances it. post() is safe from other threads (engine work finishing elsewhere).
class ManualMainActor final : public MainActor {
 public:
  ManualMainActor();
  void post(std::function<void()> work) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  bool isCurrent() const override;

  std::chrono::nanoseconds now() const;
  std::chrono::nanoseconds uptime() const override { return now(); }
  // Runs posted work (and timers already due) until nothing is left to run now.
  void runUntilIdle();
  // Moves the virtual clock forward, running timers as they come due, in order.
  void advance(std::chrono::nanoseconds by);
  // Runs work as it arrives until `done` holds (checked after each turn and every few
  // milliseconds), waiting in real time at most `timeout`.
  // Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // As runUntil, but `done` is checked after every piece of work, not once the queue is empty: a
  // state that lasts only a few pieces of work (a publication in flight while other work keeps the
  // queue full) is seen.
  bool runUntilSeen(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // How many timers not yet withdrawn are due exactly at `at` on the virtual clock: a sleeping
  // loop's pause shows as one, which a test can wait for before it moves the clock.
  std::size_t timersDueAt(std::chrono::nanoseconds at) const;

 private:
  struct Timer {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  bool runOne();
  // Until work is posted or a timer comes due, at most a few milliseconds.
  void waitBrieflyForWork();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::function<void()>> queue_;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Timer> timers_;
  std::uint64_t sequence_ = 0;
  std::int64_t now_ns_ = 0;
  std::thread::id thread_;
};

// Headless: one thread runs posted work and timers on the steady clock. Stops (dropping what is
// left) when destroyed.
class ThreadMainActor final : public MainActor {
 public:
  ThreadMainActor();
  ~ThreadMainActor() override;
  void post(std::function<void()> work) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  bool isCurrent() const override;

 private:
  struct Timer {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::function<void()>> queue_;
  std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Timer> timers_;
  std::uint64_t sequence_ = 0;
  std::jthread thread_;
};

}  // namespace velmora::mac
