/*
 * Checks a task request and turns it into a validated task, and offers the cancellation check that
 * routes call between steps. Validation resolves the root first, because the later Application
 * lookup and Clean plan are built from it. It stops at the first failing rule, so a caller sees
 * one error at a time. Task names and enum values are converted through one shared table.
 */
#include "commands/build/build_task_request.hpp"

#include <array>

#include "commands/build/project_build_task_root.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

// Indexed by the enum's numeric value, so the order must match ProjectBuildTaskKind: Build is 2
// and gives "build". A new task needs its entry at the same position.
constexpr std::array<std::string_view, 4> kTaskNames = {"clean", "full-clean", "build", "sync-idea-gclasses"};

}  // namespace

std::string_view task_name(ProjectBuildTaskKind kind) noexcept { return kTaskNames[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive: "full-clean" gives FullClean, while "Full-Clean" or an
// empty name gives nothing.
std::optional<ProjectBuildTaskKind> parse_task_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTaskNames.size(); ++i) {
    if (kTaskNames[i] == name) return static_cast<ProjectBuildTaskKind>(i);
  }
  return std::nullopt;
}

Result<ValidatedBuildTask> validate_project_build_task_request(
    const ProjectBuildTaskRequest& request, bool build_accelerator,
    const std::optional<std::filesystem::path>& cancel_file) {
  ValidatedBuildTask task;
  task.root = TRY(validate_project_build_task_root(request.project_root));
  const bool build = request.task == ProjectBuildTaskKind::Build;
  if (build_accelerator && !build) {
    return VelmoraError::message("Build Accelerator can be used only with the fixed project Build task");
  }
  if (cancel_file) {
    // A marker is refused for other tasks and for dry runs, even if the file does not exist.
    if (!build || request.dry_run) {
      return VelmoraError::message(
          "cooperative cancellation is supported only for a real fixed project Build or an app-owned Start/Restart "
          "Build");
    }
    if (!cancel_file->is_absolute()) {
      return VelmoraError::message("the cooperative Build cancellation marker must be an absolute path");
    }
  }
  if (request.application_name) {
    // A padded name such as `  App ` becomes `App`, and a blank one stays absent, so the checks
    // below treat it as no selection.
    const std::string_view trimmed = text::trim(*request.application_name);
    if (!trimmed.empty()) task.application = std::string(trimmed);
  }
  if (request.task == ProjectBuildTaskKind::SyncIdeaGclasses) {
    if (!task.application) {
      return VelmoraError::message("idea-gclasses sync requires the exact selected IntelliJ Application");
    }
    // The configuration itself is discarded; the call makes a wrong Application fail here, before
    // the sync begins.
    TRY(selected_zedorizid_server_application(task.root, *task.application, "idea-gclasses sync"));
  }
  // The IDE path is required only on this route; other tasks may carry a missing or relative one
  // without an error.
  if (build && build_accelerator) {
    if (!task.application) {
      return VelmoraError::message("Build Accelerator requires the exact selected IntelliJ Application");
    }
    if (!request.ide_app_path) {
      return VelmoraError::message("Build Accelerator requires the exact selected IntelliJ IDE application path");
    }
    if (request.ide_app_path->empty() || !request.ide_app_path->is_absolute()) {
      return VelmoraError::message("Build Accelerator selected IntelliJ IDE application path must be absolute");
    }
  }
  // Planning the Clean during validation brings a missing Application or Java home to light before
  // anything is deleted. For other tasks the plan stays empty.
  if (request.task == ProjectBuildTaskKind::Clean || request.task == ProjectBuildTaskKind::FullClean) {
    task.clean = TRY(build_project_clean_spec(task.root, task.application));
  }
  return task;
}

Status ensure_build_cancellation_not_requested(const std::optional<std::filesystem::path>& cancel_file,
                                               std::string_view message) {
  // The engine's own interruption counts even without a marker: the signal stands for one.
  if (process::build_interruption_requested()) return VelmoraError(VelmoraError::BuildCancelled{std::string(message)});
  if (!cancel_file) return ok();
  // A probe that fails is returned as its own error, so it is not mistaken for a cancellation or
  // for permission to go on.
  if (TRY(process::cooperative_cancellation_requested(*cancel_file))) {
    return VelmoraError(VelmoraError::BuildCancelled{std::string(message)});
  }
  return ok();
}

}  // namespace velmora::commands
