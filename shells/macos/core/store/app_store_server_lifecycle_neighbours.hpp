/*
 * Answers the server lifecycle controller's questions about the rest of the app and carries its
 * requests there, so that controller depends on an interface and not on the store.
 * ServerLifecycleController calls its Neighbours interface, and the adapter declared here
 * implements it over a borrowed AppStore, with no state of its own. Calls go three ways: const
 * queries read selections, login, process and build state; commands and asynchronous scans change
 * or fetch it; notifications hand events and finished work back. A query answers for the moment of
 * the call, so an answer taken before an asynchronous wait may be stale after it.
 */
#pragma once
// The store's side of the neighbours of the server lifecycle: the server actions (their admission,
// phases, queued requests and engine run), the safety proofs of a running server, its readiness
// refreshes and login proofs, and the cards' view of it. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// As a nested class of AppStore it may use the store's private members, so the store needs no
// public accessor for each controller an override reaches.
class AppStore::ServerLifecycleNeighbours final : public ServerLifecycleController::Neighbours {
 public:
  // Only binds the reference and reads nothing through it, so constructing the adapter makes no
  // demand on how far the store itself has been set up.
  explicit ServerLifecycleNeighbours(AppStore& store) : store_(store) {}
  // An empty optional means that no override is set; the caller then has to choose the Application
  // by its own fallback.
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string instanceTitle(const IdeDiscoveryEntry& entry) const override;
  std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const override;
  std::string loginUsername(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> loginPassword(const IdeDiscoveryEntry& entry) const override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  bool isProcessPollingCurrent(const std::string& signature) const override;
  // The strings are taken by value so that the asynchronous work owns them; references could
  // dangle once the caller has moved on. The signature has the same form as the one
  // isProcessPollingCurrent takes.
  Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                  std::string signature) override;
  void discardProcessPictureAfterLoginChange() override;
  // Returns a reference into state held elsewhere, unlike overviewIDEs, which returns its own
  // vector. Copy whatever must survive a later change of the presentation.
  const OverviewProcessPresentation& processPresentation() const override;
  bool isProcessTopologyAuthoritative() const override;
  bool isProcessMonitoringActive() const override;
  bool isMonitoringDesiredActive() const override;
  void restartProcessPollingLoopForCadenceChange() override;
  Async<DiscoveryController::ProcessScanRefreshResult> fetchProcessSnapshot(TaskHandle task) override;
  // Fetching and applying are separate steps: fetchProcessSnapshot is asynchronous, while this is
  // a plain call that also needs the refresh coordinator's token. Check the result before treating
  // the snapshot as applied.
  bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                  const ProcessSnapshotRefreshCoordinator::Token& token) override;
  std::vector<IdeDiscoveryEntry> serverLifecycleMembershipCandidates() const override;
  bool permitsLifecycleActions(const IdeDiscoveryEntry& entry, bool isActionable, bool isServerRunning,
                               bool processTopologyAuthoritative) const override;
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  ServerLaunchProfile serverLaunchProfile(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const override;
  bool hasLoginCredentialSaveFailed(const std::string& scope) const override;
  bool isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const override;
  bool blockServerStartOnLowMemory() const override;
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action) override;
  bool isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const override;
  bool isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const override;
  bool isForegroundRunning() const override;
  bool isFastServerModeLifecycleRunning() const override;
  bool isFastServerModeLifecycleMutationPending(const IdeDiscoveryEntry& entry) const override;
  bool requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const override;
  bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const override;
  Async<EngineResult<MinimalUIThemeReport>> reconcileMinimalUIThemeForLaunch(TaskHandle task, std::string projectRoot,
                                                                             bool enabled, bool dryRun) override;
  // Lends the fence for a server start. The order is to require the exact selection, begin the
  // operation, await its prerequisites and finish it. Beginning yields no operation without an
  // exact selection, and awaiting can fail after its 5 s limit, so both results need a check.
  BuildAcceleratorForegroundSteps& buildAcceleratorForeground() override;
  // The query of this name in BuildAcceleratorController covers the user's own switch only;
  // automatic profile updates are tracked separately there.
  bool isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const override;
  std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const override;
  bool isAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const override;
  bool isExactAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const override;
  // The returned value covers only the dispatch of the cancellation; the settlement is reported
  // through the callback. The callback may therefore outlive the calling scope and must not
  // capture references to its locals.
  ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult cancelExactAppOwnedBuild(
      const std::string& projectRoot, const std::string& applicationName,
      const std::optional<std::string>& expectedOwnerID,
      std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) override;
  std::optional<AppOwnedBuildExecutionPhase> retainedAppOwnedBuildTerminalPhase(
      const std::string& ownerID, const std::string& projectRoot, const std::string& applicationName) override;
  bool isExactAppOwnedBuildCancellationPending(const std::string& projectRoot,
                                               const std::string& applicationName) const override;
  bool isAppOwnedBuildStopSettling(const std::string& projectRoot, const std::string& applicationName) const override;
  bool hasCoherentActiveIDEProjectBuildTasks() const override;
  std::optional<std::string> currentPostBuildServerStopOwnerID(const std::string& lifecycleKey,
                                                               const std::string& projectRoot,
                                                               const std::string& applicationName) const override;
  bool queuePostBuildServerActionIfNeeded(PendingStartingServerAction request, const std::string& lifecycleKey,
                                          const std::optional<ServerActionSafetyTargetIdentity>& identity) override;
  // Yields either the value or an error text, so test the result before reading it. The lifecycle
  // command below takes this as an optional, which allows a command without a cancel file.
  std::expected<std::string, std::string> newProjectBuildCancelFileURL() const override;
  bool registerAppOwnedBuildExecutionOwner(const AppOwnedBuildExecutionOwner& owner) override;
  // The owner identifies the build execution here and in the event, completion and finish calls
  // below, so one command must pass the same owner throughout.
  bool retainAppOwnedBuildLifecycleCommand(
      const AppOwnedBuildExecutionOwner& owner, const std::optional<std::string>& lifecyclePhaseID, TaskHandle task,
      const std::optional<std::string>& cancelFileURL,
      const std::optional<AppOwnedBuildControlProjectionFenceHandle>& controlProjectionFence) override;
  void acceptAppOwnedBuildExecutionEvents(const std::vector<AppOwnedBuildExecutionEvent>& events,
                                          const AppOwnedBuildExecutionOwner& owner) override;
  // The owner is optional here, while the execution events above require one, so an implementation
  // has to handle a settlement that comes without an owner.
  void acceptAppOwnedBuildCooperativeSettlementEvent(const EngineCommandCooperativeSettlementEvent& event,
                                                     const std::optional<AppOwnedBuildExecutionOwner>& owner) override;
  bool completePostBuildServerStopAfterCommandTerminalIfNeeded(const AppOwnedBuildExecutionOwner& owner,
                                                               const std::string& lifecycleKey) override;
  bool hasConfirmedAppOwnedBuildStop(const AppOwnedBuildExecutionOwner& owner) const override;
  void finishAppOwnedBuildLifecycleCommand(const AppOwnedBuildExecutionOwner& owner) override;
  void lifecycleProjectionChanged() override;
  void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) override;
  void reconcileSelectedProjectBuildAcceleratorPreload() override;
  void scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) override;

 private:
  // Borrowed, so the store must outlive this adapter. A const override can still reach non-const
  // members of the store, because constness does not pass through a reference.
  AppStore& store_;
};

}  // namespace velmora::mac
