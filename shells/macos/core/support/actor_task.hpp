#pragma once
// The store's background work: a task is a coroutine on the main actor with a cancellation flag.
// It starts on a later turn of the actor (never inside the call that creates it), runs until its
// body returns, and observes cancellation only where it looks: at its own checks, in a sleep (which
// ends early) and in engine work (whose stop token it is). Cancelling never destroys a task; a
// cancelled task runs to its next check and ends there, so every frame ends on the actor. Only at
// the process's end, once the actor runs nothing more, are the frames of tasks that will never be
// resumed destroyed where they wait (`destroyFrameForExit`); every task started and not ended is
// known here, so none is missed for having no owner that remembers it.
//
// Awaiters are awaited as named variables (`auto slept = sleepFor(task, d); co_await slept;`):
// GCC 12 may destroy a temporary awaiter operand twice.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "support/main_actor.hpp"
#include "support/main_coroutine.hpp"
#include "support/parked_threads.hpp"

namespace velmora::mac {

class ActorTask {
 public:
  explicit ActorTask(MainActor& actor) : actor_(actor) {}
  ActorTask(const ActorTask&) = delete;
  ActorTask& operator=(const ActorTask&) = delete;

  // Thread-safe.
  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  MainActor& actor() const { return actor_; }

  // Main actor only.
  bool isFinished() const { return finished_; }
  // `completion` runs on a later turn of the actor once the task has ended (posted at once when it
  // has already ended).
  void whenFinished(std::function<void()> completion);
  // Marks the end and posts the waiting completions; done by the task's runner.
  void finish();

  // Tasks started and not yet ended, in this process; tests wait for 0 before the actor goes.
  static std::size_t liveCount();
  // `destroyFrameForExit` for every task of the process that has not ended, whoever started it.
  static void destroyEveryUnfinishedFrameForExit();

  // For the end of the process, after the actor has closed (nothing it would run is run any more):
  // the task is cancelled, and its coroutine frames, suspended where they wait, are destroyed with
  // everything they hold. Its completions are dropped. Nothing when the task has ended.
  void destroyFrameForExit();

 private:
  friend std::shared_ptr<ActorTask> startTask(MainActor& actor,
                                              std::function<Async<void>(std::shared_ptr<ActorTask>)> body);

  MainActor& actor_;
  std::stop_source stop_;
  bool finished_ = false;
  std::vector<std::function<void()>> waiters_;
  // The outermost frame of the running task (it frees itself when the task ends).
  std::coroutine_handle<> frame_;
  // This task's place among the process's unfinished tasks, left when it ends.
  std::list<std::weak_ptr<ActorTask>>::iterator unfinishedEntry_;
};

using TaskHandle = std::shared_ptr<ActorTask>;

// Starts `body(task)` as a task on the actor. `body` is a plain function that returns the
// coroutine to run (calling it creates the coroutine; it runs from the next turn of the actor on).
TaskHandle startTask(MainActor& actor, std::function<Async<void>(TaskHandle)> body);
// A task whose body is one synchronous step.
TaskHandle startWork(MainActor& actor, std::function<void()> work);

// The tasks one owner started, kept (weakly) until each ends, so the owner can cancel all of them
// at once without holding every handle itself. Main actor only.
class TaskGroup {
 public:
  explicit TaskGroup(MainActor& actor) : actor_(actor) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  MainActor& actor() const { return actor_; }
  TaskHandle start(std::function<Async<void>(TaskHandle)> body);
  TaskHandle startWork(std::function<void()> work);
  // Every task of the group that has not ended yet, in the order they started.
  std::vector<TaskHandle> unfinished();
  void cancelAll();
  // `ActorTask::destroyFrameForExit` for every task that has not ended.
  void destroyUnfinishedFramesForExit();

 private:
  TaskHandle keep(TaskHandle task);

  MainActor& actor_;
  std::vector<std::weak_ptr<ActorTask>> tasks_;
};

// Resumes the awaiting coroutine on a later turn of the actor.
class YieldAwaiter {
 public:
  explicit YieldAwaiter(MainActor& actor) : actor_(actor) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    actor_.post([awaiting] { awaiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  MainActor& actor_;
};

// Sleeps on the actor's clock. Answers true when the whole time passed, false when the task was
// cancelled first (or already was: then it does not suspend).
class SleepAwaiter {
 public:
  SleepAwaiter(TaskHandle task, std::chrono::nanoseconds delay) : task_(std::move(task)), delay_(delay) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  // A sleep whose frame is destroyed while it waits resumes nothing afterwards.
  ~SleepAwaiter() {
    onStop_.reset();
    state_->resumed.store(true);
    state_->timer.cancel();
  }
  bool await_ready() const noexcept { return task_->isCancelled(); }
  void await_suspend(std::coroutine_handle<> awaiting);
  bool await_resume() const { return !task_->isCancelled() && !state_->interrupted; }

 private:
  struct State {
    std::atomic<bool> resumed{false};
    bool interrupted = false;
    std::coroutine_handle<> handle;
    TimerHandle timer;
  };
  TaskHandle task_;
  std::chrono::nanoseconds delay_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

inline SleepAwaiter sleepFor(TaskHandle task, std::chrono::nanoseconds delay) {
  return SleepAwaiter(std::move(task), delay);
}

// Runs blocking work off the actor (support/parked_threads.hpp) and resumes on the actor with its
// result. The work's stop token is stopped by `linked` (a task's cancellation) when one is given;
// without it the work runs to its own end. An awaiter that goes waits until its work has returned.
template <class T>
class OffMainAwaiter {
 public:
  OffMainAwaiter(MainActor& actor, std::stop_token linked, std::function<T(std::stop_token)> work)
      : actor_(actor), linked_(std::move(linked)), work_(std::move(work)) {}
  OffMainAwaiter(const OffMainAwaiter&) = delete;
  OffMainAwaiter& operator=(const OffMainAwaiter&) = delete;
  ~OffMainAwaiter() {
    onStop_.reset();
    std::unique_lock lock(state_->mutex);
    state_->returned.wait(lock, [this] { return state_->done; });
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    if (linked_.stop_possible()) onStop_.emplace(linked_, std::function<void()>([this] { stop_.request_stop(); }));
    state_->done = false;
    // The work stays the awaiter's: what it holds is released on the actor.
    ParkedThreads::run([state = state_, work = &work_, token = stop_.get_token(), actor = &actor_, awaiting] {
      state->result.emplace((*work)(token));
      actor->post([awaiting] { awaiting.resume(); });
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->returned.notify_all();
    });
  }
  T await_resume() { return std::move(*state_->result); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = true;
    std::optional<T> result;
  };
  MainActor& actor_;
  std::stop_token linked_;
  std::function<T(std::stop_token)> work_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits for another task to end (at once when it has).
class TaskEndAwaiter {
 public:
  explicit TaskEndAwaiter(TaskHandle other) : other_(std::move(other)) {}
  bool await_ready() const { return !other_ || other_->isFinished(); }
  void await_suspend(std::coroutine_handle<> awaiting) {
    other_->whenFinished([awaiting] { awaiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  TaskHandle other_;
};

}  // namespace velmora::mac
