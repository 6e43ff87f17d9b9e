#pragma once
// The store's side of the neighbours of the account's devices. Only the store's own sources include
// this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::DevicesNeighbours final : public DevicesController::Neighbours {
 public:
  explicit DevicesNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  Async<AccountAuthResult<AccountSignedInClientAndSession>> signedInClientAndSession(
      TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) override;
  void startAccountSessionValidationRetry() override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  std::optional<std::string> currentAppVersion() const override;
  void invalidateAccountDeviceAuthorizationState(const std::string& message) override;
  std::shared_ptr<AccountSessionStore> accountSessionStore() const override;
  void applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                             bool shouldAutomaticallyRetry) override;
  AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(const std::string& deviceID,
                                                                               AccountInstant capturedAt) const override;
  AccountDeviceSessionPublishRequest capturedAccountDeviceSessionPublishRequest(
      const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot) const override;
  AccountDeviceMembershipFacts accountDeviceMembershipFacts() const override;
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const override;
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const override;
  bool hasPendingAppOwnedBuildControlProjectionFence() const override;
  std::uint64_t lifecycleActionProjectionRevision() const override;
  bool hasEnabledServerLifecycleChannel() const override;
  Async<AppOwnedBuildControlProjectionPublicationResult> publishExactTelegramBuildStopProjectionBeforeLaunch(
      TaskHandle task, std::string projectRoot, std::string applicationName) override;
  bool isProcessMonitoringActive() const override;
  void scheduleTelegramRemoteControlSync(bool active) override;
  const std::set<std::string>& locallyConfirmedAbsentAccountDeviceIDEInstanceIDs() const override;
  void saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::set<std::string> ids) override;
  bool isAccountAuthBusy() const override;
  bool isPostTerminalProjectionBarrierOpen() const override;
  RemoteLifecycleExecutionLane& remoteLifecyclePollDispatchLane() override;
  std::shared_ptr<const TelegramRemoteActionJournal> telegramRemoteActionJournal() const override;
  Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
      TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID,
      std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) override;
  Async<std::expected<void, std::string>> refreshIDEMembershipForDeviceSnapshotAction(TaskHandle task) override;
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() override;
  void resetPostTerminalAccountDeviceSnapshotRecovery() override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
