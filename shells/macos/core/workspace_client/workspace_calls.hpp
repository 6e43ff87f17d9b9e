#pragma once
// The frame every project-workspace operation of the engine client runs in: the variant of one
// engine run (retained output, cancel marker and completion policy, a standard-error stream) and
// the ceiling put on the output of the commands whose report has no size of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/cooperative_cancellation.hpp"
#include "runner/output_stream.hpp"

namespace velmora::mac {

struct WorkspaceCommandRun {
  // Standard output past this fails the run: a fault printing without end must not grow the app.
  static constexpr std::int64_t outputCeilingBytes = 16 * 1024 * 1024;
  static constexpr std::int64_t retainedLimit = 262144;

  std::vector<std::string> arguments;
  double timeoutSeconds = 1;
  // None: the whole report is kept, up to `outputCeilingBytes`.
  std::optional<std::int64_t> stdoutCaptureLimit = retainedLimit;
  std::optional<std::string> cancelFile;
  EngineCommandCooperativeCompletionPolicy completionPolicy =
      EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  TextStream stderrStreamOutput;
  std::function<void()> processDidStart;

  // A run without a marker whose standard output is retained up to 262,144 bytes, or kept whole.
  static WorkspaceCommandRun retained(std::vector<std::string> arguments, double timeoutSeconds);
  static WorkspaceCommandRun whole(std::vector<std::string> arguments, double timeoutSeconds);
};

// The error of a run whose standard output passed the ceiling.
std::string workspaceOutputCeilingMessage(std::string_view subcommand);

}  // namespace velmora::mac
