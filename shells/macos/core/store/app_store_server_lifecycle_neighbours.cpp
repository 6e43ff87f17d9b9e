/*
 * Answers the server lifecycle controller from the store: a row's choices and login, the process
 * picture, other work that holds the project, and the project's Builds. Much of it forwards to one
 * controller; the logic here combines answers, resets the process picture after a login change and
 * records app-owned Builds. Such a Build is first registered as an execution owner, then retained
 * with its task, later checked for a confirmed stop and at last finished. These steps share the
 * lifecycle commands, which are keyed by owner ID.
 */
#include "store/app_store_server_lifecycle_neighbours.hpp"

#include <chrono>

#include "remote_control/device_snapshot_presentation.hpp"

namespace velmora::mac {

// ---- The row's choices and login -----------------------------------------------------------------

std::optional<std::string> AppStore::ServerLifecycleNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::ServerLifecycleNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

// The title depends on the user's custom display names as well as on the entry, so it can change
// while the entry stays the same.
std::string AppStore::ServerLifecycleNeighbours::instanceTitle(const IdeDiscoveryEntry& entry) const {
  return AccountDeviceSnapshotBuilder::instanceTitle(entry, store_.idePreferences_->customIDEDisplayNames());
}

std::string AppStore::ServerLifecycleNeighbours::configurationScopeKey(const IdeDiscoveryEntry& entry) const {
  // The AppStore:: prefix is essential. Without it the name would resolve to this very method,
  // which would then call itself without end.
  return AppStore::configurationScopeKey(entry);
}

std::string AppStore::ServerLifecycleNeighbours::loginUsername(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->loginUsername(entry);
}

// Returns a copy of the password stored under the entry's ID, or nullopt if there is none. A
// stored empty password still gives a filled optional, so callers can tell "empty" from "not
// stored".
std::optional<std::string> AppStore::ServerLifecycleNeighbours::loginPassword(const IdeDiscoveryEntry& entry) const {
  const auto& passwords = store_.ideLogin_->ideLoginPasswords();
  const auto found = passwords.find(entry.id());
  return found == passwords.end() ? std::nullopt : std::optional(found->second);
}

bool AppStore::ServerLifecycleNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginConfigurationReady(entry);
}

bool AppStore::ServerLifecycleNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isEnvironmentSavePending(entry);
}

std::string AppStore::ServerLifecycleNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

// ---- The process picture -----------------------------------------------------------------------

std::vector<IdeDiscoveryEntry> AppStore::ServerLifecycleNeighbours::overviewIDEs() const {
  return store_.discovery_->overviewIDEs();
}

bool AppStore::ServerLifecycleNeighbours::isProcessPollingCurrent(const std::string& signature) const {
  // Three things must hold: monitoring is wanted, it is running, and it polls for this signature.
  // If it runs for "A" and the caller asks about "B", the answer is false; it is also false if the
  // loop still runs although monitoring is no longer wanted.
  return store_.monitoringDesiredActive_ && store_.isProcessMonitoringActive() &&
         store_.discovery_->processPollingSignature() == signature;
}

// The strings are values and are moved onward, so the refresh does not depend on the caller's
// strings while it is suspended.
Async<void> AppStore::ServerLifecycleNeighbours::refreshProcessesNow(TaskHandle task, std::string projectRoot,
                                                                     std::string applicationName,
                                                                     std::string signature) {
  return store_.discovery_->refreshProcessesNow(std::move(task), std::move(projectRoot), std::move(applicationName),
                                    std::move(signature));
}

