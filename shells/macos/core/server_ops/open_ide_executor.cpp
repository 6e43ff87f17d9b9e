#include "server_ops/open_ide_executor.hpp"

#include "runner/engine_binary_locator.hpp"
#include "server_ops/runtime_install_progress.hpp"

namespace velmora::mac {

EngineResult<EngineCommandResult> EngineOpenIDEExecutor::executeOpenIDE(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    double timeoutSeconds, TextStream stderrStreamOutput, std::stop_token cancellation) {
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) return std::unexpected(EngineCallError(executable.error()));
  EngineCommandRunRequest request;
  request.executableURL = *executable;
  request.arguments = arguments;
  request.environment = environment;
  request.timeoutSeconds = timeoutSeconds;
  request.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  request.stderrStreamOutput = std::move(stderrStreamOutput);
  request.stdoutCaptureLimit = captureLimit;
  request.stderrCaptureLimit = captureLimit;
  request.stderrCaptureExcludedLinePrefixes = {PortableRuntimeInstallProgress::streamPrefix};
  request.cooperativeSettlementDelaySeconds = 30;
  return runner_->run(request, std::move(cancellation));
}

}  // namespace velmora::mac
