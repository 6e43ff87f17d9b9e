// Project delete from the app: after the user confirms, the engine deletes (or, for a dry run,
// plans deleting) a project's folder as one run under a private cancel marker while its progress
// lines reach the row. The store checks the engine's result against the confirmation, then either
// forgets the project everywhere or puts its row back as it was. Every late update is fenced by the
// key's operation identifier.

#include <sys/stat.h>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "runner/cooperative_cancellation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

const std::string kDeleteCancelFolder = "ProjectDeleteCancel";
// Used by validateProjectDeleteResult when the engine's reply contradicts what was confirmed. It
// promises a refresh because failProjectDelete requests discovery after every failure.
const std::string kInconsistentDeleteResult =
    "Engine returned an inconsistent project deletion result. The project list will be refreshed before the outcome "
    "is inferred.";

// Wraps a plain message in the same error type that engine calls return, so Spotlight and
// validation failures travel through failProjectDelete like an engine failure.
EngineCallError deleteError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// Only the Other alternative carries text worth showing; an empty description or a different
// alternative falls back to the fixed sentence.
std::string spotlightFailure(const SpotlightError& error) {
  if (const auto* other = std::get_if<SpotlightError::Other>(&error.value); other && !other->description.empty())
    return other->description;
  return "Spotlight could not release the project's indexing exclusion before the deletion.";
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. An empty path,
// or any lstat failure, counts as absent.
bool itemExists(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

// ---- Progress and bookkeeping ------------------------------------------------------------------------

std::optional<ProjectDeleteProgressState> AppStore::projectDeleteProgress(const IdeDiscoveryEntry& entry) const {
  const auto& states = projectDeleteProgressStates();
  const auto found = states.find(projectDeleteKey(entry));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// The fence for late callbacks: an identifier matches only while its own run is registered under
// the key. Once the run has finished, or another has replaced it, the old identifier is refused.
bool AppStore::isCurrentProjectDeleteOperation(const std::string& key, const std::string& operationID) const {
  const auto found = projectDeleteOperationIDs_.find(key);
  return found != projectDeleteOperationIDs_.end() && found->second == operationID;
}

// Publishes a row's progress, but only for the run that currently owns the key. Events posted by
// the engine thread can arrive after the run has ended, and they are dropped here.
void AppStore::setProjectDeleteProgress(ProjectDeleteProgressState state, const std::string& key,
                                        const std::string& operationID) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  auto states = projectDeleteProgressStates();
  // Once cancellation was asked for, a later engine event never makes the row cancellable again.
  if (const auto current = states.find(key); current != states.end() && current->second.isCancelling &&
                                             !state.isCancelling) {
    // Example: the row is cancelling and an engine event arrives with isCancelling false. The
    // event's other details are kept, but the flags become not cancellable and cancelling, so a
    // second cancel request is refused.
    state.isCancellable = false;
    state.isCancelling = true;
  }
  // An unchanged state is not published again. The comparison comes after the flags are adjusted,
  // so it sees what would really be stored.
  if (const auto current = states.find(key); current != states.end() && current->second == state) return;
  states.insert_or_assign(key, std::move(state));
  projectDeleteProgressStates.set(std::move(states));
}

std::string AppStore::newProjectDeleteCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(environment_).makeMarkerPath(kDeleteCancelFolder);
}

// A snapshot counts only while its key also has an operation identifier.
// finishProjectDeleteOperation erases the identifier before the snapshot, so a finishing run
// already stops counting here. Roots that normalize to nothing are skipped.
std::set<std::string> AppStore::activeProjectDeleteSnapshotRootKeys() const {
  std::set<std::string> keys;
  for (const auto& [key, snapshot] : projectDeleteSnapshots_) {
    if (!projectDeleteOperationIDs_.contains(key)) continue;
    if (auto root = OverviewProcessGrouping::normalizedProjectPath(snapshot.projectRoot()); !root.empty())
      keys.insert(std::move(root));
  }
  return keys;
}

// Tells whether other work prevents a delete. Asking also waits for running server action safety
// refreshes; starting an already confirmed delete passes false and ignores them.
bool AppStore::isProjectDeleteBlocked(const IdeDiscoveryEntry& entry, bool consultsServerActionSafety) {
  const bool buildAccelerator = buildAccelerator_->isBuildAcceleratorUpdating(entry);
  const bool busy = foreground_->isRunning() ||
                    (consultsServerActionSafety && !serverActionSafetyRefreshTasks_.empty()) ||
                    webResources_->isProjectWebResourcesActive(entry) ||
                    minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
                        OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())) ||
                    buildAccelerator;
  // Only the Build Accelerator case explains itself in the status text; the other causes block
  // silently. It is evaluated up front, so its message appears even if another cause also holds.
  if (busy && buildAccelerator) statusText.set("Wait for Build Accelerator");
  return busy;
}

