// Tasks at the process's end: a group cancels its tasks, and the frames of the ones the closed actor
// will never resume are destroyed where they wait, releasing what they hold. Off-main work: no job
// waits for another to end, and a frame destroyed meanwhile waits for its work to return. At the
// end, tasks nobody keeps are found too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/actor_task.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;

// Waits inside a nested coroutine, holding `held` in both frames.
Async<void> waitHolding(TaskHandle task, std::shared_ptr<int> held) {
  auto slept = sleepFor(std::move(task), 3600s);
  (void)co_await slept;
  ++*held;
}

Async<void> body(TaskHandle task, std::shared_ptr<int> held, bool* ended) {
  co_await waitHolding(task, held);
  *ended = true;
}

TEST(TaskGroup, AtTheEndTheFramesOfTasksThatWillNeverResumeAreDestroyedWithWhatTheyHold) {
  ManualMainActor actor;
  TaskGroup group(actor);
  const auto before = ActorTask::liveCount();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  bool ended = false;
  bool completed = false;
  const auto waiting = group.start([held, &ended](TaskHandle task) { return body(task, held, &ended); });
  waiting->whenFinished([&completed] { completed = true; });
  const auto done = group.startWork([] {});
  held.reset();
  actor.runUntilIdle();
  ASSERT_TRUE(done->isFinished());
  ASSERT_FALSE(waiting->isFinished());
  EXPECT_EQ(group.unfinished(), std::vector<TaskHandle>{waiting});
  EXPECT_FALSE(watched.expired());

  group.destroyUnfinishedFramesForExit();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(waiting->isCancelled());
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_TRUE(group.unfinished().empty());
  EXPECT_EQ(ActorTask::liveCount(), before);
  // Nothing the destroyed frames waited for runs them again, and no completion is told.
  actor.advance(3601s);
  actor.runUntilIdle();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(completed);
  waiting->destroyFrameForExit();  // once is all
  EXPECT_EQ(ActorTask::liveCount(), before);
}

TEST(TaskGroup, CancellingEndsEachTaskAtItsNextWait) {
  ManualMainActor actor;
  TaskGroup group(actor);
  auto held = std::make_shared<int>(0);
  bool ended = false;
  const auto task = group.start([held, &ended](TaskHandle t) { return body(t, held, &ended); });
  actor.runUntilIdle();
  group.cancelAll();
  actor.runUntilIdle();
  EXPECT_TRUE(task->isFinished());
  EXPECT_TRUE(ended);
  EXPECT_EQ(*held, 1);
  EXPECT_TRUE(group.unfinished().empty());
}

Async<void> offMain(TaskHandle task, std::function<int(std::stop_token)> work, int* out) {
  OffMainAwaiter<int> run(task->actor(), task->stopToken(), std::move(work));
  *out = co_await run;
}

TEST(OffMainAwaiter, NoWorkWaitsForAnotherAndADestroyedFrameWaitsForItsWork) {
  ManualMainActor actor;
  TaskGroup group(actor);
  // The first work returns only once the second has run, so they must run side by side, also
  // after earlier runs left threads parked.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> secondRan{false};
    int first = 0, second = 0;
    (void)group.start([&](TaskHandle task) {
      return offMain(task, [&](std::stop_token) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!secondRan && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return secondRan ? 1 : -1;
      }, &first);
    });
    (void)group.start([&](TaskHandle task) {
      return offMain(task, [&](std::stop_token) {
        secondRan = true;
        return 2;
      }, &second);
    });
    ASSERT_TRUE(actor.runUntil([&] { return first != 0 && second != 0; }, 20000ms));
    EXPECT_EQ(first, 1) << round;
    EXPECT_EQ(second, 2) << round;
  }

  std::atomic<bool> started{false}, returned{false};
  int never = 0;
  (void)group.start([&](TaskHandle task) {
    return offMain(task, [&](std::stop_token) {
      started = true;
      std::this_thread::sleep_for(200ms);
      returned = true;
      return 3;
    }, &never);
  });
  ASSERT_TRUE(actor.runUntil([&] { return started.load(); }, 10000ms));
  group.destroyUnfinishedFramesForExit();
  EXPECT_TRUE(returned);
  EXPECT_EQ(never, 0);
}

// A task no owner keeps (nor any group) is still found at the end: here one suspended in off-main
// work whose resumption the closed actor never runs, beside one of a group asleep.
TEST(ActorTask, AtTheEndEveryUnfinishedTaskOfTheProcessIsDestroyedWhereItWaits) {
  ManualMainActor actor;
  TaskGroup group(actor);
  const auto before = ActorTask::liveCount();
  auto held = std::make_shared<int>(0);
  auto asleep = std::make_shared<int>(0);
  const std::weak_ptr<int> watchedOffMain = held, watchedAsleep = asleep;
  bool ended = false;
  int never = 0;
  (void)group.start([asleep, &ended](TaskHandle task) { return body(task, asleep, &ended); });
  const std::weak_ptr<ActorTask> unowned = startTask(actor, [held, &never](TaskHandle task) {
    return offMain(task, [held](std::stop_token) {
      std::this_thread::sleep_for(50ms);
      return *held + 1;
    }, &never);
  });
  held.reset();
  asleep.reset();
  actor.runUntilIdle();  // both wait now; the actor is not driven again, as after it closed
  ASSERT_FALSE(unowned.expired());
  EXPECT_EQ(ActorTask::liveCount(), before + 2);

  ActorTask::destroyEveryUnfinishedFrameForExit();
  EXPECT_TRUE(unowned.expired());
  EXPECT_TRUE(watchedOffMain.expired());
  EXPECT_TRUE(watchedAsleep.expired());
  EXPECT_TRUE(group.unfinished().empty());
  EXPECT_EQ(ActorTask::liveCount(), before);
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace velmora::mac
