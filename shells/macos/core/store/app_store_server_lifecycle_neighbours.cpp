#include "store/app_store_server_lifecycle_neighbours.hpp"

#include "remote_control/device_snapshot_presentation.hpp"

namespace velmora::mac {

// ---- The row's choices and login -----------------------------------------------------------------

std::optional<std::string> AppStore::ServerLifecycleNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::ServerLifecycleNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

std::string AppStore::ServerLifecycleNeighbours::instanceTitle(const IdeDiscoveryEntry& entry) const {
  return AccountDeviceSnapshotBuilder::instanceTitle(entry, store_.idePreferences_->customIDEDisplayNames());
}

std::string AppStore::ServerLifecycleNeighbours::configurationScopeKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::configurationScopeKey(entry);
}

std::string AppStore::ServerLifecycleNeighbours::loginUsername(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->loginUsername(entry);
}

std::optional<std::string> AppStore::ServerLifecycleNeighbours::loginPassword(const IdeDiscoveryEntry& entry) const {
  const auto& passwords = store_.ideLogin_->ideLoginPasswords();
  const auto found = passwords.find(entry.id());
  return found == passwords.end() ? std::nullopt : std::optional(found->second);
}

bool AppStore::ServerLifecycleNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginConfigurationReady(entry);
}

bool AppStore::ServerLifecycleNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isEnvironmentSavePending(entry);
}

// ---- The process picture -----------------------------------------------------------------------

std::vector<IdeDiscoveryEntry> AppStore::ServerLifecycleNeighbours::overviewIDEs() const {
  return store_.overviewIDEs();
}

bool AppStore::ServerLifecycleNeighbours::isProcessPollingCurrent(const std::string& signature) const {
  return store_.monitoringDesiredActive_ && store_.isProcessMonitoringActive() &&
         store_.discovery_->processPollingSignature() == signature;
}

Async<void> AppStore::ServerLifecycleNeighbours::refreshProcessesNow(TaskHandle task, std::string projectRoot,
                                                                     std::string applicationName,
                                                                     std::string signature) {
  return store_.discovery_->refreshProcessesNow(std::move(task), std::move(projectRoot), std::move(applicationName),
                                    std::move(signature));
}

void AppStore::ServerLifecycleNeighbours::discardProcessPictureAfterLoginChange() {
  store_.discovery_->invalidateProcessSnapshotRefresh();
  store_.processPresentation.set(OverviewProcessPresentation());
  store_.setIsProcessTopologyAuthoritative(false);
  store_.serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

// ---- The server actions ------------------------------------------------------------------------

bool AppStore::ServerLifecycleNeighbours::holdsStartupReadiness(const std::string& readinessKey) const {
  return store_.nativeStartupReadinessOwnerKeys_.contains(readinessKey);
}

std::string AppStore::ServerLifecycleNeighbours::lifecycleKey(const IdeDiscoveryEntry& entry) const {
  return store_.overviewLifecycleProjectionIdentity(entry).second;
}

bool AppStore::ServerLifecycleNeighbours::isServerStarting(const std::string& lifecycleKey) const {
  return store_.overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.overviewRestartingServerKeys().contains(lifecycleKey);
}

bool AppStore::ServerLifecycleNeighbours::isServerStopping(const std::string& lifecycleKey) const {
  return store_.overviewStoppingServerKeys().contains(lifecycleKey);
}

bool AppStore::ServerLifecycleNeighbours::isServerFailed(const std::string& lifecycleKey) const {
  return store_.overviewServerFailureState().isFailed(lifecycleKey);
}

std::vector<IdeDiscoveryEntry> AppStore::ServerLifecycleNeighbours::serverLifecycleMembershipEntries() const {
  auto merged = store_.discovery_->serverLifecycleMembershipContinuity().merging(
      store_.discovery_->ideMembershipCoordinator().publishableEntries(store_.ideDiscoveryEntries()));
  for (auto& entry : merged) {
    auto projected = store_.projectBuilds_->projectedAppOwnedBuildApplicationName(entry.projectRoot());
    if (!projected) projected = store_.projectedActiveLifecycleApplicationName(entry.projectRoot());
    const auto application =
        projected.value_or(entry.preferredApplicationName(store_.idePreferences_->selectedApplicationOverride(entry)));
    entry = entry.withApplicationName(application);
  }
  return merged;
}

std::string AppStore::ServerLifecycleNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.effectiveConfigPath(configPath);
}

// ---- The requests queued for an exact process --------------------------------------------------

const DeferredServerActionQueue& AppStore::ServerLifecycleNeighbours::deferredServerActions() const {
  return store_.deferredServerActions_;
}

const PendingStartingServerAction* AppStore::ServerLifecycleNeighbours::pendingStartingServerAction(
    const std::string& lifecycleKey) const {
  const auto found = store_.pendingStartingServerActions_.find(lifecycleKey);
  return found == store_.pendingStartingServerActions_.end() ? nullptr : &found->second;
}

void AppStore::ServerLifecycleNeighbours::failDeferredServerAction(const std::string& lifecycleKey,
                                                                   const std::string& message) {
  store_.failDeferredServerAction(lifecycleKey, message);
}

void AppStore::ServerLifecycleNeighbours::failAllDeferredServerActions(const std::string& message) {
  store_.failAllDeferredServerActions(message);
}

void AppStore::ServerLifecycleNeighbours::failAllPendingStartingServerActions(const std::string& message) {
  store_.failAllPendingStartingServerActions(message);
}

bool AppStore::ServerLifecycleNeighbours::promotePendingStartingServerActionToExactRetentionIfNeeded(
    const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
    DeferredServerActionWaitReason waitReason) {
  return store_.promotePendingStartingServerActionToExactRetentionIfNeeded(lifecycleKey, expectedIdentity, waitReason);
}

void AppStore::ServerLifecycleNeighbours::releaseStartingPhaseForExactRetainedActionIfNeeded(
    const std::string& lifecycleKey) {
  store_.releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
}

bool AppStore::ServerLifecycleNeighbours::runDeferredServerActionIfNeeded(
    const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& allowedIdentity) {
  return store_.runDeferredServerActionIfNeeded(lifecycleKey, allowedIdentity);
}

void AppStore::ServerLifecycleNeighbours::lifecycleProjectionChanged() {
  store_.scheduleLifecycleActionProjectionSync();
}

// ---- What follows a changed login --------------------------------------------------------------

void AppStore::ServerLifecycleNeighbours::reconcileSelectedProjectBuildAcceleratorPreload() {
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

void AppStore::ServerLifecycleNeighbours::scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) {
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(delayNanoseconds, false);
}

}  // namespace velmora::mac
