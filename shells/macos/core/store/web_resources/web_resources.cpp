// The Web Resources controller (web_resources_controller.hpp).

#include "overview/overview_process_grouping.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/web_resources/web_resources_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Thirty minutes, applied to dry runs and real runs alike.
constexpr double kWebResourcesTimeoutSeconds = 1800;
const std::string kWebResourcesFailed = "Web Resources failed";

// Both the lookups and finishProjectWebResourcesOperation must normalize the root in the same way,
// or a finished run would not find its own entry.
std::string projectKeyOf(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// The runner's refusals that prove no engine process was started.
bool provesNothingStarted(const EngineCallError& error) {
  // The list decides whether a failed run may give up its entry. Add an error here only if it
  // cannot occur after a launch, because a match lets another run start for the project at once.
  const auto* command = std::get_if<EngineCommandError>(&error);
  return command &&
         (command->as<EngineCommandError::BinaryNotFound>() || command->as<EngineCommandError::BinaryNotExecutable>() ||
          command->as<EngineCommandError::InvalidWorkingDirectory>() ||
          command->as<EngineCommandError::InvalidCooperativeCancellationFile>());
}

// Puts a newline between the streams only when both have text: "a" and "b" give "a", a line break,
// then "b", while a lone stream comes back unchanged.
std::string joinedOutput(const ProjectWebResourcesReport& report) {
  if (report.stdout.empty()) return report.stderr;
  if (report.stderr.empty()) return report.stdout;
  return report.stdout + "\n" + report.stderr;
}

}  // namespace

WebResourcesController::WebResourcesController(StoreContext& context, Neighbours& neighbours,
                                               std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// Also true for a run that is stopping, since its entry stays in the map until it is retired.
bool WebResourcesController::isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const {
  return projectWebResourcesOperations().contains(projectKeyOf(entry));
}

ProjectWebResourcesButtonState WebResourcesController::projectWebResourcesState(const IdeDiscoveryEntry& entry) const {
  const auto key = projectKeyOf(entry);
  // An existing entry is looked at before anything else, so a run in progress still shows as
  // running or stopping even if its IDE is no longer actionable or the project counts as busy.
  if (const auto found = projectWebResourcesOperations().find(key); found != projectWebResourcesOperations().end())
    return found->second.isStopping ? ProjectWebResourcesButtonState::stopping
                                    : ProjectWebResourcesButtonState::running;
  if (key.empty() || !neighbours_.isIDEActionable(entry)) return ProjectWebResourcesButtonState::hidden;
  const bool unavailable = neighbours_.isProjectBusyForWebResources(entry);
  return unavailable ? ProjectWebResourcesButtonState::unavailable : ProjectWebResourcesButtonState::ready;
}

// One button, two actions: with an entry for the project it asks that run to stop, otherwise it
// starts a run. A second press while the run is stopping does nothing.
void WebResourcesController::toggleProjectWebResources(const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = projectKeyOf(entry);
  auto operations = projectWebResourcesOperations();
  if (const auto found = operations.find(key); found != operations.end()) {
    if (found->second.isStopping) return;
    found->second.isStopping = true;
    // Keeps its own handle to the task, because the map it came from is moved into the published
    // state before the cancel.
    const auto task = found->second.task;
    projectWebResourcesOperations.set(std::move(operations));
    context_.statusText.set("Stopping Web Resources");
    if (task) task->cancel();
    return;
  }
  if (projectWebResourcesState(entry) != ProjectWebResourcesButtonState::ready) return;
  // Stays empty for a dry run, which reserves no marker folder; the body then hands the scanner an
  // empty marker path.
  std::optional<std::string> cancelFile;
  if (!dryRun) {
    auto reserved = neighbours_.newCancelFileURL();
    if (!reserved) {
      presentWebResourcesFailure(EngineCallError(ProcessScannerClientInputError{reserved.error()}));
      return;
    }
    cancelFile = std::move(*reserved);
  }
  // Marks the entry as belonging to this run, so that a late ending cannot remove or change an
  // entry filed by a later run of the same project.
  const auto ownerID = makeUUID();
  const auto weak = weakSelf(this);
  // The task yields to the actor before the body's first step, so the entry filed below is in
  // place before the body can try to retire it. The body gets a weak reference, and the marker
  // root by value, so it can remove the marker folder even after the controller is gone.
  auto task =
      tasks_.start([weak, entry, dryRun, cancelFile, key, ownerID,
                    root = CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)](TaskHandle task) {
        return projectWebResourcesBody(weak, task, entry, dryRun, cancelFile, key, ownerID, root);
      });
  operations.insert_or_assign(key, ProjectWebResourcesOperation{ownerID, task, cancelFile, false});
  projectWebResourcesOperations.set(std::move(operations));
  context_.statusText.set(dryRun ? "Planning Web Resources" : "Updating Web Resources");
}

