#pragma once
// A project's Build Accelerator from the app: the wish (a default and per-project overrides), what
// the app tried, what the engine confirmed and what the read-only watch proved, and the
// reconciliation that keeps the plan in step; the automatic profile update, the read-only
// inspections, the user's switch with its managed AGENTS.md rule, the state an Open IDE run reports;
// the preload of the selected project's broker; and the fence that foreground operations (a server
// start, a Build) put around a project's background accelerator work.
//
// Every map is keyed by the normalised project root. Resets remove the identities of the project's
// tasks before cancelling them, so a cancelled task finds on its ending that it no longer owns the
// project and changes nothing.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/build_accelerator_preload.hpp"
#include "store/build_accelerator/build_accelerator_foreground_steps.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/workspace_records.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

class BuildAcceleratorController final : public StoreController, public BuildAcceleratorForegroundSteps {
 public:
  // The project root, exact Application and IDE a change of the managed rule is for.
  struct GuidanceTarget {
    std::string projectRoot;
    std::string applicationName;
    std::string ideAppPath;
  };

  // What the accelerator's work needs of the store's other concerns.
  class Neighbours {
   public:
    virtual std::vector<IdeDiscoveryEntry> projectsIDEs() const = 0;
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // The overview's rows as the enrichment sees them.
    virtual std::vector<IdeDiscoveryEntry> enrichmentEntries() const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool allowsAutomaticProjectMutation(const std::string& projectRoot) const = 0;
    // Studio is open for the entry, or being opened or closed.
    virtual bool isIDEOpenOpeningOrClosing(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isProjectDeletePending(const std::string& projectKey) const = 0;
    virtual bool isPreparingForApplicationTermination() const = 0;
    virtual bool isForegroundRunning() const = 0;
    // What else holds the project (scheduled work waits while anything does).
    virtual MinimalUIThemeProjectActivity projectActivity(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The agent guidance, whose sync carries the managed rule ----
    virtual bool isGuidanceSyncRunning(const std::string& projectKey) const = 0;
    virtual void scheduleGuidanceSync(const IdeDiscoveryEntry& entry, bool force) = 0;
    // The next syncs run even where their inputs look unchanged.
    virtual void forgetGuidanceSyncSignatures() = 0;
    virtual void cancelGuidanceSync(const std::string& projectKey, bool clearConfirmation) = 0;
    virtual void cancelAllGuidanceSyncs() = 0;
    virtual std::set<std::string> projectKeysWithGuidanceSyncWork() const = 0;
    // True (and forgotten) when a sync of the project was held back.
    virtual bool takePendingGuidanceSync(const std::string& projectKey) = 0;
    // The entry's project root, exact Application and IDE; why there is none otherwise.
    virtual std::expected<GuidanceTarget, std::string> guidanceTarget(const IdeDiscoveryEntry& entry) const = 0;

   protected:
    ~Neighbours() = default;
  };

  BuildAcceleratorController(StoreContext& context, Neighbours& neighbours,
                             std::shared_ptr<ProcessScannerClient> scanner);

  // The engine's broker support and the preload's executor, from the store's dependencies.
  void setEngineSupport(bool available, std::shared_ptr<BuildAcceleratorPreloadExecuting> preloadExecutor);
  // The stored default and overrides.
  void loadPreferences(const UserDefaults& defaults);

  // ---- Published state --------------------------------------------------------------------------
  Published<bool> usesBuildAcceleratorByDefault{context_.changes(), true};
  Published<std::map<std::string, std::string>> buildAcceleratorProjectOverrides{context_.changes(), {}};
  Published<std::set<std::string>> buildAcceleratorUpdatingProjectKeys{context_.changes(), {}};
  Published<std::map<std::string, std::string>> buildAcceleratorMessages{context_.changes(), {}};

  // ---- The wish, what was tried, confirmed and proven, and the reconciliation -------------------
  bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const;
  // The wish after the two gates: no Application choice pending, the login ready.
  bool isBuildAcceleratorGatedDesiredEnabled(const IdeDiscoveryEntry& entry) const override;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const;
  bool isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const;
  bool isBuildAcceleratorMutationPending(const std::string& projectKey) const {
    return buildAcceleratorMutationOperationIDs_.contains(projectKey);
  }
  std::optional<std::string> buildAcceleratorMessage(const IdeDiscoveryEntry& entry) const;
  void setBuildAcceleratorMessage(const std::string& projectKey, std::optional<std::string> message);
  // A dry run only plans the change for the projects that follow the default.
  void setUsesBuildAcceleratorByDefault(bool enabled, bool dryRun);
  void persistBuildAcceleratorPreference(bool enabled, const std::string& projectKey);
  // Forgets the project's automatic work and values, unless the user's own change owns it.
  void resetBuildAcceleratorReconciliation(const std::string& projectKey);
  // A deleted project's own switch dropped from the stored ones, and its automatic work reset.
  void forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey);
  void cancelAllBuildAcceleratorOperations();
  void scheduleBuildAcceleratorReconciliation(const std::vector<IdeDiscoveryEntry>& entries);
  // Clears the project's message once plan, runtime and rule are all confirmed for the wish.
  void reconcileBuildAcceleratorConfirmationMessage(const std::string& projectKey, bool desiredEnabled);
  const std::map<std::string, bool>& buildAcceleratorAttemptedValues() const {
    return buildAcceleratorAttemptedValues_;
  }
  const std::map<std::string, bool>& buildAcceleratorAppliedValues() const { return buildAcceleratorAppliedValues_; }
  const std::map<std::string, bool>& buildAcceleratorEffectiveValues() const {
    return buildAcceleratorEffectiveValues_;
  }
  const std::map<std::string, bool>& buildAcceleratorGuidanceAppliedValues() const {
    return buildAcceleratorGuidanceAppliedValues_;
  }
  bool hasBuildAcceleratorProfileUpdate(const std::string& projectKey) const {
    return buildAcceleratorProfileTasks_.contains(projectKey);
  }
  bool hasBuildAcceleratorInspection(const std::string& projectKey) const {
    return buildAcceleratorInspectionTasks_.contains(projectKey);
  }