// Clears what was learned under the old login. The steps belong together: leaving one out would
// keep part of the earlier picture in use.
void AppStore::ServerLifecycleNeighbours::discardProcessPictureAfterLoginChange() {
  // Comes first, so that a refresh begun under the old login is already invalid when the picture
  // is emptied and cannot count as current afterwards.
  store_.discovery_->invalidateProcessSnapshotRefresh();
  store_.processPresentation.set(OverviewProcessPresentation());
  // An empty presentation alone could be read as "no server is running". Dropping the authority
  // along with it marks the picture as unknown until a scan restores it.
  store_.setIsProcessTopologyAuthoritative(false);
  // With nullopt the memory monitors are reconciled against no process picture instead of the one
  // just discarded.
  store_.serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

// ---- The process picture the actions read --------------------------------------------------------

const OverviewProcessPresentation& AppStore::ServerLifecycleNeighbours::processPresentation() const {
  return store_.processPresentation();
}

bool AppStore::ServerLifecycleNeighbours::isProcessTopologyAuthoritative() const {
  return store_.isProcessTopologyAuthoritative();
}

// Tells whether monitoring runs at present; isMonitoringDesiredActive() tells whether it should.
// Ask both where a loop that is starting or ending makes a difference.
bool AppStore::ServerLifecycleNeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}

bool AppStore::ServerLifecycleNeighbours::isMonitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

void AppStore::ServerLifecycleNeighbours::restartProcessPollingLoopForCadenceChange() {
  store_.discovery_->restartProcessPollingLoopForCadenceChange();
}

Async<DiscoveryController::ProcessScanRefreshResult> AppStore::ServerLifecycleNeighbours::fetchProcessSnapshot(
    TaskHandle task) {
  return store_.discovery_->fetchProcessSnapshot(std::move(task));
}

bool AppStore::ServerLifecycleNeighbours::applySuccessfulProcessScan(
    const ProcessScanSnapshot& snapshot, const ProcessSnapshotRefreshCoordinator::Token& token) {
  return store_.discovery_->applySuccessfulProcessScan(snapshot, token);
}

// Works from the inside out: the coordinator reduces the discovered entries to the publishable
// ones, then the membership continuity merges those with what it holds. The result can therefore
// differ from ideDiscoveryEntries(), and one list should not be swapped for the other.
std::vector<IdeDiscoveryEntry> AppStore::ServerLifecycleNeighbours::serverLifecycleMembershipCandidates() const {
  return store_.discovery_->serverLifecycleMembershipContinuity().merging(
      store_.discovery_->ideMembershipCoordinator().publishableEntries(store_.ideDiscoveryEntries()));
}

// The three flags come from the caller and are not read again here, so the answer is only as
// current as they are. Take them from the same moment, or the decision mixes two states.
bool AppStore::ServerLifecycleNeighbours::permitsLifecycleActions(const IdeDiscoveryEntry& entry, bool isActionable,
                                                                  bool isServerRunning,
                                                                  bool processTopologyAuthoritative) const {
  return store_.discovery_->serverLifecycleMembershipContinuity().permitsLifecycleActions(
      entry, isActionable, isServerRunning, processTopologyAuthoritative);
}

bool AppStore::ServerLifecycleNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

// ---- The row's settings and what else holds its project ----------------------------------------

ServerLaunchProfile AppStore::ServerLifecycleNeighbours::serverLaunchProfile(const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->serverLaunchProfile(entry);
}

bool AppStore::ServerLifecycleNeighbours::isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationPortSavePending(entry);
}

bool AppStore::ServerLifecycleNeighbours::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
}

// Looks up a scope, not a row, so rows that share a scope get the same answer. The string has to
// be formed in the same way as the keys in the failed set.
bool AppStore::ServerLifecycleNeighbours::hasLoginCredentialSaveFailed(const std::string& scope) const {
  return store_.ideLogin_->loginCredentialSaveFailedScopes().contains(scope);
}

bool AppStore::ServerLifecycleNeighbours::isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginPasswordAvailable(entry);
}

bool AppStore::ServerLifecycleNeighbours::blockServerStartOnLowMemory() const {
  return store_.blockServerStartOnLowMemory();
}

// Not const, unlike isDatabaseRestoreActive() below; use that one for a plain question about a
// row.
bool AppStore::ServerLifecycleNeighbours::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                                     const std::optional<std::string>& projectName,
                                                                     const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(projectRoot, projectName, action);
}

bool AppStore::ServerLifecycleNeighbours::isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const {
  const auto restore = store_.database_->databaseRestoreState(entry);
  // No restore state gives false, and so does a state that is no longer active. The null test must
  // stay on the left, since it guards the dereference.
  return restore && restore->isActive();
}

