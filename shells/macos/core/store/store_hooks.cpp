// The later subsystems' stand-in: each hook answers as if its work never ran and reports its name.

#include "store/store_hooks.hpp"

namespace velmora::mac {

namespace {
const std::string kNotAvailableYet = "This operation is not available in this build yet.";
}  // namespace

// IDE sessions and settings.
std::expected<void, std::string> PendingLaterSubsystems::inspectApplicationAgentsGuidance(const IdeDiscoveryEntry&) {
  noteHook("inspectApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}
std::expected<void, std::string> PendingLaterSubsystems::setApplicationAgentsGuidance(const std::string&, bool,
                                                                                      const IdeDiscoveryEntry&, bool) {
  noteHook("setApplicationAgentsGuidance");
  return std::unexpected(kNotAvailableYet);
}

// Account session and profile.
void PendingLaterSubsystems::addPasskeyFromSettings(const std::string&, const std::string&, bool) {
  noteHook("addPasskeyFromSettings");
}
void PendingLaterSubsystems::clearLocalAccountSession() { noteHook("clearLocalAccountSession"); }
void PendingLaterSubsystems::dismissPostRegistrationPasskeyPrompt() {
  noteHook("dismissPostRegistrationPasskeyPrompt");
}
bool PendingLaterSubsystems::isAccountProfileOperationBusy() const { return false; }
void PendingLaterSubsystems::loadAccountProfileDetails() { noteHook("loadAccountProfileDetails"); }
void PendingLaterSubsystems::logoutAccount() { noteHook("logoutAccount"); }
bool PendingLaterSubsystems::resumeRegistrationContinuationIfNeeded() {
  noteHook("resumeRegistrationContinuationIfNeeded");
  return false;
}
void PendingLaterSubsystems::startAccountSessionValidationRetry() { noteHook("startAccountSessionValidationRetry"); }
void PendingLaterSubsystems::stopAccountSecurityNotificationPolling() {
  noteHook("stopAccountSecurityNotificationPolling");
}
void PendingLaterSubsystems::validateStoredAccountSession() { noteHook("validateStoredAccountSession"); }

// The profile and security sheet's operations.
void PendingLaterSubsystems::loadPasskeys() { noteHook("loadPasskeys"); }
void PendingLaterSubsystems::deletePasskey(const std::string&, const std::string&) { noteHook("deletePasskey"); }

// Devices and remote control.
std::set<std::string> PendingLaterSubsystems::accountDeviceKnownProjectRootRecoveryEntryIDs() const { return {}; }
std::vector<IdeDiscoveryEntry> PendingLaterSubsystems::accountDevicePublishableIDEEntries() const { return {}; }
void PendingLaterSubsystems::applyCurrentAccountDeviceProjectionLocally() {
  noteHook("applyCurrentAccountDeviceProjectionLocally");
}
void PendingLaterSubsystems::ensureAccountDeviceSnapshotHeartbeat(std::uint64_t) {
  noteHook("ensureAccountDeviceSnapshotHeartbeat");
}
bool PendingLaterSubsystems::hasCompleteLocalMembershipAuthority() const { return false; }
bool PendingLaterSubsystems::hasFreshServerCompatibleAccountDeviceMembershipAuthority() const { return false; }
bool PendingLaterSubsystems::hasExclusiveLifecycleProjectionFence() const { return false; }
void PendingLaterSubsystems::recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool>) {
  noteHook("recordCompleteLocalMembershipAbsenceMarkers");
}
void PendingLaterSubsystems::refreshAccountDevices() { noteHook("refreshAccountDevices"); }
void PendingLaterSubsystems::requestAccountDeviceSnapshotRefresh(const AccountDevice&) {
  noteHook("requestAccountDeviceSnapshotRefresh");
}
void PendingLaterSubsystems::unlinkAccountDevice(const AccountDevice&) { noteHook("unlinkAccountDevice"); }
void PendingLaterSubsystems::renameAccountDevice(const AccountDevice&, const std::string&) {
  noteHook("renameAccountDevice");
}
void PendingLaterSubsystems::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
}
void PendingLaterSubsystems::scheduleAccountDeviceSnapshotPublish(std::uint64_t, bool) {
  noteHook("scheduleAccountDeviceSnapshotPublish");
}
void PendingLaterSubsystems::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  noteHook("startPostTerminalAccountDeviceSnapshotRecoveryIfPossible");
}
std::uint64_t PendingLaterSubsystems::accountDeviceServiceGeneration() const { return 0; }

// Device-to-device project transfer.
void PendingLaterSubsystems::requestAccountDeviceCloneToCurrentDevice(const AccountDevice&, const std::string&, bool) {
  noteHook("requestAccountDeviceCloneToCurrentDevice");
}
void PendingLaterSubsystems::acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("acceptAccountDeviceCloneRequest");
}
void PendingLaterSubsystems::submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest&, const std::string&,
                                                              const std::string&) {
  noteHook("submitAccountDeviceCloneDecision");
}
void PendingLaterSubsystems::dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest&) {
  noteHook("dismissAccountDeviceCloneRequest");
}
void PendingLaterSubsystems::prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&) {
  noteHook("prepareAccountDeviceCloneTransfer");
}
void PendingLaterSubsystems::downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest&,
                                                                const std::optional<std::string>&, bool) {
  noteHook("downloadAccountDeviceCloneTransfer");
}
void PendingLaterSubsystems::cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest&) {
  noteHook("cancelAccountDeviceCloneOperation");
}

}  // namespace velmora::mac
