/*
 * Checks that waiting for the runtime's blocking work to become idle covers jobs whose receivers
 * were already dropped.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "rt/runtime.hpp"

namespace velmora::rt {
namespace {

TEST(Runtime, WaitBlockingIdleWaitsForQueuedAndRunningWork) {
  auto& runtime = Runtime::current();
  runtime.wait_blocking_idle();  // nothing pending: returns at once
  std::atomic<int> finished{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto receiver = runtime.blocking([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished.fetch_add(1);
    });
    (void)receiver;  // abandoned: the work still runs
  }
  runtime.wait_blocking_idle();
  EXPECT_EQ(finished.load(), 3);
  // The bound is the length of one job, not 300ms, because the three jobs may run side by side.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace velmora::rt
