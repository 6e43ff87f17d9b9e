// Project delete from the app: after the user confirms, the engine deletes (or, for a dry run,
// plans deleting) a project's folder as one run under a private cancel marker while its progress
// lines reach the row. The store checks the engine's result against the confirmation, then either
// forgets the project everywhere or puts its row back as it was. Every late update is fenced by the
// key's operation identifier.

#include <sys/stat.h>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/cooperative_cancellation.hpp"
#include "runner/output_retention.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/failure_alerts.hpp"
#include "store/project_delete/project_delete_controller.hpp"
#include "support/cancel_markers.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Runs a confirmed deletion as one operation whose records sit in maps under the project's key.
// runConfirmedProjectDelete fills them and starts projectDeleteBody, which takes over the
// Spotlight exclusion, runs the engine off the main actor and passes on a validated result or an
// error. finishProjectDelete and failProjectDelete settle the row first and then call
// finishProjectDeleteOperation, which erases the snapshot and the saved order that restoring a row
// depends on. The identifier has to be registered before progress is set, since updates under an
// unknown one are dropped.
const std::string kDeleteCancelFolder = "ProjectDeleteCancel";
const std::string kInconsistentDeleteResult =
    "Engine returned an inconsistent project deletion result. The project list will be refreshed before the outcome "
    "is inferred.";

