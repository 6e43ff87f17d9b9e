// A foreground operation's Build Accelerator lease and the bounded wait for background work, on the
// manual actor and its virtual clock.

#include "server_ops/build_accelerator_foreground.hpp"

#include <gtest/gtest.h>

#include "support/main_actor.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Target = BuildAcceleratorForegroundOperationTarget;
using PrerequisiteDecision = BuildAcceleratorForegroundPrerequisiteDecision;

// Target::make trims and normalizes before it judges. The IDE path " /opt/ide/./bin/../ " loses
// its outer spaces, then the "." step, then "bin/..", and ends as "/opt/ide" without a trailing
// slash. Each rejected row spoils one input and leaves the other two valid, so a failure points at
// a single rule.
TEST(BuildAcceleratorForeground, ATargetNeedsAProjectAnApplicationAndAnAbsoluteIDEPath) {
  const auto target = Target::make("/w/p/", " Server ", std::string(" /opt/ide/./bin/../ "));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->applicationName, "Server");
  EXPECT_EQ(target->ideAppPath, "/opt/ide");
  for (const auto& [root, application, path] :
       {std::tuple<std::string, std::string, std::optional<std::string>>{"", "Server", "/opt/ide"},
        {"/w/p", " ", "/opt/ide"},
        {"/w/p", "Server", std::nullopt},
        {"/w/p", "Server", " "},
        {"/w/p", "Server", "opt/ide"}}) {
    SCOPED_TRACE(root + "|" + application + "|" + path.value_or("none"));
    EXPECT_FALSE(Target::make(root, application, path));
  }
}

// Leases are counted per project, not per Application: two leases with different Applications and
// IDE paths share one project key. A second finish of the same lease returns false and must not
// use up the other lease, or background work could start while that operation still runs.
TEST(BuildAcceleratorForeground, AProjectStaysBlockedUntilItsLastLeaseEnds) {
  BuildAcceleratorForegroundOperationCoordinator coordinator;
  const auto server = *Target::make("/w/p", "Server", std::string("/opt/ide"));
  const auto other = *Target::make("/w/p", "Other", std::string("/opt/ide2"));
  const auto first = coordinator.begin(server);
  const auto second = coordinator.begin(other);
  EXPECT_TRUE(coordinator.blocks(server.projectKey));
  EXPECT_FALSE(coordinator.blocks(""));
  EXPECT_TRUE(coordinator.finish(first));
  EXPECT_FALSE(coordinator.finish(first));
  EXPECT_TRUE(coordinator.blocks(server.projectKey));
  EXPECT_TRUE(coordinator.finish(second));
  EXPECT_FALSE(coordinator.blocks(server.projectKey));
}

// The decision lands in a shared optional, so the test can look at it while the gate is still
// waiting: empty means undecided. The actor is held by reference and must outlive the coroutine.
Async<void> decideInto(MainActor& actor, TaskHandle caller, std::vector<TaskHandle> tasks, std::uint64_t wait,
                       BuildAcceleratorForegroundPrerequisiteGate::WaitForTimeout timeout,
                       std::shared_ptr<std::optional<PrerequisiteDecision>> out) {
  *out = co_await BuildAcceleratorForegroundPrerequisiteGate::decide(actor, std::move(caller), std::move(tasks), wait,
                                                                     std::move(timeout));
}

// Background work that stops when cancelled, or one that only ends when told.
Async<void> cooperative(TaskHandle self) {
  // The sleep is tied to the task's own handle, so cancelling the task ends it. No test advances
  // the clock by an hour.
  auto slept = sleepFor(self, 1h);
  (void)co_await slept;
}
// Takes no task handle, so a cancellation has nothing to act on here. The function behind release
// can be called only after the coroutine has reached its await.
Async<void> stubborn(MainActor& actor, std::shared_ptr<std::function<void(bool)>> release) {
  CallbackAwaiter<bool> told(actor, [release](std::function<void(bool)> answer) { *release = std::move(answer); });
  (void)co_await told;
}

// Tasks started through decide capture this, so the Gate has to outlive them. Work handed to it
// must be started on the same actor.
struct Gate {
  ManualMainActor actor;
  std::shared_ptr<std::optional<PrerequisiteDecision>> decide(
      std::vector<TaskHandle> tasks, BuildAcceleratorForegroundPrerequisiteGate::WaitForTimeout timeout = {},
      TaskHandle* caller = nullptr) {
    auto out = std::make_shared<std::optional<PrerequisiteDecision>>();
    auto task = startTask(actor, [this, tasks, timeout, out](TaskHandle self) {
      // The wait is given in nanoseconds: 5'000'000'000 is five seconds.
      return decideInto(actor, self, tasks, 5'000'000'000, timeout, out);
    });
    if (caller) *caller = task;
    // Runs whatever is ready without advancing the clock, so a returned optional may still be
    // empty.
    actor.runUntilIdle();
    return out;
  }
};

TEST(BuildAcceleratorForeground, TheGateDispatchesRejectsOrIsCancelledWhicheverComesFirst) {
  {
    Gate g;
    bool waited = false;
    // Replaces the timed wait with one that records its use. With no background tasks the gate
    // must dispatch without even starting the wait.
    auto out = g.decide({}, [&](TaskHandle, std::uint64_t) -> Async<void> {
      waited = true;
      co_return;
    });
    EXPECT_EQ(*out, PrerequisiteDecision::dispatch);
    EXPECT_FALSE(waited);
  }
  {
    // Work that stops when asked: dispatch before the five seconds pass.
    Gate g;
    auto work = startTask(g.actor, [](TaskHandle self) { return cooperative(self); });
    // The clock is never advanced here, so the dispatch can only come from the work ending on
    // cancellation.
    auto out = g.decide({work});
    g.actor.runUntilIdle();
    EXPECT_EQ(*out, PrerequisiteDecision::dispatch);
  }
  {
    // Work that ignores the cancellation and outlives the wait: reject at five seconds.
    Gate g;
    auto release = std::make_shared<std::function<void(bool)>>();
    auto work = startTask(g.actor, [&g, release](TaskHandle) { return stubborn(g.actor, release); });
    auto out = g.decide({work});
    // 4900 ms leaves the gate undecided; another 200 ms makes 5100 ms and crosses the 5000 ms
    // limit.
    g.actor.advance(4900ms);
    EXPECT_FALSE(out->has_value());
    g.actor.advance(200ms);
    EXPECT_EQ(*out, PrerequisiteDecision::reject);
    (*release)(true);  // a late end decides nothing more
    g.actor.runUntilIdle();
    EXPECT_EQ(*out, PrerequisiteDecision::reject);
  }
  {
    // The caller cancelled while it waits.
    Gate g;
    auto release = std::make_shared<std::function<void(bool)>>();
    auto work = startTask(g.actor, [&g, release](TaskHandle) { return stubborn(g.actor, release); });
    TaskHandle caller;
    auto out = g.decide({work}, {}, &caller);
    // No time has passed and the work is still running, so neither dispatch nor reject can have
    // been reached first.
    caller->cancel();
    g.actor.runUntilIdle();
    EXPECT_EQ(*out, PrerequisiteDecision::cancelled);
    (*release)(true);
    // The work holds a reference to g.actor, so it is brought to its end while the actor still
    // exists.
    g.actor.runUntilIdle();
  }
}

}  // namespace
}  // namespace velmora::mac