bool AppStore::ServerLifecycleNeighbours::isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const {
  return store_.ideSessions_->isIDEOpenOperationActive(entry);
}

bool AppStore::ServerLifecycleNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

// Takes no row: a lifecycle mutation for any project makes this true. With one under way for
// project A it is also true while B is being considered; the next method asks about a single row.
bool AppStore::ServerLifecycleNeighbours::isFastServerModeLifecycleRunning() const {
  return store_.fastServerMode_->activeFastServerModeLifecycleMutation().has_value();
}

bool AppStore::ServerLifecycleNeighbours::isFastServerModeLifecycleMutationPending(
    const IdeDiscoveryEntry& entry) const {
  return store_.fastServerMode_->isFastServerModeLifecycleMutationPending(entry);
}

// ---- The Minimal UI Theme a launch brings the project to first ---------------------------------

bool AppStore::ServerLifecycleNeighbours::requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->requiresMinimalUIThemeStartPreflight(entry);
}

bool AppStore::ServerLifecycleNeighbours::isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->isMinimalUIThemeEnabled(entry);
}

Async<EngineResult<MinimalUIThemeReport>> AppStore::ServerLifecycleNeighbours::reconcileMinimalUIThemeForLaunch(
    TaskHandle task, std::string projectRoot, bool enabled, bool dryRun) {
  // The origin is explicitAction, so the mutation policy sees this as a requested change and not
  // an automatic one, although the launch brings it about. The caller's dryRun is passed through
  // unchanged.
  return store_.minimalUITheme_->reconcileMinimalUITheme(std::move(task), std::move(projectRoot), enabled, dryRun,
                                                         AppStoreAutomaticProjectMutationPolicy::Origin::explicitAction,
                                                         std::nullopt);
}

// ---- The Build Accelerator around a launch -----------------------------------------------------

BuildAcceleratorForegroundSteps& AppStore::ServerLifecycleNeighbours::buildAcceleratorForeground() {
  // Exposes the controller through its foreground-steps interface only. The reference does not own
  // it, so it must not be kept beyond the store's controller.
  return *store_.buildAccelerator_;
}

bool AppStore::ServerLifecycleNeighbours::isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorMutationPending(entry);
}

// ---- The project's Builds ----------------------------------------------------------------------

std::optional<std::string> AppStore::ServerLifecycleNeighbours::activeAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  return store_.projectBuilds_->activeAppOwnedBuildApplicationName(projectRoot);
}

std::optional<std::string> AppStore::ServerLifecycleNeighbours::projectedAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  return store_.projectBuilds_->projectedAppOwnedBuildApplicationName(projectRoot);
}

bool AppStore::ServerLifecycleNeighbours::isAppOwnedBuildActive(const std::string& projectRoot,
                                                                const std::string& applicationName) const {
  // Asks the execution coordinator directly, while isExactAppOwnedBuildActive() asks the Builds
  // controller. They are separate checks and not interchangeable.
  return store_.projectBuilds_->appOwnedBuildExecutionCoordinator().isActive(projectRoot, applicationName);
}

bool AppStore::ServerLifecycleNeighbours::isExactAppOwnedBuildActive(const std::string& projectRoot,
                                                                     const std::string& applicationName) const {
  return store_.projectBuilds_->isExactAppOwnedBuildActive(projectRoot, applicationName);
}

// The returned value reports on the dispatch, and the callback receives the settlement result, so
// a caller that needs the outcome must not stop at the return value. The callback's captures have
// to stay valid until then. An expectedOwnerID of nullopt names no particular owner.
ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult
AppStore::ServerLifecycleNeighbours::cancelExactAppOwnedBuild(
    const std::string& projectRoot, const std::string& applicationName,
    const std::optional<std::string>& expectedOwnerID,
    std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) {
  return store_.projectBuilds_->cancelExactAppOwnedBuild(projectRoot, applicationName, expectedOwnerID,
                                                         std::move(settlementCompletion));
}

