#include "store/app_store_devices_neighbours.hpp"

namespace velmora::mac {

// ---- Devices -------------------------------------------------------------------------------------------

const AccountAuthState& AppStore::DevicesNeighbours::accountAuthState() const { return store_.accountAuthState(); }
Async<AccountAuthResult<AccountSignedInClientAndSession>> AppStore::DevicesNeighbours::signedInClientAndSession(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  return store_.accountSession().signedInClientAndSession(std::move(task), minimumAccessValidity,
                                                          std::move(rejectedAccessToken));
}
void AppStore::DevicesNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
bool AppStore::DevicesNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
std::optional<std::string> AppStore::DevicesNeighbours::currentAppVersion() const {
  return store_.accountSession().currentAppVersion();
}
void AppStore::DevicesNeighbours::invalidateAccountDeviceAuthorizationState(const std::string& message) {
  store_.accountSession().invalidateAccountDeviceAuthorizationState(message);
}

std::shared_ptr<AccountSessionStore> AppStore::DevicesNeighbours::accountSessionStore() const {
  return store_.accountSession().dependencies().sessionStore;
}
void AppStore::DevicesNeighbours::applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                                                        bool shouldAutomaticallyRetry) {
  store_.accountSession().applyAccountAuthState(std::move(state), std::move(serverURL), shouldAutomaticallyRetry);
}
AccountDeviceSessionPublishRequest AppStore::DevicesNeighbours::currentAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt) const {
  return store_.currentAccountDeviceSessionPublishRequest(deviceID, capturedAt);
}
AccountDeviceSessionPublishRequest AppStore::DevicesNeighbours::capturedAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot) const {
  return store_.currentAccountDeviceSessionPublishRequest(deviceID, capturedAt, processSnapshot, true);
}
AccountDeviceMembershipFacts AppStore::DevicesNeighbours::accountDeviceMembershipFacts() const {
  return store_.accountDeviceMembershipFacts();
}
std::vector<IdeDiscoveryEntry> AppStore::DevicesNeighbours::accountDevicePublishableIDEEntries() const {
  return store_.accountDevicePublishableIDEEntries();
}
std::set<std::string> AppStore::DevicesNeighbours::accountDeviceKnownProjectRootRecoveryEntryIDs() const {
  return store_.accountDeviceKnownProjectRootRecoveryEntryIDs();
}
bool AppStore::DevicesNeighbours::hasPendingAppOwnedBuildControlProjectionFence() const {
  return store_.hasPendingAppOwnedBuildControlProjectionFence();
}
std::uint64_t AppStore::DevicesNeighbours::lifecycleActionProjectionRevision() const {
  return store_.lifecycleActionProjectionRevision_;
}
bool AppStore::DevicesNeighbours::hasEnabledServerLifecycleChannel() const {
  return store_.telegramBinding().hasEnabledServerLifecycleChannel();
}
Async<AppOwnedBuildControlProjectionPublicationResult>
AppStore::DevicesNeighbours::publishExactTelegramBuildStopProjectionBeforeLaunch(TaskHandle task,
                                                                                 std::string projectRoot,
                                                                                 std::string applicationName) {
  return store_.notifications().publishExactTelegramBuildStopProjectionBeforeLaunch(
      std::move(task), std::move(projectRoot), std::move(applicationName));
}
bool AppStore::DevicesNeighbours::isProcessMonitoringActive() const { return store_.isProcessMonitoringActive(); }
void AppStore::DevicesNeighbours::scheduleTelegramRemoteControlSync(bool active) {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(active);
}
const std::set<std::string>& AppStore::DevicesNeighbours::locallyConfirmedAbsentAccountDeviceIDEInstanceIDs() const {
  return store_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
}
void AppStore::DevicesNeighbours::saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::set<std::string> ids) {
  store_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_ = std::move(ids);
  AccountDeviceConfirmedAbsencePersistence::save(store_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
                                                 *store_.userDefaults_);
}

// ---- Actions other devices send this Mac -------------------------------------------------------

bool AppStore::DevicesNeighbours::isAccountAuthBusy() const { return store_.accountSession().isAccountAuthBusy(); }
bool AppStore::DevicesNeighbours::isPostTerminalProjectionBarrierOpen() const {
  return store_.remoteLifecycle_->isPostTerminalProjectionBarrierOpen();
}
RemoteLifecycleExecutionLane& AppStore::DevicesNeighbours::remoteLifecyclePollDispatchLane() {
  return store_.remoteLifecycle_->pollDispatchLane();
}
std::shared_ptr<const TelegramRemoteActionJournal> AppStore::DevicesNeighbours::telegramRemoteActionJournal() const {
  return store_.telegramRemoteActionJournal_;
}
Async<TelegramRemoteActionCompletionPayload> AppStore::DevicesNeighbours::handleRemoteLifecycleControlAction(
    TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID,
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter, std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  // The configuration and the process view as they stand when the action arrives. The binding's
  // generated configuration only exists while a lifecycle channel is on; otherwise the engine's own.
  return store_.remoteLifecycle_->handleRemoteLifecycleControlAction(
      std::move(task), std::move(pending), std::move(expectedClientID), store_.effectiveConfigPath(""),
      store_.processPresentation().snapshot, store_.isProcessTopologyAuthoritative(), std::move(reporter),
      std::move(gate));
}

Async<std::expected<void, std::string>> AppStore::DevicesNeighbours::refreshIDEMembershipForDeviceSnapshotAction(
    TaskHandle task) {
  using Failure = DiscoveryController::MembershipRefreshFailure;
  std::weak_ptr<AppStore> weak = store_.weak_from_this();
  auto refreshing = store_.discovery_->refreshMembershipForDeviceSnapshot(std::move(task), [weak] {
    const auto store = weak.lock();
    return store && store->accountDeviceServices().holdsAccountDeviceMembershipCondition();
  });
  const auto refreshed = co_await refreshing;
  if (refreshed) co_return std::expected<void, std::string>{};
  switch (refreshed.error()) {
    case Failure::unavailable: co_return std::unexpected(DevicesController::membershipUnavailableMessage);
    case Failure::unconfirmed: co_return std::unexpected(DevicesController::membershipUnconfirmedMessage);
    case Failure::cancelled: break;
  }
  co_return std::unexpected(std::string("cancelled"));
}
void AppStore::DevicesNeighbours::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  store_.remoteLifecycle_->startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
}
void AppStore::DevicesNeighbours::resetPostTerminalAccountDeviceSnapshotRecovery() {
  store_.remoteLifecycle_->resetPostTerminalAccountDeviceSnapshotRecovery();
}

}  // namespace velmora::mac
