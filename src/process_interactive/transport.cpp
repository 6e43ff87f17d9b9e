/*
 * Moves input chunks from a channel into a child's stdin on a writer task, and copies the child's
 * output into a bounded channel. WorkerPipes::prepare splits the pipes into Tasks and OutputTap,
 * which share one health cell; Tasks::start then launches the writer and Tasks::finish ends it and
 * reports the health. A chunk is acknowledged only after its write has ended, and the first
 * failure is the one that stays recorded. Stopping on purpose is told apart from an abnormal end
 * by a flag that is set before the stop request.
 */
#include "process_interactive/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora::process::interactive {

namespace {

constexpr std::chrono::seconds kWriterFinishGrace{1};

// Held by the writer for its whole life: a writer that ends any other way than by its normal
// end, without having been told to stop, records PipeFailed.
struct WriterGuard {
  State state;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  bool completed = false;
  // Runs on every way out of the writer. An early return leaves completed false, so only a stop
  // announced through the flag keeps it from counting as a failure. An earlier failure code is not
  // overwritten.
  ~WriterGuard() {
    if (!completed && !stop_requested->load(std::memory_order_acquire)) state.fail(Health::PipeFailed);
  }
};

// Being stopped is kept apart from failing, so that the caller does not record PipeFailed for a
// deliberate abort.
enum class WriteOutcome { written, failed, stopped };

// Writes every byte before the deadline. A closed reader gives EPIPE: SIGPIPE is blocked on
// this thread and the pending one is consumed, so the engine is never killed by it.
WriteOutcome write_all(int fd, std::string_view bytes, rt::Deadline deadline, const rt::Interrupt& interrupt) {
  // Counts the bytes the pipe has accepted, so a partial write resumes behind them: if 4096 of
  // 10000 are taken, the next call offers 5904. Empty input counts as written without any call.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return WriteOutcome::failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      if (errno == EPIPE) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // A zero timeout only polls, so the loop ends as soon as no SIGPIPE is pending on this
        // thread.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
        }
      }
      return WriteOutcome::failed;
    }
    // The pipe is full. Waiting here lets the deadline and a stop request end the write; a passed
    // deadline counts as failed, possibly with part of the bytes already delivered.
    pollfd p{fd, POLLOUT, 0};
    const auto woke = rt::wait_fds({&p, 1}, deadline, interrupt);
    if (!woke) return WriteOutcome::failed;
    if (*woke == rt::Wake::stopped) return WriteOutcome::stopped;
    if (*woke != rt::Wake::ready) return WriteOutcome::failed;
  }
  return WriteOutcome::written;
}

void run_writer(platform::UniqueFd child_stdin, ChannelReceiver<InputChunk> input, WriterGuard& guard,
                std::stop_token stop) {
  // The mask applies to this thread alone and must be in place before the first write, as a
  // default SIGPIPE would end the whole process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Without O_NONBLOCK a full pipe would block inside write, where neither the deadline nor a stop
  // could be noticed.
  const int flags = ::fcntl(child_stdin.get(), F_GETFL);
  if (flags >= 0) ::fcntl(child_stdin.get(), F_SETFL, flags | O_NONBLOCK);
  const rt::Interrupt interrupt{stop, {}, std::chrono::milliseconds(50)};

  for (;;) {
    // The wait has no deadline, so a Wake here means a stop. Closed arrives only after the queued
    // chunks are drained, and is the normal end.
    auto next = input.pop(rt::Deadline::never(), interrupt);
    if (std::holds_alternative<rt::Wake>(next)) return;  // aborted
    if (std::holds_alternative<rt::Closed>(next)) break;
    InputChunk chunk = std::move(std::get<InputChunk>(next));
    // Another part has already failed. Leaving by break counts as a normal end, because the cause
    // is recorded, and the chunk is dropped without an acknowledgement value.
    if (guard.state.code() != 0) break;
    if (!chunk.acknowledgement) return;  // abnormal end: the guard records it
    // Nothing of the chunk has been written yet. A deadline equal to the current time already
    // counts as expired.
    if (chunk.acknowledgement->receiver_gone() || rt::Clock::now() >= chunk.deadline) {
      guard.state.fail(Health::PipeFailed);
      break;
    }
    const auto outcome = write_all(child_stdin.get(), chunk.bytes, rt::Deadline::at(chunk.deadline), interrupt);
    if (outcome == WriteOutcome::stopped) return;
    const bool written = outcome == WriteOutcome::written;
    // Recorded before the acknowledgement goes out, so whoever receives false already finds the
    // failure in the shared state.
    if (!written) guard.state.fail(Health::PipeFailed);
    if (!std::move(*chunk.acknowledgement).send(written)) {
      guard.state.fail(Health::PipeFailed);
      break;
    }
    if (!written) break;
  }
  // Closing the descriptor lets the child see end of input once no other write end is open. The
  // breaks after a failure also arrive here, with the failure already recorded.
  child_stdin.reset();
  guard.completed = true;
}

}  // namespace

