/*
 * Declares the adapter that the IDE sessions controller uses to consult the rest of the store
 * before, during and after an IDE is opened or closed. Its methods fall into queries about the
 * project and its settings, checks that can block an opening, preparatory tasks returned as
 * handles, and reports of how a launch ended. It stores a reference to the store and no state of
 * its own.
 */
#pragma once
// The store's side of the neighbours of the IDE sessions: Open IDE, its window watch and Close IDE.
// Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// Being nested gives it access to the store's private controllers, which the method bodies use
// directly.
class AppStore::IDESessionsNeighbours final : public IDESessionsController::Neighbours {
 public:
  explicit IDESessionsNeighbours(AppStore& store) : store_(store) {}
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  // This and processSnapshot return references to state held elsewhere, so copy the value if it
  // must survive later changes to that state.
  const std::vector<IdeDiscoveryEntry>& rememberedIDEDiscoveryEntries() const override;
  const std::optional<ProcessScanSnapshot>& processSnapshot() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  void refreshProcessSnapshotAfterIDEStateChange() override;
  void openingIDEKeysChanged() override;
  bool isForegroundRunning() const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const override;
  bool isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const override;
  bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const override;
  bool forceCloseIDEOnTimeout() const override;
  bool blockServerStartOnLowMemory() const override;
  // Collects competing work in a single value, so the caller need not know which controller tracks
  // which kind.
  IDEOpenOperationAvailability otherProjectWork(const IdeDiscoveryEntry& entry) const override;
  std::optional<IDEOpenBuildPrerequisite> ideOpenBuildPrerequisite(const IdeDiscoveryEntry& entry) const override;
  bool hasRetainedAppOwnedBuildLease(const IdeDiscoveryEntry& entry) const override;
  // The two blockPending methods are non-const and take the action's text, unlike the const
  // queries that merely read a setting.
  bool blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry, const std::string& action) override;
  std::optional<PortableRuntimeInstallProgress> serverRuntimeInstallProgress(
      const IdeDiscoveryEntry& entry) const override;
  // Both preparatory methods return a TaskHandle, leaving it to the caller when to continue.
  TaskHandle cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(const IdeDiscoveryEntry& entry) override;
  TaskHandle beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(const IdeDiscoveryEntry& entry) override;
  void recordLightweightIDELaunchFailure(const EngineCallError& error, const std::string& projectKey,
                                         bool enabled) override;
  void recordBuildAcceleratorLaunchFailure(const std::string& projectKey, const EngineCallError& error,
                                           bool enabled) override;
  void recordLightweightIDELaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                        const std::string& projectKey, bool enabled, bool dryRun) override;
  void recordBuildAcceleratorLaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                          const std::string& projectKey, bool enabled, bool dryRun) override;

 private:
  // A borrowed reference: the store must stay alive for as long as the sessions controller can
  // call this adapter.
  AppStore& store_;
};

}  // namespace velmora::mac
