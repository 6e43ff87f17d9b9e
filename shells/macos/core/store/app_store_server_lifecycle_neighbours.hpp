#pragma once
// The store's side of the neighbours of the server lifecycle: the safety proofs of a running
// server, its readiness refreshes and login proofs, and the cards' view of it. Only the store's own sources include
// this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::ServerLifecycleNeighbours final : public ServerLifecycleController::Neighbours {
 public:
  explicit ServerLifecycleNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string instanceTitle(const IdeDiscoveryEntry& entry) const override;
  std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const override;
  std::string loginUsername(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> loginPassword(const IdeDiscoveryEntry& entry) const override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  bool isProcessPollingCurrent(const std::string& signature) const override;
  Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                  std::string signature) override;
  void discardProcessPictureAfterLoginChange() override;
  bool holdsStartupReadiness(const std::string& readinessKey) const override;
  std::string lifecycleKey(const IdeDiscoveryEntry& entry) const override;
  bool isServerStarting(const std::string& lifecycleKey) const override;
  bool isServerStopping(const std::string& lifecycleKey) const override;
  bool isServerFailed(const std::string& lifecycleKey) const override;
  std::vector<IdeDiscoveryEntry> serverLifecycleMembershipEntries() const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  const DeferredServerActionQueue& deferredServerActions() const override;
  const PendingStartingServerAction* pendingStartingServerAction(const std::string& lifecycleKey) const override;
  void failDeferredServerAction(const std::string& lifecycleKey, const std::string& message) override;
  void failAllDeferredServerActions(const std::string& message) override;
  void failAllPendingStartingServerActions(const std::string& message) override;
  bool promotePendingStartingServerActionToExactRetentionIfNeeded(
      const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
      DeferredServerActionWaitReason waitReason) override;
  void releaseStartingPhaseForExactRetainedActionIfNeeded(const std::string& lifecycleKey) override;
  bool runDeferredServerActionIfNeeded(const std::string& lifecycleKey,
                                       const ServerActionSafetyTargetIdentity& allowedIdentity) override;
  void lifecycleProjectionChanged() override;
  void reconcileSelectedProjectBuildAcceleratorPreload() override;
  void scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
