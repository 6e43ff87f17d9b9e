/*
 * Locates the engine, runs it for the store, and publishes the status text, output and alerts that
 * follow. An awaited run starts from a request without an executable, resolves one from the stored
 * location facts, and does the work off the main actor. Its coroutine holds the runner and the
 * location through shared pointers instead of the context, so a run in flight does not depend on
 * the store staying alive. A detached launch uses the same lookup but hands back only whether the
 * start succeeded.
 */
#include "store/store_context.hpp"

#include "runner/detached_process.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

constexpr std::int64_t kCaptureLimit = 262'144;

// A free coroutine taking its arguments by value: the frame owns both shared pointers until the
// run ends, and no `this` is kept across the suspension.
Async<EngineResult<EngineCommandResult>> runLocatedEngine(std::shared_ptr<EngineCommandRunner> runner,
                                                          std::shared_ptr<const StoreEngineLocation> location,
                                                          TaskHandle task, EngineCommandRunRequest request) {
  auto executable = EngineBinaryLocator::resolve(location->environment, location->bundle, location->currentDirectory);
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  request.executableURL = *executable;
  // The task's stop token goes to the runner, so cancelling the task also asks the running command
  // to stop.
  OffMainAwaiter<EngineResult<EngineCommandResult>> run(
      task->actor(), task->stopToken(),
      [runner, request = std::move(request)](std::stop_token stop) { return runner->run(request, std::move(stop)); });
  auto result = co_await run;
  // Checked after the run as well: a command that finished normally in a task cancelled meanwhile
  // still yields a cancellation error, and its result is dropped.
  if (task->isCancelled()) co_return std::unexpected(EngineCallError(CancellationError{}));
  co_return result;
}

}  // namespace

StoreContext::StoreContext(MainActor& actor, UserDefaults& userDefaults, ChangePublisher& changes,
                           std::function<double()> wallClock, StoreEngineLocation location,
                           std::shared_ptr<EngineCommandRunner> runner, Published<std::string>& statusText,
                           Published<std::string>& output, Published<std::optional<ServerActionSafetyAlert>>& alert)
    : statusText(statusText),
      output(output),
      serverActionSafetyAlert(alert),
      actor_(actor),
      userDefaults_(userDefaults),
      changes_(changes),
      wallClock_(std::move(wallClock)),
      location_(std::make_shared<const StoreEngineLocation>(std::move(location))),
      runner_(std::move(runner)) {}

std::expected<std::string, EngineCommandError> StoreContext::locateEngine() const {
  return EngineBinaryLocator::resolve(location_->environment, location_->bundle, location_->currentDirectory);
}

EngineCommandRunRequest StoreContext::engineRunRequest(std::vector<std::string> arguments, double timeoutSeconds) {
  EngineCommandRunRequest request;
  request.arguments = std::move(arguments);
  request.timeoutSeconds = timeoutSeconds;
  request.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  request.stdoutCaptureLimit = kCaptureLimit;
  request.stderrCaptureLimit = kCaptureLimit;
  request.cooperativeSettlementDelaySeconds = 30;
  return request;
}

// Not a coroutine itself; it passes copies of the shared pointers on, which is why the context
// need not outlive the returned run.
Async<EngineResult<EngineCommandResult>> StoreContext::runEngine(TaskHandle task,
                                                                 EngineCommandRunRequest request) const {
  return runLocatedEngine(runner_, location_, std::move(task), std::move(request));
}

std::expected<void, std::string> StoreContext::launchDetachedEngine(const std::vector<std::string>& arguments) const {
  const auto executable =
      EngineBinaryLocator::resolve(location_->environment, location_->bundle, location_->currentDirectory);
  if (!executable) return std::unexpected(describe(EngineCallError(executable.error())));
  return launchDetachedProcess(*executable, arguments);
}

void StoreContext::refuse(const std::string& title, const std::string& message) const {
  statusText.set(title);
  serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), title, message, std::nullopt, false});
}

void StoreContext::presentFailure(ServerActionSafetyAlert alert, const std::string& status) const {
  statusText.set(status);
  // Must come before the alert is moved below. The details' full output is preferred, and the
  // message stands in when there are no details.
  output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
  serverActionSafetyAlert.set(std::move(alert));
}

void StoreContext::appendOutput(std::string_view text) const {
  if (text.empty()) return;
  auto next = CommandOutputRetention::bounded(CommandOutputRetention::appending(text, output()));
  // Publishes only a real change, so text that leaves the bounded output as it was does not notify
  // observers.
  if (next != output()) output.set(std::move(next));
}

Async<EngineResult<EngineCommandResult>> StoreController::runEngine(std::weak_ptr<StoreController> weak,
                                                                    TaskHandle task, EngineCommandRunRequest request) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(EngineCallError(CancellationError{}));
  // `context_` is reached through the controller, so the run is created while `self` is held. The
  // reference is then dropped before the wait, which keeps a long run from holding the store
  // alive.
  auto run = self->context_.runEngine(std::move(task), std::move(request));
  self.reset();
  co_return co_await run;
}

}  // namespace velmora::mac
