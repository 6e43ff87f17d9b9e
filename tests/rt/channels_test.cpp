/*
 * Exercises the primitives that threads use to hand over values and share state: a channel for a
 * single value, a bounded queue and a lock that is poisoned by an exception. The waits take a
 * deadline and an interrupt, and return either a value, a closed marker or the cause that woke
 * them. Short sleeps in helper threads make it likely that the main thread is already waiting when
 * the event comes, while long deadlines turn a hang into a failure.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "rt/bounded_queue.hpp"
#include "rt/one_shot.hpp"
#include "rt/synchronized.hpp"

namespace velmora::rt {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversAValueSentFromAnotherThread) {
  auto [sender, receiver] = OneShot<std::string>::make();
  // The lambda is mutable because send is called on an rvalue and uses the sender up.
  std::thread producer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::move(s).send("done"));
  });
  auto got = receiver.wait(Deadline::after(30s), Interrupt::none());
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "done");
  // Taken once: afterwards the channel is closed.
  EXPECT_TRUE(std::holds_alternative<Closed>(receiver.wait(Deadline::after(30s), Interrupt::none())));
  producer.join();
}

TEST(OneShot, SenderDroppedUnsentClosesTheChannelAtOnce) {
  auto [sender, receiver] = OneShot<int>::make();
  std::thread dropper([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    // Moving into a local ends the sender's life here, without a send, which is the event that has
    // to wake the receiver.
    auto gone = std::move(s);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(std::holds_alternative<Closed>(receiver.wait(Deadline::after(30s), Interrupt::none())));
  // Far below the 30s deadline, so a receiver that merely slept until its time ran out could not
  // pass.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(receiver.closed());
  dropper.join();
}

TEST(OneShot, SendToADroppedReceiverFails) {
  auto [sender, receiver] = OneShot<std::unique_ptr<int>>::make();
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.receiver_gone());
  // The value is a move-only pointer, so the channel has to work without copying, also when the
  // send fails.
  EXPECT_FALSE(std::move(sender).send(std::make_unique<int>(1)));
}

TEST(OneShot, WaitEndsOnDeadlineStopAndCheckpoint) {
  auto [sender, receiver] = OneShot<int>::make();
  // Running into the deadline does not use up the channel: the same receiver goes on waiting below
  // and finally gets its value.
  EXPECT_EQ(std::get<Wake>(receiver.wait(Deadline::after(20ms), Interrupt::none())), Wake::deadline);

  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_EQ(std::get<Wake>(receiver.wait(Deadline::never(), Interrupt{source.get_token()})), Wake::stopped);
  EXPECT_LT(Clock::now() - start, 10s);
  stopper.join();

  int calls = 0;
  // The callback is false on its first call and true on its second, so the wait has to ask again,
  // at 5ms intervals, before it can end.
  Interrupt checkpoint{{}, [&] { return ++calls == 2; }, 5ms};
  EXPECT_EQ(std::get<Wake>(receiver.wait(Deadline::never(), checkpoint)), Wake::checkpoint);

  // A value already there wins over a stop already requested.
  EXPECT_TRUE(std::move(sender).send(7));
  auto got = receiver.wait(Deadline::never(), Interrupt{source.get_token()});
  EXPECT_EQ(std::get<int>(got), 7);
}

TEST(BoundedQueue, TryPushReportsFullAndClosed) {
  BoundedQueue<int> queue(2);
  EXPECT_EQ(queue.try_push(1), BoundedQueue<int>::Offer::queued);
  EXPECT_EQ(queue.try_push(2), BoundedQueue<int>::Offer::queued);
  EXPECT_EQ(queue.try_push(3), BoundedQueue<int>::Offer::full);
  // The deadline has already passed, but a queued value is still handed out. Taking 1 makes room,
  // so 4 is accepted where 3 was refused.
  EXPECT_EQ(std::get<int>(queue.pop(Deadline::after(0s), Interrupt::none())), 1);
  EXPECT_EQ(queue.try_push(4), BoundedQueue<int>::Offer::queued);

  // Closing the senders keeps what is queued for the receiver, in order.
  queue.close_senders();
  EXPECT_EQ(queue.try_push(5), BoundedQueue<int>::Offer::closed);
  EXPECT_EQ(std::get<int>(queue.pop(Deadline::never(), Interrupt::none())), 2);
  EXPECT_EQ(std::get<int>(queue.pop(Deadline::never(), Interrupt::none())), 4);
  // The refused 3 and 5 never entered the queue: 2 and 4 come out first, and the closed state
  // shows once nothing is left.
  EXPECT_TRUE(std::holds_alternative<Closed>(queue.pop(Deadline::never(), Interrupt::none())));
}

TEST(BoundedQueue, ClosedReceiverDropsQueuedValuesAndRefusesPushes) {
  // A capacity of 0 means no limit, not a queue that is full from the start, so all 1000 pushes
  // are accepted.
  BoundedQueue<std::string> queue(0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(queue.try_push("x"), BoundedQueue<std::string>::Offer::queued);
  queue.close_receiver();
  // Closing from the receiving side discards what is queued, unlike closing the senders, which
  // lets the receiver drain it.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.try_push("y"), BoundedQueue<std::string>::Offer::closed);
  EXPECT_TRUE(std::holds_alternative<Closed>(queue.pop(Deadline::never(), Interrupt::none())));
}

TEST(BoundedQueue, PopWaitsForAProducerAndWakesOnStop) {
  BoundedQueue<int> queue(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    queue.try_push(42);
  });
  EXPECT_EQ(std::get<int>(queue.pop(Deadline::after(30s), Interrupt::none())), 42);
  producer.join();

  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_EQ(std::get<Wake>(queue.pop(Deadline::after(30s), Interrupt{source.get_token()})), Wake::stopped);
  EXPECT_LT(Clock::now() - start, 10s);
  stopper.join();
}

TEST(Synchronized, ThrowingCallbackPoisonsTheLock) {
  Synchronized<int> counter(1);
  EXPECT_EQ(counter.with([](int& v) { return ++v; }).value(), 2);
  // The assignment happens before the throw and is not rolled back. That possibly half-finished
  // state is why later calls to with and try_with are refused.
  EXPECT_THROW(counter.with([](int& v) -> int {
    v = 10;
    throw std::runtime_error("fault while holding the lock");
  }),
               std::runtime_error);
  EXPECT_TRUE(counter.is_poisoned());
  EXPECT_EQ(counter.with([](int& v) { return v; }).error(), Poisoned{});
  EXPECT_FALSE(counter.try_with([](int& v) { return v; }).has_value());
  // The data stays reachable as it was left.
  EXPECT_EQ(counter.with_even_if_poisoned([](int& v) { return v; }), 10);
}

TEST(Synchronized, TryWithGivesNothingWhileAnotherThreadHoldsTheLock) {
  Synchronized<int> value(0);
  // The two flags fix the order: holding tells the main thread that the lock is taken, and release
  // lets the callback return after the failed attempt has been checked.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto done = value.with([&](int&) {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(value.try_with([](int&) {}));
  release = true;
  // The join guarantees that the holder has let go of the lock before the last attempt.
  holder.join();
  EXPECT_TRUE(value.try_with([](int&) {}));
}

}  // namespace
}  // namespace velmora::rt