// Runs the engine off the main actor and decides what becomes of the entry. It is retired when
// nothing was started or the report says the process family settled; otherwise it stays, marked
// stopping, and blocks a new run. Parameters are taken by value because they must outlive the
// waits.
Async<void> WebResourcesController::projectWebResourcesBody(std::weak_ptr<WebResourcesController> weak, TaskHandle task,
                                                            IdeDiscoveryEntry entry, bool dryRun,
                                                            std::optional<std::string> cancelFile,
                                                            std::string projectKey, std::string ownerID,
                                                            CancelMarkerRoot markerRoot) {
  // Starts as a cancellation, the outcome that claims no proof about processes, until the run's
  // own result replaces it.
  std::expected<ProjectWebResourcesReport, ProjectWebResourcesError> outcome =
      std::unexpected(ProjectWebResourcesError(EngineCallError(CancellationError{})));
  // Only the run's own entry goes, with its marker folder.
  const auto retire = [&] {
    if (auto alive = weak.lock()) alive->finishProjectWebResourcesOperation(entry.projectRoot(), ownerID);
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
  };
  {
    auto self = weak.lock();
    if (!self) {
      (void)markerRoot.removeCancelFileDirectory(cancelFile);
      co_return;
    }
    // A stop pressed before the engine was launched: no process exists, so the entry can go at
    // once.
    if (task->isCancelled()) {
      self->context_.statusText.set("Web Resources cancelled");
      retire();
      co_return;
    }
    auto executable = self->context_.locateEngine();
    if (!executable) {
      self->presentWebResourcesFailure(EngineCallError(executable.error()));
      retire();
      co_return;
    }
    auto scanner = self->scanner_;
    // Drops the strong reference before the wait, so a run of up to thirty minutes does not keep
    // the controller alive.
    self.reset();
    OffMainAwaiter<std::expected<ProjectWebResourcesReport, ProjectWebResourcesError>> run(
        task->actor(), task->stopToken(),
        [scanner, exe = *executable, root = entry.projectRoot(), marker = cancelFile.value_or(""),
         dryRun](std::stop_token stop) {
          return scanner->runProjectWebResources(exe, root, marker, dryRun, kWebResourcesTimeoutSeconds,
                                                 std::move(stop));
        });
    outcome = co_await run;
  }
  // The controller may have gone during the wait, so it is locked again; without it there is no
  // entry to update, only the marker folder to remove.
  auto self = weak.lock();
  if (!self) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  if (outcome) {
    self->context_.appendOutput(joinedOutput(*outcome));
    // The status only chooses what the user is told. Whether the entry goes is decided after the
    // switch, so a cancelled run with unsettled processes still holds the project.
    switch (outcome->status) {
      case ProjectWebResourcesStatus::completed:
        self->context_.statusText.set("Web Resources completed");
        break;
      case ProjectWebResourcesStatus::cancelled:
        self->context_.statusText.set("Web Resources cancelled");
        break;
      case ProjectWebResourcesStatus::dryRun:
        self->context_.statusText.set("Web Resources plan ready");
        break;
      case ProjectWebResourcesStatus::failed:
        // Wrapped as a non-zero exit, with a fixed status of 1, so the failure takes the detailed
        // branch of presentWebResourcesFailure with the joined output as its text.
        self->presentWebResourcesFailure(
            EngineCallError(EngineCommandError{EngineCommandError::NonZeroExit{1, joinedOutput(*outcome)}}));
        break;
    }
    if (outcome->processFamilySettled)
      retire();
    else
      self->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
    co_return;
  }
  // The client refused before starting the engine, so there is nothing to wait for and the entry
  // is retired.
  if (const auto* refused = std::get_if<ProjectWebResourcesClientError>(&outcome.error())) {
    self->presentWebResourcesFailure(EngineCallError(ProcessScannerClientInputError{refused->notStarted}));
    retire();
    co_return;
  }
  const auto& error = std::get<EngineCallError>(outcome.error());
  // A cancellation here comes without a report, so nothing shows that the processes ended; the
  // entry and the marker folder both stay.
  if (std::holds_alternative<CancellationError>(error)) {
    self->context_.statusText.set("Web Resources settlement could not be confirmed");
    self->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
    co_return;
  }
  self->presentWebResourcesFailure(error);
  if (provesNothingStarted(error))
    retire();
  else
    self->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
}

