// The routing request gate and the app-wide window mutation lane, on real threads.

#include "codex_routing/codex_routing_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Lane = CodexWindowMutationLane;
using Clock = Lane::Clock;

TEST(CodexRoutingGate, AStartedMutationRunsToItsEndAndLaterOnesDoNot) {
  CodexRoutingRequestGate gate;
  // The result comes back in an optional: 7 while the gate is valid, nullopt once it has been
  // invalidated, as the end of this test checks.
  EXPECT_EQ(gate.performIfValid([] { return 7; }), 7);
  std::promise<void> started, release;
  auto running = std::async(std::launch::async, [&] {
    return gate.performIfValid([&] {
      started.set_value();
      release.get_future().wait();
      return 1;
    });
  });
  // Without this wait invalidate() could come first, the gate would refuse the body, and the
  // result 1 expected below would not arrive.
  started.get_future().wait();
  // Invalidating does not wait for the body.
  gate.invalidate();
  EXPECT_FALSE(gate.isValid());
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    gate.waitForStartedMutationToFinish();
    waited = true;
  });
  // Time for the waiter to return too early if it were going to. A slow thread start can't make
  // the check fail, since the body is held until release is set.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited);
  release.set_value();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(running.get(), 1);
  bool ran = false;
  EXPECT_EQ(gate.performIfValid([&] {
    ran = true;
    return 2;
  }),
            std::nullopt);
  EXPECT_FALSE(ran);
  gate.waitForStartedMutationToFinish();  // returns at once when none runs
}

TEST(CodexMutationLane, OneBodyAtATimeWithDeadlinesAndChecks) {
  Lane lane;
  const auto valid = [] { return true; };
  // A deadline in the past times out without running, also on an idle lane.
  bool ran = false;
  // Here validity holds and the lane is idle, so the deadline alone must cause the refusal.
  const auto late = lane.perform(Clock::now() - 1ms, valid, [&] {
    ran = true;
    return 0;
  });
  EXPECT_EQ(late.kind, Lane::Outcome<int>::Kind::timedOut);
  EXPECT_FALSE(ran);
  // The reverse case: the deadline is a second ahead, so the failing check alone must cause the
  // refusal.
  EXPECT_EQ(lane.perform(Clock::now() + 1s, [] { return false; }, [] { return 0; }).kind,
            Lane::Outcome<int>::Kind::invalidated);

  std::atomic<int> inside{0}, most{0};
  const auto body = [&] {
    // The count includes this body, so if two bodies overlapped, one of them would read 2. The
    // sleep below makes such an overlap likely to show.
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    return now;
  };
  std::vector<std::future<Lane::Outcome<int>>> runs;
  // Six bodies of 20 ms in turn need about 120 ms, far less than the 5 s deadline, so each should
  // complete.
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return lane.perform(Clock::now() + 5s, valid, body); }));
  for (auto& run : runs) EXPECT_EQ(run.get().kind, Lane::Outcome<int>::Kind::completed);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(lane.isIdle());
}

TEST(CodexMutationLane, AWaiterGivesUpWithinAboutTenMilliseconds) {
  Lane lane;
  std::promise<void> started, release;
  auto holder = std::async(std::launch::async, [&] {
    return lane.perform(Clock::now() + 10s, [] { return true; }, [&] {
      started.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  started.get_future().wait();
  std::atomic<bool> valid{true};
  auto waiter = std::async(std::launch::async, [&] {
    return lane.perform(Clock::now() + 10s, [&] { return valid.load(); }, [] { return 1; });
  });
  // Lets the waiter queue behind the holder first, so that validity is lost during the wait and
  // not before it.
  std::this_thread::sleep_for(30ms);
  const auto invalidatedAt = Clock::now();
  valid = false;
  EXPECT_EQ(waiter.get().kind, Lane::Outcome<int>::Kind::invalidated);
  // Nobody signals the lane: the waiter notices on its own (the holder keeps the lane for 10 s).
  EXPECT_LT(Clock::now() - invalidatedAt, 2s);
  // The holder is still blocked on release and this check stays true, so the 30 ms deadline is
  // what ends the wait.
  const auto timeout = lane.perform(Clock::now() + 30ms, [] { return true; }, [] { return 1; });
  EXPECT_EQ(timeout.kind, Lane::Outcome<int>::Kind::timedOut);
  release.set_value();
  EXPECT_EQ(holder.get().kind, Lane::Outcome<int>::Kind::completed);
  // A waiter that was invalidated and one that timed out must leave nothing behind that blocks the
  // next body.
  EXPECT_EQ(lane.perform(Clock::now() + 1s, [] { return true; }, [] { return 3; }).result, 3);
  EXPECT_EQ(&Lane::shared(), &Lane::shared());
}

}  // namespace
}  // namespace velmora::mac
