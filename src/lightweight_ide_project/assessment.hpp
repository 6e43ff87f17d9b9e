#pragma once
// Whether the project layer is fully or only partly active, with one line of reasons: the managed
// values, a transaction left "prepared", the generated module file's exclusion of the node_modules
// folders that exist, and the runtime proof of the string-deduplication option for the exact
// Studio that runs. Reads files, never writes.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"
#include "lightweight_ide_project/project_state.hpp"

namespace velmora::lightweight_ide_project {

enum class ProjectOptimizationStatus { inactive = 0, active = 1, partial = 2 };

struct ProjectOptimizationOutcome {
  std::optional<std::string> detail;
  bool changed = false;
  ProjectOptimizationStatus status = ProjectOptimizationStatus::inactive;
};

// `runtime_status`: 0 no exact Studio runs, 1 it runs with the option, 2 without it, 3 its
// arguments could not be read, 4 or more the observation is ambiguous.
Result<ProjectOptimizationOutcome> assess_state(const ProjectOptimizationContext& context, const LoadedState& loaded,
                                                int runtime_status, const std::optional<std::string>& ide_app_path,
                                                bool dry_run);

}  // namespace velmora::lightweight_ide_project
