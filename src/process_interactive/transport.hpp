#pragma once
// The interactive child transport: the engine feeds input chunks (each with a deadline and
// an acknowledgement) into a supervised child's stdin through a writer task, and receives
// copies of its stdout through an output tap that the stdout reader feeds.
//
// All parts share one health State: the first failure anywhere is recorded (the code moves
// from 0 only once) and becomes the error of every later health check. Failures never
// surface otherwise: the tap and the writer return nothing.
//
// Threads: the writer is a Task of its own; the tap runs on the stdout reader's thread and
// never waits (a full output queue ends tapping with OutputOverflow).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process_interactive/channel.hpp"
#include "rt/one_shot.hpp"
#include "rt/task.hpp"

namespace velmora::process::interactive {

enum class Health : std::uint8_t {
  Healthy = 0,
  PipeFailed = 1,
  ConsumerLost = 2,
  OutputOverflow = 3,
  InvalidFrame = 4,
  DeadlineExpired = 5,
};

// Shared health code; copies refer to the same cell.
class State {
 public:
  State() : code_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
  // Records the code when the state is still healthy; the first failure wins.
  void fail(std::uint8_t code) const noexcept;
  void fail(Health code) const noexcept { fail(static_cast<std::uint8_t>(code)); }
  std::uint8_t code() const noexcept { return code_->load(std::memory_order_acquire); }
  // Success for 0; otherwise the Message error of the code.
  Status require_healthy() const;

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> code_;
};

// One unit of input. Dropping it unsent completes the acknowledgement without a value.
struct InputChunk {
  std::string bytes;
  rt::Clock::time_point deadline;
  std::optional<rt::OneShot<bool>::Sender> acknowledgement;
};

using OutputChunk = std::string;

// Chunks copied to the consumer are at most this long.
inline constexpr std::size_t kOutputChunkBytes = 8192;

class Tasks;
class OutputTap;

// What the transport's creator hands to a supervised run.
struct WorkerPipes {
  ChannelReceiver<InputChunk> input;
  ChannelSender<OutputChunk> output;
  State state;

  // Fails with "interactive child stdin is unavailable" when there is no stdin pipe.
  static Result<std::pair<Tasks, OutputTap>> prepare(WorkerPipes pipes, platform::UniqueFd child_stdin);
};

// The output side, owned by the stdout reader.
class OutputTap {
 public:
  OutputTap(ChannelSender<OutputChunk> output, State state) : output_(std::move(output)), state_(std::move(state)) {}
  OutputTap(OutputTap&& other) noexcept
      : output_(std::move(other.output_)), state_(other.state_), completed_(std::exchange(other.completed_, true)) {}
  OutputTap& operator=(OutputTap&&) = delete;
  // A tap dropped before its stream ended normally records PipeFailed.
  ~OutputTap();

  // Queues copies of the bytes in chunks of at most 8,192 without waiting; a full queue
  // records OutputOverflow, a closed one ConsumerLost, and tapping stops.
  void retain(std::span<const char> bytes);
  void failed() const noexcept { state_.fail(Health::PipeFailed); }
  void mark_completed() noexcept { completed_ = true; }

 private:
  ChannelSender<OutputChunk> output_;
  State state_;
  bool completed_ = false;
};

// The writer side, owned by the supervised run.
class Tasks {
 public:
  Tasks(platform::UniqueFd child_stdin, ChannelReceiver<InputChunk> input, State state);
  Tasks(Tasks&&) noexcept = default;
  Tasks& operator=(Tasks&&) noexcept = default;
  // Aborts a writer still running (which records PipeFailed unless it was told to stop).
  ~Tasks() = default;

  // Starts the writer task; a second start (nothing left to start) records PipeFailed.
  void start();
  Status require_healthy() const { return state_.require_healthy(); }
  const State& state() const noexcept { return state_; }
  // Ends the writer: aborted at once when `abort_writer`, otherwise given 1 second to end
  // (a writer still blocked then records PipeFailed and is aborted). Returns the final
  // health, or "interactive writer was not started".
  Status finish(bool abort_writer);

 private:
  std::optional<std::pair<platform::UniqueFd, ChannelReceiver<InputChunk>>> writer_parts_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  State state_;
  std::optional<rt::Task> writer_;
};

}  // namespace velmora::process::interactive