// An empty result means there is no terminal phase to report for this owner, project and
// application, which is different from a phase that reports failure.
std::optional<AppOwnedBuildExecutionPhase> AppStore::ServerLifecycleNeighbours::retainedAppOwnedBuildTerminalPhase(
    const std::string& ownerID, const std::string& projectRoot, const std::string& applicationName) {
  return store_.projectBuilds_->retainedAppOwnedBuildTerminalPhase(ownerID, projectRoot, applicationName);
}

bool AppStore::ServerLifecycleNeighbours::isExactAppOwnedBuildCancellationPending(
    const std::string& projectRoot, const std::string& applicationName) const {
  return store_.projectBuilds_->isExactAppOwnedBuildCancellationPending(projectRoot, applicationName);
}

bool AppStore::ServerLifecycleNeighbours::isAppOwnedBuildStopSettling(const std::string& projectRoot,
                                                                      const std::string& applicationName) const {
  return store_.projectBuilds_->isAppOwnedBuildStopSettling(projectRoot, applicationName);
}

bool AppStore::ServerLifecycleNeighbours::hasCoherentActiveIDEProjectBuildTasks() const {
  return store_.projectBuilds_->hasCoherentActiveIDEProjectBuildTasks();
}

std::optional<std::string> AppStore::ServerLifecycleNeighbours::currentPostBuildServerStopOwnerID(
    const std::string& lifecycleKey, const std::string& projectRoot, const std::string& applicationName) const {
  return store_.projectBuilds_->currentPostBuildServerStopOwnerID(lifecycleKey, projectRoot, applicationName);
}

// The request is moved onward whatever the answer. A caller that needs it again after false must
// pass a copy.
bool AppStore::ServerLifecycleNeighbours::queuePostBuildServerActionIfNeeded(
    PendingStartingServerAction request, const std::string& lifecycleKey,
    const std::optional<ServerActionSafetyTargetIdentity>& identity) {
  return store_.projectBuilds_->queuePostBuildServerActionIfNeeded(std::move(request), lifecycleKey, identity);
}

// Value and error are both strings, so the compiler cannot catch a mix-up. Test the result before
// use, or an error message could be taken for the cancel file's location.
std::expected<std::string, std::string> AppStore::ServerLifecycleNeighbours::newProjectBuildCancelFileURL() const {
  return store_.newProjectBuildCancelFileURL();
}

// Has to succeed before retainAppOwnedBuildLifecycleCommand(), which refuses an owner that is not
// registered.
bool AppStore::ServerLifecycleNeighbours::registerAppOwnedBuildExecutionOwner(
    const AppOwnedBuildExecutionOwner& owner) {
  return store_.projectBuilds_->registerAppOwnedBuildExecutionOwner(owner);
}

