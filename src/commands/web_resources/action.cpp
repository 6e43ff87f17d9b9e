/*
 * Runs one Web Resources build of a project and turns its result into a report that can be written
 * as JSON. The inner function takes the operation lease, the theme lock and the build lease in
 * that order, prepares the bound plan under them, and starts the supervised child with a private
 * registry directory. The cancel marker is looked at before the locks, while waiting for the build
 * lease, after planning and during the run. The outer function turns errors into failed reports,
 * apart from the one that must stay an error.
 */
#include "commands/web_resources/action.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <cerrno>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/web_resources/bound_plan.hpp"
#include "platform/random.hpp"
#include "platform/temp_root.hpp"
#include "process/cancellation_marker.hpp"
#include "process/web_resources_command.hpp"
#include "text/text.hpp"
#include "theme/minimal_ui_theme_lock.hpp"

namespace velmora::commands::web_resources {
namespace {

namespace fs = std::filesystem;

// Steps back from the limit until no character is split: if a three-byte character starts at byte
// 65,535, position 65,536 lies inside it and the text is cut to 65,535 bytes.
std::string cut_at_character_boundary(std::string text) {
  if (text.size() <= kWebResourcesReportTextLimit) return text;
  std::size_t end = kWebResourcesReportTextLimit;
  while (end > 0 && !text::is_char_boundary(text, end)) --end;
  text.resize(end);
  return text;
}

ProjectWebResourcesReport action_report(std::string status, const fs::path& root, std::string out = {}, std::string err = {}) {
  return {std::move(status), true, root.native(), std::move(out), std::move(err)};
}

// Cancellation is tested before the exit status, because a child stopped on request may also end
// with a nonzero status and would otherwise be reported as failed. A silent failure gets a text
// with its status, so a failed report says something.
ProjectWebResourcesReport from_outcome(const fs::path& root, const process::SupervisedTerminal& terminal) {
  const auto& output = terminal.output;
  if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled) {
    return action_report("cancelled", root, output.stdout_text, output.stderr_text);
  }
  if (output.status != 0) {
    return action_report("failed", root, output.stdout_text,
                  output.stderr_text.empty() ? fmt::format("Web Resources exited with status {}", output.status)
                                             : output.stderr_text);
  }
  return action_report("completed", root, output.stdout_text, output.stderr_text);
}

}  // namespace

ProjectWebResourcesReport ProjectWebResourcesReport::failed_before_spawn(std::string project_root, VelmoraError error) {
  return {"failed", true, std::move(project_root), {}, cut_at_character_boundary(error.text())};
}

void to_json(nlohmann::ordered_json& out, const ProjectWebResourcesReport& r) {
  out = nlohmann::ordered_json::object();
  out["status"] = r.status;
  out["process_family_settled"] = r.process_family_settled;
  out["project_root"] = r.project_root;
  out["stdout"] = r.stdout_text;
  out["stderr"] = r.stderr_text;
}

// mkdir fails when the name already exists, so a directory made by someone else is not taken over.
Result<PrivateGradleRegistry> PrivateGradleRegistry::create() {
  const auto digits = TRY(platform::random_hex(24));
  fs::path path = platform::temporary_directory() / fmt::format("velmora-web-resources-{}", digits);
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(VelmoraError::io_last());
  return PrivateGradleRegistry(std::move(path));
}

// The source is marked retained and loses its path, so its destructor does not delete the
// directory that now belongs to the new object.
PrivateGradleRegistry::PrivateGradleRegistry(PrivateGradleRegistry&& other) noexcept
    : path_(std::move(other.path_)), retained_(std::exchange(other.retained_, true)) {
  other.path_.clear();
}

PrivateGradleRegistry::~PrivateGradleRegistry() {
  if (retained_ || path_.empty()) return;
  // A removal error is dropped: a destructor has no way to report it.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Status validate_cancel_file(const std::optional<fs::path>& marker) {
  if (!marker) return {};
  // A path ending in a slash, such as `/a/b/`, has an empty filename and is refused here.
  if (!marker->is_absolute() || marker->filename().empty()) {
    return std::unexpected(VelmoraError::message("Web Resources cancellation requires an absolute private marker path"));
  }
  const fs::path parent = marker->parent_path();
  if (parent.empty() || parent == *marker) {
    return std::unexpected(VelmoraError::message("Web Resources cancellation requires a private parent directory"));
  }
  // lstat does not follow a link, so a symbolic link in place of the directory fails S_ISDIR.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return std::unexpected(VelmoraError::io_last());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(VelmoraError::message(
        "Web Resources cancellation directory must be real, owner-only and owned by the current user"));
  }
  if (::lstat(marker->c_str(), &st) != 0) {
    // A marker that does not exist yet is the normal state: cancellation has not been requested.
    if (errno == ENOENT) return {};
    return std::unexpected(VelmoraError::io_last());
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(VelmoraError::message("Web Resources cancellation marker must be an owner-only regular file"));
  }
  return {};
}

