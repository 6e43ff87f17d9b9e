#pragma once
// The VCS log index key the project layer owns follows the verified Studio build: the
// reconciliation moves ownership from an earlier build's key to the current one (the state owning
// the new key is written before the Registry changes, the old key dropped only after its entry
// was put back), and the applied-settings check says which persistent project settings are not in
// place or refuses when one was changed by someone else. Runs under the commands' locks.

#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"
#include "lightweight_ide_project/project_state.hpp"

namespace velmora::lightweight_ide_project {

// Updates `state` (and, outside a dry run, its file, keeping `state_bytes` current); true when it
// changed, or in a dry run would change, anything.
Result<bool> reconcile_vcs_index_ownership(const ProjectOptimizationContext& context, ProjectOptimizationState& state,
                                           std::optional<std::string>& state_bytes, bool dry_run);

struct AppliedSettingsVerdict {
  bool managed = false;
  std::vector<std::string> issues;
};

Result<AppliedSettingsVerdict> persistent_settings_are_managed(const ProjectOptimizationContext& context,
                                                               const ProjectOptimizationState& state);

}  // namespace velmora::lightweight_ide_project