// Stores the running command of a registered Build owner, then opens its remote intent window and
// starts its projection fence. Returns false with nothing changed if the owner is unknown or
// already has a command. The task handle is taken by value, so on refusal only this copy of it is
// dropped.
bool AppStore::ServerLifecycleNeighbours::retainAppOwnedBuildLifecycleCommand(
    const AppOwnedBuildExecutionOwner& owner, const std::optional<std::string>& lifecyclePhaseID, TaskHandle task,
    const std::optional<std::string>& cancelFileURL,
    const std::optional<AppOwnedBuildControlProjectionFenceHandle>& controlProjectionFence) {
  auto& builds = *store_.projectBuilds_;
  // Guards against overwriting. If owner "b1" is retained twice, the first call adds the record;
  // the second finds the ID and returns false, so the first task and its gate stay in place.
  if (!builds.appOwnedBuildExecutionCoordinator().isRegistered(owner) ||
      builds.appOwnedBuildLifecycleCommands().contains(owner.id))
    return false;
  AppOwnedBuildLifecycleCommand record;
  record.owner = owner;
  record.lifecyclePhaseID = lifecyclePhaseID;
  record.task = std::move(task);
  // Each record gets its own new gate, held by shared_ptr so that copies of the record refer to
  // the same gate.
  record.buildTerminalGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  record.cancelFileURL = cancelFileURL;
  record.controlProjectionFence = controlProjectionFence;
  // auto makes a copy of the map, which is extended and handed back through the setter. Nothing
  // may change the stored commands between this line and the setter, or that change would be lost.
  auto commands = builds.appOwnedBuildLifecycleCommands();
  commands.emplace(owner.id, std::move(record));
  builds.setAppOwnedBuildLifecycleCommands(std::move(commands));
  // Runs after the record is stored, so the owner's command can already be found when the window
  // opens. The start is wall-clock time in whole milliseconds since 1970, with the remainder cut
  // off: 1700000000.9996 seconds becomes 1700000000999.
  builds.beginAppOwnedBuildRemoteIntentWindow(
      owner.id, owner.projectKey, owner.applicationName,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Receives only the owner's ID, which is why the record with its fence handle is stored
  // beforehand.
  store_.deviceSnapshot_->startAppOwnedBuildLifecycleControlProjectionFence(owner.id);
  return true;
}

void AppStore::ServerLifecycleNeighbours::acceptAppOwnedBuildExecutionEvents(
    const std::vector<AppOwnedBuildExecutionEvent>& events, const AppOwnedBuildExecutionOwner& owner) {
  store_.projectBuilds_->acceptAppOwnedBuildExecutionEvents(events, owner);
}

// The owner is optional, so an event can be passed on even when no owner is known for it; nullopt
// is forwarded as it is.
void AppStore::ServerLifecycleNeighbours::acceptAppOwnedBuildCooperativeSettlementEvent(
    const EngineCommandCooperativeSettlementEvent& event, const std::optional<AppOwnedBuildExecutionOwner>& owner) {
  store_.projectBuilds_->acceptAppOwnedBuildCooperativeSettlementEvent(event, owner);
}

bool AppStore::ServerLifecycleNeighbours::completePostBuildServerStopAfterCommandTerminalIfNeeded(
    const AppOwnedBuildExecutionOwner& owner, const std::string& lifecycleKey) {
  return store_.projectBuilds_->completePostBuildServerStopAfterCommandTerminalIfNeeded(owner, lifecycleKey);
}

bool AppStore::ServerLifecycleNeighbours::hasConfirmedAppOwnedBuildStop(
    const AppOwnedBuildExecutionOwner& owner) const {
  const auto& commands = store_.projectBuilds_->appOwnedBuildLifecycleCommands();
  const auto it = commands.find(owner.id);
  // The ID alone is not enough: the stored owner must equal the one asked about, so a record with
  // the same ID but other owner data does not count. A missing record or any phase other than
  // stopped also gives false. Ask before the record is removed, because afterwards the answer
  // would be "not confirmed".
  return it != commands.end() && it->second.owner == owner &&
         it->second.observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped;
}

void AppStore::ServerLifecycleNeighbours::finishAppOwnedBuildLifecycleCommand(
    const AppOwnedBuildExecutionOwner& owner) {
  store_.projectBuilds_->finishAppOwnedBuildLifecycleCommand(owner);
}

// ---- The lifecycle projection and the notifications --------------------------------------------

void AppStore::ServerLifecycleNeighbours::lifecycleProjectionChanged() {
  // Schedules the sync instead of doing it here, so the projection may still be the old one when
  // this returns.
  store_.scheduleLifecycleActionProjectionSync();
}

void AppStore::ServerLifecycleNeighbours::acceptSystemLifecycleEvents(
    const std::vector<VelmoraLifecycleEvent>& events) {
  store_.notificationHooks_->acceptSystemLifecycleEvents(events);
}

// ---- What follows a changed login --------------------------------------------------------------

void AppStore::ServerLifecycleNeighbours::reconcileSelectedProjectBuildAcceleratorPreload() {
  // Passes nullopt, so no particular value is given and the choice is left to the controller.
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

// The delay is in nanoseconds: one second is 1000000000, and a value of 500 meant as milliseconds
// would be only half a microsecond. The type is unsigned, so a negative result from a subtraction
// would turn into an enormous delay.
void AppStore::ServerLifecycleNeighbours::scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) {
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(delayNanoseconds, false);
}

}  // namespace velmora::mac
