/*
 * Declares the adapter that gives the Builds controller a fixed set of questions and actions in
 * place of the whole store. Const methods answer what else is going on with a project or the app,
 * and the others change the foreground command, the server lifecycle, the accelerator or
 * discovery. The adapter keeps no Build state of its own. Methods that return references expose
 * live objects owned elsewhere, whereas those that return values give a copy the caller may keep.
 */
#pragma once
// The store's side of the neighbours of the project Builds: the Builds, Cleans and Full cleans of a
// row and the server-start Builds. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// Nesting gives it member access to AppStore. A new pure virtual method in the Neighbours
// interface must get an override here too, or the store can no longer create this class.
class AppStore::ProjectBuildsNeighbours final : public ProjectBuildsController::Neighbours {
 public:
  explicit ProjectBuildsNeighbours(AppStore& store) : store_(store) {}
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string instanceTitle(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  // The path and the error are both strings, so test the result for a value before using it; the
  // types alone will not show a mix-up.
  std::expected<std::string, std::string> newProjectBuildCancelFileURL() const override;
  bool blockServerStartOnLowMemory() const override;
  bool isPreparingForApplicationTermination() const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const override;
  // Project keys, IDE keys and lifecycle keys are all plain strings. The compiler accepts one in
  // place of another, and the lookup would then quietly miss.
  bool isMinimalUIThemeUpdating(const std::string& projectKey) const override;
  bool hasProjectWebResourcesOperation(const std::string& projectKey) const override;
  bool isRunningMaintenance(const std::string& projectKey) const override;
  bool isIDEOpeningOrClosing(const std::string& ideKey) const override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool isFastServerModeLifecycleRunning() const override;
  bool isForegroundRunning() const override;
  const TaskHandle& foregroundTask() const override;
  void setForegroundTask(TaskHandle task) override;
  void setForegroundRunning(bool running) override;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const override;
  BuildAcceleratorForegroundSteps& buildAcceleratorForeground() override;
  void reconcileSelectedProjectBuildAcceleratorPreload() override;
  const ServerLifecycleReads& serverLifecycle() const override;
  void setServerFailed(bool failed, const std::string& lifecycleKey) override;
  void blockServerAction(ServerActionSafetyAlert alert) override;
  // This appends to the warnings already published, whereas blockServerAction hands over a single
  // alert.
  void addServerStartMemoryWarning(ServerActionSafetyAlert warning) override;
  bool markPostBuildStopEligible(const std::string& lifecycleKey, const std::string& phaseID,
                                 const std::string& ownerID) override;
  void clearPostBuildStopEligibility(const std::string& lifecycleKey) override;
  void supersedeQueuedServerAction(const std::string& lifecycleKey) override;
  void deferServerAction(const std::string& lifecycleKey, DeferredServerAction action) override;
  void queueStartingServerAction(const std::string& lifecycleKey, PendingStartingServerAction action) override;
  void settleServerLaunchStoppedAfterBuild(const std::string& lifecycleKey) override;
  const OverviewProcessPresentation& processPresentation() const override;
  bool isProcessTopologyAuthoritative() const override;
  void invalidateProcessSnapshotRefresh() override;
  void restartProcessPollingLoopForCadenceChange() override;
  void refreshProcessSnapshotAfterIDEStateChange() override;
  void lifecycleProjectionChanged() override;
  // The arguments are taken by value because the started task can outlast this call.
  TaskHandle startAppOwnedBuildControlProjectionFence(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                      std::string projectRoot, std::string applicationName,
                                                      std::function<void()> settle) override;
  void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) override;
  bool isMonitoringActive() const override;
  std::string notificationConfigPath() const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;

 private:
  // The adapter does not own the store and must not be used after the store is gone.
  AppStore& store_;
};

}  // namespace velmora::mac