// Gives failures found by the store the same error type as those of the engine call, so both reach
// failProjectDelete alike.
EngineCallError deleteError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// Only the Other kind with a non-empty description supplies its own text; the remaining cases
// share the general sentence below.
std::string spotlightFailure(const SpotlightError& error) {
  if (const auto* other = std::get_if<SpotlightError::Other>(&error.value); other && !other->description.empty())
    return other->description;
  return "Spotlight could not release the project's indexing exclusion before the deletion.";
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. An empty path, or
// one lstat cannot read for another reason, counts as absent.
bool itemExists(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

ProjectDeleteController::ProjectDeleteController(StoreContext& context, Neighbours& neighbours,
                                                 std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// Only asks the tasks to stop. The records stay as they are, since finishProjectDeleteOperation is
// what removes them.
void ProjectDeleteController::cancelForRelease() {
  for (const auto& [key, task] : projectDeleteTasks_)
    if (task) task->cancel();
}

// A snapshot counts as active only while an operation identifier is registered under the same key.
std::vector<std::pair<std::string, IdeDiscoveryEntry>> ProjectDeleteController::activeProjectDeleteSnapshots() const {
  std::vector<std::pair<std::string, IdeDiscoveryEntry>> snapshots;
  for (const auto& [key, snapshot] : projectDeleteSnapshots_)
    if (projectDeleteOperationIDs_.contains(key)) snapshots.emplace_back(key, snapshot);
  return snapshots;
}

// Points into the stored map, so the result must not be kept past the end of the operation, which
// erases the entry. Null means that no current deletion has a saved order.
const std::vector<std::string>* ProjectDeleteController::currentProjectDeletePresentationOrder() const {
  if (!currentProjectDeleteKey_ || !projectDeleteOperationIDs_.contains(*currentProjectDeleteKey_)) return nullptr;
  const auto order = projectDeletePresentationOrders_.find(*currentProjectDeleteKey_);
  return order == projectDeletePresentationOrders_.end() ? nullptr : &order->second;
}

// ---- Progress and bookkeeping ------------------------------------------------------------------------

std::optional<ProjectDeleteProgressState> ProjectDeleteController::projectDeleteProgress(
    const IdeDiscoveryEntry& entry) const {
  const auto& states = projectDeleteProgressStates();
  const auto found = states.find(neighbours_.projectDeleteKey(entry));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// A key can be used again by a later deletion, which gets a fresh identifier. An update from the
// earlier run then fails the comparison instead of changing the new run's state.
bool ProjectDeleteController::isCurrentProjectDeleteOperation(const std::string& key,
                                                              const std::string& operationID) const {
  const auto found = projectDeleteOperationIDs_.find(key);
  return found != projectDeleteOperationIDs_.end() && found->second == operationID;
}

void ProjectDeleteController::setProjectDeleteProgress(ProjectDeleteProgressState state, const std::string& key,
                                                       const std::string& operationID) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  auto states = projectDeleteProgressStates();
  // Once cancellation was asked for, a later engine event never makes the row cancellable again.
  if (const auto current = states.find(key);
      current != states.end() && current->second.isCancelling && !state.isCancelling) {
    state.isCancellable = false;
    state.isCancelling = true;
  }
  // Compared after the flags were adjusted above, so a late event that then equals the shown state
  // is not published.
  if (const auto current = states.find(key); current != states.end() && current->second == state) return;
  states.insert_or_assign(key, std::move(state));
  projectDeleteProgressStates.set(std::move(states));
}

std::string ProjectDeleteController::newProjectDeleteCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).makeMarkerPath(kDeleteCancelFolder);
}

// Several keys may lead to one normalized root, which the set holds once; a root that normalizes
// to nothing is left out.
std::set<std::string> ProjectDeleteController::activeProjectDeleteSnapshotRootKeys() const {
  std::set<std::string> keys;
  for (const auto& [key, snapshot] : projectDeleteSnapshots_) {
    if (!projectDeleteOperationIDs_.contains(key)) continue;
    if (auto root = OverviewProcessGrouping::normalizedProjectPath(snapshot.projectRoot()); !root.empty())
      keys.insert(std::move(root));
  }
  return keys;
}

// The server safety check counts only when the caller asks for it: the request does, the confirmed
// run does not.
bool ProjectDeleteController::isProjectDeleteBlocked(const IdeDiscoveryEntry& entry, bool consultsServerActionSafety) {
  // Read up front rather than inside the || chain, where an earlier reason would skip it. The
  // status can then name the Build Accelerator even when something else blocks too; the other
  // reasons set no text here.
  const bool buildAccelerator = neighbours_.isBuildAcceleratorUpdating(entry);
  const bool busy =
      neighbours_.isForegroundRunning() || (consultsServerActionSafety && neighbours_.isServerSafetyCheckActive()) ||
      neighbours_.isProjectWebResourcesActive(entry) || neighbours_.isMinimalUIThemeUpdating(entry) || buildAccelerator;
  if (busy && buildAccelerator) context_.statusText.set("Wait for Build Accelerator");
  return busy;
}

// ---- Asking and starting -----------------------------------------------------------------------------

void ProjectDeleteController::requestIDEProjectDelete(const IdeDiscoveryEntry& entry, const std::string& configPath,
                                                      bool dryRun) {
  if (neighbours_.blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Delete Project")) return;
  if (isProjectDeleteBlocked(entry, true)) return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  // A progress state exists from the start of a deletion to its end, so its presence means that
  // the row is already being deleted or planned.
  if (projectDeleteProgress(entry)) return;
  // Fixes the trimmed root, the application name and the effective config path now, so the run
  // later uses the values that were put up for confirmation.
  projectDeleteToConfirm.set(ProjectDeleteConfirmation{
      makeUUID(), entry, entry.id(), entry.displayName(), root,
      std::string(text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)))),
      neighbours_.effectiveConfigPath(configPath), dryRun});
}

