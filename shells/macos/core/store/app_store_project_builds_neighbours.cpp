/*
 * Connects project Builds to the controllers the store owns, such as those for the foreground
 * command, the server lifecycle, discovery and the Build Accelerator. A Build asks its questions
 * here before and during its work, and reports results back through the setters, which pass them
 * to the controller that holds that state. The adapter caches nothing, so an answer is current
 * only at the moment of the call. Besides plain forwarding, a few methods combine several sources
 * into one answer or rebuild a published list.
 */
#include "store/app_store_project_builds_neighbours.hpp"

#include "remote_control/device_snapshot_presentation.hpp"
#include "server_ops/server_action_progress.hpp"

namespace velmora::mac {

// ---- The row and the store ---------------------------------------------------------------------

std::string AppStore::ProjectBuildsNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

std::optional<std::string> AppStore::ProjectBuildsNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::string AppStore::ProjectBuildsNeighbours::instanceTitle(const IdeDiscoveryEntry& entry) const {
  // The custom display names go in with the entry, so a row the user has renamed can be titled the
  // same way here as in the account device snapshot.
  return AccountDeviceSnapshotBuilder::instanceTitle(entry, store_.idePreferences_->customIDEDisplayNames());
}

std::string AppStore::ProjectBuildsNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

std::expected<std::string, std::string> AppStore::ProjectBuildsNeighbours::newProjectBuildCancelFileURL() const {
  return store_.newProjectBuildCancelFileURL();
}

bool AppStore::ProjectBuildsNeighbours::blockServerStartOnLowMemory() const {
  return store_.blockServerStartOnLowMemory();
}

bool AppStore::ProjectBuildsNeighbours::isPreparingForApplicationTermination() const {
  // The flag is read anew on each call, so work that waits between steps has to ask again instead
  // of keeping an earlier answer.
  return store_.isPreparingForApplicationTermination_;
}

// ---- The project's other work ------------------------------------------------------------------

bool AppStore::ProjectBuildsNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                   const std::string& action) {
  // The database side takes the project root and the display name separately, so the entry is
  // split here. The project delete neighbours pass the same pair without needing an entry.
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::ProjectBuildsNeighbours::isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const {
  // A restore state can exist without being active, so its presence alone is not enough. With no
  // state the answer is false, and with a state present isActive decides.
  const auto restore = store_.database_->databaseRestoreState(entry);
  return restore && restore->isActive();
}

bool AppStore::ProjectBuildsNeighbours::isMinimalUIThemeUpdating(const std::string& projectKey) const {
  // The key is looked up exactly as given, so the caller must pass it in the form the set stores.
  // The clone and delete neighbours query this same set with the normalized project path; a raw
  // path spelled differently would simply not be found and would read as "not updating".
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(projectKey);
}

bool AppStore::ProjectBuildsNeighbours::hasProjectWebResourcesOperation(const std::string& projectKey) const {
  return store_.webResources_->projectWebResourcesOperations().contains(projectKey);
}

bool AppStore::ProjectBuildsNeighbours::isRunningMaintenance(const std::string& projectKey) const {
  return store_.ideMaintenance_->isRunningMaintenance(projectKey);
}

bool AppStore::ProjectBuildsNeighbours::isIDEOpeningOrClosing(const std::string& ideKey) const {
  // The three checks cover different stretches of the work, and one hit is enough. For example, a
  // key that is absent from openingIDEKeys but still has an open task gives true, so a Build does
  // not take the IDE for idle while that task exists.
  const auto& sessions = *store_.ideSessions_;
  return sessions.openingIDEKeys().contains(ideKey) || sessions.hasOpenIDETask(ideKey) ||
         sessions.closingIDEKeys().contains(ideKey);
}

bool AppStore::ProjectBuildsNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginConfigurationReady(entry);
}

bool AppStore::ProjectBuildsNeighbours::isFastServerModeLifecycleRunning() const {
  // The presence of an execution value is what counts as running; its contents are not examined.
  return store_.fastServerMode_->fastServerModeLifecycleExecution().has_value();
}

// ---- The app's one foreground command ----------------------------------------------------------

bool AppStore::ProjectBuildsNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

const TaskHandle& AppStore::ProjectBuildsNeighbours::foregroundTask() const {
  // The result refers to the handle held by the foreground controller. Copy it if the earlier task
  // must still be known after setForegroundTask puts another in its place.
  return store_.foreground_->currentTask();
}

void AppStore::ProjectBuildsNeighbours::setForegroundTask(TaskHandle task) {
  // The handle and the running flag travel through separate calls. This one passes on only the
  // handle, so a caller that also means to change what isForegroundRunning reports uses
  // setForegroundRunning.
  store_.foreground_->setCurrentTask(std::move(task));
}

void AppStore::ProjectBuildsNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

// ---- The Build Accelerator around a Build ------------------------------------------------------

bool AppStore::ProjectBuildsNeighbours::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorUpdating(entry);
}

bool AppStore::ProjectBuildsNeighbours::isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorDesiredEnabled(entry);
}

BuildAcceleratorForegroundSteps& AppStore::ProjectBuildsNeighbours::buildAcceleratorForeground() {
  // The caller gets the accelerator controller itself, seen through the narrower foreground steps
  // interface, so those steps act on the live state and not on a copy.
  return *store_.buildAccelerator_;
}

