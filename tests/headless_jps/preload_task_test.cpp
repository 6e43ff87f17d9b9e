/*
 * Checks the two waits that come before a preload, one for the gate shared with RAvuz runs and one
 * for capacity, and how each gives way to the stop flag. Both return a variant, so the tests tell
 * success, failure and a stop apart by the alternative held. Threads set the flag or deliver
 * capacity after a short delay, and time limits show that a wait ended early.
 */
#include "headless_jps/preload_task.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "headless_jps/broker_paths.hpp"
#include "headless_jps/private_files.hpp"
#include "headless_jps/stop_preparation.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GateFixture {
  testing::TempDir dir;
  BrokerPaths paths;
  // Optional because the gate can be opened only in the constructor body, after the state
  // directory exists.
  std::optional<ravuz_guard::Gate> gate;
  GateFixture() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    paths = *broker_paths(fs::canonical(dir / "project"), dir / "home");
    EXPECT_TRUE(ensure_private_directory(paths.state_directory));
    gate.emplace(*ravuz_guard::Gate::open(paths));
  }
};

TEST(HeadlessJpsPreloadTask, TheGateIsTakenSharedAndWaitedForWhileARavuzRunHoldsIt) {
  GateFixture g;
  std::atomic<bool> stop{false};
  {
    // This permit lasts to the end of the block. It has to be gone before the exclusive permit is
    // tried below.
    auto first = take_preload_gate(*g.gate, stop);
    ASSERT_TRUE(std::holds_alternative<ravuz_guard::Permit>(first));
    // Shared: another preload's permit coexists.
    EXPECT_TRUE(std::holds_alternative<ravuz_guard::Permit>(take_preload_gate(*g.gate, stop)));
  }

  auto ravuz = *g.gate->try_permit(/*exclusive=*/true);
  ASSERT_TRUE(ravuz);
  auto started = std::chrono::steady_clock::now();
  // The exclusive permit is still held, so the call waits its full 200 ms and then reports a
  // failure, not a stop.
  auto outcome = take_preload_gate(*g.gate, stop, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(std::holds_alternative<PreloadFailed>(outcome));
  EXPECT_EQ(std::get<PreloadFailed>(outcome).reason,
            "JPS preload/RAvuz gate did not settle before the foreground build admission deadline");

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.store(true);
  });
  started = std::chrono::steady_clock::now();
  // No time limit is passed here, so the stop set after 100 ms is what ends the wait.
  outcome = take_preload_gate(*g.gate, stop);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(std::holds_alternative<PreloadStopped>(outcome));

  // Once the RAvuz run ends the gate is free again.
  stop.store(false);
  ravuz.reset();
  EXPECT_TRUE(std::holds_alternative<ravuz_guard::Permit>(take_preload_gate(*g.gate, stop, 200ms)));
}

using Capacity = std::shared_ptr<int>;  // stands for a reservation: released when the last copy goes

// Every block makes its own channel, but the stop flag is shared and must be cleared before a
// later block that expects capacity or an error.
TEST(HeadlessJpsPreloadTask, CapacityRacesTheStopFlagWithTheStopFirst) {
  std::atomic<bool> stop{false};
  {
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    std::thread attempt([s = std::move(sender)]() mutable {
      std::this_thread::sleep_for(50ms);
      (void)std::move(s).send(std::make_shared<int>(7));
    });
    // The stop flag stays clear, so the value sent after 50 ms comes through.
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    attempt.join();
    ASSERT_TRUE(std::holds_alternative<Result<Capacity>>(got));
    EXPECT_EQ(**std::get<Result<Capacity>>(got), 7);
  }
  {
    // Capacity ready and the stop set at the same moment: stopped, and the reservation released.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    auto reservation = std::make_shared<int>(1);
    // The weak pointer does not keep the reservation alive. It expires once the last real copy is
    // gone, which shows that the discarded capacity was released.
    std::weak_ptr<int> watch = reservation;
    // Sent before the flag is set, so both are ready when the wait begins and the result depends
    // on which one is looked at first.
    ASSERT_TRUE(std::move(sender).send(std::move(reservation)));
    stop.store(true);
    EXPECT_TRUE(std::holds_alternative<stop_preparation::CapacityStopped>(
        stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver))));
    EXPECT_TRUE(watch.expired());
    stop.store(false);
  }
  {
    // A stop while the attempt waits: the attempt is abandoned.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(std::holds_alternative<stop_preparation::CapacityStopped>(got));
    // Nothing was sent, yet the sender can see that its receiver is gone, so an attempt still
    // running could learn that nobody waits for it.
    EXPECT_TRUE(sender.receiver_gone());
    std::thread waiter([&] { wait_for_preload_stop(stop); });
    waiter.join();  // the flag is set: returns
  }
  {
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    stop.store(false);
    // A failed attempt arrives as an ordinary result that holds an error, which keeps it distinct
    // from CapacityStopped.
    ASSERT_TRUE(std::move(sender).send(Result<Capacity>(VelmoraError::message("host memory is exhausted"))));
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    EXPECT_EQ(std::get<Result<Capacity>>(got).error().text(), "host memory is exhausted");
  }
}

}  // namespace
}  // namespace velmora::headless_jps
