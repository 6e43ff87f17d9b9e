/*
 * Answers the remote lifecycle controller from the store and passes its requests on to the
 * controllers the store holds. A process scan takes two steps: fetchProcessSnapshot gets the
 * result, then one of the two apply methods takes a snapshot or an error message together with a
 * refresh token. Device publishing pairs a hold with a later release that publishes only if
 * something is waiting. The few methods with logic of their own search for a Build owner, decide
 * on that release, or assemble what is to be published.
 */
#include "store/app_store_remote_lifecycle_neighbours.hpp"

namespace velmora::mac {

// ---- The account and the process picture -------------------------------------------------------

const AccountAuthState& AppStore::RemoteLifecycleNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
bool AppStore::RemoteLifecycleNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::RemoteLifecycleNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
// Tells whether monitoring is wanted, which is not the same as whether it runs. The two can
// differ, so this flag cannot stand in for isProcessMonitoringActive().
bool AppStore::RemoteLifecycleNeighbours::isMonitoringDesiredActive() const { return store_.monitoringDesiredActive_; }
bool AppStore::RemoteLifecycleNeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}
bool AppStore::RemoteLifecycleNeighbours::isProcessTopologyAuthoritative() const {
  return store_.isProcessTopologyAuthoritative();
}
bool AppStore::RemoteLifecycleNeighbours::allowsLiveWorkspaceOperations() const {
  return store_.allowsLiveWorkspaceOperations_;
}
void AppStore::RemoteLifecycleNeighbours::startProcessPolling(const std::string& projectRoot,
                                                              const std::string& applicationName) {
  store_.startProcessPolling(projectRoot, applicationName);
}
// Contains no co_await, so it is not a coroutine itself: it hands back the discovery controller's
// Async unchanged, and the task handle moves along with it.
Async<DiscoveryController::ProcessScanRefreshResult> AppStore::RemoteLifecycleNeighbours::fetchProcessSnapshot(
    TaskHandle task) {
  return store_.discovery_->fetchProcessSnapshot(std::move(task));
}
bool AppStore::RemoteLifecycleNeighbours::applySuccessfulProcessScan(
    const ProcessScanSnapshot& snapshot, const ProcessSnapshotRefreshCoordinator::Token& token) {
  return store_.discovery_->applySuccessfulProcessScan(snapshot, token);
}
bool AppStore::RemoteLifecycleNeighbours::applyFailedProcessScan(
    const std::string& message, const ProcessSnapshotRefreshCoordinator::Token& token) {
  return store_.discovery_->applyFailedProcessScan(message, token);
}

// ---- What this Mac publishes, the server actions and the Builds ---------------------------------

std::vector<IdeDiscoveryEntry> AppStore::RemoteLifecycleNeighbours::accountDeviceProjectedIDEEntries() const {
  // One snapshot object supplies both inputs and the projection over them: the publishable rows,
  // and the selected applications keyed by IDE ID. C++ does not fix which of the two arguments is
  // evaluated first, so neither call may rely on the other having run.
  const auto& snapshot = *store_.deviceSnapshot_;
  return snapshot.accountDeviceProjectedIDEEntries(snapshot.accountDevicePublishableIDEEntries(),
                                                   snapshot.accountDeviceSelectedApplicationsByIDEID());
}
// The scan, its capture time and the authority flag come from the caller, not from the store's
// present state. They must belong together, or the request would describe one scan with the time
// or authority of another.
AccountDeviceSessionPublishRequest AppStore::RemoteLifecycleNeighbours::currentAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot,
    bool processTopologyAuthoritative) const {
  return store_.deviceSnapshot_->currentAccountDeviceSessionPublishRequest(deviceID, capturedAt, processSnapshot,
                                                                         processTopologyAuthoritative);
}
Async<OverviewServerActionDispatchResult> AppStore::RemoteLifecycleNeighbours::awaitOverviewServerActionTerminal(
    OverviewServerAction action, IdeDiscoveryEntry entry, OverviewServerActionRequest request) {
  return store_.serverLifecycle_->awaitOverviewServerActionTerminal(action, std::move(entry), std::move(request));
}
RemoteAppOwnedBuildCancellationIntent AppStore::RemoteLifecycleNeighbours::remoteAppOwnedBuildCancellationIntent(
    const TelegramRemotePendingAction& action, const std::string& projectRoot, const std::string& applicationName) {
  return store_.projectBuilds_->remoteAppOwnedBuildCancellationIntent(action, projectRoot, applicationName);
}
// An owner counts as retained if either of two collections knows it: the project Build tasks or
// the lifecycle commands. For example, an owner "b7" held only by a lifecycle command passes
// through the loop without a match and is then found by the last line, so the answer is true.
bool AppStore::RemoteLifecycleNeighbours::isAppOwnedBuildOwnerRetained(const std::string& ownerID) const {
  // This map is not looked up by owner ID, so each command's ownerID is compared in turn.
  for (const auto& [key, command] : store_.projectBuilds_->ideProjectBuildTasks())
    if (command.ownerID == ownerID) return true;
  // The lifecycle commands are keyed by owner ID, so a direct lookup is enough here.
  return store_.projectBuilds_->appOwnedBuildLifecycleCommands().contains(ownerID);
}
// Returns a share in the journal, which keeps it alive for the caller even if the store drops its
// own pointer.
std::shared_ptr<TelegramRemoteActionJournal> AppStore::RemoteLifecycleNeighbours::telegramRemoteActionJournal() const {
  return store_.telegramRemoteActionJournal_;
}