void ProjectDeleteController::runConfirmedProjectDelete(const ProjectDeleteConfirmation& record) {
  // A copy: the record may be the pending confirmation, which the window clears afterwards.
  const ProjectDeleteConfirmation confirmation = record;
  // The request's gates are passed again, because a restore or another action may have begun while
  // the confirmation was open.
  if (neighbours_.blockActiveDatabaseRestore(confirmation.projectRoot, confirmation.projectName, "Delete Project"))
    return;
  if (isProjectDeleteBlocked(confirmation.ide, false)) return;
  const auto key = neighbours_.projectDeleteKey(confirmation.ide);
  // Ignores a row without a key and a second confirmation for a deletion whose task is still
  // filed.
  if (key.empty() || projectDeleteTasks_.contains(key)) return;
  const auto operationID = makeUUID();
  const auto marker = newProjectDeleteCancelFileURL();
  // Done before the maps are touched, so a failure here can return without undoing any
  // bookkeeping.
  if (!prepareProjectDeleteCancelDirectory(marker)) {
    context_.refuse("Project deletion unavailable",
                    "The cancellation channel could not be prepared. Nothing was deleted.");
    return;
  }
  neighbours_.cancelGuidanceSync(key);
  // The signature and the row order are taken before the run changes anything. The signature goes
  // with the discovery request at the end, and the order puts a restored row back in its place.
  const auto signature = neighbours_.ideDiscoverySignature();
  const auto order = IDEProjectPresentationPolicy::projectRootOrder(neighbours_.ideDiscoveryEntries());
  // Comes first among the records: the progress call below is dropped without it, and the active
  // root keys leave out a snapshot that has no identifier.
  projectDeleteOperationIDs_.insert_or_assign(key, operationID);
  neighbours_.reconcileBuildAcceleratorPreload();
  projectDeleteCancelFiles_.insert_or_assign(key, marker);
  projectDeleteSnapshots_.insert_or_assign(key, confirmation.ide);
  projectDeletePresentationOrders_.insert_or_assign(key, order);
  // The root stays validated while the engine moves its folder away.
  neighbours_.keepProjectRootsValidated(activeProjectDeleteSnapshotRootKeys());
  currentProjectDeleteKey_ = key;
  const bool dryRun = confirmation.dryRun;
  setProjectDeleteProgress(ProjectDeleteProgressState::make(
                               dryRun ? "Planning project deletion" : "Preparing project deletion", std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, true, false, "preparing"),
                           key, operationID);
  // Held until finishProjectDeleteOperation releases it for the current key, which every handled
  // outcome has to reach.
  neighbours_.setForegroundRunning(true);
  context_.statusText.set(dryRun ? "Planning project deletion" : "Deleting project");
  context_.output.set("");
  const auto weak = weakSelf(this);
  // The confirmation, marker and identifiers are copied into the task, so it depends on neither
  // the pending record nor the controller's lifetime.
  auto task = tasks_.start([weak, confirmation, key, operationID, marker, signature](TaskHandle task) {
    return projectDeleteBody(weak, task, confirmation, key, operationID, marker, signature);
  });
  projectDeleteTasks_.insert_or_assign(key, task);
  neighbours_.setForegroundTask(task);
}

bool ProjectDeleteController::prepareProjectDeleteCancelDirectory(const std::string& marker) {
  // The private folders are created 0700 on the way; the runner creates the marker only to cancel.
  if (!prepareCooperativeCancellationFile(marker)) return false;
  // Cuts the file name off the path: "/a/b/marker" gives "/a/b".
  const auto directory = marker.substr(0, marker.find_last_of('/'));
  // Sets the mode outright, so a folder that already existed with wider access is narrowed too.
  if (::chmod(directory.c_str(), 0700) != 0) return false;
  // A marker left in place would look like a cancel request as soon as the engine starts, so
  // failing to remove it stops the deletion.
  if (itemExists(marker) && ::unlink(marker.c_str()) != 0) return false;
  return true;
}

// ---- The engine run ---------------------------------------------------------------------------------

