#pragma once
// What enters the project build task runner: the request of `run-project-build-task`, its four
// tasks, the checks every request passes before any route is chosen, and the cancellation
// checkpoint every route shares. The checks read the file system and the run configurations; they
// take no lock and start nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/build/build_plans.hpp"
#include "error/result.hpp"

namespace velmora::commands {

enum class ProjectBuildTaskKind : std::uint8_t { Clean, FullClean, Build, SyncIdeaGclasses };

// "clean", "full-clean", "build", "sync-idea-gclasses".
std::string_view task_name(ProjectBuildTaskKind kind) noexcept;
std::optional<ProjectBuildTaskKind> parse_task_name(std::string_view name) noexcept;

struct ProjectBuildTaskRequest {
  std::filesystem::path project_root;
  std::optional<std::string> application_name;
  std::optional<std::filesystem::path> ide_app_path;
  bool dry_run = false;
  ProjectBuildTaskKind task = ProjectBuildTaskKind::Build;
};

// A request that passed its checks: the canonical root, the trimmed Application (absent when
// blank) and, for a Clean, its plan.
struct ValidatedBuildTask {
  std::filesystem::path root;
  std::optional<std::string> application;
  std::optional<CleanPlan> clean;
};

// The checks in order: root, Build Accelerator task, cancel marker, Application, the explicit
// alignment's Application, the Build Accelerator inputs, the Clean plan.
Result<ValidatedBuildTask> validate_project_build_task_request(const ProjectBuildTaskRequest& request,
                                                               bool build_accelerator,
                                                               const std::optional<std::filesystem::path>& cancel_file);

// The checkpoint: BuildCancelled with exactly `message` when the marker exists or the engine was
// interrupted (SIGINT, SIGTERM); the marker probe's error unchanged.
Status ensure_build_cancellation_not_requested(const std::optional<std::filesystem::path>& cancel_file,
                                               std::string_view message);

}  // namespace velmora::commands
