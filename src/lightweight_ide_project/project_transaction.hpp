#pragma once
// The project layer on and off: enable captures the user's originals into the project state before
// anything changes, reconciles the VCS index key with the Studio build, then applies the console
// buffer line, the VCS log Registry entries and the node_modules exclusion block wherever the
// current value is the captured original or already managed; disable puts the originals back
// wherever the current value is still managed or already original, cleans up what the mode
// created, and removes the state last. Anything else is refused and that file left as it was.
// Callers hold the project and profile locks; a dry run writes nothing; inspect only reads.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide_project/assessment.hpp"
#include "lightweight_ide_project/project_context.hpp"
#include "lightweight_ide_project/project_state.hpp"

namespace velmora::lightweight_ide_project {

Result<ProjectOptimizationOutcome> set_enabled_with_ide_app_path(const ProjectOptimizationContext& context,
                                                                 bool enabled, bool dry_run, int runtime_status,
                                                                 const std::optional<std::string>& ide_app_path);

Result<ProjectOptimizationOutcome> inspect_for_selected_ide(const ProjectOptimizationContext& context,
                                                            int runtime_status,
                                                            const std::optional<std::string>& ide_app_path);

// The enable steps after the capture; true when a file changed (or, in a dry run, would).
Result<bool> apply_persistent_settings(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                                       bool dry_run);

}  // namespace velmora::lightweight_ide_project

namespace velmora::lightweight_ide {

// The project layer for a Lightweight IDE context (its verified Studio application path checked first).
Result<lightweight_ide_project::ProjectOptimizationOutcome> update_project_optimization(
    const LightweightIdeContext& context, bool enabled, bool dry_run);

Result<lightweight_ide_project::ProjectOptimizationOutcome> inspect_project_optimization(
    const LightweightIdeContext& context, int runtime_status);

}  // namespace velmora::lightweight_ide
