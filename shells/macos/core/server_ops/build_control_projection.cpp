/*
 * Settles how the launch of an app-owned Build relates to its stop control on the remote surfaces,
 * and how a Build that ended in an error is reported. Confirmation runs one task per surface: the
 * first caller starts it and records a definite answer, and callers arriving meanwhile wait for
 * the same task. Its maps are touched after a suspension, so entries carry an identifier and a
 * weak token tells whether the state still exists.
 */
#include "server_ops/build_control_projection.hpp"

#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

void AppOwnedBuildControlProjectionFenceHandle::cancel() {
  if (!isPending_) return;
  // Cleared before the calls below, so a nested cancel returns at the check above.
  isPending_ = false;
  launchGate_->cancel();
  if (task_) task_->cancel();
  task_.reset();
}

IDEProjectBuildTerminalOutcome IDEProjectBuildTerminalOutcomes::classify(
    const EngineCallError& error, bool taskWasCancelled,
    std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase) {
  // The order matters: an observed stop outweighs whatever error came with it, even when the task
  // itself was not cancelled.
  if (observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped) return IDEProjectBuildTerminalOutcome::cancelled;
  if (std::holds_alternative<CancellationError>(error)) return IDEProjectBuildTerminalOutcome::cancelled;
  if (!taskWasCancelled) return IDEProjectBuildTerminalOutcome::failed;
  if (const auto* command = std::get_if<EngineCommandError>(&error))
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>();
        exit && velmora::text::trim(exit->stderr).starts_with("Build was cancelled"))
      return IDEProjectBuildTerminalOutcome::cancelled;
  return IDEProjectBuildTerminalOutcome::failed;
}

AppOwnedBuildControlProjectionConfirmationState::~AppOwnedBuildControlProjectionConfirmationState() {
  // The token goes first, so a resolve that resumes later finds it expired and leaves the members
  // alone.
  alive_.reset();
  cancelInFlight();
}

Async<void> AppOwnedBuildControlProjectionConfirmationState::publicationBody(
    TaskHandle task, Operation operation, std::shared_ptr<std::optional<Result>> out) {
  *out = co_await operation(std::move(task));
}

Async<AppOwnedBuildControlProjectionPublicationResult> AppOwnedBuildControlProjectionConfirmationState::resolve(
    Adapter adapter, Operation operation) {
  if (const auto settled = settled_.find(adapter); settled != settled_.end()) co_return settled->second;
  // A joining caller records nothing.
  if (const auto running = inFlight_.find(adapter); running != inFlight_.end()) {
    // Copied because the starter may erase the map entry while this caller is suspended.
    const auto joined = running->second;
    TaskEndAwaiter ended(joined.task);
    co_await ended;
    co_return joined.result->value_or(Result::retryableFailure);
  }
  InFlight started{makeUUID(), nullptr, std::make_shared<std::optional<Result>>()};
  started.task = startTask(actor_, [operation = std::move(operation), out = started.result](TaskHandle task) {
    return publicationBody(std::move(task), operation, out);
  });
  inFlight_.insert_or_assign(adapter, started);
  const std::weak_ptr<int> alive = alive_;
  TaskEndAwaiter ended(started.task);
  co_await ended;
  const auto result = started.result->value_or(Result::retryableFailure);
  if (alive.expired()) co_return result;
  // Only the entry's own starter settles it, and only while the entry is still current.
  if (const auto current = inFlight_.find(adapter); current != inFlight_.end() && current->second.id == started.id) {
    inFlight_.erase(current);
    // A retryable failure is not remembered, so the next resolve publishes again.
    if (result != Result::retryableFailure) settled_.insert_or_assign(adapter, result);
  }
  // After cancelInFlight a newer publication may have settled this surface, and its answer then
  // replaces this run's own.
  if (const auto settled = settled_.find(adapter); settled != settled_.end()) co_return settled->second;
  co_return result;
}

void AppOwnedBuildControlProjectionConfirmationState::cancelInFlight() {
  // Emptying the map first means the cancelled runs are no longer current when they resume, so
  // their results are not recorded.
  auto running = std::exchange(inFlight_, {});
  for (const auto& [adapter, entry] : running) entry.task->cancel();
}

std::optional<AppOwnedBuildControlProjectionPublicationResult>
AppOwnedBuildControlProjectionConfirmationState::settledResult(Adapter adapter) const {
  const auto settled = settled_.find(adapter);
  if (settled == settled_.end()) return std::nullopt;
  return settled->second;
}

}  // namespace velmora::mac
