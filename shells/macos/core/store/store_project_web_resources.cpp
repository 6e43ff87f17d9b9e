// Project web resources build from the app: one engine run per project that rebuilds (or, for a
// dry run, plans) the project's front-end assets, stopped through the run's private marker and
// retired only once the engine has confirmed that every process it started is gone. A run whose
// processes may still be alive keeps its entry, stopping, so nothing else starts for the project.

#include "overview/overview_process_grouping.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// 1800 seconds gives a build 30 minutes; the value is passed to the scanner with each run, dry
// runs included.
constexpr double kWebResourcesTimeoutSeconds = 1800;
const std::string kWebResourcesFailed = "Web Resources failed";

// The operations map, the busy checks and the retirement all use this normalized form, so
// different spellings that normalize alike share one entry. An empty key means there is no usable
// project path.
std::string projectKeyOf(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// The runner's refusals that prove no engine process was started.
bool provesNothingStarted(const EngineCallError& error) {
  // Any other error, including one that is not an engine command error, answers false. The caller
  // then has to assume that a process may still be running.
  const auto* command = std::get_if<EngineCommandError>(&error);
  return command && (command->as<EngineCommandError::BinaryNotFound>() ||
                     command->as<EngineCommandError::BinaryNotExecutable>() ||
                     command->as<EngineCommandError::InvalidWorkingDirectory>() ||
                     command->as<EngineCommandError::InvalidCooperativeCancellationFile>());
}

// With output "a" and errors "b" the result is "a", a line break, then "b". If one stream is empty
// the other is returned without an extra line break, and if both are empty so is the result.
std::string joinedOutput(const ProjectWebResourcesReport& report) {
  if (report.stdout.empty()) return report.stderr;
  if (report.stderr.empty()) return report.stdout;
  return report.stdout + "\n" + report.stderr;
}

}  // namespace

// A run that is stopping still counts as active, because its entry stays in the map until it is
// retired.
bool AppStore::isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const {
  return projectWebResourcesOperations().contains(projectKeyOf(entry));
}

// The order of the checks matters. An existing entry decides first, so a run can still be seen and
// stopped after the project stops being actionable; next comes hidden for projects that cannot be
// built, and only then the comparison with other work.
ProjectWebResourcesButtonState AppStore::projectWebResourcesState(const IdeDiscoveryEntry& entry) const {
  const auto key = projectKeyOf(entry);
  if (const auto found = projectWebResourcesOperations().find(key); found != projectWebResourcesOperations().end())
    return found->second.isStopping ? ProjectWebResourcesButtonState::stopping : ProjectWebResourcesButtonState::running;
  if (key.empty() || !isIDEActionable(entry)) return ProjectWebResourcesButtonState::hidden;
  // Cloning and closing are tracked by the IDE key, the other sets here by the normalized project
  // key; mixing them up would make a check miss silently.
  const auto ideKey = openingIDEKey(entry);
  const auto restore = database_->databaseRestoreState(entry);
  // One activity in this list is enough to block a start. A new operation that changes project
  // files or holds the project needs a term here, or a build could start beside it.
  const bool unavailable =
      isPreparingForApplicationTermination_ || currentTask_ != nullptr || isCleaningProject(entry) ||
      activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value() || isBuildPresentationActive(entry) ||
      minimalUIThemeUpdatingProjectKeys().contains(key) || buildAcceleratorUpdatingProjectKeys().contains(key) ||
      (restore && restore->isActive()) || ideMaintenanceTasks_.contains(key) || cloningProjectKeys().contains(ideKey) ||
      closingIDEKeys().contains(ideKey) || isIDEOpenOperationActive(entry) || projectDeleteProgress(entry).has_value() ||
      lightweightIDEUpdatingProjectKeys().contains(key) || isFastServerModeUpdating(entry) ||
      isEnvironmentSavePending(entry) || isApplicationPortSavePending(entry) ||
      isApplicationVMArgumentsSavePending(entry) ||
      overviewServerLifecycleOperationOwnership_.contains(entry.projectRoot());
  return unavailable ? ProjectWebResourcesButtonState::unavailable : ProjectWebResourcesButtonState::ready;
}