// Exchanges only from 0: after fail(3), a later fail(1) leaves the code at 3.
void State::fail(std::uint8_t code) const noexcept {
  std::uint8_t healthy = 0;
  code_->compare_exchange_strong(healthy, code, std::memory_order_seq_cst);
}

Status State::require_healthy() const {
  switch (code()) {
    case 0:
      return ok();
    case 1:
      return VelmoraError::message("interactive child pipe failed; input may be partial");
    case 2:
      return VelmoraError::message("interactive child consumer was lost");
    case 3:
      return VelmoraError::message("interactive child output exceeded its bounded queue");
    case 4:
      return VelmoraError::message("interactive child emitted an invalid or incomplete bounded frame");
    case 5:
      return VelmoraError::message("interactive child transport deadline expired; input may be partial");
    // Reachable because fail also accepts a raw number, such as 9, that no enumerator has.
    default:
      return VelmoraError::message("interactive child transport state is invalid");
  }
}

Result<std::pair<Tasks, OutputTap>> WorkerPipes::prepare(WorkerPipes pipes, platform::UniqueFd child_stdin) {
  if (!child_stdin) return VelmoraError::message("interactive child stdin is unavailable");
  // The tap takes a copy of the state before it is moved into the tasks; both refer to the same
  // cell.
  OutputTap tap(std::move(pipes.output), pipes.state);
  Tasks tasks(std::move(child_stdin), std::move(pipes.input), std::move(pipes.state));
  return std::pair<Tasks, OutputTap>(std::move(tasks), std::move(tap));
}

OutputTap::~OutputTap() {
  if (!completed_) state_.fail(Health::PipeFailed);
}

void OutputTap::retain(std::span<const char> bytes) {
  // Health is checked again before each chunk. 20000 bytes become chunks of 8192, 8192 and 3616;
  // if the third finds the queue full, the first two stay queued.
  while (!bytes.empty()) {
    if (state_.code() != 0) return;
    const std::size_t n = std::min(bytes.size(), kOutputChunkBytes);
    switch (output_.try_push(OutputChunk(bytes.data(), n))) {
      case rt::BoundedQueue<OutputChunk>::Offer::queued:
        bytes = bytes.subspan(n);
        break;
      case rt::BoundedQueue<OutputChunk>::Offer::full:
        state_.fail(Health::OutputOverflow);
        return;
      case rt::BoundedQueue<OutputChunk>::Offer::closed:
        state_.fail(Health::ConsumerLost);
        return;
    }
  }
}

Tasks::Tasks(platform::UniqueFd child_stdin, ChannelReceiver<InputChunk> input, State state)
    : writer_parts_(std::in_place, std::move(child_stdin), std::move(input)),
      stop_requested_(std::make_shared<std::atomic<bool>>(false)),
      state_(std::move(state)) {}

void Tasks::start() {
  if (!writer_parts_) {
    state_.fail(Health::PipeFailed);
    return;
  }
  // Emptying writer_parts_ is what makes a second start fail. The shared pointer around the
  // move-only parts leaves the lambda copyable.
  auto parts = std::move(*writer_parts_);
  writer_parts_.reset();
  auto spawned =
      rt::Task::spawn("velmora-stdin", [parts = std::make_shared<decltype(parts)>(std::move(parts)), state = state_,
                                        stop_requested = stop_requested_](std::stop_token stop) mutable {
        WriterGuard guard{state, stop_requested};
        run_writer(std::move(parts->first), std::move(parts->second), guard, stop);
      });
  // With writer_ left empty, a later finish reports that the writer was not started.
  if (!spawned) {
    state_.fail(Health::PipeFailed);
    return;
  }
  writer_.emplace(std::move(*spawned));
}

Status Tasks::finish(bool abort_writer) {
  if (!writer_) return VelmoraError::message("interactive writer was not started");
  if (abort_writer) {
    // Must precede the stop request: a writer that woke first could find the flag unset and record
    // PipeFailed for an intended abort.
    stop_requested_->store(true, std::memory_order_release);
    writer_->request_stop();
    (void)writer_->join();
  } else {
    // The writer ends by itself once the input senders are gone and the queue is drained, or after
    // a failure. The flag stays unset here, since running past the grace period is a failure.
    const auto joined = writer_->join(rt::Deadline::after(kWriterFinishGrace));
    if (joined != rt::Joined::completed) {
      state_.fail(Health::PipeFailed);
      if (joined == rt::Joined::timed_out) {
        writer_->request_stop();
        (void)writer_->join();
      }
    }
  }
  // The writer has been joined by now, so the health read next includes whatever its guard
  // recorded. A second finish finds nothing to end.
  writer_.reset();
  return require_healthy();
}

}  // namespace velmora::process::interactive
