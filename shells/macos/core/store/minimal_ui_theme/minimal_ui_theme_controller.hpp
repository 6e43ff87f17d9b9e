#pragma once
// Every PolicyCenter project's Minimal UI Theme from the app: the user's preference (a default and
// per-project overrides), one `set-minimal-ui-theme` run a project that equal requests join, the
// newest request winning, the reconciliation of what a fresh discovery found (held back while other
// work holds the project, tried once it is quiet), and the state, messages and errors a view shows.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/mutation_policies.hpp"
#include "store/store_context.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// One `set-minimal-ui-theme` run of a project; its waiters read the outcome once the task ends.
struct MinimalUIThemeRun {
  std::string operationID;
  bool desiredEnabled = false;
  bool dryRun = false;
  TaskHandle task;
  std::optional<EngineResult<MinimalUIThemeReport>> outcome;
};

class MinimalUIThemeController final : public StoreController {
 public:
  using Origin = AppStoreAutomaticProjectMutationPolicy::Origin;

  // What the theme's runs need of the store's other concerns.
  class Neighbours {
   public:
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::vector<IdeDiscoveryEntry> projectsIDEs() const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual bool allowsProjectMutation(const std::string& projectRoot, Origin origin) const = 0;
    // The other work that holds the entry's project now.
    virtual MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const = 0;

   protected:
    ~Neighbours() = default;
  };

  MinimalUIThemeController(StoreContext& context, Neighbours& neighbours,
                           std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state (per normalized project root) ----------------------------------------------
  Published<bool> usesMinimalUIThemeByDefault{context_.changes(), true};
  Published<std::map<std::string, std::string>> minimalUIThemeProjectOverrides{context_.changes(), {}};
  Published<std::map<std::string, MinimalUIThemeState>> minimalUIThemeStates{context_.changes(), {}};
  Published<std::set<std::string>> minimalUIThemeUpdatingProjectKeys{context_.changes(), {}};
  Published<std::map<std::string, std::string>> minimalUIThemeMessages{context_.changes(), {}};
  Published<std::map<std::string, std::string>> minimalUIThemeErrorMessages{context_.changes(), {}};

  // The stored default and overrides.
  void loadPreferences(const UserDefaults& defaults);

  // ---- What a view shows ------------------------------------------------------------------------
  bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const;
  std::optional<MinimalUIThemeState> minimalUIThemeState(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> minimalUIThemeMessage(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> minimalUIThemeErrorMessage(const IdeDiscoveryEntry& entry) const;
  bool hasMinimalUIThemeRun(const std::string& projectKey) const { return minimalUIThemeRuns_.contains(projectKey); }

  // ---- The switches -----------------------------------------------------------------------------
  void setMinimalUIThemeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setUsesMinimalUIThemeByDefault(bool enabled, bool dryRun);

  // ---- Reconciliation ---------------------------------------------------------------------------
  // Brings the project to the state, joining an equal run in flight and waiting out another; a
  // cancellation error when overtaken, cancelled, or the project may not be changed.
  Async<EngineResult<MinimalUIThemeReport>> reconcileMinimalUITheme(
      TaskHandle task, std::string projectRoot, bool enabled, bool dryRun, Origin origin,
      std::optional<MinimalUIThemeRequestToken> requestToken);
  bool isCurrentMinimalUIThemeRequest(const std::string& projectKey, const MinimalUIThemeRequestToken& token) const;
  bool finishMinimalUIThemeRequest(const std::string& projectKey, const MinimalUIThemeRequestToken& token);
  void cancelMinimalUIThemeReconciliation(const std::string& projectKey, bool clearPresentation);
  void cancelAllMinimalUIThemeReconciliations(bool clearPresentation);
  void scheduleMinimalUIThemeReconciliation(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun, Origin origin,
                                            bool showsFailureAlert);
  void scheduleMinimalUIThemeReconciliationForCurrentProjects();
  void reconcileMinimalUIThemesFromFreshDiscovery(const std::vector<IdeDiscoveryEntry>& entries,
                                                  bool hasFreshEngineAuthority);
  // The held-back projects that are quiet now, reconciled with the state their discovery found.
  void retryHeldBackMinimalUIThemeReconciliations();
  // A PolicyCenter project whose known theme state can be configured and inspected; any other
  // project has no theme a start could settle (and a report would only refuse it).
  bool requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const;

  // ---- The store's cross-concern events ---------------------------------------------------------
  // A deleted project's override goes (persisted) and its reconciliation with its presentation.
  void forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey);
  // The app quits: the runs, which the quit cancels and waits for after the other work.
  std::vector<TaskHandle> tasksForTermination() const;
  // The store goes: every run is cancelled.
  void cancelForRelease();

 private:
  static Async<void> minimalUIThemeRunBody(std::weak_ptr<MinimalUIThemeController> weak, TaskHandle task,
                                           std::shared_ptr<MinimalUIThemeRun> run, std::string key, std::string epoch,
                                           std::string projectRoot, Origin origin);
  Async<EngineResult<MinimalUIThemeReport>> minimalUIThemeRunOutcome(TaskHandle task,
                                                                     std::shared_ptr<MinimalUIThemeRun> run,
                                                                     std::string key, std::string epoch,
                                                                     std::string projectRoot, Origin origin);
  static Async<void> scheduledMinimalUIThemeBody(std::weak_ptr<MinimalUIThemeController> weak, TaskHandle task,
                                                 IdeDiscoveryEntry entry, bool enabled, bool dryRun, Origin origin,
                                                 MinimalUIThemeRequestToken token, std::string key,
                                                 bool showsFailureAlert);
  std::shared_ptr<MinimalUIThemeRun> startMinimalUIThemeRun(const std::string& key, const std::string& epoch,
                                                            const std::string& projectRoot, bool enabled, bool dryRun,
                                                            Origin origin);
  bool isMinimalUIThemeWaiterValid(TaskHandle task, const std::string& key, const std::string& epoch,
                                   const std::optional<MinimalUIThemeRequestToken>& token) const;

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, std::shared_ptr<MinimalUIThemeRun>> minimalUIThemeRuns_;
  // The runs' tasks, for the store's end.
  std::map<std::string, TaskHandle> minimalUIThemeTasks_;
  std::map<std::string, std::string> minimalUIThemeFreshAttemptSignatures_;
  // Projects whose change a fresh discovery found needed while other work held the project; tried
  // once it is quiet (no later discovery may come for minutes).
  std::set<std::string> minimalUIThemeHeldBackKeys_;
  std::map<std::string, MinimalUIThemeRequestState> minimalUIThemeRequestStates_;
  std::map<std::string, std::string> minimalUIThemeProjectEpochs_;
};

}  // namespace velmora::mac
