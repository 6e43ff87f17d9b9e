// Members of the store that belong to later subsystems. Until those land, each is here as a
// no-op that answers as if its work never ran (predicates false, queries none or empty), so the
// store's own flow calls them in their places; actions report their names to `hookObserver`.

#include "store/app_store.hpp"

namespace velmora::mac {

namespace {
const std::string kNotAvailableYet = "This operation is not available in this build yet.";
}  // namespace

// Project builds and the Build Accelerator.
void AppStore::acceptFreshBuildPresentationProcessEvidence(const std::optional<ProcessScanSnapshot>&,
                                                           const ProcessScanSnapshot&) {
  noteHook("acceptFreshBuildPresentationProcessEvidence");
}
std::optional<std::string> AppStore::activeAppOwnedBuildApplicationName(const std::string&) const {
  return std::nullopt;
}
std::optional<std::string> AppStore::projectedAppOwnedBuildApplicationName(const std::string&) const {
  return std::nullopt;
}
void AppStore::cancelAllBuildAcceleratorOperations() { noteHook("cancelAllBuildAcceleratorOperations"); }
void AppStore::cancelExactAppOwnedBuild(const std::string&, const std::string&) {
  noteHook("cancelExactAppOwnedBuild");
}
bool AppStore::isBuildAcceleratorUpdating(const IdeDiscoveryEntry&) const { return false; }
std::optional<std::string> AppStore::buildAcceleratorMessage(const IdeDiscoveryEntry&) const { return std::nullopt; }
void AppStore::setBuildAcceleratorEnabled(bool, const IdeDiscoveryEntry&, bool) {
  noteHook("setBuildAcceleratorEnabled");
}
void AppStore::setUsesBuildAcceleratorByDefault(bool, bool) { noteHook("setUsesBuildAcceleratorByDefault"); }
bool AppStore::isBuildPresentationActive(const IdeDiscoveryEntry&) const { return false; }
bool AppStore::isCleaningProject(const IdeDiscoveryEntry&) const { return false; }
bool AppStore::canCancelProjectBuild(const IdeDiscoveryEntry&) const { return false; }
bool AppStore::canStartIDEProjectBuild(const IdeDiscoveryEntry&) const { return false; }
std::optional<IDEMaintenanceProgressState> AppStore::maintenanceProgress(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
bool AppStore::isExactAppOwnedBuildCancellationPending(const std::string&, const std::string&) const { return false; }
std::optional<ProcessScanSnapshot> AppStore::processSnapshotForBuildPresentation() const {
  return processPresentation().snapshot;
}
void AppStore::reconcileIdeaBuildMonitors() { noteHook("reconcileIdeaBuildMonitors"); }
void AppStore::requestAppOwnedLifecycleBuildCancellation(const AppOwnedBuildExecutionOwner&, const std::string&) {
  noteHook("requestAppOwnedLifecycleBuildCancellation");
}
void AppStore::requestIDEProjectBuildCancellation(const std::string&, const IDEProjectBuildCommand&,
                                                  const std::string&) {
  noteHook("requestIDEProjectBuildCancellation");
}
void AppStore::runIDEProjectBuildTask(const std::string&, const IdeDiscoveryEntry&, bool) {
  noteHook("runIDEProjectBuildTask");
}
void AppStore::runIDEMaintenanceAction(const std::string&, const IdeDiscoveryEntry&, bool) {
  noteHook("runIDEMaintenanceAction");
}
void AppStore::scheduleBuildAcceleratorInspections(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("scheduleBuildAcceleratorInspections");
}
void AppStore::scheduleBuildAcceleratorReconciliation(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("scheduleBuildAcceleratorReconciliation");
}

// IDE sessions and settings.
bool AppStore::canOpenIDEFromOverview(const IdeDiscoveryEntry&) const { return false; }
bool AppStore::isIDEOpen(const IdeDiscoveryEntry&) const { return false; }
bool AppStore::isIDEOpenOperationActive(const IdeDiscoveryEntry&) const { return false; }
std::optional<std::string> AppStore::ideOpenOperationAvailability(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
std::optional<PortableRuntimeInstallProgress> AppStore::runtimeInstallProgress(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
bool AppStore::isLightweightIDEEnabled(const IdeDiscoveryEntry&) const { return false; }
std::optional<std::string> AppStore::lightweightIDEUpdateMessage(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::setLightweightIDEEnabled(bool, const IdeDiscoveryEntry&, bool) { noteHook("setLightweightIDEEnabled"); }
void AppStore::setUsesLightweightIDEByDefault(bool, bool) { noteHook("setUsesLightweightIDEByDefault"); }
bool AppStore::isMinimalUIThemeEnabled(const IdeDiscoveryEntry&) const { return false; }
std::optional<MinimalUIThemeState> AppStore::minimalUIThemeState(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
std::optional<std::string> AppStore::minimalUIThemeMessage(const IdeDiscoveryEntry&) const { return std::nullopt; }
std::optional<std::string> AppStore::minimalUIThemeErrorMessage(const IdeDiscoveryEntry&) const { return std::nullopt; }
void AppStore::setMinimalUIThemeEnabled(bool, const IdeDiscoveryEntry&, bool) { noteHook("setMinimalUIThemeEnabled"); }
void AppStore::setUsesMinimalUIThemeByDefault(bool, bool) { noteHook("setUsesMinimalUIThemeByDefault"); }
void AppStore::openIDE(const IdeDiscoveryEntry&, bool) { noteHook("openIDE"); }
void AppStore::openIDEFromOverview(const IdeDiscoveryEntry&, bool) { noteHook("openIDEFromOverview"); }
void AppStore::closeIDE(const IdeDiscoveryEntry&, const std::string&, bool) { noteHook("closeIDE"); }
void AppStore::cancelAllMinimalUIThemeReconciliations(bool) { noteHook("cancelAllMinimalUIThemeReconciliations"); }
void AppStore::cancelLightweightIDEInspection() { noteHook("cancelLightweightIDEInspection"); }
void AppStore::reconcileIDEApplicationSelections() { noteHook("reconcileIDEApplicationSelections"); }
void AppStore::reconcileIDEEnvironmentSelections() { noteHook("reconcileIDEEnvironmentSelections"); }
void AppStore::scheduleAPDAccessRefresh(const IdeDiscoveryEntry&, bool) { noteHook("scheduleAPDAccessRefresh"); }
void AppStore::scheduleAPDAccessRefreshes() {
  noteHook("scheduleAPDAccessRefreshes");
  if (!monitoringDesiredActive_) return;
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    scheduleAPDAccessRefresh(entry, false);
}
void AppStore::scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry&, bool) {
  noteHook("scheduleApplicationAgentsGuidanceSync");
}
void AppStore::scheduleLightweightIDEInspections(const std::vector<IdeDiscoveryEntry>&, std::uint64_t, std::uint64_t,
                                                 const std::string&, std::uint64_t) {
  noteHook("scheduleLightweightIDEInspections");
}
void AppStore::scheduleLightweightIDEReconciliation(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("scheduleLightweightIDEReconciliation");
}
void AppStore::setAPDAccessEnabled(bool, const IdeDiscoveryEntry&) { noteHook("setAPDAccessEnabled"); }
void AppStore::setLoginUsername(const std::string&, const IdeDiscoveryEntry&) { noteHook("setLoginUsername"); }
void AppStore::setLoginPassword(const std::string&, const IdeDiscoveryEntry&) { noteHook("setLoginPassword"); }
std::optional<std::string> AppStore::selectedEnvironmentOverride(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::setSelectedEnvironmentName(const std::string&, const IdeDiscoveryEntry&, const std::string&) {
  noteHook("setSelectedEnvironmentName");
}
void AppStore::setApplicationPort(std::uint16_t, const IdeDiscoveryEntry&, const std::string&) {
  noteHook("setApplicationPort");
}
std::expected<void, std::string> AppStore::inspectApplicationVMArguments(const IdeDiscoveryEntry&, const std::string&) {
  noteHook("inspectApplicationVMArguments");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> AppStore::saveApplicationVMArguments(const std::string&, const std::string&,
                                                                      const IdeDiscoveryEntry&, const std::string&) {
  noteHook("saveApplicationVMArguments");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> AppStore::inspectIDEPlugins(const IdeDiscoveryEntry&) {
  noteHook("inspectIDEPlugins");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> AppStore::inspectApplicationAgentsGuidance(const IdeDiscoveryEntry&) {
  noteHook("inspectApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> AppStore::setApplicationAgentsGuidance(const std::string&, bool,
                                                                        const IdeDiscoveryEntry&, bool) {
  noteHook("setApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}

// Project and database operations.
std::set<std::string> AppStore::activeProjectDeleteSnapshotRootKeys() const { return {}; }
void AppStore::applyPendingClonedProjectPowerSaveModes(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("applyPendingClonedProjectPowerSaveModes");
}
void AppStore::applyPendingClonedProjectDetailedMessages(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("applyPendingClonedProjectDetailedMessages");
}
void AppStore::applyPendingClonedProjectNotificationDelivery(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("applyPendingClonedProjectNotificationDelivery");
}
void AppStore::applyPendingClonedProjectAPDAccess(const std::vector<IdeDiscoveryEntry>&) {
  noteHook("applyPendingClonedProjectAPDAccess");
}
bool AppStore::blockActiveDatabaseRestore(const std::string&, const std::optional<std::string>&, const std::string&) {
  noteHook("blockActiveDatabaseRestore");
  return false;
}
void AppStore::cancelAllProjectWebResourcesOperations() { noteHook("cancelAllProjectWebResourcesOperations"); }
void AppStore::cancelProjectDelete(const std::string&) { noteHook("cancelProjectDelete"); }
void AppStore::cloneProject(const IdeDiscoveryEntry&, bool) { noteHook("cloneProject"); }
void AppStore::cancelProjectClone(const IdeDiscoveryEntry&) { noteHook("cancelProjectClone"); }
std::optional<ProjectCloneProgressState> AppStore::cloneProgress(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
std::optional<IDEDatabaseAccessState> AppStore::databaseAccessState(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::refreshDatabaseAccess(const IdeDiscoveryEntry&, const std::string&) {
  noteHook("refreshDatabaseAccess");
}
std::string AppStore::databaseRestoreBackupPath(const IdeDiscoveryEntry&) const { return {}; }
void AppStore::setDatabaseRestoreBackupPath(const std::string&, const IdeDiscoveryEntry&) {
  noteHook("setDatabaseRestoreBackupPath");
}
std::optional<DatabaseRestoreRowState> AppStore::databaseRestoreState(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::requestIDEProjectDatabaseRestore(const IdeDiscoveryEntry&) {
  noteHook("requestIDEProjectDatabaseRestore");
}
void AppStore::dismissDatabaseRestoreConfirmation() { noteHook("dismissDatabaseRestoreConfirmation"); }
bool AppStore::importProject(const std::vector<std::string>&) {
  noteHook("importProject");
  return false;
}
std::optional<ProjectWebResourcesOperation> AppStore::projectWebResourcesState(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::toggleProjectWebResources(const IdeDiscoveryEntry&, bool) { noteHook("toggleProjectWebResources"); }
void AppStore::reconcileSQLApplyStatusPolling() { noteHook("reconcileSQLApplyStatusPolling"); }
void AppStore::requestIDEProjectDelete(const IdeDiscoveryEntry&, const std::string&, bool) {
  noteHook("requestIDEProjectDelete");
}
std::optional<ProjectDeleteProgressState> AppStore::projectDeleteProgress(const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::runConfirmedDatabaseRestore(const DatabaseRestoreConfirmation&) {
  noteHook("runConfirmedDatabaseRestore");
}
void AppStore::runConfirmedProjectDelete(const ProjectDeleteConfirmation&) { noteHook("runConfirmedProjectDelete"); }
void AppStore::runConfirmedSQLApply(const SQLApplyConfirmation&) { noteHook("runConfirmedSQLApply"); }
void AppStore::runIDEProjectSQLBundle(const SQLGenerationCommandBundle&, const IdeDiscoveryEntry&, const std::string&) {
  noteHook("runIDEProjectSQLBundle");
}
void AppStore::runIDEProjectSQLApply(const SQLGenerationCommandBundle&, const IdeDiscoveryEntry&, const std::string&) {
  noteHook("runIDEProjectSQLApply");
}
void AppStore::cancelIDEProjectSQLApply(const SQLGenerationCommandBundle&, const IdeDiscoveryEntry&) {
  noteHook("cancelIDEProjectSQLApply");
}
std::optional<SQLApplyJobStatus> AppStore::sqlApplyStatus(const SQLGenerationCommandBundle&,
                                                          const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
bool AppStore::isPreparingIDEProjectSQLApply(const SQLGenerationCommandBundle&, const IdeDiscoveryEntry&) const {
  return false;
}
std::optional<SQLGenerationRowState> AppStore::sqlGenerationState(const SQLGenerationCommandBundle&,
                                                                  const IdeDiscoveryEntry&) const {
  return std::nullopt;
}
void AppStore::runProjectClone(const std::string&, const std::string&, const IdeDiscoveryEntry&, bool) {
  noteHook("runProjectClone");
}
void AppStore::scheduleFullSQLApplyStatusRefresh() { noteHook("scheduleFullSQLApplyStatusRefresh"); }

// Notifications and Telegram.
void AppStore::connectTelegramNotifications() { noteHook("connectTelegramNotifications"); }
void AppStore::openTelegramBindingDeepLink() { noteHook("openTelegramBindingDeepLink"); }
void AppStore::cancelTelegramBinding() { noteHook("cancelTelegramBinding"); }
void AppStore::removeTelegramNotifications() { noteHook("removeTelegramNotifications"); }
void AppStore::reconcileTelegramRemoteActionPolling() { noteHook("reconcileTelegramRemoteActionPolling"); }
void AppStore::refreshSystemNotificationAuthorization() { noteHook("refreshSystemNotificationAuthorization"); }
void AppStore::requestSystemNotificationAuthorization(bool, bool) {
  noteHook("requestSystemNotificationAuthorization");
}
void AppStore::resumePendingTelegramBindingPollingIfNeeded() {
  noteHook("resumePendingTelegramBindingPollingIfNeeded");
}
void AppStore::scheduleTelegramRemoteControlSync(bool) { noteHook("scheduleTelegramRemoteControlSync"); }
void AppStore::setServerRelayLifecycleNotificationsEnabled(int, bool, const std::string&) {
  noteHook("setServerRelayLifecycleNotificationsEnabled");
}
void AppStore::setSystemLifecycleNotificationsEnabled(bool) { noteHook("setSystemLifecycleNotificationsEnabled"); }
void AppStore::setTelegramServerLifecycleNotificationsEnabled(bool) {
  noteHook("setTelegramServerLifecycleNotificationsEnabled");
}
void AppStore::startLifecycleNotificationOutboxDrainLoopIfNeeded() {
  noteHook("startLifecycleNotificationOutboxDrainLoopIfNeeded");
}
void AppStore::startNativeMacOSLifecycleNotificationDrainLoopIfNeeded() {
  noteHook("startNativeMacOSLifecycleNotificationDrainLoopIfNeeded");
}

// Account session and profile.
void AppStore::addPasskeyFromSettings(const std::string&, const std::string&, bool) {
  noteHook("addPasskeyFromSettings");
}
void AppStore::clearLocalAccountSession() { noteHook("clearLocalAccountSession"); }
void AppStore::dismissPostRegistrationPasskeyPrompt() { noteHook("dismissPostRegistrationPasskeyPrompt"); }
bool AppStore::isAccountProfileOperationBusy() const { return false; }
void AppStore::loadAccountProfileDetails() { noteHook("loadAccountProfileDetails"); }
void AppStore::logoutAccount() { noteHook("logoutAccount"); }
bool AppStore::resumeRegistrationContinuationIfNeeded() {
  noteHook("resumeRegistrationContinuationIfNeeded");
  return false;
}
void AppStore::startAccountSessionValidationRetry() { noteHook("startAccountSessionValidationRetry"); }
void AppStore::stopAccountSecurityNotificationPolling() { noteHook("stopAccountSecurityNotificationPolling"); }
void AppStore::validateStoredAccountSession() { noteHook("validateStoredAccountSession"); }

// Devices and remote control.
std::set<std::string> AppStore::accountDeviceKnownProjectRootRecoveryEntryIDs() const { return {}; }
std::vector<IdeDiscoveryEntry> AppStore::accountDevicePublishableIDEEntries() const { return {}; }
void AppStore::applyCurrentAccountDeviceProjectionLocally() { noteHook("applyCurrentAccountDeviceProjectionLocally"); }
void AppStore::ensureAccountDeviceSnapshotHeartbeat(std::uint64_t) { noteHook("ensureAccountDeviceSnapshotHeartbeat"); }
bool AppStore::hasCompleteLocalMembershipAuthority() const { return false; }
bool AppStore::hasFreshServerCompatibleAccountDeviceMembershipAuthority() const { return false; }
bool AppStore::hasExclusiveLifecycleProjectionFence() const { return false; }
void AppStore::recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool>) {
  noteHook("recordCompleteLocalMembershipAbsenceMarkers");
}
void AppStore::refreshAccountDevices() { noteHook("refreshAccountDevices"); }
void AppStore::requestAccountDeviceSnapshotRefresh(const AccountDevice&) {
  noteHook("requestAccountDeviceSnapshotRefresh");
}
void AppStore::unlinkAccountDevice(const AccountDevice&) { noteHook("unlinkAccountDevice"); }
void AppStore::renameAccountDevice(const AccountDevice&, const std::string&) { noteHook("renameAccountDevice"); }
void AppStore::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
}
void AppStore::scheduleAccountDeviceSnapshotPublish(std::uint64_t, bool) {
  noteHook("scheduleAccountDeviceSnapshotPublish");
}
void AppStore::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  noteHook("startPostTerminalAccountDeviceSnapshotRecoveryIfPossible");
}

// Device-to-device project transfer.
void AppStore::requestAccountDeviceCloneToCurrentDevice(const AccountDevice&, const std::string&, bool) {
  noteHook("requestAccountDeviceCloneToCurrentDevice");
}
void AppStore::acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("acceptAccountDeviceCloneRequest");
}
void AppStore::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest&, const std::string&,
                                                const std::string&) {
  noteHook("submitAccountDeviceCloneDecision");
}
void AppStore::dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("dismissAccountDeviceCloneRequest");
}
void AppStore::prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&) {
  noteHook("prepareAccountDeviceCloneTransfer");
}
void AppStore::downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&, const std::optional<std::string>&,
                                                  bool) {
  noteHook("downloadAccountDeviceCloneTransfer");
}
void AppStore::cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest&) {
  noteHook("cancelAccountDeviceCloneOperation");
}

}  // namespace velmora::mac
