/*
 * Declares the adapter through which the notifications controller reaches the rest of the app
 * without depending on the store's full interface. The controller calls the virtual methods, and
 * the adapter holds only a reference to the store, so the state it reports and changes lives
 * elsewhere. Work that may finish later takes a TaskHandle and returns an Async, while calls that
 * can fail return a std::expected carrying the error.
 */
#pragma once
// The store's side of the neighbours of the notification settings and the Telegram binding. Only
// the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// As a nested class it has a member's access to AppStore, so its methods can use the store's
// private controllers without a friend declaration.
class AppStore::NotificationsNeighbours final : public NotificationsController::Neighbours {
 public:
  explicit NotificationsNeighbours(AppStore& store) : store_(store) {}
  void stopAccountSecurityNotificationPolling() override;
  void startAccountSecurityNotificationPollingIfSignedIn() override;
  void resetAccountSecurityNotificationBaseline() override;
  std::optional<std::string> currentAccountDeviceID() const override;
  bool isTelegramBindingBusy() const override;
  void setTelegramBindingBusy(bool busy) override;
  void publishTelegramBindingFailure(const std::string& message) override;
  void publishTelegramBinding(TelegramNotificationBindingState state) override;
  std::expected<TelegramNotificationBindingState, std::string> unbindTelegramBinding() override;
  // This hands out a reference, so a caller that needs the old state across publishTelegramBinding
  // must copy it first.
  const TelegramNotificationBindingState& telegramBinding() const override;
  std::string accountServerURL() const override;
  std::optional<AccountSecurityRelayChannelStatus> relayChannelStatus(
      ServerLifecycleNotificationChannel channel) const override;
  TelegramNotificationBindingStore& telegramBindingStore() override;
  Async<std::expected<std::string, TelegramRelayError>> resolveTelegramRelayServerURL(TaskHandle task) override;
  Async<std::expected<AccountSignedInClientAndSession, std::string>> accountDeviceClientAndSession(
      TaskHandle task) override;
  std::expected<std::shared_ptr<AccountClient>, std::string> accountDeviceProofClient(
      const std::string& serverURL) override;
  bool openURL(const Url& url) override;
  std::string computerName() const override;
  bool isProcessMonitoringActive() const override;
  void syncMonitoringCompanyOverrides() override;
  void reconcileIdeaBuildMonitors() override;
  bool hasExclusiveLifecycleProjectionFence() const override;
  bool isPostTerminalProjectionBarrierOpen() const override;
  void holdTelegramRemoteControlSync(bool active) override;
  // There are three outcomes: empty, true and false. Testing the optional itself only says whether
  // a value was held, so a held false must be read through the value.
  std::optional<bool> takeHeldTelegramRemoteControlSync() override;
  const std::optional<ProcessScanSnapshot>& processSnapshot() const override;
  bool isProcessTopologyAuthoritative() const override;
  TelegramRemoteControlSessionPayload telegramRemoteControlSessionPayload(
      const std::string& clientID, bool active, const std::optional<ProcessScanSnapshot>& processSnapshot,
      bool processTopologyAuthoritative, std::int64_t observedAtUnixMs) const override;
  RemoteLifecycleExecutionLane& remoteLifecyclePollDispatchLane() override;
  std::shared_ptr<const TelegramRemoteActionJournal> telegramRemoteActionJournal() const override;
  Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
      TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID, std::string configPath,
      std::optional<ProcessScanSnapshot> processSnapshotOverride, bool processTopologyAuthoritative,
      std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> pollAdmissionGate) override;

 private:
  // A reference cannot be reseated or null, so the store must outlive this adapter.
  AppStore& store_;
};

}  // namespace velmora::mac
