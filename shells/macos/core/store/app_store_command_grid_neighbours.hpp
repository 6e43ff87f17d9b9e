/*
 * Declares the adapter through which the command grid's controller reaches the rest of the store.
 * The controller calls its Neighbours interface, and the adapter turns that into a call on the
 * store or on the concern behind it. Questions are const, while calls that start, block or refresh
 * something are not. The adapter itself holds nothing but a reference to the store.
 */
#pragma once
// The store's side of the command grid's neighbours. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::CommandGridNeighbours final : public CommandGridController::Neighbours {
 public:
  explicit CommandGridNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action) override;
  std::optional<IdeDiscoveryEntry> exactIDEEntry(const std::string& projectRoot) const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::map<std::string, std::string> overviewServerLaunchProfiles() const override;
  bool automaticallyAppliesLightweightMode() const override;
  bool forceCloseIDEOnTimeout() const override;
  bool blockServerStartOnLowMemory() const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isMonitoringDesiredActive() const override;
  void runOverviewServerAction(OverviewServerAction action, const IdeDiscoveryEntry& entry,
                               OverviewServerActionRequest request) override;
  std::optional<OverviewServerLifecycleControlsState> overviewServerLifecycleControlsState(
      const IdeDiscoveryEntry& entry) const override;
  void blockOverviewServerAction(const std::string& title, const std::string& message) override;
  void blockOverviewServerAction(ServerActionSafetyAlert alert) override;
  std::string serverReadinessRefreshKey(const std::string& projectRoot,
                                        const std::string& applicationName) const override;
  void closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun) override;
  void refreshProcessSnapshotAfterIDEStateChange() override;
  // Not const, because the steps it returns let the grid act on the accelerator and not just ask
  // about it.
  BuildAcceleratorForegroundSteps& buildAcceleratorForeground() override;
  bool requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const override;
  bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const override;
  // A failure arrives inside the awaited EngineResult, so the caller has to test it before going
  // on with the launch.
  Async<EngineResult<MinimalUIThemeReport>> reconcileMinimalUIThemeForLaunch(TaskHandle task, std::string projectRoot,
                                                                             bool enabled, bool dryRun) override;
  // The arguments and the callback are taken by value so that the run can own them. Whatever
  // onCompletion captures must stay alive until the run has ended.
  bool runForegroundArguments(std::vector<std::string> arguments, double timeoutSeconds,
                              std::optional<std::string> startupReadinessOwnerKey,
                              std::function<void(bool)> onCompletion) override;

 private:
  // Borrowed, not owned: the adapter must not be called once the store is gone.
  AppStore& store_;
};

}  // namespace velmora::mac
