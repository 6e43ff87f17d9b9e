// The store's generic engine runs (one at a time, behind the busy flag): a single command or an
// ordered sequence, with the status line, the retained output and the failure alert; and a
// program started and left to itself.

#include <cstdio>

#include "runner/detached_process.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
constexpr std::int64_t kCaptureLimit = 262'144;

// Rounds to one decimal, so 3.27 gives "Completed in 3.3s". The buffer leaves 33 characters for
// the number; snprintf cuts a longer one instead of overrunning.
std::string completedIn(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "Completed in %.1fs", seconds);
  return text;
}

// Works byte by byte. The cast to unsigned char is needed because passing a negative char to
// tolower is undefined behaviour.
std::string lowercased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// Takes the defaults from StoreContext and replaces only the executable, which the caller must
// have resolved already.
EngineCommandRunRequest AppStore::genericEngineRunRequest(const std::string& executable,
                                                          std::vector<std::string> arguments, double timeoutSeconds) {
  auto request = StoreContext::engineRunRequest(std::move(arguments), timeoutSeconds);
  request.executableURL = executable;
  return request;
}

// Runs one request without touching the busy flag, status or output. The request and the weak
// pointer are taken by value so that they live in the coroutine frame across the suspension.
Async<EngineResult<EngineCommandResult>> AppStore::runEngineRequest(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                                     EngineCommandRunRequest request) {
  std::shared_ptr<EngineCommandRunner> runner;
  {
    // The strong reference ends with this block, before the await, so a long run does not keep the
    // store alive; only the runner is held.
    auto store = weak.lock();
    if (!store) co_return std::unexpected(EngineCallError(CancellationError{}));
    auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
    request.executableURL = *executable;
    runner = store->runner_;
  }
  OffMainAwaiter<EngineResult<EngineCommandResult>> run(
      task->actor(), task->stopToken(),
      [runner, request = std::move(request)](std::stop_token stop) { return runner->run(request, std::move(stop)); });
  auto result = co_await run;
  // Cancellation wins over whatever the run returned, even a success, so the caller never acts on
  // a result it gave up.
  if (task->isCancelled()) co_return std::unexpected(EngineCallError(CancellationError{}));
  co_return result;
}

// Claims the single run slot. When a run is active it returns false before changing anything, so
// that run's status and output stay intact. Each successful call must be paired with
// endGenericEngineRun, or later runs are refused.
bool AppStore::beginGenericEngineRun(const std::optional<std::string>& startupReadinessOwnerKey) {
  if (isRunning()) return false;
  setIsRunning(true);
  if (startupReadinessOwnerKey) nativeStartupReadinessOwnerKeys_.insert(*startupReadinessOwnerKey);
  statusText.set("Running");
  output.set("");
  return true;
}

// Must come before the completion callbacks: a callback that starts the next run would otherwise
// be refused by the busy flag.
void AppStore::endGenericEngineRun(const TaskHandle& task) {
  setIsRunning(false);
  // Clears the handle only if it is still this task's, so a newer run's handle is not dropped.
  if (currentTask_ == task) currentTask_.reset();
}

// True means that the run was started, not that it succeeded. On false neither callback is called.
bool AppStore::runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                            std::optional<std::string> startupReadinessOwnerKey,
                            std::function<void(const EngineCallError&)> onFailure,
                            std::function<void(bool)> onCompletion) {
  if (!beginGenericEngineRun(startupReadinessOwnerKey)) return false;
  std::weak_ptr<AppStore> weak = weak_from_this();
  currentTask_ = storeTasks_->start([weak, arguments = std::move(arguments), timeoutSeconds, startupReadinessOwnerKey,
                                     onFailure = std::move(onFailure),
                                     onCompletion = std::move(onCompletion)](TaskHandle task) {
    // The lambda only forwards to a coroutine that takes its parameters by value. Were the lambda
    // itself the coroutine, its captures would be reached through the closure and could dangle
    // after a suspension.
    return runArgumentsBody(weak, task, arguments, timeoutSeconds, startupReadinessOwnerKey, onFailure, onCompletion);
  });
  return true;
}

