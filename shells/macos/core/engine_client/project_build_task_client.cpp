/*
 * Turns a build command into engine arguments and a run request, then hands the request to the
 * shared runner. The argument list and the request are derived from the same command, so the
 * cancel file must be included under the same conditions in both.
 */
#include "engine_client/build_execution_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Adds the option and its trimmed value together or not at all, so a blank value never leaves an
// option that would take the next argument as its value.
void appendTrimmed(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return;
  argv.emplace_back(option);
  argv.emplace_back(t);
}

}  // namespace

std::vector<std::string> ProcessScannerClient::runProjectBuildTaskArguments(const ProjectBuildTaskCommand& c) {
  std::vector<std::string> argv;
  // The config option goes before the subcommand name, the other options after it.
  appendTrimmed(argv, "--config", c.configPath);
  argv.insert(argv.end(), {"run-project-build-task", "--task", std::string(rawValue(c.task))});
  appendTrimmed(argv, "--project-root", c.projectRoot);
  appendTrimmed(argv, "--application-name", c.applicationName);
  if (c.task == IDEProjectBuildTask::build) {
    if (c.ideAppPath) appendTrimmed(argv, "--ide-app-path", *c.ideAppPath);
    // Unset and false differ: an unset value leaves the option out, while false sends an explicit
    // "off".
    if (c.buildAccelerator) argv.insert(argv.end(), {"--build-accelerator", *c.buildAccelerator ? "on" : "off"});
    if (c.blockBuildOnLowMemory) {
      argv.insert(argv.end(), {"--block-build-on-low-memory", *c.blockBuildOnLowMemory ? "true" : "false"});
    }
    // A dry run of a build passes neither the cancel file nor the lifecycle authority arguments.
    if (c.dryRun) {
      argv.emplace_back("--dry-run");
    } else {
      appendTrimmed(argv, "--cancel-file", c.cancelFile);
      if (c.lifecycleAuthority) {
        argv.insert(argv.end(), c.lifecycleAuthority->arguments.begin(), c.lifecycleAuthority->arguments.end());
      }
    }
  } else if (c.dryRun) {
    argv.emplace_back("--dry-run");
  }
  return argv;
}

EngineResult<EngineCommandResult> ProcessScannerClient::runProjectBuildTask(
    const std::string& executableURL, const ProjectBuildTaskCommand& command, double timeoutSeconds,
    TextStream streamOutput, DataStream stderrDataStreamOutput, double cooperativeSettlementDelaySeconds,
    CooperativeSettlementEventHandler cooperativeSettlementEventHandler, std::stop_token cancellation) {
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments = runProjectBuildTaskArguments(command);
  request.timeoutSeconds = timeoutSeconds;
  const std::string marker(text::trim(command.cancelFile));
  // These conditions mirror the ones for --cancel-file above. If they drifted apart, the runner
  // could rely on a file the engine was never told about.
  if (command.task == IDEProjectBuildTask::build && !command.dryRun && !marker.empty()) {
    request.cooperativeCancellationFile = marker;
  }
  request.streamOutput = std::move(streamOutput);
  request.stderrDataStreamOutput = std::move(stderrDataStreamOutput);
  request.stdoutCaptureLimit = captureLimit;
  request.stderrCaptureLimit = captureLimit;
  request.stderrCaptureExcludedLinePrefixes = {VelmoraLifecycleEvent::streamPrefix,
                                               AppOwnedBuildExecutionEvent::streamPrefix};
  // Event lines carry the same prefixes in both lists, so captured and streamed stderr leave out
  // the same lines.
  request.stderrStreamExcludedLinePrefixes = request.stderrCaptureExcludedLinePrefixes;
  request.cooperativeSettlementDelaySeconds = cooperativeSettlementDelaySeconds;
  request.cooperativeSettlementEventHandler = std::move(cooperativeSettlementEventHandler);
  return runner()->run(request, cancellation);
}

}  // namespace velmora::mac
