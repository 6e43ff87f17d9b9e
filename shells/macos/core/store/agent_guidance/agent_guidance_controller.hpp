#pragma once
// A project's AI-agent guidance (its AGENTS.md) from the app: the background sync after discovery
// (one a project, with one queued re-run; held back while other work holds the project, tried once
// it is quiet; skipped when its inputs are those of the last confirmed sync), and the guidance
// page's read and switch of the catalog. The managed Build Accelerator rule the catalog carries is
// the Build Accelerator's: what a sync or a read confirms of it goes there.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/store_context.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class AgentGuidanceController final : public StoreController {
 public:
  // What the syncs and the catalog calls need of the store's other concerns.
  class Neighbours {
   public:
    virtual bool monitoringDesiredActive() const = 0;
    virtual bool allowsAutomaticProjectMutation(const std::string& projectRoot) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isProjectDeletePending(const std::string& projectKey) const = 0;
    virtual MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // The overview's rows as the enrichment sees them.
    virtual std::vector<IdeDiscoveryEntry> enrichmentEntries() const = 0;
    // ---- The Build Accelerator, whose managed rule the guidance carries ----
    virtual bool usesBuildAcceleratorByDefault() const = 0;
    virtual bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const = 0;
    // The user's own Build Accelerator change of the project is under way.
    virtual bool isBuildAcceleratorMutationPending(const std::string& projectKey) const = 0;
    // Records the catalog's managed rule; its confirmed state, if any.
    virtual std::optional<bool> adoptBuildAcceleratorGuidanceReport(
        const ApplicationAgentsGuidanceCatalogReport& catalog, const IdeDiscoveryEntry& entry) = 0;
    // The engine has confirmed the rule's state for the project.
    virtual bool hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const = 0;
    // The rule is no longer known to be confirmed.
    virtual void forgetBuildAcceleratorRule(const std::string& projectKey) = 0;
    // The project's Build Accelerator message, for a rule that is not active.
    virtual void showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic) = 0;
    virtual void showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) = 0;
    // A sync confirmed the rule in `state`: the plan follows it, and the automatic work resumes.
    virtual void buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) = 0;
    // A page read or switch confirmed the rule in `state`: the plan follows it.
    virtual void buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) = 0;
    // The managed rule's switch is the Build Accelerator's own change.
    virtual Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> performBuildAcceleratorMutation(
        TaskHandle task, bool enabled, IdeDiscoveryEntry entry, bool dryRun) = 0;

   protected:
    ~Neighbours() = default;
  };

  struct ApplicationAgentsGuidanceTarget {
    std::string projectRoot;
    std::string applicationName;
    std::string ideAppPath;
  };

  AgentGuidanceController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // The entry's project root, exact Application and IDE; why there is none otherwise.
  std::expected<ApplicationAgentsGuidanceTarget, std::string> applicationAgentsGuidanceTarget(
      const IdeDiscoveryEntry& entry) const;

  // ---- The background sync ----------------------------------------------------------------------
  void scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force = false);
  // The held-back syncs of projects that are quiet now.
  void retryHeldBackApplicationAgentsGuidanceSyncs();
  bool applicationAgentsGuidanceSyncIsCurrent(const std::string& projectKey, const std::string& operationID) const;
  void finishApplicationAgentsGuidanceSync(const std::string& projectKey, const std::string& operationID);
  void cancelApplicationAgentsGuidanceSync(const std::string& projectKey, bool clearConfirmation);
  void cancelAllApplicationAgentsGuidanceSyncs();
  bool isApplicationAgentsGuidanceSyncRunning(const std::string& projectKey) const {
    return applicationAgentsGuidanceSyncTasks_.contains(projectKey);
  }
  bool isApplicationAgentsGuidanceSyncPending(const std::string& projectKey) const {
    return pendingApplicationAgentsGuidanceSyncs_.contains(projectKey);
  }
  // Forgets the queued re-run of the project; whether there was one.
  bool takePendingApplicationAgentsGuidanceSync(const std::string& projectKey) {
    return pendingApplicationAgentsGuidanceSyncs_.erase(projectKey) > 0;
  }
  // The next syncs run even where their inputs look unchanged.
  void forgetApplicationAgentsGuidanceSyncSignatures() { lastApplicationAgentsGuidanceSyncSignatures_.clear(); }
  // The projects with a sync running, current or queued.
  std::set<std::string> projectKeysWithSyncWork() const;

  // ---- The guidance page ------------------------------------------------------------------------
  // The page's read and switch of the catalog (the Build Accelerator item goes through its own
  // change).
  Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> inspectApplicationAgentsGuidanceCatalog(
      TaskHandle task, IdeDiscoveryEntry entry);
  Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> setApplicationAgentsGuidanceItem(
      TaskHandle task, std::string itemIdentifier, bool enabled, IdeDiscoveryEntry entry, bool dryRun);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // The app quits: the running syncs, which the quit cancels and waits for.
  std::vector<TaskHandle> tasksForTermination() const;
  // The store goes: every running sync is cancelled.
  void cancelForRelease();

 private:
  static Async<void> applicationAgentsGuidanceSyncBody(std::weak_ptr<AgentGuidanceController> weak, TaskHandle task,
                                                       ApplicationAgentsGuidanceTarget target,
                                                       bool buildAcceleratorDefaultEnabled, std::string key,
                                                       std::string operationID, IdeDiscoveryEntry entry);
  static Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> applicationAgentsGuidanceCatalogCall(
      std::weak_ptr<AgentGuidanceController> weak, TaskHandle task, IdeDiscoveryEntry entry,
      std::optional<std::string> item, bool enabled, bool dryRun);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, TaskHandle> applicationAgentsGuidanceSyncTasks_;
  std::map<std::string, std::string> applicationAgentsGuidanceSyncOperationIDs_;
  std::set<std::string> pendingApplicationAgentsGuidanceSyncs_;
  // The inputs of each project's last sync whose rule was confirmed: an unforced sync of the same
  // inputs, the rule still confirmed, has nothing to change.
  std::map<std::string, std::string> lastApplicationAgentsGuidanceSyncSignatures_;
  // Projects whose sync came while other work held the project; tried once it is quiet (the same
  // pass's other automatic work would otherwise refuse it at every discovery).
  std::set<std::string> heldBackApplicationAgentsGuidanceSyncs_;
};

}  // namespace velmora::mac