  // ---- The automatic profile update -------------------------------------------------------------
  // Starts `set-build-accelerator` for the entry, stores an explanatory message, or does nothing.
  void scheduleBuildAcceleratorProfileUpdate(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun,
                                             bool showsFailureAlert);
  // The entry of the key still shows exactly this Application and IDE path.
  bool buildAcceleratorSelectionIsCurrent(const std::string& projectKey, const std::string& applicationName,
                                          const std::string& ideAppPath) const;
  static std::string buildAcceleratorWarningMessage(const EngineCallError& error, bool desiredEnabled);

  // ---- The read-only inspections ----------------------------------------------------------------
  void scheduleBuildAcceleratorInspections(const std::vector<IdeDiscoveryEntry>& entries);
  bool finishBuildAcceleratorInspection(const std::string& projectKey, const std::string& operationID);
  bool buildAcceleratorInspectionIsCurrent(const std::string& projectKey, bool desiredEnabled,
                                           const std::string& applicationName, const std::string& ideAppPath,
                                           const std::string& operationID) const;
  // True when the report was accepted and needs no lifecycle warning.
  bool applyBuildAcceleratorInspectionReport(const BuildAcceleratorReport& report, bool desiredEnabled,
                                             const std::string& projectRoot);

  // ---- The user's switch and the managed AGENTS.md rule -----------------------------------------
  void setBuildAcceleratorEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  // Plan, rule, then (real change) a read-only inspection, each verified; the rule change's catalog.
  Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> performBuildAcceleratorMutation(TaskHandle task,
                                                                                              bool enabled,
                                                                                              IdeDiscoveryEntry entry,
                                                                                              bool dryRun);
  void finishBuildAcceleratorMutation(const std::string& projectKey, const std::string& operationID,
                                      bool resumesPendingGuidanceSync);
  // Records the catalog's managed rule; its confirmed state, if any.
  std::optional<bool> adoptBuildAcceleratorGuidanceReport(const ApplicationAgentsGuidanceCatalogReport& catalog,
                                                          const IdeDiscoveryEntry& entry);
  static bool buildAcceleratorGuidanceReportConfirmsMutation(const ApplicationAgentsGuidanceCatalogReport& catalog,
                                                             const std::string& projectRoot,
                                                             const std::string& applicationName, bool enabled,
                                                             bool dryRun);
  // What the guidance's sync and page say of the managed rule.
  bool hasConfirmedGuidanceRule(const std::string& projectKey) const {
    return buildAcceleratorGuidanceAppliedValues_.contains(projectKey);
  }
  void forgetGuidanceRule(const std::string& projectKey) { buildAcceleratorGuidanceAppliedValues_.erase(projectKey); }
  void showGuidanceRuleMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic);
  void showGuidanceRuleAwaitingVerification(const std::string& projectKey);
  // A sync confirmed the rule in `state`: the plan follows it, and the automatic work resumes.
  void guidanceRuleSynced(const IdeDiscoveryEntry& entry, bool state);

