/*
 * Tests the waiting layer: deadlines, and waits that end on a ready descriptor, a stop request, a
 * checkpoint or the deadline. When several causes hold at once a fixed precedence decides, such as
 * a ready descriptor over a passed deadline.
 */
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rt/wait.hpp"

namespace velmora::rt {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, RoundsUpAndSaturates) {
  const auto now = Clock::now();
  // 1.5ms becomes 2: rounding down to 1 would let poll return before the deadline.
  EXPECT_EQ(Deadline::after(1500us, now).poll_timeout_ms(now), 2);
  // A negative timeout makes poll wait without limit.
  EXPECT_EQ(Deadline::never().poll_timeout_ms(now), -1);
  // Adding the largest duration to now would overflow the clock, so the result becomes "never"
  // instead of a time in the past.
  EXPECT_TRUE(Deadline::after(Clock::duration::max(), now).is_never());
  EXPECT_TRUE(Deadline::after(-1s, now).passed(now));
  EXPECT_EQ(Deadline::never().earliest(Deadline::at(now)), Deadline::at(now));
}

TEST(WaitFds, ReadyDescriptorWinsOverPassedDeadline) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  pollfd fd{p[0], POLLIN, 0};
  auto woke = wait_fds({&fd, 1}, Deadline::after(0s), Interrupt::none());
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Wake::ready);
  EXPECT_TRUE(fd.revents & POLLIN);
  close(p[0]);
  close(p[1]);
}

TEST(WaitFds, StopWakesAWaitAtOnce) {
  std::stop_source source;
  Interrupt interrupt{source.get_token()};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_EQ(sleep_until(Deadline::after(30s), interrupt), Wake::stopped);
  EXPECT_LT(Clock::now() - start, 5s);
  stopper.join();
  // A stop already requested ends the next wait before it starts.
  EXPECT_EQ(sleep_until(Deadline::after(30s), interrupt), Wake::stopped);
}

TEST(WaitFds, CheckpointIsPolledEverySlice) {
  std::atomic<int> calls{0};
  Interrupt interrupt{{}, [&] { return ++calls >= 3; }, 10ms};
  EXPECT_EQ(sleep_until(Deadline::after(30s), interrupt), Wake::checkpoint);
  // Two false answers and one true one: the callback is not asked again after it has ended the
  // wait.
  EXPECT_EQ(calls.load(), 3);
}

TEST(WaitFds, DeadlineEndsTheSleep) {
  const auto start = Clock::now();
  EXPECT_EQ(sleep_until(Deadline::after(30ms), Interrupt::none()), Wake::deadline);
  EXPECT_GE(Clock::now() - start, 30ms);
}

}  // namespace
}  // namespace velmora::rt