Async<void> ProjectDeleteController::projectDeleteBody(std::weak_ptr<ProjectDeleteController> weak, TaskHandle task,
                                                       ProjectDeleteConfirmation confirmation, std::string key,
                                                       std::string operationID, std::string marker,
                                                       std::string signature) {
  // Declared outside the block because the exclusion may have to be given back after the run, when
  // the controller may be gone.
  std::weak_ptr<SpotlightIndexingController> handlerRef;
  std::optional<bool> spotlightWasOwned;  // set once the exclusion was handed over
  EngineResult<ProjectDeleteResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    handlerRef = store->neighbours_.spotlightHandler();
    auto executable = store->context_.locateEngine();
    if (!executable) {
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      bool prepared = true;
      auto scanner = store->scanner_;
      // Let go before the first wait, so neither Spotlight nor the engine run keeps the controller
      // alive.
      store.reset();
      // A dry run leaves the Spotlight exclusion alone, so spotlightWasOwned stays empty and the
      // restore steps below are skipped.
      if (auto handler = handlerRef.lock(); handler && !confirmation.dryRun) {
        auto owned = co_await handler->prepareForProjectDeletion(confirmation.projectRoot);
        if (owned) {
          spotlightWasOwned = *owned;
        } else {
          // The engine is not started when Spotlight refuses; the error goes through the ordinary
          // failure path.
          prepared = false;
          result = std::unexpected(deleteError(spotlightFailure(owned.error())));
        }
      }
      // A cancel may have come in during the Spotlight wait. The engine is then not started, and
      // the failure path below gives the exclusion back if the folder is there.
      if (prepared && task->isCancelled()) {
        prepared = false;
        result = std::unexpected(EngineCallError(CancellationError{}));
      }
      if (prepared) {
        MainActor& actor = task->actor();
        // Each event is copied and posted to the main actor with this run's identifier, so one
        // that arrives after the end is dropped by setProjectDeleteProgress.
        auto progress = [&actor, weak, key, operationID](const ProjectDeleteProgressEvent& event) {
          actor.post([weak, key, operationID, event] {
            if (auto alive = weak.lock())
              alive->setProjectDeleteProgress(ProjectDeleteProgressState::fromEvent(event), key, operationID);
          });
        };
        OffMainAwaiter<EngineResult<ProjectDeleteResult>> run(
            actor, task->stopToken(),
            [scanner, exe = *executable, confirmation, marker, progress](std::stop_token stop) {
              return scanner->deleteProject(exe, confirmation.projectRoot, confirmation.applicationName,
                                            confirmation.configPath, confirmation.dryRun, marker,
                                            ProcessScannerClient::projectDeleteTimeoutSeconds, progress,
                                            std::move(stop));
            });
        result = co_await run;
        // A result that contradicts the confirmation is turned into an error. The task's
        // cancellation is not checked again here, since a folder that was removed must be reported
        // as removed even when the user asked to stop.
        if (result) {
          if (auto valid = validateProjectDeleteResult(*result, confirmation); !valid)
            result = std::unexpected(valid.error());
        }
      }
    }
  }
  if (!result) {
    // Looked up once and used twice: the exclusion is given back only to a folder that is still
    // there, and a cancellation counts as such only then.
    const bool exists = itemExists(confirmation.projectRoot);
    if (exists && spotlightWasOwned)
      co_await restoreSpotlightStateAfterUnsuccessfulProjectDelete(handlerRef, confirmation.projectRoot,
                                                                   *spotlightWasOwned);
    // Locked only after the restore, so the exclusion is given back even when the controller no
    // longer exists.
    auto store = weak.lock();
    if (!store) co_return;
    store->failProjectDelete(result.error(), exists, key, operationID, signature);
    co_return;
  }
  // After validation this leaves a real run that was cancelled before the folder was removed; a
  // dry run has no exclusion to return.
  if (!result->projectRemoved && spotlightWasOwned)
    co_await restoreSpotlightStateAfterUnsuccessfulProjectDelete(handlerRef, confirmation.projectRoot,
                                                                 *spotlightWasOwned);
  auto store = weak.lock();
  if (!store) co_return;
  store->finishProjectDelete(*result, confirmation, key, operationID, signature);
}

Async<void> ProjectDeleteController::restoreSpotlightStateAfterUnsuccessfulProjectDelete(
    std::weak_ptr<SpotlightIndexingController> handlerRef, std::string projectRoot, bool wasOwned) {
  // Its failure changes nothing for the delete's outcome.
  if (auto handler = handlerRef.lock())
    (void)co_await handler->restoreProjectExclusionAfterUnsuccessfulDeletion(std::move(projectRoot), wasOwned);
}

