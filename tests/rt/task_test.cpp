/*
 * Covers the life of threads started through the runtime: single tasks, groups of tasks, blocking
 * jobs and detached threads. Tasks get a stop token that their waits listen to, and joining them
 * tells normal completion from an escaped exception. Blocking jobs report back through a one-shot
 * channel, which closes if the job throws. The tests use such channels as gates too, so the order
 * of events is forced and does not hang on timing.
 */
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace velmora::rt {
namespace {

using namespace std::chrono_literals;

TEST(Task, StopWakesTheBodyAndJoinReportsCompleted) {
  auto task = Task::spawn("stop-test", [](std::stop_token stop) {
    EXPECT_EQ(sleep_until(Deadline::never(), Interrupt{stop}), Wake::stopped);
  });
  ASSERT_TRUE(task);
  // A join that times out leaves the task running and can be repeated. After the stop, joining
  // twice gives the same answer both times.
  EXPECT_EQ(task->join(Deadline::after(30ms)), Joined::timed_out);
  EXPECT_FALSE(task->finished());
  const auto start = Clock::now();
  task->request_stop();
  EXPECT_EQ(task->join(Deadline::after(30s)), Joined::completed);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(task->finished());
  EXPECT_EQ(task->join(), Joined::completed);
}

TEST(Task, AnEscapingExceptionIsAPanic) {
  auto task = Task::spawn("panic-test", [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(task);
  EXPECT_EQ(task->join(Deadline::after(30s)), Joined::panicked);
}

TEST(Task, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    // The body writes to ended by reference, so the destructor has to wait for the body as well as
    // request the stop. Otherwise the check after the block could run too early.
    auto task = Task::spawn("drop-test", [&](std::stop_token stop) {
      (void)sleep_until(Deadline::never(), Interrupt{stop});
      ended = true;
    });
    ASSERT_TRUE(task);
  }
  EXPECT_TRUE(ended);
}

TEST(Task, ThreadNameIsCutToFifteenBytes) {
  std::string seen;
  auto task = Task::spawn("velmora-child-reaper", [&](std::stop_token) { seen = platform::current_thread_name(); });
  ASSERT_TRUE(task);
  EXPECT_EQ(task->join(), Joined::completed);
  EXPECT_EQ(seen, "velmora-child-r");
  // A cut never splits a UTF-8 character.
  EXPECT_EQ(platform::kernel_thread_name("velmora-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "velmora-\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(TaskGroup, JoinNextGivesTasksInTheOrderTheyFinish) {
  TaskGroup group;
  std::vector<std::unique_ptr<OneShot<int>::Sender>> gates;
  // Each task waits for its own gate; the test opens them in the order 2, 0, 1.
  std::vector<OneShot<int>::Receiver> receivers;
  for (int i = 0; i < 3; ++i) {
    auto [s, r] = OneShot<int>::make();
    gates.push_back(std::make_unique<OneShot<int>::Sender>(std::move(s)));
    // The task owns its receiver and also listens to the stop token, so a failed assertion that
    // drops the group early does not leave it waiting.
    auto id = group.spawn("group-test", [r = std::move(r), i](std::stop_token stop) mutable {
      (void)r.wait(Deadline::never(), Interrupt{stop});
      if (i == 0) throw std::runtime_error("task 0 fails");
    });
    ASSERT_TRUE(id);
    // Ids count up from 0 in the order of spawning, which lets the results below be matched to
    // tasks.
    EXPECT_EQ(*id, static_cast<std::size_t>(i));
  }
  // No gate is open yet. Timing out gives an empty result and takes no task out of the group.
  EXPECT_FALSE(group.join_next(Deadline::after(20ms), Interrupt::none()).has_value());
  EXPECT_EQ(group.size(), 3u);

  std::vector<std::pair<std::size_t, Joined>> order;
  // Opens a single gate and then joins before the next one, so just one task can finish in a round
  // and the order is fixed.
  for (int which : {2, 0, 1}) {
    (void)std::move(*gates[which]).send(which);
    auto next = group.join_next(Deadline::after(30s), Interrupt::none());
    ASSERT_TRUE(next.has_value());
    order.push_back(*next);
  }
  // The failure of task 0 shows up in its own entry and does not disturb the tasks around it.
  EXPECT_EQ(order, (std::vector<std::pair<std::size_t, Joined>>{
                       {2, Joined::completed}, {0, Joined::panicked}, {1, Joined::completed}}));
  EXPECT_EQ(group.size(), 0u);
  // An empty group answers at once, even with a deadline that never comes, since there is nothing
  // to wait for.
  EXPECT_FALSE(group.join_next(Deadline::never(), Interrupt::none()).has_value());
}

TEST(TaskGroup, DroppingTheGroupStopsItsTasks) {
  std::atomic<int> stopped{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.spawn("group-drop", [&](std::stop_token stop) {
        // A task that starts after the stop was requested counts as well, because its sleep then
        // ends at once with the same result.
        if (sleep_until(Deadline::never(), Interrupt{stop}) == Wake::stopped) ++stopped;
      }));
    }
  }
  EXPECT_EQ(stopped.load(), 4);
}

TEST(Runtime, BlockingRunsBesideTheCallerAndClosesOnException) {
  auto& runtime = Runtime::current();
  auto answer = runtime.blocking([] { return 6 * 7; });
  EXPECT_EQ(std::get<int>(answer.wait(Deadline::after(30s), Interrupt::none())), 42);

  auto failed = runtime.blocking([]() -> int { throw std::runtime_error("blocking work failed"); });
  // The caller sees a closed channel instead of the exception, so it learns that no value will
  // come but not why.
  EXPECT_TRUE(std::holds_alternative<Closed>(failed.wait(Deadline::after(30s), Interrupt::none())));

  std::atomic<bool> ran{false};
  auto unit = runtime.blocking([&] { ran = true; });
  // A job without a return value still sends a unit value, so its end can be told from a failure.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(unit.wait(Deadline::after(30s), Interrupt::none())));
  EXPECT_TRUE(ran);
  EXPECT_LE(runtime.blocking_thread_count(), Runtime::blocking_thread_cap);
}

TEST(Runtime, BlockingWorkRunsConcurrentlyUpToTheCap) {
  // Two jobs that each wait for the other can only finish when they run at the same time.
  auto [to_b, from_a] = OneShot<int>::make();
  // The channels are crossed: the first job sends on to_b and waits on from_b, the second sends on
  // to_a and waits on from_a.
  auto [to_a, from_b] = OneShot<int>::make();
  auto& runtime = Runtime::current();
  auto a = runtime.blocking([s = std::move(to_b), r = std::move(from_b)]() mutable {
    (void)std::move(s).send(1);
    // Run one after the other, the first job would give up after 30s and return false. The outer
    // waits allow 60s, so that answer would still arrive and fail the test.
    return r.wait(Deadline::after(30s), Interrupt::none()).index() == 0;
  });
  auto b = runtime.blocking([s = std::move(to_a), r = std::move(from_a)]() mutable {
    (void)std::move(s).send(2);
    return r.wait(Deadline::after(30s), Interrupt::none()).index() == 0;
  });
  EXPECT_TRUE(std::get<bool>(a.wait(Deadline::after(60s), Interrupt::none())));
  EXPECT_TRUE(std::get<bool>(b.wait(Deadline::after(60s), Interrupt::none())));
}

TEST(Runtime, DetachedThreadsAreCountedWhileTheyRun) {
  auto& runtime = Runtime::current();
  // The runtime is shared by the tests in this process, so the count is compared with its starting
  // value and not with zero.
  const auto before = runtime.detached_count();
  auto [release, released] = OneShot<int>::make();
  auto [started, has_started] = OneShot<int>::make();
  ASSERT_TRUE(runtime.detach("detach-test", [r = std::move(released), s = std::move(started)]() mutable {
    (void)std::move(s).send(1);
    (void)r.wait(Deadline::after(30s), Interrupt::none());
    throw std::runtime_error("ends this thread only");
  }));
  // Waits for a sign from inside the thread before counting, so the thread is known to be running
  // and held at its gate.
  EXPECT_EQ(std::get<int>(has_started.wait(Deadline::after(30s), Interrupt::none())), 1);
  EXPECT_EQ(runtime.detached_count(), before + 1);
  (void)std::move(release).send(1);
  const auto deadline = Deadline::after(30s);
  while (runtime.detached_count() != before && !deadline.passed()) std::this_thread::sleep_for(1ms);
  // The count drops some time after the gate opens, hence the polling above. The exception thrown
  // in the thread must lower it just like a normal end.
  EXPECT_EQ(runtime.detached_count(), before);
}

}  // namespace
}  // namespace velmora::rt