// ---- Asking and starting -----------------------------------------------------------------------------

void AppStore::requestIDEProjectDelete(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun) {
  // Nothing is deleted here: after the checks, the request is only stored as a pending
  // confirmation for the window. The busy check precedes the missing-folder refusal, so a busy app
  // shows no refusal.
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Delete Project")) return;
  if (isProjectDeleteBlocked(entry, true)) return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_->refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  // A row that already shows delete progress cannot be asked about again.
  if (projectDeleteProgress(entry)) return;
  // The application name, config path and dry-run flag are fixed at this moment. The run and its
  // result check use these values, so a selection changed while the window is open does not alter
  // what was confirmed.
  projectDeleteToConfirm.set(ProjectDeleteConfirmation{
      makeUUID(), entry, entry.id(), entry.displayName(), root,
      std::string(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry)))),
      effectiveConfigPath(configPath), dryRun});
}

void AppStore::runConfirmedProjectDelete(const ProjectDeleteConfirmation& record) {
  // A copy: the record may be the pending confirmation, which the window clears afterwards.
  const ProjectDeleteConfirmation confirmation = record;
  // The checks from the request are repeated, because a restore or another job may have started
  // while the confirmation was open.
  if (database_->blockActiveDatabaseRestore(confirmation.projectRoot, confirmation.projectName, "Delete Project"))
    return;
  if (isProjectDeleteBlocked(confirmation.ide, false)) return;
  const auto key = projectDeleteKey(confirmation.ide);
  // One run per key: while a task is registered, a repeated confirmation does nothing. An empty
  // key is refused because all the bookkeeping below is stored under it.
  if (key.empty() || projectDeleteTasks_.contains(key)) return;
  const auto operationID = makeUUID();
  const auto marker = newProjectDeleteCancelFileURL();
  // The marker is prepared before any state is recorded, so a refusal leaves nothing to undo.
  if (!prepareProjectDeleteCancelDirectory(marker)) {
    context_->refuse("Project deletion unavailable",
                     "The cancellation channel could not be prepared. Nothing was deleted.");
    return;
  }
  agentGuidance_->cancelApplicationAgentsGuidanceSync(key, true);
  // The signature and row order are taken before the run changes anything. The signature goes to
  // the discovery request at the end, and the order puts the rows back where they were.
  const auto signature = ideDiscoverySignature_;
  const auto order = IDEProjectPresentationPolicy::projectRootOrder(ideDiscoveryEntries());
  // The identifier must be stored before the first setProjectDeleteProgress call, which would
  // otherwise drop the update. activeProjectDeleteSnapshotRootKeys also needs it, together with
  // the snapshot stored below.
  projectDeleteOperationIDs_.insert_or_assign(key, operationID);
  buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  projectDeleteCancelFiles_.insert_or_assign(key, marker);
  projectDeleteSnapshots_.insert_or_assign(key, confirmation.ide);
  projectDeletePresentationOrders_.insert_or_assign(key, order);
  // The root stays validated while the engine moves its folder away.
  if (auto roots = validatedProjectRoots()) {
    const auto deleting = activeProjectDeleteSnapshotRootKeys();
    roots->insert(deleting.begin(), deleting.end());
    publishValidatedProjectRoots(std::move(*roots));
  }
  // Marks this run as the owner of the foreground state. finishProjectDeleteOperation releases the
  // foreground only if the key still matches.
  currentProjectDeleteKey_ = key;
  const bool dryRun = confirmation.dryRun;
  setProjectDeleteProgress(
      ProjectDeleteProgressState::make(dryRun ? "Planning project deletion" : "Preparing project deletion",
                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false,
                                       "preparing"),
      key, operationID);
  // From here isProjectDeleteBlocked reports busy for every project, so a second delete cannot
  // start until this one releases the foreground.
  foreground_->setIsRunning(true);
  statusText.set(dryRun ? "Planning project deletion" : "Deleting project");
  output.set("");
  // The task holds only a weak reference, so a long engine run does not keep the store alive.
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto task = storeTasks_->start([weak, confirmation, key, operationID, marker, signature](TaskHandle task) {
    return projectDeleteBody(weak, task, confirmation, key, operationID, marker, signature);
  });
  // cancelProjectDelete finds the task through this entry, while the foreground gets the same
  // handle.
  projectDeleteTasks_.insert_or_assign(key, task);
  foreground_->setCurrentTask(task);
}