EngineResult<void> ProjectDeleteController::validateProjectDeleteResult(const ProjectDeleteResult& result,
                                                                        const ProjectDeleteConfirmation& confirmation) {
  // Both paths are compared in normalized form. An empty expected path is rejected, as it would
  // otherwise equal an empty path in the result.
  const auto expected = OverviewProcessGrouping::normalizedProjectPath(confirmation.projectRoot);
  bool valid = result.schemaVersion == ProjectDeleteResult::currentSchemaVersion && !expected.empty() &&
               OverviewProcessGrouping::normalizedProjectPath(result.projectRoot) == expected &&
               result.dryRun == confirmation.dryRun;
  if (valid) {
    // A plan must have removed nothing and left no cleanup. A real run that was not cancelled must
    // have removed the folder, with cleanup allowed to be pending. A cancelled one must have
    // exactly one of the two flags: false and true means it stopped before the removal, true and
    // false that it stopped during cleanup. Both true or both false is refused.
    if (confirmation.dryRun)
      valid = !result.projectRemoved && result.cleanupComplete;
    else if (!result.cancelled)
      valid = result.projectRemoved;
    else
      valid = result.projectRemoved != result.cleanupComplete;
  }
  if (!valid) return std::unexpected(deleteError(kInconsistentDeleteResult));
  return {};
}

// ---- Outcomes -------------------------------------------------------------------------------------------

void ProjectDeleteController::failProjectDelete(const EngineCallError& error, bool projectStillExists,
                                                const std::string& key, const std::string& operationID,
                                                const std::string& signature) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  // A cancellation with the folder gone is not reported as a harmless cancel; it takes the failure
  // branch and raises an alert.
  if (std::holds_alternative<CancellationError>(error) && projectStillExists) {
    context_.output.set("Project deletion cancelled; the project was not removed");
    // Has to come before the operation is finished, which erases the snapshot and order it reads.
    restoreProjectDeleteSnapshotIfNeeded(key);
    context_.statusText.set("Project deletion cancelled");
    finishProjectDeleteOperation(key, operationID);
  } else {
    restoreProjectDeleteSnapshotIfNeeded(key);
    auto alert = commandExecutionFailureAlert(error, "Project deletion failed", "delete-project command");
    context_.output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    context_.statusText.set("Project deletion failed");
    context_.serverActionSafetyAlert.set(std::move(alert));
    finishProjectDeleteOperation(key, operationID);
  }
  // Dry runs included: the list may have changed while the engine ran.
  neighbours_.requestDiscoveryAfterProjectDelete(signature, true, false);
}

void ProjectDeleteController::finishProjectDelete(const ProjectDeleteResult& result,
                                                  const ProjectDeleteConfirmation& confirmation, const std::string& key,
                                                  const std::string& operationID, const std::string& signature) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  context_.output.set(CommandOutputRetention::bounded(result.message));
  std::string status;
  bool alerts = false;
  // Orders the cases so that each later one can rely on the earlier ones. A real run that removed
  // nothing can only be a cancelled one, because validation refuses it otherwise. Removed and
  // cancelled means cleanup stopped part way; removed but incomplete means it is still pending.
  // These two raise an alert besides the status.
  if (result.dryRun) {
    status = result.cancelled ? "Project deletion cancelled" : "Project deletion plan completed";
  } else if (!result.projectRemoved) {
    status = "Project deletion cancelled";
  } else if (result.cancelled) {
    status = "Project removed; cleanup stopped";
    alerts = true;
  } else if (!result.cleanupComplete) {
    status = "Project removed; cleanup pending";
    alerts = true;
  } else {
    status = "Project deleted";
  }
  // Decided by the removal alone: a project whose cleanup stopped or is pending is forgotten too,
  // since its folder is gone.
  if (result.projectRemoved) {
    neighbours_.forgetDeletedProject(confirmation);
  } else {
    restoreProjectDeleteSnapshotIfNeeded(key);
  }
  context_.statusText.set(status);
  if (alerts)
    context_.serverActionSafetyAlert.set(
        ServerActionSafetyAlert{makeUUID(), status, result.message, std::nullopt, false});
  // Closed before discovery is asked for, so the row is no longer listed among the active
  // deletions when the request is made.
  finishProjectDeleteOperation(key, operationID);
  neighbours_.requestDiscoveryAfterProjectDelete(signature, false, result.dryRun);
}

