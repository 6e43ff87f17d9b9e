#include "support/actor_task.hpp"

namespace velmora::mac {

namespace {

// The tasks of the process that have not ended. Tasks of several actors (tests) may start and end
// at once, hence the lock. Never destroyed: a task may still end while statics go.
struct UnfinishedTasks {
  std::mutex mutex;
  std::list<std::weak_ptr<ActorTask>> tasks;
};

UnfinishedTasks& unfinishedTasks() {
  static auto* tasks = new UnfinishedTasks;
  return *tasks;
}

// The outermost coroutine of a task: it runs at once up to the task's first wait, frees itself at
// its end, and hands out its handle so the task can destroy it where it waits.
struct RootFrame {
  struct promise_type {
    RootFrame get_return_object() noexcept {
      return RootFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<> handle;
};

RootFrame launchRoot(Async<void> task) { co_await std::move(task); }

Async<void> runTask(TaskHandle task, std::function<Async<void>(TaskHandle)> body) {
  YieldAwaiter later(task->actor());
  co_await later;
  co_await body(task);
  task->finish();
}

Async<void> runWork(std::function<void()> work) {
  work();
  co_return;
}

}  // namespace

TaskHandle startWork(MainActor& actor, std::function<void()> work) {
  return startTask(actor, [work = std::move(work)](TaskHandle) { return runWork(work); });
}

void ActorTask::whenFinished(std::function<void()> completion) {
  if (finished_) {
    actor_.post(std::move(completion));
    return;
  }
  waiters_.push_back(std::move(completion));
}

void ActorTask::finish() {
  if (finished_) return;
  finished_ = true;
  frame_ = {};
  {
    std::lock_guard lock(unfinishedTasks().mutex);
    unfinishedTasks().tasks.erase(unfinishedEntry_);
  }
  auto waiters = std::move(waiters_);
  for (auto& waiter : waiters) actor_.post(std::move(waiter));
}

std::size_t ActorTask::liveCount() {
  std::lock_guard lock(unfinishedTasks().mutex);
  return unfinishedTasks().tasks.size();
}

void ActorTask::destroyFrameForExit() {
  if (finished_ || !frame_) return;
  cancel();
  finished_ = true;
  {
    std::lock_guard lock(unfinishedTasks().mutex);
    unfinishedTasks().tasks.erase(unfinishedEntry_);
  }
  waiters_.clear();
  // The frames hold this task's handle among their parameters; the caller holds one more.
  std::exchange(frame_, {}).destroy();
}

void ActorTask::destroyEveryUnfinishedFrameForExit() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(unfinishedTasks().mutex);
    for (const auto& held : unfinishedTasks().tasks)
      if (auto task = held.lock()) tasks.push_back(std::move(task));
  }
  // Held here until all are done: a frame going may release another task's last handle.
  for (const auto& task : tasks) task->destroyFrameForExit();
}

TaskHandle startTask(MainActor& actor, std::function<Async<void>(TaskHandle)> body) {
  auto task = std::make_shared<ActorTask>(actor);
  {
    std::lock_guard lock(unfinishedTasks().mutex);
    task->unfinishedEntry_ = unfinishedTasks().tasks.insert(unfinishedTasks().tasks.end(), task);
  }
  // The task's first step is a yield to the actor, so the root frame is suspended (not ended) when
  // its handle is kept.
  task->frame_ = launchRoot(runTask(task, std::move(body))).handle;
  return task;
}

TaskHandle TaskGroup::keep(TaskHandle task) {
  // Ended tasks leave the list as new ones come, so it stays as long as the work in flight.
  std::erase_if(tasks_, [](const std::weak_ptr<ActorTask>& held) {
    const auto live = held.lock();
    return !live || live->isFinished();
  });
  tasks_.push_back(task);
  return task;
}

TaskHandle TaskGroup::start(std::function<Async<void>(TaskHandle)> body) {
  return keep(startTask(actor_, std::move(body)));
}

TaskHandle TaskGroup::startWork(std::function<void()> work) {
  return keep(velmora::mac::startWork(actor_, std::move(work)));
}

std::vector<TaskHandle> TaskGroup::unfinished() {
  std::vector<TaskHandle> out;
  for (const auto& held : tasks_)
    if (auto task = held.lock(); task && !task->isFinished()) out.push_back(std::move(task));
  return out;
}

void TaskGroup::cancelAll() {
  for (const auto& task : unfinished()) task->cancel();
}

void TaskGroup::destroyUnfinishedFramesForExit() {
  for (const auto& task : unfinished()) task->destroyFrameForExit();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  MainActor& actor = task_->actor();
  auto state = state_;
  state->handle = awaiting;
  state->timer = actor.postAfter(delay_, [state] {
    if (!state->resumed.exchange(true)) state->handle.resume();
  });
  onStop_.emplace(task_->stopToken(), std::function<void()>([state, &actor] {
                    state->timer.cancel();
                    actor.post([state] {
                      if (state->resumed.exchange(true)) return;
                      state->interrupted = true;
                      state->handle.resume();
                    });
                  }));
}

}  // namespace velmora::mac