bool AppStore::prepareProjectDeleteCancelDirectory(const std::string& marker) {
  // The private folders are created 0700 on the way; the runner creates the marker only to cancel.
  if (!prepareCooperativeCancellationFile(marker)) return false;
  // Everything before the last slash: for a marker at /a/b/c the folder is /a/b.
  const auto directory = marker.substr(0, marker.find_last_of('/'));
  // Sets the mode explicitly, so the folder ends up private to the user even if it already existed
  // with wider permissions.
  if (::chmod(directory.c_str(), 0700) != 0) return false;
  // A leftover marker would look like a cancel request before the engine had started. Because
  // itemExists does not follow links, a dangling link is found too, and unlink removes the link,
  // not its target.
  if (itemExists(marker) && ::unlink(marker.c_str()) != 0) return false;
  return true;
}

// ---- The engine run ---------------------------------------------------------------------------------

Async<void> AppStore::projectDeleteBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                        ProjectDeleteConfirmation confirmation, std::string key,
                                        std::string operationID, std::string marker, std::string signature) {
  // The handler is kept outside the inner scope because the restore steps need it after the store
  // reference has been released.
  std::weak_ptr<SpotlightIndexingController> handlerRef;
  std::optional<bool> spotlightWasOwned;  // set once the exclusion was handed over
  // A starting value only; each path through the block below replaces it before it is read.
  EngineResult<ProjectDeleteResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    handlerRef = store->spotlightProjectDeletionLifecycleHandler;
    auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      bool prepared = true;
      // The scanner is copied out and the store released before the first co_await, so neither the
      // Spotlight wait nor the engine run holds the store.
      auto scanner = store->scanner_;
      store.reset();
      // A dry run leaves the folder in place, so it never touches the Spotlight exclusion. If the
      // handler no longer exists, the delete goes ahead without this step.
      if (auto handler = handlerRef.lock(); handler && !confirmation.dryRun) {
        auto owned = co_await handler->prepareForProjectDeletion(confirmation.projectRoot);
        if (owned) {
          spotlightWasOwned = *owned;
        } else {
          prepared = false;
          result = std::unexpected(deleteError(spotlightFailure(owned.error())));
        }
      }
      // The user may cancel while Spotlight is being prepared. The engine is then never started,
      // and since spotlightWasOwned is already set, the failure path hands the exclusion back.
      if (prepared && task->isCancelled()) {
        prepared = false;
        result = std::unexpected(EngineCallError(CancellationError{}));
      }
      if (prepared) {
        // Progress is posted to the main actor instead of touching the store from the engine's
        // thread. The event is copied because the posted closure runs after the callback has
        // returned, and the operation identifier lets the store discard it if the run is over.
        MainActor& actor = task->actor();
        auto progress = [&actor, weak, key, operationID](const ProjectDeleteProgressEvent& event) {
          actor.post([weak, key, operationID, event] {
            if (auto alive = weak.lock())
              alive->setProjectDeleteProgress(ProjectDeleteProgressState::fromEvent(event), key, operationID);
          });
        };
        // The blocking engine call runs off the main actor and receives the task's stop token,
        // which is how handle->cancel() in cancelProjectDelete reaches the runner. Its inputs are
        // captured by value.
        OffMainAwaiter<EngineResult<ProjectDeleteResult>> run(
            actor, task->stopToken(),
            [scanner, exe = *executable, confirmation, marker, progress](std::stop_token stop) {
              return scanner->deleteProject(exe, confirmation.projectRoot, confirmation.applicationName,
                                            confirmation.configPath, confirmation.dryRun, marker,
                                            ProcessScannerClient::projectDeleteTimeoutSeconds, progress,
                                            std::move(stop));
            });
        result = co_await run;
        // A reply that arrived but does not fit the confirmation becomes an error, so it takes the
        // failure path and never reaches finishProjectDelete.
        if (result) {
          if (auto valid = validateProjectDeleteResult(*result, confirmation); !valid)
            result = std::unexpected(valid.error());
        }
      }
    }
  }
  if (!result) {
    // An error does not say whether the folder survived, so the disk is asked. If the folder is
    // gone there is no exclusion to restore, and failProjectDelete will not call the run a plain
    // cancellation.
    const bool exists = itemExists(confirmation.projectRoot);
    if (exists && spotlightWasOwned)
      co_await restoreSpotlightStateAfterUnsuccessfulProjectDelete(handlerRef, confirmation.projectRoot,
                                                                   *spotlightWasOwned);
    // The store is locked again only after the restore has been awaited; it may have disappeared
    // meanwhile.
    auto store = weak.lock();
    if (!store) co_return;
    store->failProjectDelete(result.error(), exists, key, operationID, signature);
    co_return;
  }
  // A valid result can still leave the project in place, when a cancel took effect before removal.
  // A dry run never set spotlightWasOwned, so it restores nothing.
  if (!result->projectRemoved && spotlightWasOwned)
    co_await restoreSpotlightStateAfterUnsuccessfulProjectDelete(handlerRef, confirmation.projectRoot,
                                                                 *spotlightWasOwned);
  auto store = weak.lock();
  if (!store) co_return;
  store->finishProjectDelete(*result, confirmation, key, operationID, signature);
}

