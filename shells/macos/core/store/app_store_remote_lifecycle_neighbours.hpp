/*
 * Gives the remote lifecycle controller its view of the store through the controller's own
 * Neighbours interface. The overrides cover sign-in state, process scans, Builds, and publishing
 * to the account's devices and to Telegram. The adapter holds no data but the store reference, so
 * an answer reflects the store at the moment of the call and can be out of date after a
 * suspension.
 */
#pragma once
// The store's side of the neighbours of the remote lifecycle actions. Only the store's own sources
// include this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::RemoteLifecycleNeighbours final : public RemoteLifecycleController::Neighbours {
 public:
  explicit RemoteLifecycleNeighbours(AppStore& store) : store_(store) {}
  // Returned by reference, so the caller looks at the store's own state. Copy what must stay the
  // same across a suspension.
  const AccountAuthState& accountAuthState() const override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;
  bool isMonitoringDesiredActive() const override;
  bool isProcessMonitoringActive() const override;
  bool isProcessTopologyAuthoritative() const override;
  bool allowsLiveWorkspaceOperations() const override;
  void startProcessPolling(const std::string& projectRoot, const std::string& applicationName) override;
  // The result does not reach the store by itself; it has to be passed to one of the two apply
  // methods that follow.
  Async<DiscoveryController::ProcessScanRefreshResult> fetchProcessSnapshot(TaskHandle task) override;
  bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                  const ProcessSnapshotRefreshCoordinator::Token& token) override;
  bool applyFailedProcessScan(const std::string& message,
                              const ProcessSnapshotRefreshCoordinator::Token& token) override;
  std::vector<IdeDiscoveryEntry> accountDeviceProjectedIDEEntries() const override;
  AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(
      const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot,
      bool processTopologyAuthoritative) const override;
  // Entry and request are values, not references, so the pending operation does not depend on the
  // caller's objects.
  Async<OverviewServerActionDispatchResult> awaitOverviewServerActionTerminal(
      OverviewServerAction action, IdeDiscoveryEntry entry, OverviewServerActionRequest request) override;
  RemoteAppOwnedBuildCancellationIntent remoteAppOwnedBuildCancellationIntent(
      const TelegramRemotePendingAction& action, const std::string& projectRoot,
      const std::string& applicationName) override;
  bool isAppOwnedBuildOwnerRetained(const std::string& ownerID) const override;
  std::shared_ptr<TelegramRemoteActionJournal> telegramRemoteActionJournal() const override;
  std::uint64_t accountDeviceServiceGeneration() const override;
  bool isAccountDeviceSnapshotPublishInFlight() const override;
  void holdScheduledAccountDeviceSnapshotPublish() override;
  void publishAccountDeviceSnapshotHeldByBarrier() override;
  const std::optional<AccountInstant>& latestAccountDeviceSnapshotCapturedAt() const override;
  void noteAccountDeviceSnapshotCapturedAt(AccountInstant capturedAt) override;
  Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalAccountDeviceSnapshot(
      TaskHandle task, ProcessScanSnapshot processSnapshot, AccountInstant capturedAt,
      std::function<void()> authorizationRefused) override;
  const TelegramNotificationBindingState& telegramBinding() const override;
  // Builds the payload only; the asynchronous method after it publishes one. It is not const
  // because making a payload asks for the next observation time.
  TelegramRemoteControlSessionPayload postTerminalTelegramRemoteControlSessionPayload(
      const ProcessScanSnapshot& processSnapshot) override;
  Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalTelegramSnapshot(
      TaskHandle task, std::string telegramServerURL, TelegramRemoteControlSessionPayload telegramPayload) override;
  void scheduleTelegramRemoteControlSync(bool active) override;

 private:
  // Const on an override does not protect the store, because constness does not pass through a
  // reference. Keeping the const overrides free of changes is up to their bodies.
  AppStore& store_;
};

}  // namespace velmora::mac
