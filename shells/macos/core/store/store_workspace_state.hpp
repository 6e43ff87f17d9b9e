#pragma once
// The project workspace's per-project state: the Minimal UI Theme runs that equal requests join,
// the theme requests of which the newest wins, and the background agent-guidance syncs with their
// one queued re-run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runner/engine_command.hpp"
#include "support/actor_task.hpp"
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

class AppStoreWorkspaceState {
 public:
  bool hasMinimalUIThemeRun(const std::string& projectKey) const { return minimalUIThemeRuns_.contains(projectKey); }
  bool isApplicationAgentsGuidanceSyncPending(const std::string& projectKey) const {
    return pendingApplicationAgentsGuidanceSyncs_.contains(projectKey);
  }
  const std::map<std::string, bool>& buildAcceleratorGuidanceAppliedValues() const {
    return buildAcceleratorGuidanceAppliedValues_;
  }

 protected:
  std::map<std::string, std::shared_ptr<MinimalUIThemeRun>> minimalUIThemeRuns_;
  // The runs' tasks, for the store's end.
  std::map<std::string, TaskHandle> minimalUIThemeTasks_;
  std::map<std::string, std::string> minimalUIThemeFreshAttemptSignatures_;
  // Projects whose change a fresh discovery found needed while other work held the project; tried
  // once it is quiet (no later discovery may come for minutes).
  std::set<std::string> minimalUIThemeHeldBackKeys_;
  std::map<std::string, MinimalUIThemeRequestState> minimalUIThemeRequestStates_;
  std::map<std::string, std::string> minimalUIThemeProjectEpochs_;

  std::map<std::string, std::string> applicationAgentsGuidanceSyncOperationIDs_;
  std::set<std::string> pendingApplicationAgentsGuidanceSyncs_;
  // The inputs of each project's last sync whose rule was confirmed: an unforced sync of the same
  // inputs, the rule still confirmed, has nothing to change.
  std::map<std::string, std::string> lastApplicationAgentsGuidanceSyncSignatures_;
  // Projects whose sync came while other work held the project; tried once it is quiet (the same
  // pass's other automatic work would otherwise refuse it at every discovery).
  std::set<std::string> heldBackApplicationAgentsGuidanceSyncs_;
  // The managed Build Accelerator rule's confirmed state per project.
  std::map<std::string, bool> buildAcceleratorGuidanceAppliedValues_;
};

}  // namespace velmora::mac
