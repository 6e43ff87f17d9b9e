#pragma once
// A PolicyCenter project's Fast Server Mode from the app: what the two switches show (a requested
// state while its change is pending, else what discovery reports for the preferred Application),
// the claim that allows one change per project at a time, the engine runs, the change started from
// a switch, and the automatic mode: after each fresh enrichment the eligible targets are queued and
// one runner applies them one at a time while nothing else touches the project; a run that applied
// something has discovery look again. Requested values wait here until discovery reports them.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "server_ops/fast_server_mode.hpp"
#include "store/confirmations.hpp"
#include "store/mutation_policies.hpp"
#include "store/refresh_results.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class FastServerModeController final : public StoreController {
 public:
  // What the changes need of the store's other concerns.
  class Neighbours {
   public:
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual bool allowsAutomaticProjectMutation(const std::string& projectRoot) const = 0;
    virtual const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const = 0;
    virtual bool isPreparingForApplicationTermination() const = 0;
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    // A pending environment, port or VM arguments save: says so on the status line.
    virtual bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry) = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const = 0;
    // A start, stop or restart of the lifecycle key is under way.
    virtual bool isServerTransitionActive(const std::string& lifecycleKey) const = 0;
    // Any server transition or safety check is under way.
    virtual bool isAnyServerTransitionOrSafetyCheckActive() const = 0;
    virtual bool isServerSafetyCheckActive(const std::string& lifecycleKey) const = 0;
    // A server action owns the project root.
    virtual bool isServerLifecycleOperationOwned(const std::string& projectRoot) const = 0;
    // The key an entry's Open IDE, Close IDE and clone are filed under.
    virtual std::string ideKey(const IdeDiscoveryEntry& entry) const = 0;
    // An Open IDE, Close IDE or clone of the IDE key is under way.
    virtual bool isIDEOpenCloseOrCloneActive(const std::string& ideKey) const = 0;
    virtual void clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) = 0;
    // The app's one foreground command slot.
    virtual bool isForegroundRunning() const = 0;
    virtual void setForegroundRunning(bool running) = 0;
    virtual void setForegroundTask(TaskHandle task) = 0;
    // Gives the slot's task back when it is still `task`.
    virtual void releaseForegroundTask(const TaskHandle& task) = 0;
    // The change holding the command slot began or ended.
    virtual void lifecycleExecutionChanged() = 0;
    // Discovery's context: monitoring, the signatures and the membership's project.
    virtual bool isProcessMonitoringActive() const = 0;
    virtual const std::string& ideDiscoverySignature() const = 0;
    virtual const std::string& processPollingSignature() const = 0;
    virtual const std::string& ideMembershipProjectRoot() const = 0;
    virtual const std::string& ideMembershipApplicationName() const = 0;
    // One membership pass of discovery, preferring cached disk usage.
    virtual Async<IDEMembershipRefreshResult> refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                                     std::string applicationName,
                                                                     std::string signature) = 0;
    // The enrichment, forced.
    virtual Async<ScannerRefreshResult> refreshIDEEnrichment(TaskHandle task, std::string signature) = 0;

   protected:
    ~Neighbours() = default;
  };

  // The change holding the command slot.
  struct FastServerModeLifecycleExecution {
    std::string id;
    AutomaticFastServerModeTarget target;
    bool operator==(const FastServerModeLifecycleExecution&) const = default;
  };

  FastServerModeController(StoreContext& context, Neighbours& neighbours,
                           std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state (per target id) ----------------------------------------------------------
  Published<std::map<std::string, bool>> fastServerModePendingValues{context_.changes(), {}};
  Published<std::map<std::string, bool>> fastServerModeApplicationPropertiesPendingValues{context_.changes(), {}};
  Published<std::set<std::string>> fastServerModeUpdatingIDs{context_.changes(), {}};
  Published<std::set<std::string>> fastServerModeApplicationPropertiesUpdatingIDs{context_.changes(), {}};
  Published<bool> isAutomaticallyApplyingFastServerMode{context_.changes(), false};
  Published<bool> automaticallyAppliesFastServerMode{context_.changes(), true};

  // The stored automatic switch and manual opt-outs.
  void loadPreferences(const UserDefaults& defaults);

  // ---- What the switches show -------------------------------------------------------------------
  bool isFastServerModeEnabled(const IdeDiscoveryEntry& entry) const;
  bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const;
  bool isFastServerModeApplicationPropertiesEnabled(const IdeDiscoveryEntry& entry) const;
  bool isFastServerModeApplicationPropertiesUpdating(const IdeDiscoveryEntry& entry) const;
  // The project root and preferred Application a Fast Server Mode change of the entry would change.
  std::optional<AutomaticFastServerModeTarget> fastServerModeTarget(const IdeDiscoveryEntry& entry) const;

  // ---- Changes ----------------------------------------------------------------------------------
  void setFastServerModeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setFastServerModeApplicationPropertiesEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  // One change of either kind per project root at a time; a refused claim changes nothing.
  bool claimFastServerModeMutation(const AutomaticFastServerModeTarget& target, bool enabled,
                                   bool updatesApplicationProperties);
  bool claimFastServerModeApplicationPropertiesMutation(const AutomaticFastServerModeTarget& target, bool enabled);
  // The engine run of a change; it releases the claim on every outcome.
  Async<EngineResult<EngineCommandResult>> performFastServerModeMutation(TaskHandle task,
                                                                         AutomaticFastServerModeTarget target,
                                                                         bool enabled, bool dryRun,
                                                                         bool claimAlreadyHeld);
  Async<EngineResult<EngineCommandResult>> performFastServerModeApplicationPropertiesMutation(
      TaskHandle task, AutomaticFastServerModeTarget target, bool enabled, bool dryRun, bool claimAlreadyHeld);
  static ServerActionSafetyAlert fastServerModeFailureAlert(const EngineCallError& error);
  static ServerActionSafetyAlert fastServerModeApplicationPropertiesFailureAlert(const EngineCallError& error);
  // The root of the project a change holding the command slot is changing.
  std::optional<std::string> activeFastServerModeLifecycleMutation() const;
  bool isFastServerModeLifecycleMutationPending(const IdeDiscoveryEntry& entry) const;
  const std::optional<FastServerModeLifecycleExecution>& fastServerModeLifecycleExecution() const {
    return fastServerModeLifecycleExecution_;
  }

  // ---- The automatic mode -----------------------------------------------------------------------
  void setAutomaticallyAppliesFastServerMode(bool enabled);
  void updateAutomaticFastServerModeManualOptOut(const AutomaticFastServerModeTarget& target, bool manuallyEnabled);
  void removeQueuedAutomaticFastServerModeRequest(const AutomaticFastServerModeTarget& target);
  // Discovery and then the enrichment again, so the automatic mode sees the new state.
  void scheduleAutomaticFastServerModeFreshReconciliation();
  // Queues the eligible targets of freshly enriched rows and starts the runner.
  void scheduleAutomaticFastServerModeApplications(const std::vector<IdeDiscoveryEntry>& entries,
                                                   bool hasFreshEngineAuthority);
  void startAutomaticFastServerModeTaskIfNeeded();
  bool hasConflictingFastServerModeWork(const AutomaticFastServerModeTarget& target) const;
  bool isAutomaticFastServerModeTargetStillEligible(const AutomaticFastServerModeTarget& target) const;
  bool hasAutomaticFastServerModeTask() const { return automaticFastServerModeTask_ != nullptr; }
  const std::vector<AutomaticFastServerModeTarget>& automaticFastServerModeQueue() const {
    return automaticFastServerModeQueue_;
  }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeAttemptedTargets() const {
    return automaticFastServerModeAttemptedTargets_;
  }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeManualOptOutTargets() const {
    return automaticFastServerModeManualOptOutTargets_;
  }

  // ---- Requested values until discovery reports them --------------------------------------------
  void reconcileFastServerModePendingValues(const std::vector<IdeDiscoveryEntry>& entries);
  void reconcileFastServerModeApplicationPropertiesPendingValues(const std::vector<IdeDiscoveryEntry>& entries);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // The queue is dropped and a fresh reconciliation in flight is overtaken.
  void dropAutomaticQueue();
  // The discovery context changes or monitoring stops: the fresh reconciliation is cancelled too.
  void cancelAutomaticWorkForContextChange();
  // A deleted project's manual opt-outs (persisted), queued and attempted targets and claim go.
  void forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey);
  // The app quits: the automatic runner and the fresh reconciliation, which the quit waits for.
  std::vector<TaskHandle> tasksForTermination() const;
  // The store goes: the fresh reconciliation is cancelled.
  void cancelForRelease();

 private:
  void setFastServerModeLifecycleExecution(std::optional<FastServerModeLifecycleExecution> execution);
  void releaseFastServerModeClaim(const AutomaticFastServerModeTarget& target, bool properties);
  void dropFastServerModePendingValues(const AutomaticFastServerModeTarget& target, bool properties, bool dryRun);
  Async<EngineResult<EngineCommandResult>> performFastServerModeChange(TaskHandle task,
                                                                       AutomaticFastServerModeTarget target,
                                                                       bool enabled, bool dryRun, bool claimAlreadyHeld,
                                                                       bool properties);
  void startFastServerModeChange(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun, bool properties);
  static Async<void> automaticFastServerModeFreshReconciliationBody(std::weak_ptr<FastServerModeController> weak,
                                                                    TaskHandle task, std::string signature,
                                                                    std::string projectRoot,
                                                                    std::string applicationName, std::string taskID);
  static Async<void> fastServerModeChangeBody(std::weak_ptr<FastServerModeController> weak, TaskHandle task,
                                              FastServerModeLifecycleExecution execution, bool enabled, bool dryRun,
                                              IdeDiscoveryEntry entry, bool properties);
  std::optional<AutomaticFastServerModeTarget> automaticFastServerModeEligibleTarget(
      const IdeDiscoveryEntry& entry) const;
  Async<void> runAutomaticFastServerModeQueue(TaskHandle task);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeManualOptOutTargets_;
  // Project keys with a Fast Server Mode change of either kind claimed: one change per project.
  std::set<std::string> fastServerModeUpdatingProjectRoots_;
  TaskHandle automaticFastServerModeTask_;
  TaskHandle automaticFastServerModeRefreshTask_;
  std::string automaticFastServerModeRefreshTaskID_;
  std::vector<AutomaticFastServerModeTarget> automaticFastServerModeQueue_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeQueuedTargets_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeAttemptedTargets_;
  std::optional<FastServerModeLifecycleExecution> fastServerModeLifecycleExecution_;
};

}  // namespace velmora::mac