  // ---- The Build Accelerator state an Open IDE run reports --------------------------------------
  void recordBuildAcceleratorLaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                          const std::string& projectKey, bool enabled, bool dryRun);
  // An Open IDE run that failed proves no runtime: the project's message says why.
  void recordBuildAcceleratorLaunchFailure(const std::string& projectKey, const EngineCallError& error, bool enabled);

  // ---- The preload of the selected project's broker ---------------------------------------------
  // The project in view and whether the main window is in dry-run mode (the views set both).
  std::optional<std::string> selectedProjectIDForBuildAcceleratorPreload;
  bool selectedProjectBuildAcceleratorPreloadIsDryRun = false;
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadLeaseTarget() const {
    return buildAcceleratorPreloadLeaseTarget_;
  }
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadPreparedTarget() const {
    return buildAcceleratorPreloadPreparedTarget_;
  }
  void publishBuildAcceleratorPreloadFailure(const std::string& error, const BuildAcceleratorPreloadTarget& target,
                                             const std::string& action);
  void reconcileSelectedProjectBuildAcceleratorPreload(const std::optional<std::string>& forceReleaseProjectKey);
  std::optional<BuildAcceleratorPreloadTarget> selectedProjectBuildAcceleratorPreloadTarget() const;
  // The transition task when a preload target belongs to the project key.
  TaskHandle buildAcceleratorPreloadTask(const std::string& projectKey) const;

  // ---- The Open IDE fences ----------------------------------------------------------------------
  // The release to wait for before Studio opens for the entry, when its broker is held.
  TaskHandle beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(const IdeDiscoveryEntry& entry);
  // The automatic profile update cancelled before Studio opens (none during the user's own change).
  TaskHandle cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(const IdeDiscoveryEntry& entry);
  // True (after the status line and alert) while the user's own change is being applied.
  bool blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry, const std::string& actionTitle);

  // ---- The foreground operations' fence ---------------------------------------------------------
  bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const {
    return buildAcceleratorForegroundOperations_.blocks(projectKey);
  }
  // False after publishing the refusal (status line and alert titled "<action> unavailable").
  bool requireExactBuildAcceleratorSelection(const IdeDiscoveryEntry& entry, const std::string& applicationName,
                                             const std::optional<std::string>& ideAppPath,
                                             const std::string& actionTitle) override;
  // None without an exact selection (then there is no fence).
  std::shared_ptr<BuildAcceleratorForegroundOperation> beginBuildAcceleratorForegroundOperation(
      const std::string& projectRoot, const std::string& applicationName,
      const std::optional<std::string>& ideAppPath) override;
  // Waits up to 5 s for the cancelled background work; fails with the time-out's input error or a
  // cancellation, and then hands the lease release to a task that waits for that work to end.
  Async<EngineResult<void>> awaitBuildAcceleratorForegroundPrerequisites(
      TaskHandle task, std::shared_ptr<BuildAcceleratorForegroundOperation> operation) override;
  // The owner's release of its lease, unless it was handed on.
  void finishBuildAcceleratorForegroundOperation(
      const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) override;
  void resumeBuildAcceleratorAutomaticWork(const IdeDiscoveryEntry& entry, bool synchronizesMissingGuidance);
  void resumeBuildAcceleratorAutomaticWorkAfterForeground(const IdeDiscoveryEntry& entry) override {
    resumeBuildAcceleratorAutomaticWork(entry, true);
  }

  // ---- The store's release and the app's quit ---------------------------------------------------
  void cancelPreloadForRelease();
  // The profile updates and inspections, cancelled at release.
  void cancelForRelease();
  // The profile updates and inspections the quit waits for.
  std::vector<TaskHandle> tasksForTermination() const;
  // The quit takes the preload's transition (cancelled, and its targets but the lease forgotten).
  TaskHandle takePreloadTaskForTermination();
  // The quit's release of a held broker, once every other task has ended.
  Async<void> releasePreloadLeaseForApplicationTermination(TaskHandle task);

 private:
  struct BuildAcceleratorProfileUpdate;
  struct BuildAcceleratorInspection;
  static Async<void> buildAcceleratorProfileUpdateBody(std::weak_ptr<BuildAcceleratorController> weak, TaskHandle task,
                                                       BuildAcceleratorProfileUpdate update);
  static Async<void> buildAcceleratorInspectionBody(std::weak_ptr<BuildAcceleratorController> weak, TaskHandle task,
                                                    BuildAcceleratorInspection inspection);
  void publishBuildAcceleratorInspectionFailure(const BuildAcceleratorInspection& inspection,
                                                const EngineCallError& error);
  // Ends the project's watch: the identity first, so its ending changes nothing; its task taken out
  // and cancelled (returned).
  TaskHandle cancelBuildAcceleratorInspection(const std::string& projectKey);
  // The first published project of the key.
  std::optional<IdeDiscoveryEntry> buildAcceleratorEntry(const std::string& projectKey) const;
  static Async<void> buildAcceleratorPreloadTransitionBody(std::weak_ptr<BuildAcceleratorController> weak,
                                                           TaskHandle task, TaskHandle previous,
                                                           std::optional<BuildAcceleratorPreloadTarget> target,
                                                           std::string operationID);
  static Async<void> performBuildAcceleratorPreloadTransition(std::weak_ptr<BuildAcceleratorController> weak,
                                                              TaskHandle task,
                                                              std::optional<BuildAcceleratorPreloadTarget> target,
                                                              std::string operationID);
  void deferBuildAcceleratorForegroundOperationLeaseRelease(
      const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation);
  static Async<void> deferredForegroundLeaseReleaseBody(std::weak_ptr<BuildAcceleratorController> weak,
                                                        std::vector<TaskHandle> tasks,
                                                        BuildAcceleratorForegroundOperationLease lease);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::shared_ptr<BuildAcceleratorPreloadExecuting> buildAcceleratorPreloadExecutor_;
  bool buildAcceleratorAvailable_ = true;
  TaskHandle buildAcceleratorPreloadTask_;
  std::string buildAcceleratorPreloadOperationID_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadDesiredTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadPreparedTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadLeaseTarget_;
  std::map<std::string, TaskHandle> buildAcceleratorProfileTasks_;
  std::map<std::string, std::string> buildAcceleratorProfileOperationIDs_;
  std::map<std::string, TaskHandle> buildAcceleratorInspectionTasks_;
  std::map<std::string, std::string> buildAcceleratorInspectionOperationIDs_;
  // A user's own switch in progress (it excludes the automatic work of its project).
  std::map<std::string, std::string> buildAcceleratorMutationOperationIDs_;
  // The plan the app tries to reach, the plan the engine confirmed, and the runtime the read-only
  // watch last proved (absent when unproven or possibly stale).
  std::map<std::string, bool> buildAcceleratorAttemptedValues_;
  std::map<std::string, bool> buildAcceleratorAppliedValues_;
  std::map<std::string, bool> buildAcceleratorEffectiveValues_;
  // The managed AGENTS.md rule's confirmed state per project.
  std::map<std::string, bool> buildAcceleratorGuidanceAppliedValues_;
  BuildAcceleratorForegroundOperationCoordinator buildAcceleratorForegroundOperations_;
};

}  // namespace velmora::mac
