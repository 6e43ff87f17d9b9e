// The foreground command controller (foreground_command_controller.hpp).

#include <cstdio>

#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/foreground_command/foreground_command_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
// Cap handed to CommandOutputRetention::appending for the text a sequence gathers over its steps:
// 256 * 1024 = 262,144.
constexpr std::int64_t kCaptureLimit = 262'144;

// One decimal is kept, so 12.34 gives "Completed in 12.3s". snprintf cuts the text at the buffer's
// end instead of writing past it.
std::string completedIn(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "Completed in %.1fs", seconds);
  return text;
}

std::string lowercased(std::string text) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values,
  // which bytes outside ASCII have where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes the shared request settings from StoreContext, then puts in the engine path the caller has
// just located.
EngineCommandRunRequest genericEngineRunRequest(const std::string& executable, std::vector<std::string> arguments,
                                                double timeoutSeconds) {
  auto request = StoreContext::engineRunRequest(std::move(arguments), timeoutSeconds);
  request.executableURL = executable;
  return request;
}

}  // namespace

ForegroundCommandController::ForegroundCommandController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

void ForegroundCommandController::setIsRunning(bool value) {
  // Compared before the set; afterwards both sides would be equal and the neighbours would never
  // hear of a change.
  const bool changed = isRunning_() != value;
  isRunning_.set(value);
  if (changed) neighbours_.foregroundRunningChanged();
}

void ForegroundCommandController::cancelRunningCommand() {
  // A deletion takes precedence and returns early, so one cancel request never stops both the
  // deletion and the task in currentTask_.
  if (const auto deleting = neighbours_.currentProjectDeleteKey()) {
    neighbours_.cancelProjectDelete(*deleting);
    return;
  }
  if (currentTask_) {
    // Only an interim status. For the generic runs the busy flag stays set until the body resumes,
    // writes the final status and calls endGenericEngineRun.
    context_.statusText.set("Cancelling");
    currentTask_->cancel();
  }
}

bool ForegroundCommandController::beginGenericEngineRun(const std::optional<std::string>& startupReadinessOwnerKey) {
  // Refused before anything is touched, so the run in progress keeps its status line and output.
  if (isRunning()) return false;
  setIsRunning(true);
  if (startupReadinessOwnerKey) neighbours_.holdStartupReadinessOwnerKey(*startupReadinessOwnerKey);
  context_.statusText.set("Running");
  context_.output.set("");
  return true;
}

void ForegroundCommandController::endGenericEngineRun(const TaskHandle& task) {
  setIsRunning(false);
  // setIsRunning calls the neighbours directly, and setCurrentTask is public, so currentTask_ may
  // already hold another run's task. Only this run's own handle is dropped.
  if (currentTask_ == task) currentTask_.reset();
}

bool ForegroundCommandController::runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                                               std::optional<std::string> startupReadinessOwnerKey,
                                               std::function<void(const EngineCallError&)> onFailure,
                                               std::function<void(bool)> onCompletion) {
  if (!beginGenericEngineRun(startupReadinessOwnerKey)) return false;
  // The task gets a weak reference, so a waiting run does not keep the controller alive.
  const auto weak = weakSelf(this);
  currentTask_ = tasks_.start([weak, arguments = std::move(arguments), timeoutSeconds, startupReadinessOwnerKey,
                               onFailure = std::move(onFailure),
                               onCompletion = std::move(onCompletion)](TaskHandle task) {
    return runArgumentsBody(weak, task, arguments, timeoutSeconds, startupReadinessOwnerKey, onFailure, onCompletion);
  });
  // True means started, not succeeded; the outcome arrives later through onFailure and
  // onCompletion.
  return true;
}