// One entry point for start and stop. If the project has an entry, the call is a stop request and
// dryRun is ignored; otherwise it starts a run, provided the state is ready.
void AppStore::toggleProjectWebResources(const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = projectKeyOf(entry);
  // This is a copy of the published map. Changes to it take effect only when it is handed back
  // through set, which both branches below do.
  auto operations = projectWebResourcesOperations();
  if (const auto found = operations.find(key); found != operations.end()) {
    // The stop was already requested, so repeated calls neither cancel again nor publish.
    if (found->second.isStopping) return;
    found->second.isStopping = true;
    // The handle is copied out before the map is moved away, because found must not be used after
    // that.
    const auto task = found->second.task;
    projectWebResourcesOperations.set(std::move(operations));
    statusText.set("Stopping Web Resources");
    if (task) task->cancel();
    return;
  }
  // The state is worked out again here, so a call made from an outdated button cannot start a run
  // beside other work.
  if (projectWebResourcesState(entry) != ProjectWebResourcesButtonState::ready) return;
  std::optional<std::string> cancelFile;
  // Only a real build reserves a marker file. If none can be reserved the run is refused, since it
  // would have no private way to be stopped.
  if (!dryRun) {
    auto reserved = newProjectBuildCancelFileURL();
    if (!reserved) {
      presentWebResourcesFailure(EngineCallError(ProcessScannerClientInputError{reserved.error()}));
      return;
    }
    cancelFile = std::move(*reserved);
  }
  // Identifies this one run. Keep and finish compare it before touching the entry, so a late
  // ending cannot disturb a newer run of the same project.
  const auto ownerID = makeUUID();
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto task = storeTasks_->start([weak, entry, dryRun, cancelFile, key, ownerID,
                                  root = CancelMarkerRoot::forEnvironment(environment_)](TaskHandle task) {
    return projectWebResourcesBody(weak, task, entry, dryRun, cancelFile, key, ownerID, root);
  });
  operations.insert_or_assign(key, ProjectWebResourcesOperation{ownerID, task, cancelFile, false});
  projectWebResourcesOperations.set(std::move(operations));
  statusText.set(dryRun ? "Planning Web Resources" : "Updating Web Resources");
}

// Carries one run from start to settlement. What happens to the entry depends on whether the
// engine's processes are known to be gone, not on whether the build succeeded: retire removes it,
// and keepProjectWebResourcesOperationStopping leaves it blocking the project.
Async<void> AppStore::projectWebResourcesBody(std::weak_ptr<AppStore> weak, TaskHandle task, IdeDiscoveryEntry entry,
                                              bool dryRun, std::optional<std::string> cancelFile,
                                              std::string projectKey, std::string ownerID,
                                              CancelMarkerRoot markerRoot) {
  std::expected<ProjectWebResourcesReport, ProjectWebResourcesError> outcome =
      std::unexpected(ProjectWebResourcesError(EngineCallError(CancellationError{})));
  // Only the run's own entry goes, with its marker folder.
  const auto retire = [&] {
    // Locks the store afresh, so retire also works after the local reference was reset; with no
    // store left, just the marker folder is removed.
    if (auto alive = weak.lock()) alive->finishProjectWebResourcesOperation(entry.projectRoot(), ownerID);
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
  };
  {
    auto store = weak.lock();
    if (!store) {
      (void)markerRoot.removeCancelFileDirectory(cancelFile);
      co_return;
    }
    // Nothing has been launched yet, so a cancel at this point can retire the entry at once.
    if (task->isCancelled()) {
      store->statusText.set("Web Resources cancelled");
      retire();
      co_return;
    }
    auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      store->presentWebResourcesFailure(EngineCallError(executable.error()));
      retire();
      co_return;
    }
    // As the run may last for the whole timeout, the call holds the scanner and copies of its
    // inputs, and the store is released before the wait.
    auto scanner = store->scanner_;
    store.reset();
    OffMainAwaiter<std::expected<ProjectWebResourcesReport, ProjectWebResourcesError>> run(
        task->actor(), task->stopToken(),
        [scanner, exe = *executable, root = entry.projectRoot(), marker = cancelFile.value_or(""),
         dryRun](std::stop_token stop) {
          return scanner->runProjectWebResources(exe, root, marker, dryRun, kWebResourcesTimeoutSeconds,
                                                 std::move(stop));
        });
    outcome = co_await run;
  }
  auto store = weak.lock();
  if (!store) {
    (void)markerRoot.removeCancelFileDirectory(cancelFile);
    co_return;
  }
  if (outcome) {
    // The output is kept for every status, so a cancelled or failed run still leaves its log.
    store->appendCommandOutput(joinedOutput(*outcome));
    switch (outcome->status) {
      case ProjectWebResourcesStatus::completed:
        store->statusText.set("Web Resources completed");
        break;
      case ProjectWebResourcesStatus::cancelled:
        store->statusText.set("Web Resources cancelled");
        break;
      case ProjectWebResourcesStatus::dryRun:
        store->statusText.set("Web Resources plan ready");
        break;
      case ProjectWebResourcesStatus::failed:
        // The report is turned into a non-zero exit with status 1 so that it takes the detailed
        // path of presentWebResourcesFailure; both streams are joined because that path shows a
        // single text.
        store->presentWebResourcesFailure(
            EngineCallError(EngineCommandError{EngineCommandError::NonZeroExit{1, joinedOutput(*outcome)}}));
        break;
    }
    // Settlement is judged apart from the status. A completed build whose process family has not
    // settled keeps its entry, and the project stays blocked.
    if (outcome->processFamilySettled)
      retire();
    else
      store->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
    co_return;
  }
  // The client refused before starting anything, so there is no process to wait for and the entry
  // can go.
  if (const auto* refused = std::get_if<ProjectWebResourcesClientError>(&outcome.error())) {
    store->presentWebResourcesFailure(EngineCallError(ProcessScannerClientInputError{refused->notStarted}));
    retire();
    co_return;
  }
  const auto& error = std::get<EngineCallError>(outcome.error());
  // A cancellation without a report says nothing about the processes. The entry stays stopping,
  // and the marker folder stays too, because retire is not called.
  if (std::holds_alternative<CancellationError>(error)) {
    store->statusText.set("Web Resources settlement could not be confirmed");
    store->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
    co_return;
  }
  store->presentWebResourcesFailure(error);
  if (provesNothingStarted(error))
    retire();
  else
    store->keepProjectWebResourcesOperationStopping(projectKey, ownerID);
}

