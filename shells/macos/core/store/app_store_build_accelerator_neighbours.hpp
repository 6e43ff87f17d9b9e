/*
 * Declares two adapters that implement the Neighbours interfaces of the agent guidance and Build
 * Accelerator controllers on top of one AppStore. A controller calls its interface, the adapter
 * turns that into a call on the store or on another controller, and the answer returns the same
 * way. The adapters hold no state beyond their reference to the store, so both work on the same
 * live data. Being nested in AppStore gives them access to its private members.
 */
#pragma once
// The store's side of the neighbours of the Build Accelerator and the agent guidance that carries
// its rule. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// The const methods here are questions; the others all act on the Build Accelerator's controller.
class AppStore::AgentGuidanceNeighbours final : public AgentGuidanceController::Neighbours {
 public:
  // Only binds the reference, so the adapter can be made while the store is still being built, as
  // long as no method is called yet.
  explicit AgentGuidanceNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  bool isProjectDeletePending(const std::string& projectKey) const override;
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;
  bool usesBuildAcceleratorByDefault() const override;
  bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const override;
  bool isBuildAcceleratorMutationPending(const std::string& projectKey) const override;
  std::optional<bool> adoptBuildAcceleratorGuidanceReport(const ApplicationAgentsGuidanceCatalogReport& catalog,
                                                          const IdeDiscoveryEntry& entry) override;
  bool hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const override;
  void forgetBuildAcceleratorRule(const std::string& projectKey) override;
  void showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic) override;
  void showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) override;
  void buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) override;
  void buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) override;
  // The task and the entry are taken by value so that the work can own them and need not refer to
  // the caller's objects while it is suspended.
  Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> performBuildAcceleratorMutation(TaskHandle task,
                                                                                              bool enabled,
                                                                                              IdeDiscoveryEntry entry,
                                                                                              bool dryRun) override;

 private:
  // Borrowed, not owned: the store must outlive the adapter. A reference member also rules out
  // assigning one adapter to another.
  AppStore& store_;
};

// The accelerator's view of the store, including the way back to guidance, whose syncs carry the
// accelerator's rule.
class AppStore::BuildAcceleratorNeighbours final : public BuildAcceleratorController::Neighbours {
 public:
  explicit BuildAcceleratorNeighbours(AppStore& store) : store_(store) {}
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  bool isIDEOpenOpeningOrClosing(const IdeDiscoveryEntry& entry) const override;
  bool isProjectDeletePending(const std::string& projectKey) const override;
  bool isPreparingForApplicationTermination() const override;
  bool isForegroundRunning() const override;
  MinimalUIThemeProjectActivity projectActivity(const IdeDiscoveryEntry& entry) const override;
  bool isGuidanceSyncRunning(const std::string& projectKey) const override;
  void scheduleGuidanceSync(const IdeDiscoveryEntry& entry, bool force) override;
  void forgetGuidanceSyncSignatures() override;
  void cancelGuidanceSync(const std::string& projectKey, bool clearConfirmation) override;
  void cancelAllGuidanceSyncs() override;
  // Returned by value, so a caller may cancel syncs while walking the set without upsetting its
  // own iteration.
  std::set<std::string> projectKeysWithGuidanceSyncWork() const override;
  bool takePendingGuidanceSync(const std::string& projectKey) override;
  // Holds either a full target or an error text, so test it before reading the target.
  std::expected<BuildAcceleratorController::GuidanceTarget, std::string> guidanceTarget(
      const IdeDiscoveryEntry& entry) const override;

 private:
  // The same lifetime rule holds as for the guidance adapter's store.
  AppStore& store_;
};

}  // namespace velmora::mac