Async<void> AppStore::restoreSpotlightStateAfterUnsuccessfulProjectDelete(
    std::weak_ptr<SpotlightIndexingController> handlerRef, std::string projectRoot, bool wasOwned) {
  // Its failure changes nothing for the delete's outcome.
  if (auto handler = handlerRef.lock())
    (void)co_await handler->restoreProjectExclusionAfterUnsuccessfulDeletion(std::move(projectRoot), wasOwned);
}

// Accepts a result only if its schema version, project and dry-run flag match the confirmation and
// its outcome flags agree with each other.
EngineResult<void> AppStore::validateProjectDeleteResult(const ProjectDeleteResult& result,
                                                         const ProjectDeleteConfirmation& confirmation) {
  const auto expected = OverviewProcessGrouping::normalizedProjectPath(confirmation.projectRoot);
  // The empty check matters: without it, two roots that both normalize to nothing would compare
  // equal and pass.
  bool valid = result.schemaVersion == ProjectDeleteResult::currentSchemaVersion && !expected.empty() &&
               OverviewProcessGrouping::normalizedProjectPath(result.projectRoot) == expected &&
               result.dryRun == confirmation.dryRun;
  if (valid) {
    // A dry run must have removed nothing and left no cleanup. An uncancelled delete must have
    // removed the project, though cleanup may be pending. A cancelled delete needs exactly one
    // flag: removed without complete cleanup means it stopped during cleanup, and not removed with
    // complete cleanup means it stopped earlier. Both true or both false is rejected.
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

void AppStore::failProjectDelete(const EngineCallError& error, bool projectStillExists, const std::string& key,
                                 const std::string& operationID, const std::string& signature) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  // Only a cancellation that left the folder on disk is reported quietly. If the folder is gone,
  // the same error raises the failure alert.
  if (std::holds_alternative<CancellationError>(error) && projectStillExists) {
    output.set("Project deletion cancelled; the project was not removed");
    // The row must be restored before finishProjectDeleteOperation, which erases the snapshot and
    // the saved order that the restore reads.
    restoreProjectDeleteSnapshotIfNeeded(key);
    statusText.set("Project deletion cancelled");
    finishProjectDeleteOperation(key, operationID);
  } else {
    restoreProjectDeleteSnapshotIfNeeded(key);
    auto alert = commandExecutionFailureAlert(error, "Project deletion failed", "delete-project command");
    // The full engine output is preferred when the alert carries details, and the text is bounded
    // before it is shown.
    output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    statusText.set("Project deletion failed");
    serverActionSafetyAlert.set(std::move(alert));
    finishProjectDeleteOperation(key, operationID);
  }
  // Dry runs included: the list may have changed while the engine ran.
  requestDiscoveryAfterProjectDelete(signature, true, false);
}

void AppStore::finishProjectDelete(const ProjectDeleteResult& result, const ProjectDeleteConfirmation& confirmation,
                                   const std::string& key, const std::string& operationID,
                                   const std::string& signature) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  output.set(CommandOutputRetention::bounded(result.message));
  std::string status;
  bool alerts = false;
  // The order of the tests decides the wording. Example: a real run with projectRemoved true,
  // cancelled false and cleanupComplete false passes the first three tests and ends as cleanup
  // pending, with an alert.
  if (result.dryRun) {
    status = result.cancelled ? "Project deletion cancelled" : "Project deletion plan completed";
  } else if (!result.projectRemoved) {
    // Only a cancelled run gets here, because validation rejects an uncancelled delete that did
    // not remove the project.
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
  if (result.projectRemoved) {
    recordDeletedProjectAccountDeviceAbsence(confirmation);
    // Advancing the counters and clearing the two remembered values means that nothing recorded
    // about membership before the deletion still matches the current state.
    ++ideMembershipGeneration_;
    ++ideMembershipRevision_;
    completeLocalMembershipAuthorityGeneration_.reset();
    lastEnrichedIDEMembershipRevision_.reset();
    ideMembershipCoordinator_.removeProjectRoot(confirmation.projectRoot);
    serverLifecycleMembershipContinuity_.retire({confirmation.projectRoot});
    ideMembershipCacheReplacementRequired_ = true;
    removeValidatedProjectRoot(confirmation.projectRoot);
    removeDeletedIDEProject(confirmation);
  } else {
    // Covers dry runs as well as cancelled deletes: the project still exists, so its row has to be
    // in the list.
    restoreProjectDeleteSnapshotIfNeeded(key);
  }
  statusText.set(status);
  // The project is gone but cleanup is unfinished, so the status text alone is not enough and the
  // engine's message is also shown as an alert.
  if (alerts) serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), status, result.message, std::nullopt, false});
  finishProjectDeleteOperation(key, operationID);
  requestDiscoveryAfterProjectDelete(signature, false, result.dryRun);
}

