/*
 * Declares the two adapters that connect the devices controller and the device snapshot controller
 * to the store. Each overrides the abstract interface its controller defines, so the controllers
 * can be built and called without including the store. The devices interface mixes reads with
 * commands and asynchronous work, while the snapshot interface is nearly all reads, apart from
 * replacing build commands and starting a fence. Both hold the store by reference and own nothing.
 */
#pragma once
// The store's side of the neighbours of the account's devices and of this Mac's device snapshot.
// Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// Serves the devices controller in both directions: outgoing session publishing, and actions that
// other devices send to this Mac. Being nested in AppStore, it may use the store's private
// members, which is how it reaches the controllers without widening the store's public interface.
class AppStore::DevicesNeighbours final : public DevicesController::Neighbours {
 public:
  // The reference is neither counted nor checked, so the adapter must not outlive the store it was
  // made for.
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
  // Built from the state at the time of the call; capturedAt is only passed along, so it does not
  // select an older state.
  AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(const std::string& deviceID,
                                                                               AccountInstant capturedAt) const override;
  // Use this when the process scan has already been taken, so that the request and the caller's
  // other decisions rest on the same scan.
  AccountDeviceSessionPublishRequest capturedAccountDeviceSessionPublishRequest(
      const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot) const override;
  AccountDeviceMembershipFacts accountDeviceMembershipFacts() const override;
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const override;
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const override;
  bool hasPendingAppOwnedBuildControlProjectionFence() const override;
  std::uint64_t lifecycleActionProjectionRevision() const override;
  bool hasEnabledServerLifecycleChannel() const override;
  // The strings are taken by value because the work may go on after the caller's own variables are
  // gone.
  Async<AppOwnedBuildControlProjectionPublicationResult> publishExactTelegramBuildStopProjectionBeforeLaunch(
      TaskHandle task, std::string projectRoot, std::string applicationName) override;
  bool isProcessMonitoringActive() const override;
  void scheduleTelegramRemoteControlSync(bool active) override;
  // This and the next read return references to lists the store can replace, so copy them before
  // waiting on anything.
  const std::vector<IdeDiscoveryEntry>& rememberedIDEDiscoveryEntries() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  const std::map<std::string, std::string>& selectedIDEApplications() const override;
  bool isAccountAuthBusy() const override;
  bool isPostTerminalProjectionBarrierOpen() const override;
  RemoteLifecycleExecutionLane& remoteLifecyclePollDispatchLane() override;
  std::shared_ptr<const TelegramRemoteActionJournal> telegramRemoteActionJournal() const override;
  // The reporter and the gate are shared pointers, so they stay alive for the handler even if the
  // caller lets go of them while the action runs.
  Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
      TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID,
      std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) override;
  // The error is text: one of two messages defined by the devices controller, or the plain word
  // cancelled.
  Async<std::expected<void, std::string>> refreshIDEMembershipForDeviceSnapshotAction(TaskHandle task) override;
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() override;
  void resetPostTerminalAccountDeviceSnapshotRecovery() override;

 private:
  // Also used by const methods: constness of the adapter does not extend to the store behind the
  // reference.
  AppStore& store_;
};

// Supplies the raw material for this Mac's device snapshot: process state, discovered entries,
// preferences, builds and server lifecycle. The snapshot controller combines these, and the
// devices adapter above then reads the finished result from that controller.
class AppStore::DeviceSnapshotNeighbours final : public DeviceSnapshotController::Neighbours {
 public:
  explicit DeviceSnapshotNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool isProcessMonitoringActive() const override;
  bool isProcessTopologyAuthoritative() const override;
  // An empty optional means that no process snapshot is presented, which is different from a
  // snapshot without processes.
  const std::optional<ProcessScanSnapshot>& processSnapshot() const override;
  bool hasIDEDiscoverySignature() const override;
  std::vector<IdeDiscoveryEntry> publishableDiscoveredIDEEntries() const override;
  std::vector<IdeDiscoveryEntry> serverLifecycleRetainedIDEEntries() const override;
  bool hasCompleteLocalMembershipAuthority() const override;
  // Compares generations, so the answer can fall back to false when a new membership pass begins.
  bool isIDEMembershipPassCommitted() const override;
  const std::set<std::string>& knownIDEEntryIDs() const override;
  const std::map<std::string, std::string>& selectedIDEApplications() const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  const std::map<std::string, std::string>& customIDEDisplayNames() const override;
  const std::map<std::string, std::string>& idePowerSaveModes() const override;
  const std::map<std::string, IDEProjectBuildCommand>& ideProjectBuildTasks() const override;
  const std::map<std::string, AppOwnedBuildLifecycleCommand>& appOwnedBuildLifecycleCommands() const override;
  // The one setter in this interface. The map is taken by value so that a caller finished with it
  // can move it in.
  void setAppOwnedBuildLifecycleCommands(std::map<std::string, AppOwnedBuildLifecycleCommand> commands) override;
  bool isAppOwnedBuildRegistered(const AppOwnedBuildExecutionOwner& owner) const override;
  std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const override;
  bool isExactAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const override;
  bool isExactIDEProjectBuildActive(const std::string& projectRoot, const std::string& applicationName) const override;
  bool hasExactProjectedAppOwnedBuildOwner(const std::string& projectKey,
                                           const std::string& applicationName) const override;
  bool hasCurrentPostBuildServerStopOwner(const std::string& lifecycleKey, const std::string& projectKey,
                                          const std::string& applicationName) const override;
  // For lifecycle reads that have no method of their own here.
  const ServerLifecycleReads& serverLifecycle() const override;
  std::optional<std::string> projectedActiveLifecycleApplicationName(const std::string& projectRoot) const override;
  std::pair<std::string, std::string> lifecycleProjectionIdentity(const IdeDiscoveryEntry& entry) const override;
  std::optional<ServerActionSafetyTargetIdentity> effectiveServerActionSafetyTargetIdentity(
      const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const override;
  // The projection is the pair from lifecycleProjectionIdentity. The caller passes it in, so it
  // can be worked out once for an entry and reused.
  OverviewServerLifecycleControlsState serverLifecycleControlsState(
      const IdeDiscoveryEntry& entry, bool isServerRunning,
      const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity, bool processTopologyAuthoritative,
      bool appOwnedBuildActive, const std::pair<std::string, std::string>& projection) const override;
  ProjectRuntimeStatus projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                            const std::vector<ProcessScanEntry>& servers) const override;
  std::string localDeviceDisplayName() const override;
  // The returned handle stands for the running fence; settle is a callback without arguments, so
  // anything it needs must be captured.
  TaskHandle startAppOwnedBuildControlProjectionFence(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                      std::string projectKey, std::string applicationName,
                                                      std::function<void()> settle) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