void WebResourcesController::keepProjectWebResourcesOperationStopping(const std::string& projectKey,
                                                                      const std::string& ownerID) {
  // Expects an already normalized key, unlike finishProjectWebResourcesOperation, which takes the
  // raw root. It publishes nothing if the entry is gone, belongs to another run or is already
  // stopping.
  auto operations = projectWebResourcesOperations();
  const auto found = operations.find(projectKey);
  if (found == operations.end() || found->second.id != ownerID || found->second.isStopping) return;
  found->second.isStopping = true;
  projectWebResourcesOperations.set(std::move(operations));
}

void WebResourcesController::finishProjectWebResourcesOperation(const std::string& projectRoot,
                                                                const std::string& ownerID) {
  auto operations = projectWebResourcesOperations();
  const auto found = operations.find(OverviewProcessGrouping::normalizedProjectPath(projectRoot));
  if (found == operations.end() || found->second.id != ownerID) return;
  operations.erase(found);
  projectWebResourcesOperations.set(std::move(operations));
}

// Sets the status line and raises an alert. A non-zero exit takes its title and summary from the
// details built from the command's error output; other errors use their description as summary,
// detail line and bounded output.
void WebResourcesController::presentWebResourcesFailure(const EngineCallError& error) {
  std::optional<CommandFailureDetails> details;
  std::string title = kWebResourcesFailed;
  std::string message;
  const auto* command = std::get_if<EngineCommandError>(&error);
  if (const auto* exit = command ? command->as<EngineCommandError::NonZeroExit>() : nullptr) {
    details = CommandFailureDetails::commandFailure(kWebResourcesFailed, "run-project-web-resources", exit->status,
                                                    exit->stderr);
    title = details->title;
    message = details->summary;
  } else {
    // The message is only copied into the details, because the alert below still needs it.
    message = describe(error);
    details = CommandFailureDetails(kWebResourcesFailed, std::nullopt, message, {message},
                                    CommandOutputRetention::bounded(message));
  }
  context_.statusText.set(kWebResourcesFailed);
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), title, message, std::move(details), false});
}

// Marks every entry as stopping and cancels its task but removes none, since each body decides for
// itself when its entry may go. The hook is noted even when there are no runs.
void WebResourcesController::cancelAllProjectWebResourcesOperations() {
  context_.noteHook("cancelAllProjectWebResourcesOperations");
  if (projectWebResourcesOperations().empty()) return;
  auto operations = projectWebResourcesOperations();
  for (auto& [key, operation] : operations) {
    operation.isStopping = true;
    if (operation.task) operation.task->cancel();
  }
  projectWebResourcesOperations.set(std::move(operations));
}

}  // namespace velmora::mac