void AppStore::ProjectBuildsNeighbours::reconcileSelectedProjectBuildAcceleratorPreload() {
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

// ---- The server lifecycle ----------------------------------------------------------------------

const ServerLifecycleReads& AppStore::ProjectBuildsNeighbours::serverLifecycle() const {
  // Only a const view is handed out. Changes to the lifecycle go through the separate methods
  // below, which keeps the writes a Build can make down to a named few.
  return *store_.serverLifecycle_;
}

void AppStore::ProjectBuildsNeighbours::setServerFailed(bool failed, const std::string& lifecycleKey) {
  store_.serverLifecycle_->setOverviewFailed(failed, lifecycleKey);
}

void AppStore::ProjectBuildsNeighbours::blockServerAction(ServerActionSafetyAlert alert) {
  store_.serverLifecycle_->blockOverviewServerAction(std::move(alert));
}

void AppStore::ProjectBuildsNeighbours::addServerStartMemoryWarning(ServerActionSafetyAlert warning) {
  // The list is copied, extended and set again as a whole, because set replaces the old value.
  // With warnings A and B present, adding C publishes A, B, C. Nothing is compared on the way in,
  // so adding C twice lists it twice.
  auto warnings = store_.serverStartMemoryWarnings();
  warnings.push_back(std::move(warning));
  store_.serverStartMemoryWarnings.set(std::move(warnings));
}

bool AppStore::ProjectBuildsNeighbours::markPostBuildStopEligible(const std::string& lifecycleKey,
                                                                  const std::string& phaseID,
                                                                  const std::string& ownerID) {
  return store_.serverLifecycle_->markPostBuildStopEligible(lifecycleKey, phaseID, ownerID);
}

void AppStore::ProjectBuildsNeighbours::clearPostBuildStopEligibility(const std::string& lifecycleKey) {
  // Clearing names only the lifecycle key, without the phase and owner that
  // markPostBuildStopEligible takes, so a caller cannot limit it to its own mark through this
  // call.
  store_.serverLifecycle_->clearPostBuildStopEligibility(lifecycleKey);
}

// ---- A Stop or Reload queued behind a launching command ----------------------------------------

void AppStore::ProjectBuildsNeighbours::supersedeQueuedServerAction(const std::string& lifecycleKey) {
  store_.serverLifecycle_->supersedeQueuedServerAction(lifecycleKey);
}

void AppStore::ProjectBuildsNeighbours::deferServerAction(const std::string& lifecycleKey,
                                                          DeferredServerAction action) {
  // The action is moved on, so its contents belong to the lifecycle controller afterwards. The key
  // stays a reference and is only lent for the call.
  store_.serverLifecycle_->deferServerAction(lifecycleKey, std::move(action));
}

void AppStore::ProjectBuildsNeighbours::queueStartingServerAction(const std::string& lifecycleKey,
                                                                  PendingStartingServerAction action) {
  store_.serverLifecycle_->queueStartingServerAction(lifecycleKey, std::move(action));
}

void AppStore::ProjectBuildsNeighbours::settleServerLaunchStoppedAfterBuild(const std::string& lifecycleKey) {
  store_.serverLifecycle_->settleServerLaunchStoppedAfterBuild(lifecycleKey);
}

// ---- The process picture -----------------------------------------------------------------------

const OverviewProcessPresentation& AppStore::ProjectBuildsNeighbours::processPresentation() const {
  return store_.processPresentation();
}

bool AppStore::ProjectBuildsNeighbours::isProcessTopologyAuthoritative() const {
  return store_.isProcessTopologyAuthoritative();
}

void AppStore::ProjectBuildsNeighbours::invalidateProcessSnapshotRefresh() {
  store_.discovery_->invalidateProcessSnapshotRefresh();
}

void AppStore::ProjectBuildsNeighbours::restartProcessPollingLoopForCadenceChange() {
  store_.discovery_->restartProcessPollingLoopForCadenceChange();
}

void AppStore::ProjectBuildsNeighbours::refreshProcessSnapshotAfterIDEStateChange() {
  store_.discovery_->refreshProcessSnapshotAfterIDEStateChange();
}

// ---- The lifecycle projection and the remote channels ------------------------------------------

void AppStore::ProjectBuildsNeighbours::lifecycleProjectionChanged() { store_.runLifecycleProjectionRefresh(); }

TaskHandle AppStore::ProjectBuildsNeighbours::startAppOwnedBuildControlProjectionFence(
    std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, std::string projectRoot, std::string applicationName,
    std::function<void()> settle) {
  // The gate, the strings and the callback arrive by value and are moved along, so the fence does
  // not depend on the caller's variables staying alive. Moving the gate gives up only this copy of
  // the shared pointer: a caller that kept its own still shares the same gate with the fence. The
  // returned handle is the caller's means of following the task.
  return store_.accountDeviceServices().startAppOwnedBuildControlProjectionFence(
      std::move(gate), std::move(projectRoot), std::move(applicationName), std::move(settle));
}

void AppStore::ProjectBuildsNeighbours::acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) {
  store_.notificationHooks_->acceptSystemLifecycleEvents(events);
}

// ---- What the IDE build monitors follow --------------------------------------------------------

bool AppStore::ProjectBuildsNeighbours::isMonitoringActive() const {
  // Both the wish and the actual state must hold. If monitoring is no longer desired but is still
  // active, the first operand already gives false, so the IDE build monitors do not follow a
  // monitor that is on its way out.
  return store_.monitoringDesiredActive_ && store_.isProcessMonitoringActive();
}

std::string AppStore::ProjectBuildsNeighbours::notificationConfigPath() const {
  // The path is taken from the current Telegram binding and returned as a copy, so it does not
  // change under the caller when a new binding is published. Ask again to see the new one.
  return store_.telegramBinding().configPath;
}

std::vector<IdeDiscoveryEntry> AppStore::ProjectBuildsNeighbours::enrichmentEntries() const {
  // The membership coordinator derives the result from the current discovery entries, so it need
  // not equal that list. It comes back by value and stays usable after discovery replaces its own.
  return store_.discovery_->ideMembershipCoordinator().enrichmentEntries(store_.ideDiscoveryEntries());
}

}  // namespace velmora::mac