// Ends a run and releases all it held. The first call erases the operation identifier, so a
// repeated call for the same run stops at the fence.
void AppStore::finishProjectDeleteOperation(const std::string& key, const std::string& operationID) {
  if (!isCurrentProjectDeleteOperation(key, operationID)) return;
  // Discovery may have reordered the rows during the run. The order saved at the start is applied
  // while it is still stored, and the list is published only if something moved.
  if (const auto order = projectDeletePresentationOrders_.find(key); order != projectDeletePresentationOrders_.end()) {
    auto reordered = IDEProjectPresentationPolicy::ordered(ideDiscoveryEntries(), order->second);
    if (reordered != ideDiscoveryEntries()) {
      setIdeDiscoveryEntries(std::move(reordered));
      buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
    }
  }
  // The key is still used after these erasures, so callers must pass a string that does not live
  // inside one of the maps.
  projectDeleteTasks_.erase(key);
  projectDeleteOperationIDs_.erase(key);
  buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  projectDeleteSnapshots_.erase(key);
  projectDeletePresentationOrders_.erase(key);
  // The progress goes after the identifier, so an event still waiting on the main actor cannot
  // bring it back. The map is published only if an entry was really removed.
  if (auto states = projectDeleteProgressStates(); states.erase(key) > 0) projectDeleteProgressStates.set(std::move(states));
  if (const auto marker = projectDeleteCancelFiles_.find(key); marker != projectDeleteCancelFiles_.end()) {
    // The marker and its private folder go together; a failed removal changes nothing for the user.
    (void)CancelMarkerRoot::forEnvironment(environment_).removeCancelFileDirectory(marker->second);
    projectDeleteCancelFiles_.erase(marker);
  }
  // A run that no longer owns the foreground must not clear another job's running state.
  if (currentProjectDeleteKey_ == key) {
    currentProjectDeleteKey_.reset();
    foreground_->setCurrentTask(nullptr);
    foreground_->setIsRunning(false);
  }
}