Async<void> AppStore::runArgumentsBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                       std::vector<std::string> arguments, double timeoutSeconds,
                                       std::optional<std::string> startupReadinessOwnerKey,
                                       std::function<void(const EngineCallError&)> onFailure,
                                       std::function<void(bool)> onCompletion) {
  // A starting value only; both branches below replace it before it is read.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      // A failed lookup takes the same path as a failed run, so it also ends the run, raises the
      // alert and calls the callbacks.
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto runner = store->runner_;
      const auto request = genericEngineRunRequest(*executable, arguments, timeoutSeconds);
      // Releases the store for the length of the run; runner and request are local copies, and the
      // store is locked again afterwards.
      store.reset();
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      result = co_await run;
    }
  }
  auto store = weak.lock();
  // If the store is gone, there is nothing left to update and no callback is made.
  if (!store) co_return;
  if (result) {
    const auto combined = result->combinedOutput();
    // Empty output is replaced with "Completed." so that a silent command still shows a result.
    store->output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    store->statusText.set(completedIn(result->duration));
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(true);
  } else if (std::holds_alternative<CancellationError>(result.error())) {
    // The previous output stays.
    store->statusText.set("Cancelled");
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(false);
  } else {
    auto alert = commandExecutionFailureAlert(result.error(), "Command failed", "command");
    // The output is read from the alert here because the alert is moved away below.
    store->output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->statusText.set("Failed");
    store->endGenericEngineRun(task);
    store->serverActionSafetyAlert.set(std::move(alert));
    // onFailure comes before onCompletion and only for real failures; a cancellation reports just
    // onCompletion(false).
    if (onFailure) onFailure(result.error());
    if (onCompletion) onCompletion(false);
  }
  // Removes the key that beginGenericEngineRun inserted, whichever way the run ended.
  if (startupReadinessOwnerKey) store->nativeStartupReadinessOwnerKeys_.erase(*startupReadinessOwnerKey);
}

// Shares the busy flag with runArguments. If a run is active, the call does nothing and neither
// callback is made.
void AppStore::runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title,
                                   double timeoutSeconds, std::function<void(int, int)> onProgress,
                                   std::function<void(bool)> onCompletion) {
  if (!beginGenericEngineRun(std::nullopt)) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  currentTask_ =
      storeTasks_->start([weak, commands = std::move(commands), title = std::move(title), timeoutSeconds,
                          onProgress = std::move(onProgress), onCompletion = std::move(onCompletion)](TaskHandle task) {
        return runArgumentSequenceBody(weak, task, commands, title, timeoutSeconds, onProgress, onCompletion);
      });
}

// Runs the commands strictly in order and stops at the first error. An empty list runs nothing and
// ends as a success with empty accumulated text.
Async<void> AppStore::runArgumentSequenceBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                              std::vector<std::vector<std::string>> commands, std::string title,
                                              double timeoutSeconds, std::function<void(int, int)> onProgress,
                                              std::function<void(bool)> onCompletion) {
  // Taken before the lookup, so the time shown covers the whole sequence and not just the sum of
  // the commands.
  const auto started = task->actor().uptime();
  std::string accumulated;
  std::optional<EngineCallError> error;
  {
    auto store = weak.lock();
    if (!store) co_return;
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) error = EngineCallError(executable.error());
    const auto runner = store->runner_;
    store.reset();
    const int count = static_cast<int>(commands.size());
    // Steps count from 1 for display, hence the index step - 1. The error test also keeps a failed
    // lookup from reaching the dereference of executable.
    for (int step = 1; !error && step <= count; ++step) {
      {
        // The store is locked only for the status update; if it has gone, the remaining commands
        // are not started.
        auto current = weak.lock();
        if (!current) co_return;
        current->statusText.set(title + " " + std::to_string(step) + "/" + std::to_string(count));
      }
      // Reports the step about to run, not one that has finished.
      if (onProgress) onProgress(step, count);
      const auto request =
          genericEngineRunRequest(*executable, commands[static_cast<std::size_t>(step - 1)], timeoutSeconds);
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      auto result = co_await run;
      if (!result) {
        error = result.error();
        break;
      }
      const std::string text(text::trim(result->combinedOutput()));
      // For step 2 of 3 with blank output this gives "[2/3] Completed."
      const auto block = "[" + std::to_string(step) + "/" + std::to_string(count) + "] " +
                         (text.empty() ? std::string("Completed.") : text);
      // The newline goes in front of each block but the first, so the text neither starts nor ends
      // with one added here.
      accumulated =
          CommandOutputRetention::appending(accumulated.empty() ? block : "\n" + block, accumulated, kCaptureLimit);
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  if (!error) {
    store->output.set(CommandOutputRetention::bounded(accumulated));
    store->statusText.set(completedIn(std::chrono::duration<double>(task->actor().uptime() - started).count()));
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(true);
  } else if (std::holds_alternative<CancellationError>(*error)) {
    // The blocks of the steps already finished are not shown after a cancellation.
    store->statusText.set("Cancelled");
    store->endGenericEngineRun(task);
    if (onCompletion) onCompletion(false);
  } else {
    // The failure's output replaces what the earlier steps wrote.
    auto alert = commandExecutionFailureAlert(*error, title + " failed", lowercased(title));
    store->output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->statusText.set("Failed");
    store->endGenericEngineRun(task);
    store->serverActionSafetyAlert.set(std::move(alert));
    if (onCompletion) onCompletion(false);
  }
}

// Works outside the busy flag, so it can be called during a run and leaves status and output
// alone. A failed lookup is returned as text, with no alert.
std::expected<void, std::string> AppStore::launchDetachedEngineProcess(const std::vector<std::string>& arguments) {
  const auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) return std::unexpected(describe(EngineCallError(executable.error())));
  return launchDetachedProcess(*executable, arguments);
}

}  // namespace velmora::mac