Result<bool> cancellation_requested(const std::optional<fs::path>& marker) {
  if (!marker) return false;
  return process::cooperative_cancellation_requested(*marker);
}

Result<ProjectWebResourcesReport> run_project_web_resources_action_inner(const std::string& project_root,
                                                                         const std::optional<fs::path>& cancel_file,
                                                                         bool dry_run) {
  TRY(validate_cancel_file(cancel_file));
  const fs::path root = TRY(validate_project_build_task_root(project_root));
  // A dry run returns before any lease or lock is taken, but it prepares the full plan, so a
  // project whose plan is refused fails here too.
  if (dry_run) {
    TRY(build_accelerator::validate_build_accelerator_lease_plan(root));
    const auto plan = TRY(prepare_project_web_resources_bound_from_path(root));
    return action_report("dry_run", root,
                  fmt::format("gwb webResources -Dgw.webapp.dir=idea/webapp -Pprod={}\nUses the configured Project SDK "
                              "and Node/npm with an owned single-use Gradle worker.\n",
                              plan.minify_web_resources ? "true" : "false"));
  }
  if (TRY(cancellation_requested(cancel_file))) return action_report("cancelled", root);
  auto operation_lease = TRY(build_accelerator::try_acquire_build_accelerator_operation_lease(root));
  if (!operation_lease) {
    return std::unexpected(VelmoraError::message("Web Resources conflicts with another active project operation"));
  }
  // Held, without revalidation, until the run is released: no theme change of the project overlaps it.
  const auto theme_lock = TRY(theme::minimal::MinimalUiThemeLock::acquire(root));
  // An empty lease means the wait was cancelled; errors have already returned through TRY.
  auto build_lease = TRY(build_accelerator::acquire_build_accelerator_lease_with_cancellation(root, cancel_file));
  if (!build_lease) return action_report("cancelled", root);
  // The plan is made only now because the wait for the build lease can be long, and facts bound
  // earlier could be out of date.
  const auto plan = TRY(prepare_project_web_resources_bound_from_path(root));
  if (TRY(cancellation_requested(cancel_file))) return action_report("cancelled", root);
  auto registry = TRY(PrivateGradleRegistry::create());
  // These checks are repeated as late as possible, since the project path or the marker's
  // directory may have changed since they were first proved.
  TRY(plan.revalidate_for_run());
  TRY(validate_cancel_file(cancel_file));
  TRY(build_lease->prepare_external_execution());
  // From here until the run is settled the child may use the registry: a drop leaves it in place.
  registry.set_retained(true);
  const process::BoundWebResourcesInputs inputs{plan.project_directory.get(), plan.wrapper_snapshot.get(),
                                                &plan.java_home, &plan.node, plan.minify_web_resources};
  // The callback ties the child's identity to the build lease, so the lease must outlive this
  // call.
  auto outcome = process::run_web_resources_command_bound_supervised(
      inputs, registry.path(), cancel_file,
      [&build_lease](const process::SupervisedProcessIdentity& child) { return build_lease->bind_external_execution(child); });
  if (outcome) {
    // The lease is cleared first: if that fails, TRY returns while the registry is still retained,
    // and its directory stays on disk.
    TRY(build_lease->clear_after_supervisor_terminal());
    registry.set_retained(false);
    return from_outcome(root, *outcome);
  }
  // With an unproved settlement the child may still be running, so neither the lease is cleared
  // nor the registry released for removal.
  if (outcome.error().settlement != process::SupervisedSettlement::Unproved) {
    TRY(build_lease->clear_after_supervisor_terminal());
    registry.set_retained(false);
  }
  return std::unexpected(std::move(outcome.error()).into_build_error());
}

Result<ProjectWebResourcesReport> run_project_web_resources_action(const std::string& project_root,
                                                                   const std::optional<fs::path>& cancel_file,
                                                                   bool dry_run) {
  auto result = run_project_web_resources_action_inner(project_root, cancel_file, dry_run);
  if (result) return result;
  // A report made below would say the process family is settled, which is not known for this
  // error.
  if (result.error().is<VelmoraError::BuildCancellationFailed>()) return result;
  return ProjectWebResourcesReport::failed_before_spawn(project_root, std::move(result.error()));
}

}  // namespace velmora::commands::web_resources