// ---- The device services --------------------------------------------------------------------------

std::uint64_t AppStore::RemoteLifecycleNeighbours::accountDeviceServiceGeneration() const {
  return store_.devices_->accountDeviceServiceGeneration();
}
bool AppStore::RemoteLifecycleNeighbours::isAccountDeviceSnapshotPublishInFlight() const {
  return store_.devices_->isAccountDeviceSnapshotPublishInFlight();
}
// The counterpart is publishAccountDeviceSnapshotHeldByBarrier(), which has to follow once the
// barrier is over, or a publish that came due in the meantime is not picked up by this pair.
void AppStore::RemoteLifecycleNeighbours::holdScheduledAccountDeviceSnapshotPublish() {
  store_.devices_->holdScheduledAccountDeviceSnapshotPublish();
}
void AppStore::RemoteLifecycleNeighbours::publishAccountDeviceSnapshotHeldByBarrier() {
  auto& devices = *store_.devices_;
  // Either reason is enough: a projection still marked dirty, or a publish that came due behind
  // the barrier. If neither holds, nothing is scheduled, so a barrier during which nothing changed
  // causes no extra publish. The delay of 0 asks for no further wait.
  if (devices.snapshotEventPublicationState().hasPendingDirtyProjection() ||
      devices.hasAccountDeviceSnapshotPublishDueAfterBarrier())
    devices.scheduleAccountDeviceSnapshotPublish(0, false);
}
// The optional can be empty. It is returned by reference, so copy the value before
// noteAccountDeviceSnapshotCapturedAt() if the earlier time is still needed.
const std::optional<AccountInstant>& AppStore::RemoteLifecycleNeighbours::latestAccountDeviceSnapshotCapturedAt()
    const {
  return store_.devices_->latestAccountDeviceSnapshotCapturedAt();
}
void AppStore::RemoteLifecycleNeighbours::noteAccountDeviceSnapshotCapturedAt(AccountInstant capturedAt) {
  store_.devices_->noteAccountDeviceSnapshotCapturedAt(capturedAt);
}
// The callback is moved into the asynchronous work, so whatever it captures has to stay valid for
// as long as that work may run.
Async<AppOwnedBuildControlProjectionPublicationResult>
AppStore::RemoteLifecycleNeighbours::publishPostTerminalAccountDeviceSnapshot(
    TaskHandle task, ProcessScanSnapshot processSnapshot, AccountInstant capturedAt,
    std::function<void()> authorizationRefused) {
  return store_.devices_->publishPostTerminalSnapshot(std::move(task), std::move(processSnapshot), capturedAt,
                                                      std::move(authorizationRefused));
}

// ---- Telegram -------------------------------------------------------------------------------------

const TelegramNotificationBindingState& AppStore::RemoteLifecycleNeighbours::telegramBinding() const {
  return store_.telegramBinding();
}
TelegramRemoteControlSessionPayload
AppStore::RemoteLifecycleNeighbours::postTerminalTelegramRemoteControlSessionPayload(
    const ProcessScanSnapshot& processSnapshot) {
  auto& notifications = *store_.notifications_;
  // Uses the scan passed in and asks for a new observation time in Unix milliseconds for this
  // payload. Nothing is sent here; publishPostTerminalTelegramSnapshot() takes the finished
  // payload.
  return notifications.makeTelegramRemoteControlSessionPayload(
      true, processSnapshot, true, notifications.nextTelegramRemoteControlObservedAtUnixMs());
}
Async<AppOwnedBuildControlProjectionPublicationResult>
AppStore::RemoteLifecycleNeighbours::publishPostTerminalTelegramSnapshot(
    TaskHandle task, std::string telegramServerURL, TelegramRemoteControlSessionPayload telegramPayload) {
  return store_.notifications_->publishPostTerminalTelegramSnapshot(std::move(task), std::move(telegramServerURL),
                                                                    std::move(telegramPayload));
}
void AppStore::RemoteLifecycleNeighbours::scheduleTelegramRemoteControlSync(bool active) {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(active);
}

}  // namespace velmora::mac