// Puts the row back from the snapshot taken at the start. It does nothing if the snapshot is gone
// or the list still has a row with this key, so the row is never duplicated.
void AppStore::restoreProjectDeleteSnapshotIfNeeded(const std::string& key) {
  const auto snapshot = projectDeleteSnapshots_.find(key);
  if (snapshot == projectDeleteSnapshots_.end()) return;
  auto entries = ideDiscoveryEntries();
  for (const auto& entry : entries)
    if (projectDeleteKey(entry) == key) return;
  entries.push_back(snapshot->second);
  entries = IDEProjectPresentationPolicy::visibleEntries(entries);
  // The order saved when the delete began returns the row to its old place; the canonical sorting
  // is used only when no order was saved.
  if (const auto order = projectDeletePresentationOrders_.find(key); order != projectDeletePresentationOrders_.end())
    entries = IDEProjectPresentationPolicy::ordered(entries, order->second);
  else
    entries = IdeDiscoveryCanonicalOrdering::sorted(entries);
  setIdeDiscoveryEntries(std::move(entries));
  buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  // The selections are reconciled after the list is published, so they are checked against entries
  // that include the restored row.
  reconcileIDEApplicationSelections();
  reconcileIDEEnvironmentSelections();
}

// ---- Cancel ----------------------------------------------------------------------------------------------

void AppStore::cancelProjectDelete(const std::string& key) {
  // A cancel needs a registered run with a live task and a row that is cancellable and not already
  // cancelling; otherwise the call does nothing.
  const auto operation = projectDeleteOperationIDs_.find(key);
  const auto task = projectDeleteTasks_.find(key);
  const auto& states = projectDeleteProgressStates();
  const auto state = states.find(key);
  if (operation == projectDeleteOperationIDs_.end() || task == projectDeleteTasks_.end() || !task->second ||
      state == states.end() || !state->second.isCancellable || state->second.isCancelling)
    return;
  // The message, identifier and handle are copied first, because setProjectDeleteProgress replaces
  // the map that the state iterator points into and next is moved from.
  auto next = state->second.requestingCancellation();
  const auto message = next.message;
  const auto operationID = operation->second;
  const auto handle = task->second;
  // The row is marked as cancelling before the task is told to stop, so later engine events meet
  // the rule that keeps it that way.
  setProjectDeleteProgress(std::move(next), key, operationID);
  statusText.set(message);
  // The runner turns the cancellation into the marker; the engine stops at its next checkpoint.
  handle->cancel();
}

// Every Application the project could have been published under, so no instance of it lingers on
// other devices.
std::set<std::string> AppStore::accountDeviceIDEInstanceIDs(const ProjectDeleteConfirmation& confirmation) const {
  // Collects the confirmed name, the row's own application name and every selectable one. Names
  // may repeat; those that are equal after trimming give the same identifier, and the set keeps it
  // once.
  std::vector<std::string> names{confirmation.applicationName, confirmation.ide.applicationName()};
  const auto& selectable = confirmation.ide.selectableApplications();
  names.insert(names.end(), selectable.begin(), selectable.end());
  std::set<std::string> ids;
  for (const auto& name : names)
    ids.insert(AccountDeviceSnapshotBuilder::redactedIDEInstanceID(confirmation.projectRoot, text::trim(name)));
  return ids;
}

// The deleted project's instances stay hidden in the device list even before a new snapshot says so.
void AppStore::recordDeletedProjectAccountDeviceAbsence(const ProjectDeleteConfirmation& confirmation) {
  const auto ids = accountDeviceIDEInstanceIDs(confirmation);
  // New identifiers are added to those from earlier deletions, and the whole set is saved, so the
  // absences can outlast this session.
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.insert(ids.begin(), ids.end());
  AccountDeviceConfirmedAbsencePersistence::save(locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_, *userDefaults_);
}

}  // namespace velmora::mac
