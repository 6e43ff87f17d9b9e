#pragma once
// Runs the engine (or any program) as a child process: the app's environment plus per-call
// variables, optional standard input, a deadline, cooperative cancellation through a cancel
// marker (SIGTERM where there is none), and both output pipes drained concurrently into budgeted
// captures. Every run is one blocking call; the caller's task cancellation is its stop token.
//
// Threads of one run: the calling thread waits on the child's pidfd (the termination notice) and
// the deadline; one reader thread per output pipe; one writer thread for standard input (none
// when the caller writes it itself); the run's event delivery thread when it has a cancel marker
// and an event handler. Signals go through the run's pidfd, so a reaped and reused pid is never
// hit. The child is reaped with waitid(P_PIDFD) and nothing else. Several runs may be in flight on
// one runner at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runner/cooperative_cancellation.hpp"
#include "runner/engine_command.hpp"
#include "runner/output_stream.hpp"

namespace velmora::mac {

// A streaming run's standard input written by the caller itself, from any thread, with no writer
// thread to hand each write to: the pipe does not block (it holds 1 MiB where the host allows) and
// a write that does not fit, or meets a child that has closed its end, is refused. Closing it, or
// discarding it, ends the child's input.
class EngineStandardInput {
 public:
  explicit EngineStandardInput(platform::UniqueFd pipe) : pipe_(std::move(pipe)) {}
  // Whether all of `bytes` went into the pipe; after a refusal the input is unusable.
  bool write(std::string_view bytes);
  void close() { pipe_.reset(); }

 private:
  platform::UniqueFd pipe_;
};

struct EngineCommandRunRequest {
  std::string executableURL;
  std::vector<std::string> arguments;
  std::optional<std::string> workingDirectory;
  std::map<std::string, std::string> environment;
  std::optional<std::string> standardInput;  // absent: the null device
  std::optional<double> timeoutSeconds;
  std::optional<std::string> cooperativeCancellationFile;
  EngineCommandCooperativeCompletionPolicy cooperativeCompletionPolicy =
      EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  std::function<void()> processDidStart;
  TextStream streamOutput;
  TextStream stderrStreamOutput;
  DataStream stderrDataStreamOutput;
  std::optional<std::int64_t> stdoutCaptureLimit;
  std::optional<std::int64_t> stderrCaptureLimit;
  std::vector<std::string> stderrCaptureExcludedLinePrefixes;
  std::vector<std::string> stderrStreamExcludedLinePrefixes;
  double cooperativeSettlementDelaySeconds = 30;
  CooperativeSettlementEventHandler cooperativeSettlementEventHandler;
};

struct EngineStreamingCommandResult {
  std::int32_t status = 0;
  std::string stderrTail;
  double duration = 0;
  bool operator==(const EngineStreamingCommandResult&) const = default;
};

// The chunks a streaming run writes to the child's standard input, in order: each call blocks
// until the next chunk is there and returns nothing at the end of the stream. It must return
// soon once the stop token is stopped.
using StandardInputChunks = std::function<std::optional<std::string>(std::stop_token)>;

struct EngineStreamingRunRequest {
  std::string executableURL;
  std::vector<std::string> arguments;
  std::optional<std::string> workingDirectory;
  std::map<std::string, std::string> environment;
  StandardInputChunks standardInputChunks;  // absent: the child inherits the app's standard input
  // Instead of the chunks: the child's standard input handed over once the child has started.
  std::function<void(EngineStandardInput)> standardInputOpened;
  double timeoutSeconds = 1;
  std::int64_t stderrCaptureLimit = 0;
  double terminationGraceSeconds = 0;
  DataStream stdoutChunk;
};

class EngineCommandRunner {
 public:
  // Settlement watchdogs run on the shared utility queue.
  EngineCommandRunner();
  explicit EngineCommandRunner(WatchdogScheduler scheduler);

  EngineResult<EngineCommandResult> run(const EngineCommandRunRequest& request, std::stop_token cancellation = {});
  EngineResult<EngineStreamingCommandResult> runStreaming(const EngineStreamingRunRequest& request,
                                                          std::stop_token cancellation = {});

  // Optional seconds to an absolute deadline on the monotonic clock in nanoseconds: 1 s for 1 or
  // less or a value that is not finite, saturating at the largest value.
  static std::optional<std::uint64_t> timeoutDeadline(std::optional<double> after);
  static std::uint64_t uptimeNanoseconds();
  // The runs of this process (on any runner) whose child is started and not yet reaped.
  static std::size_t runsInFlight();
  // Ends them all through their pidfds (SIGKILL); each run then ends as its caller sees a killed
  // child end. The app does this only when quitting has waited too long. Returns how many it hit.
  static std::size_t endAllRunsInFlight();
  // For the end of the process: no run starts any more (a new one ends as cancelled), every child
  // in flight or still starting is killed, and their reaping is awaited up to `wait`.
  static void endAllRunsForExit(std::chrono::milliseconds wait);

  WatchdogScheduler cooperativeSettlementWatchdogScheduler;
};

}  // namespace velmora::mac
