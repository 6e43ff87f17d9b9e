// Members of the store that belong to later subsystems. Until those land, each is here as a
// no-op that answers as if its work never ran (predicates false, queries none or empty), so the
// store's own flow calls them in their places; actions report their names to `hookObserver`.

#include "store/store_hooks.hpp"

#include "store/app_store.hpp"

namespace velmora::mac {

namespace {
const std::string kNotAvailableYet = "This operation is not available in this build yet.";
}  // namespace

// IDE sessions and settings.
void AppStore::scheduleAPDAccessRefreshes() {
  noteHook("scheduleAPDAccessRefreshes");
  if (!monitoringDesiredActive_) return;
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    scheduleAPDAccessRefresh(entry, false);
}
std::expected<void, std::string> AppStoreLaterSubsystemHooks::inspectApplicationAgentsGuidance(
    const IdeDiscoveryEntry&) {
  noteHook("inspectApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> AppStoreLaterSubsystemHooks::setApplicationAgentsGuidance(const std::string&, bool,
                                                                                           const IdeDiscoveryEntry&,
                                                                                           bool) {
  noteHook("setApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}

// Notifications and Telegram.
void AppStoreLaterSubsystemHooks::connectTelegramNotifications() { noteHook("connectTelegramNotifications"); }
void AppStoreLaterSubsystemHooks::openTelegramBindingDeepLink() { noteHook("openTelegramBindingDeepLink"); }
void AppStoreLaterSubsystemHooks::cancelTelegramBinding() { noteHook("cancelTelegramBinding"); }
void AppStoreLaterSubsystemHooks::removeTelegramNotifications() { noteHook("removeTelegramNotifications"); }
void AppStoreLaterSubsystemHooks::reconcileTelegramRemoteActionPolling() {
  noteHook("reconcileTelegramRemoteActionPolling");
}
void AppStoreLaterSubsystemHooks::refreshSystemNotificationAuthorization() {
  noteHook("refreshSystemNotificationAuthorization");
}
void AppStoreLaterSubsystemHooks::requestSystemNotificationAuthorization(bool, bool) {
  noteHook("requestSystemNotificationAuthorization");
}
void AppStoreLaterSubsystemHooks::resumePendingTelegramBindingPollingIfNeeded() {
  noteHook("resumePendingTelegramBindingPollingIfNeeded");
}
void AppStoreLaterSubsystemHooks::scheduleTelegramRemoteControlSync(bool) {
  noteHook("scheduleTelegramRemoteControlSync");
}
void AppStoreLaterSubsystemHooks::setServerRelayLifecycleNotificationsEnabled(int, bool, const std::string&) {
  noteHook("setServerRelayLifecycleNotificationsEnabled");
}
void AppStoreLaterSubsystemHooks::setSystemLifecycleNotificationsEnabled(bool) {
  noteHook("setSystemLifecycleNotificationsEnabled");
}
void AppStoreLaterSubsystemHooks::setTelegramServerLifecycleNotificationsEnabled(bool) {
  noteHook("setTelegramServerLifecycleNotificationsEnabled");
}
void AppStoreLaterSubsystemHooks::startLifecycleNotificationOutboxDrainLoopIfNeeded() {
  noteHook("startLifecycleNotificationOutboxDrainLoopIfNeeded");
}
void AppStoreLaterSubsystemHooks::startNativeMacOSLifecycleNotificationDrainLoopIfNeeded() {
  noteHook("startNativeMacOSLifecycleNotificationDrainLoopIfNeeded");
}

// Account session and profile.
void AppStoreLaterSubsystemHooks::addPasskeyFromSettings(const std::string&, const std::string&, bool) {
  noteHook("addPasskeyFromSettings");
}
void AppStoreLaterSubsystemHooks::clearLocalAccountSession() { noteHook("clearLocalAccountSession"); }
void AppStoreLaterSubsystemHooks::dismissPostRegistrationPasskeyPrompt() {
  noteHook("dismissPostRegistrationPasskeyPrompt");
}
bool AppStoreLaterSubsystemHooks::isAccountProfileOperationBusy() const { return false; }
void AppStoreLaterSubsystemHooks::loadAccountProfileDetails() { noteHook("loadAccountProfileDetails"); }
void AppStoreLaterSubsystemHooks::logoutAccount() { noteHook("logoutAccount"); }
bool AppStoreLaterSubsystemHooks::resumeRegistrationContinuationIfNeeded() {
  noteHook("resumeRegistrationContinuationIfNeeded");
  return false;
}
void AppStoreLaterSubsystemHooks::startAccountSessionValidationRetry() {
  noteHook("startAccountSessionValidationRetry");
}
void AppStoreLaterSubsystemHooks::stopAccountSecurityNotificationPolling() {
  noteHook("stopAccountSecurityNotificationPolling");
}
void AppStoreLaterSubsystemHooks::validateStoredAccountSession() { noteHook("validateStoredAccountSession"); }

// Devices and remote control.
std::set<std::string> AppStoreLaterSubsystemHooks::accountDeviceKnownProjectRootRecoveryEntryIDs() const { return {}; }
std::vector<IdeDiscoveryEntry> AppStoreLaterSubsystemHooks::accountDevicePublishableIDEEntries() const { return {}; }
void AppStoreLaterSubsystemHooks::applyCurrentAccountDeviceProjectionLocally() {
  noteHook("applyCurrentAccountDeviceProjectionLocally");
}
void AppStoreLaterSubsystemHooks::ensureAccountDeviceSnapshotHeartbeat(std::uint64_t) {
  noteHook("ensureAccountDeviceSnapshotHeartbeat");
}
bool AppStoreLaterSubsystemHooks::hasCompleteLocalMembershipAuthority() const { return false; }
bool AppStoreLaterSubsystemHooks::hasFreshServerCompatibleAccountDeviceMembershipAuthority() const { return false; }
bool AppStoreLaterSubsystemHooks::hasExclusiveLifecycleProjectionFence() const { return false; }
void AppStoreLaterSubsystemHooks::recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool>) {
  noteHook("recordCompleteLocalMembershipAbsenceMarkers");
}
void AppStoreLaterSubsystemHooks::refreshAccountDevices() { noteHook("refreshAccountDevices"); }
void AppStoreLaterSubsystemHooks::requestAccountDeviceSnapshotRefresh(const AccountDevice&) {
  noteHook("requestAccountDeviceSnapshotRefresh");
}
void AppStoreLaterSubsystemHooks::unlinkAccountDevice(const AccountDevice&) { noteHook("unlinkAccountDevice"); }
void AppStoreLaterSubsystemHooks::renameAccountDevice(const AccountDevice&, const std::string&) {
  noteHook("renameAccountDevice");
}
void AppStoreLaterSubsystemHooks::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
}
void AppStoreLaterSubsystemHooks::scheduleAccountDeviceSnapshotPublish(std::uint64_t, bool) {
  noteHook("scheduleAccountDeviceSnapshotPublish");
}
void AppStoreLaterSubsystemHooks::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  noteHook("startPostTerminalAccountDeviceSnapshotRecoveryIfPossible");
}

// Device-to-device project transfer.
void AppStoreLaterSubsystemHooks::requestAccountDeviceCloneToCurrentDevice(const AccountDevice&, const std::string&,
                                                                           bool) {
  noteHook("requestAccountDeviceCloneToCurrentDevice");
}
void AppStoreLaterSubsystemHooks::acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("acceptAccountDeviceCloneRequest");
}
void AppStoreLaterSubsystemHooks::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest&, const std::string&,
                                                                   const std::string&) {
  noteHook("submitAccountDeviceCloneDecision");
}
void AppStoreLaterSubsystemHooks::dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("dismissAccountDeviceCloneRequest");
}
void AppStoreLaterSubsystemHooks::prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&) {
  noteHook("prepareAccountDeviceCloneTransfer");
}
void AppStoreLaterSubsystemHooks::downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&,
                                                                     const std::optional<std::string>&, bool) {
  noteHook("downloadAccountDeviceCloneTransfer");
}
void AppStoreLaterSubsystemHooks::cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest&) {
  noteHook("cancelAccountDeviceCloneOperation");
}

}  // namespace velmora::mac
