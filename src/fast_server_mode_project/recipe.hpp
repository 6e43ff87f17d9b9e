#pragma once
// The project recipe's entry points: enable or disable it for one PolicyCenter project (a dry run
// plans and writes nothing), and the transactions behind them. Enabling records every file's
// original in the private restoration state before the first project file is written and undoes
// its writes on failure; disabling puts back exactly what was recorded, only where a file still
// holds what the recipe wrote, then shrinks or removes the state. Real runs hold the project lock;
// dry runs and inspection take none. The read-only inspection is declared with the report types
// (fast_server_mode/project_inspection.hpp).

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "fast_server_mode_project/context.hpp"

namespace velmora::fast_server_mode_project {

struct FastServerModeProjectRequest {
  std::filesystem::path project_root;                   // as the caller gave it
  std::optional<std::filesystem::path> state_directory;  // the command layer leaves it absent
  bool enable = false;
  bool dry_run = false;
};

[[nodiscard]] Result<FastServerModeProjectReport> apply_fast_server_mode_project(FastServerModeProjectRequest request);

[[nodiscard]] Result<FastServerModeProjectReport> enable_project_optimizations_with_hooks(
    const ProjectContext& context, bool dry_run);
[[nodiscard]] Result<FastServerModeProjectReport> disable_project_optimizations_with_hook(
    const ProjectContext& context, bool dry_run);

}  // namespace velmora::fast_server_mode_project
