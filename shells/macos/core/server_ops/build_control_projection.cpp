#include "server_ops/build_control_projection.hpp"

#include "text/text.hpp"

namespace velmora::mac {

void AppOwnedBuildControlProjectionFenceHandle::cancel() {
  if (!isPending_) return;
  isPending_ = false;
  launchGate_->cancel();
  if (task_) task_->cancel();
  task_.reset();
}

IDEProjectBuildTerminalOutcome IDEProjectBuildTerminalOutcomes::classify(
    const EngineCallError& error, bool taskWasCancelled,
    std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase) {
  if (observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped) return IDEProjectBuildTerminalOutcome::cancelled;
  if (std::holds_alternative<CancellationError>(error)) return IDEProjectBuildTerminalOutcome::cancelled;
  if (!taskWasCancelled) return IDEProjectBuildTerminalOutcome::failed;
  if (const auto* command = std::get_if<EngineCommandError>(&error))
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>();
        exit && velmora::text::trim(exit->stderr).starts_with("Build was cancelled"))
      return IDEProjectBuildTerminalOutcome::cancelled;
  return IDEProjectBuildTerminalOutcome::failed;
}

}  // namespace velmora::mac