// Static, with parameters by value: the coroutine frame owns its copies, and the controller is
// reached only by locking the weak pointer again after the wait. Success, cancellation and failure
// each set the status, end the run and then call back. onFailure is not called for a cancellation;
// onCompletion is called with false for both.
Async<void> ForegroundCommandController::runArgumentsBody(std::weak_ptr<ForegroundCommandController> weak,
                                                          TaskHandle task, std::vector<std::string> arguments,
                                                          double timeoutSeconds,
                                                          std::optional<std::string> startupReadinessOwnerKey,
                                                          std::function<void(const EngineCallError&)> onFailure,
                                                          std::function<void(bool)> onCompletion) {
  // A starting value only; both branches below replace it, with the location error or with the
  // run's result.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    const auto executable = store->context_.locateEngine();
    if (!executable) {
      // An engine that cannot be located takes the same ending as a failed run, so the busy flag
      // is cleared and the alert is shown.
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto runner = store->context_.engineRunner();
      const auto request = genericEngineRunRequest(*executable, arguments, timeoutSeconds);
      // Let go before the wait; otherwise this reference would keep the controller alive until the
      // engine returns.
      store.reset();
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      result = co_await run;
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  if (result) {
    const auto combined = result->combinedOutput();
    // A run that printed nothing still leaves "Completed.", since beginGenericEngineRun had
    // emptied the output.
    store->context_.output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    store->context_.statusText.set(completedIn(result->duration));
    // The run ends before the callback, so onCompletion can start the next command at once; with
    // the flag still set, runArguments would refuse it.
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(true);
  } else if (std::holds_alternative<CancellationError>(result.error())) {
    // The previous output stays.
    store->context_.statusText.set("Cancelled");
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(false);
  } else {
    auto alert = commandExecutionFailureAlert(result.error(), "Command failed", "command");
    // The alert is read here, before it is moved into serverActionSafetyAlert below. Without
    // details its message serves as the output.
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.statusText.set("Failed");
    store->endGenericEngineRun(task);
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    if (onFailure) onFailure(result.error());
    if (onCompletion) onCompletion(false);
  }
  // Reached from all three endings and after the callbacks, so the key is still held while they
  // run.
  if (startupReadinessOwnerKey) store->neighbours_.releaseStartupReadinessOwnerKey(*startupReadinessOwnerKey);
}

// Returns nothing when another command is running: the sequence is dropped and neither callback is
// called. No readiness key is held for a sequence.
void ForegroundCommandController::runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title,
                                                      double timeoutSeconds, std::function<void(int, int)> onProgress,
                                                      std::function<void(bool)> onCompletion) {
  if (!beginGenericEngineRun(std::nullopt)) return;
  const auto weak = weakSelf(this);
  currentTask_ =
      tasks_.start([weak, commands = std::move(commands), title = std::move(title), timeoutSeconds,
                    onProgress = std::move(onProgress), onCompletion = std::move(onCompletion)](TaskHandle task) {
        return runArgumentSequenceBody(weak, task, commands, title, timeoutSeconds, onProgress, onCompletion);
      });
}

Async<void> ForegroundCommandController::runArgumentSequenceBody(std::weak_ptr<ForegroundCommandController> weak,
                                                                 TaskHandle task,
                                                                 std::vector<std::vector<std::string>> commands,
                                                                 std::string title, double timeoutSeconds,
                                                                 std::function<void(int, int)> onProgress,
                                                                 std::function<void(bool)> onCompletion) {
  // Taken once before the first step, so the reported time covers the whole sequence, whereas a
  // single command reports its result's own duration.
  const auto started = task->actor().uptime();
  std::string accumulated;
  std::optional<EngineCallError> error;
  {
    auto store = weak.lock();
    if (!store) co_return;
    const auto executable = store->context_.locateEngine();
    // An error here keeps the loop from starting, so executable is dereferenced only when it holds
    // a path.
    if (!executable) error = EngineCallError(executable.error());
    const auto runner = store->context_.engineRunner();
    store.reset();
    const int count = static_cast<int>(commands.size());
    // Steps count from 1 for display and index the list with step - 1. An empty list runs nothing
    // and ends as a success with empty output.
    for (int step = 1; !error && step <= count; ++step) {
      {
        // Locked in its own small scope, so no strong reference survives into the wait. If the
        // controller is gone, the remaining steps are not started.
        auto current = weak.lock();
        if (!current) co_return;
        current->context_.statusText.set(title + " " + std::to_string(step) + "/" + std::to_string(count));
      }
      if (onProgress) onProgress(step, count);
      const auto request =
          genericEngineRunRequest(*executable, commands[static_cast<std::size_t>(step - 1)], timeoutSeconds);
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      auto result = co_await run;
      // Leaves the loop at the first failure or cancellation, so no later step runs.
      if (!result) {
        error = result.error();
        break;
      }
      const std::string text(text::trim(result->combinedOutput()));
      // Step 2 of 3 printing "ok" becomes "[2/3] ok"; with blank output it becomes "[2/3]
      // Completed."
      const auto block = "[" + std::to_string(step) + "/" + std::to_string(count) + "] " +
                         (text.empty() ? std::string("Completed.") : text);
      // The newline goes in front of a block only when text is already there, so the output does
      // not open with an empty line.
      accumulated =
          CommandOutputRetention::appending(accumulated.empty() ? block : "\n" + block, accumulated, kCaptureLimit);
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  if (!error) {
    store->context_.output.set(CommandOutputRetention::bounded(accumulated));
    store->context_.statusText.set(
        completedIn(std::chrono::duration<double>(task->actor().uptime() - started).count()));
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(true);
  } else if (std::holds_alternative<CancellationError>(*error)) {
    // The text gathered from finished steps is not published on a cancellation.
    store->context_.statusText.set("Cancelled");
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(false);
  } else {
    // The failure's output replaces what the earlier steps wrote.
    auto alert = commandExecutionFailureAlert(*error, title + " failed", lowercased(title));
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.statusText.set("Failed");
    store->endGenericEngineRun(task);
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    if (onCompletion) onCompletion(false);
  }
}

}  // namespace velmora::mac
