/*
 * Runs the worker side of an interactive child's pipes over a real pipe, while the test keeps the
 * creator's ends: the input sender, the output receiver and the shared State. Chunks queued by
 * send() are written by the writer that tasks.start() launches and come out at the pipe's read
 * end; the tap copies output into the bounded output channel. Failures on either path are recorded
 * in the State, and require_healthy() and finish() turn them into error texts. A tap has to be
 * marked completed before it is destroyed, or its destruction is recorded as PipeFailed.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "process_interactive/transport.hpp"
#include "support/pipes.hpp"

namespace velmora::process::interactive {
namespace {

using namespace std::chrono_literals;

using testing::Pipe;

// The creator's side of a transport: the input sender and the output receiver.
struct Transport {
  ChannelSender<InputChunk> input;
  ChannelReceiver<OutputChunk> output;
  // The workers got a copy of this State, and copies share one record: a failure set here decides
  // what tasks.finish() returns.
  State state;
  Tasks tasks;
  // Optional so that a test can destroy the tap alone while the State stays readable.
  std::optional<OutputTap> tap;
};

Transport make_transport(platform::UniqueFd child_stdin, std::size_t output_capacity = 16) {
  auto [in_tx, in_rx] = channel<InputChunk>(4);
  auto [out_tx, out_rx] = channel<OutputChunk>(output_capacity);
  State state;
  auto prepared = WorkerPipes::prepare(WorkerPipes{std::move(in_rx), std::move(out_tx), state}, std::move(child_stdin));
  EXPECT_TRUE(prepared);
  return Transport{std::move(in_tx), std::move(out_rx), state, std::move(prepared->first), std::move(prepared->second)};
}

// Queues one chunk without waiting. The returned receiver yields true once the chunk is written,
// or Closed if it is dropped.
rt::OneShot<bool>::Receiver send(Transport& t, std::string bytes, rt::Clock::time_point deadline) {
  auto [ack, ack_rx] = rt::OneShot<bool>::make();
  EXPECT_EQ(t.input.try_push(InputChunk{std::move(bytes), deadline, std::move(ack)}),
            rt::BoundedQueue<InputChunk>::Offer::queued);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(ack_rx);
}

std::string read_to_end(int fd) { return testing::read_fd_to_end(fd); }

TEST(InteractiveTransport, PreparingAndFinishingNeedTheirParts) {
  auto [in_tx, in_rx] = channel<InputChunk>(1);
  auto [out_tx, out_rx] = channel<OutputChunk>(1);
  auto prepared = WorkerPipes::prepare(WorkerPipes{std::move(in_rx), std::move(out_tx), State{}}, platform::UniqueFd());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "interactive child stdin is unavailable");

  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  auto unstarted = t.tasks.finish(false);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().text(), "interactive writer was not started");

  t.tasks.start();
  EXPECT_TRUE(t.tasks.require_healthy());
  t.tasks.start();  // nothing left to start
  // The first start left the state healthy; the second found no writer to launch and recorded that
  // as a failure.
  EXPECT_EQ(t.state.code(), static_cast<std::uint8_t>(Health::PipeFailed));
  t.tap->mark_completed();
}

TEST(InteractiveTransport, WritesChunksAndClosesStdinWhenEverySenderIsGone) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  t.tasks.start();
  auto first = send(t, "hello ", rt::Clock::now() + 10s);
  auto second = send(t, "world", rt::Clock::now() + 10s);
  EXPECT_EQ(std::get<bool>(first.wait(rt::Deadline::after(10s), rt::Interrupt::none())), true);
  EXPECT_EQ(std::get<bool>(second.wait(rt::Deadline::after(10s), rt::Interrupt::none())), true);
  { auto gone = std::move(t.input); }
  // This read returns only once the write end is closed, so the sole sender has to be gone before
  // it.
  EXPECT_EQ(read_to_end(pipe.read_end.get()), "hello world");  // end of file: stdin was closed
  EXPECT_TRUE(t.tasks.finish(false));
  t.tap->mark_completed();
}

TEST(InteractiveTransport, AChunkPastItsDeadlineIsNotWritten) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  t.tasks.start();
  auto ack = send(t, "late", rt::Clock::now() - 1ms);
  // The dropped chunk closes its acknowledgement instead of sending false, so the wait ends
  // without using up its 10 s.
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(ack.wait(rt::Deadline::after(10s), rt::Interrupt::none())));
  EXPECT_EQ(read_to_end(pipe.read_end.get()), "");
  auto finished = t.tasks.finish(false);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "interactive child pipe failed; input may be partial");
  t.tap->mark_completed();
}

TEST(InteractiveTransport, AChunkAfterAFailureEndsTheWriterAndTheFirstFailureStays) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  t.state.fail(Health::InvalidFrame);
  t.tasks.start();
  auto ack = send(t, "dropped", rt::Clock::now() + 10s);
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(ack.wait(rt::Deadline::after(10s), rt::Interrupt::none())));
  EXPECT_EQ(read_to_end(pipe.read_end.get()), "");
  // This later failure must not replace InvalidFrame, whose text finish() still reports below.
  t.state.fail(Health::PipeFailed);
  auto finished = t.tasks.finish(false);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "interactive child emitted an invalid or incomplete bounded frame");
  t.tap->mark_completed();
}

TEST(InteractiveTransport, FinishGivesABlockedWriterOneSecondThenFails) {
  Pipe pipe;  // nobody reads: the writer blocks once the pipe is full
  auto t = make_transport(std::move(pipe.write_end));
  t.tasks.start();
  // One chunk of 1,048,576 bytes is far beyond a default Linux pipe's 65,536, and its 60 s
  // deadline is too distant to end the write first.
  auto ack = send(t, std::string(1 << 20, 'x'), rt::Clock::now() + 60s);
  std::this_thread::sleep_for(50ms);
  const auto start = rt::Clock::now();
  auto finished = t.tasks.finish(false);
  EXPECT_GE(rt::Clock::now() - start, 1s);
  EXPECT_LT(rt::Clock::now() - start, 10s);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "interactive child pipe failed; input may be partial");
  t.tap->mark_completed();
}

TEST(InteractiveTransport, AbortingAHealthyWriterRecordsNothing) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  t.tasks.start();
  auto ack = send(t, std::string(1 << 20, 'x'), rt::Clock::now() + 60s);  // blocked in its write
  std::this_thread::sleep_for(50ms);
  // The write is blocked as in the previous test, but finish(true) abandons it at once and counts
  // that as success.
  EXPECT_TRUE(t.tasks.finish(true));
  t.tap->mark_completed();
}

TEST(InteractiveTransport, TapQueuesBoundedCopiesOrRecordsOverflow) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  const std::string bytes(20000, 'o');
  t.tap->retain(bytes);
  std::vector<std::size_t> sizes;
  // Checking the size first keeps pop() from waiting on an empty queue; 20000 bytes arrive as 8192
  // + 8192 + 3616.
  while (t.output.size() > 0) {
    auto chunk = t.output.pop(rt::Deadline::after(1s), rt::Interrupt::none());
    sizes.push_back(std::get<OutputChunk>(chunk).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
  EXPECT_TRUE(t.tasks.require_healthy());

  auto full = make_transport(Pipe().write_end, 1);
  // With a capacity of 1, "x" fills the queue and "y" is discarded and recorded as overflow;
  // retain() does not wait for room.
  full.tap->retain("x");
  full.tap->retain("y");
  EXPECT_EQ(full.output.size(), 1u);
  auto health = full.tasks.require_healthy();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().text(), "interactive child output exceeded its bounded queue");
  full.tap->mark_completed();
  t.tap->mark_completed();
}

TEST(InteractiveTransport, ATapDroppedBeforeItsStreamEndedRecordsPipeFailed) {
  Pipe pipe;
  auto t = make_transport(std::move(pipe.write_end));
  { auto gone = std::move(t.output); }
  t.tap->retain("x");
  EXPECT_EQ(t.state.code(), static_cast<std::uint8_t>(Health::ConsumerLost));

  auto u = make_transport(Pipe().write_end);
  u.tap.reset();
  EXPECT_EQ(u.state.code(), static_cast<std::uint8_t>(Health::PipeFailed));
  t.tap->mark_completed();
}

}  // namespace
}  // namespace velmora::process::interactive