// Does nothing if the entry is missing, belongs to another run or is already stopping, which
// avoids publishing an unchanged map. After a user's stop the flag is already set.
void AppStore::keepProjectWebResourcesOperationStopping(const std::string& projectKey, const std::string& ownerID) {
  auto operations = projectWebResourcesOperations();
  const auto found = operations.find(projectKey);
  if (found == operations.end() || found->second.id != ownerID || found->second.isStopping) return;
  found->second.isStopping = true;
  projectWebResourcesOperations.set(std::move(operations));
}

// Normalizes the root again to find the same key the run was stored under, and erases the entry
// only when the owner matches.
void AppStore::finishProjectWebResourcesOperation(const std::string& projectRoot, const std::string& ownerID) {
  auto operations = projectWebResourcesOperations();
  const auto found = operations.find(OverviewProcessGrouping::normalizedProjectPath(projectRoot));
  if (found == operations.end() || found->second.id != ownerID) return;
  operations.erase(found);
  projectWebResourcesOperations.set(std::move(operations));
}

// Shows a failure in one of two forms: a non-zero exit is summarized from its status and error
// output, and anything else uses its description. Both carry details, so
// presentedPlainServerActionAlert does not return them.
void AppStore::presentWebResourcesFailure(const EngineCallError& error) {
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
    message = describe(error);
    // There is no command output in this case, so the description serves as summary, as the only
    // line and as bounded full output.
    details = CommandFailureDetails(kWebResourcesFailed, std::nullopt, message, {message},
                                    CommandOutputRetention::bounded(message));
  }
  statusText.set(kWebResourcesFailed);
  serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), title, message, std::move(details), false});
}

// Asks every run to stop but removes no entry. Each body still has to report its own settlement,
// and runs that were already stopping are cancelled again.
void AppStore::cancelAllProjectWebResourcesOperations() {
  noteHook("cancelAllProjectWebResourcesOperations");
  if (projectWebResourcesOperations().empty()) return;
  auto operations = projectWebResourcesOperations();
  for (auto& [key, operation] : operations) {
    operation.isStopping = true;
    if (operation.task) operation.task->cancel();
  }
  projectWebResourcesOperations.set(std::move(operations));
}

}  // namespace velmora::mac