void ProjectDeleteController::finishProjectDeleteOperation(const std::string& key, const std::string& operationID) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  // The entries may have been replaced during the run, so the saved order is applied once more.
  // They are set only when the order really differs, which spares a needless update.
  if (const auto order = projectDeletePresentationOrders_.find(key); order != projectDeletePresentationOrders_.end()) {
    auto reordered = IDEProjectPresentationPolicy::ordered(neighbours_.ideDiscoveryEntries(), order->second);
    if (reordered != neighbours_.ideDiscoveryEntries()) {
      neighbours_.setIdeDiscoveryEntries(std::move(reordered));
      neighbours_.reconcileBuildAcceleratorPreload();
    }
  }
  projectDeleteTasks_.erase(key);
  // Mirrors the start: the identifier changes first and the preload is reconciled next, so that
  // call sees the deletion as over.
  projectDeleteOperationIDs_.erase(key);
  neighbours_.reconcileBuildAcceleratorPreload();
  projectDeleteSnapshots_.erase(key);
  projectDeletePresentationOrders_.erase(key);
  if (auto states = projectDeleteProgressStates(); states.erase(key) > 0)
    projectDeleteProgressStates.set(std::move(states));
  if (const auto marker = projectDeleteCancelFiles_.find(key); marker != projectDeleteCancelFiles_.end()) {
    // The marker and its private folder go together; a failed removal changes nothing for the user.
    (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)
        .removeCancelFileDirectory(marker->second);
    projectDeleteCancelFiles_.erase(marker);
  }
  // The foreground belongs to the deletion that started last. When another key has become current,
  // ending this one must not release it.
  if (currentProjectDeleteKey_ == key) {
    currentProjectDeleteKey_.reset();
    neighbours_.setForegroundTask(nullptr);
    neighbours_.setForegroundRunning(false);
  }
}

void ProjectDeleteController::restoreProjectDeleteSnapshotIfNeeded(const std::string& key) {
  const auto snapshot = projectDeleteSnapshots_.find(key);
  if (snapshot == projectDeleteSnapshots_.end()) return;
  auto entries = neighbours_.ideDiscoveryEntries();
  // A row with this key may have stayed or come back through discovery; adding the snapshot as
  // well would show the project twice.
  for (const auto& entry : entries)
    if (neighbours_.projectDeleteKey(entry) == key) return;
  entries.push_back(snapshot->second);
  // The snapshot is appended at the end, so the list goes through the visibility rule and is then
  // sorted by the saved order, or by the canonical one if none was saved.
  entries = IDEProjectPresentationPolicy::visibleEntries(entries);
  if (const auto order = projectDeletePresentationOrders_.find(key); order != projectDeletePresentationOrders_.end())
    entries = IDEProjectPresentationPolicy::ordered(entries, order->second);
  else
    entries = IdeDiscoveryCanonicalOrdering::sorted(entries);
  neighbours_.setIdeDiscoveryEntries(std::move(entries));
  neighbours_.reconcileBuildAcceleratorPreload();
  neighbours_.reconcileSelectionsAfterRestoredRow();
}

// ---- Cancel ----------------------------------------------------------------------------------------------

void ProjectDeleteController::cancelProjectDelete(const std::string& key) {
  const auto operation = projectDeleteOperationIDs_.find(key);
  const auto task = projectDeleteTasks_.find(key);
  const auto& states = projectDeleteProgressStates();
  const auto state = states.find(key);
  // Asks for a live operation, a task and a progress state that can be cancelled and is not
  // cancelling yet, so repeated requests have no effect.
  if (operation == projectDeleteOperationIDs_.end() || task == projectDeleteTasks_.end() || !task->second ||
      state == states.end() || !state->second.isCancellable || state->second.isCancelling)
    return;
  auto next = state->second.requestingCancellation();
  // Copied because next is moved into the progress call before the status text is set.
  const auto message = next.message;
  const auto operationID = operation->second;
  const auto handle = task->second;
  // Marked as cancelling before the task is told to stop, so an engine event that arrives
  // afterwards cannot make the row look cancellable again.
  setProjectDeleteProgress(std::move(next), key, operationID);
  context_.statusText.set(message);
  // The runner turns the cancellation into the marker; the engine stops at its next checkpoint.
  handle->cancel();
}

}  // namespace velmora::mac
