#pragma once
// The agent guidance's per-project state: the background syncs with their one queued re-run, and
// the managed Build Accelerator rule's confirmed state.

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

class AppStoreWorkspaceState {
 public:
  bool isApplicationAgentsGuidanceSyncPending(const std::string& projectKey) const {
    return pendingApplicationAgentsGuidanceSyncs_.contains(projectKey);
  }
  const std::map<std::string, bool>& buildAcceleratorGuidanceAppliedValues() const {
    return buildAcceleratorGuidanceAppliedValues_;
  }

 protected:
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
