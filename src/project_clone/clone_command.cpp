/*
 * Clones a project into a numbered sibling folder and finishes clones that were extracted
 * elsewhere. A clone runs through planning, a disk space check, reservation of the target, then
 * copying and rewriting, with the cancel file polled between stages. Until the reservation there
 * is no target to remove; from then on the ownership it returned is what cancellation and failure
 * handling use to remove the partial copy. Cancelling a clone yields a normal report with
 * `cancelled` set, not an error.
 */
#include "project_clone/clone_command.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "project_clone/preflight_copy.hpp"
#include "project_clone/rewrite.hpp"
#include "project_clone/secure_root.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;

namespace {

VelmoraError clone_command_text(std::string text) { return VelmoraError::message(std::move(text)); }

ProjectCloneProgressEvent event(ProjectCloneProgressPhase phase, std::string message) {
  return ProjectCloneProgressEvent::plain(phase, std::move(message));
}

// Takes the first suffix whose path `stat` cannot find: with app_1 present, app gives app_2.
// Nothing is created, so the name is only a proposal, and `clone_project` gets its final target
// from the reservation.
Result<ProjectClonePlan> plan_clone_target(const fs::path& source) {
  const auto [parent, name] = TRY(clone_source_parent_and_name(source));
  for (std::uint32_t number = 1; number <= 9999; ++number) {
    const fs::path candidate = parent / (name + "_" + std::to_string(number));
    struct stat status {};
    if (::stat(candidate.c_str(), &status) != 0) return ProjectClonePlan{source, candidate, number};
  }
  return clone_command_text(
      fmt::format("project clone could not find a free sibling suffix for `{}`", paths::display(source)));
}

// The target recorded here is the planned one; a real clone overwrites it once a folder is
// reserved.
ProjectCloneReport started_report(const ProjectClonePlan& plan, bool dry_run) {
  ProjectCloneReport report;
  report.dry_run = dry_run;
  report.source_project_root = paths::display(plan.source_project_root);
  report.target_project_root = paths::display(plan.target_project_root);
  return report;
}

}  // namespace

// A null `ownership` means no target was reserved, so nothing is deleted. The message depends on
// whether a removal really took place.
Result<ProjectCloneReport> complete_cancelled_clone(const ProjectClonePlan& plan, const CloneTargetOwnership* ownership,
                                                    ProjectCloneReport report, bool progress) {
  TRY(emit_progress(progress, event(ProjectCloneProgressPhase::cancelling, "Cancelling project clone")));
  bool removed = false;
  // A failed removal returns its error instead of a cancelled report, so the caller does not take
  // the partial target for removed.
  if (ownership != nullptr) removed = TRY(remove_reserved_clone_target(plan, *ownership));
  report.cancelled = true;
  report.copied = false;
  report.message = removed ? "Project clone cancelled; removed partial clone target " + report.target_project_root
                           : "Project clone cancelled before clone target was created";
  TRY(emit_progress(progress, event(ProjectCloneProgressPhase::cancelled, "Project clone cancelled")));
  return report;
}

// Serves cancellation before or during the first disk space check, when there are no figures yet;
// the status is therefore set to unknown explicitly.
Result<ProjectCloneReport> complete_cancelled_clone_before_target(const ProjectClonePlan& plan, bool dry_run,
                                                                  bool progress) {
  ProjectCloneReport report = started_report(plan, dry_run);
  report.disk_space_preflight = ProjectCloneDiskSpacePreflight{};
  report.disk_space_preflight.status = DiskSpaceStatus::unknown;
  report.disk_space_preflight.message = "Project clone disk space preflight was cancelled before completion";
  return complete_cancelled_clone(plan, nullptr, std::move(report), progress);
}

// Returns the original error unchanged when the removal works. When it fails too, both errors are
// joined in one message, each passed through the redaction first.
VelmoraError cleanup_after_failed_clone(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership,
                                        VelmoraError error) {
  auto removed = remove_reserved_clone_target(plan, ownership);
  if (removed) return error;
  return clone_command_text(
      fmt::format("project clone failed: {}; cleanup of the exact reserved clone target also failed: {}",
                  bounded_redacted_clone_error(error, plan), bounded_redacted_clone_error(removed.error(), plan)));
}

Result<ProjectCloneReport> clone_project(const ProjectCloneRequest& request) {
  const bool progress = request.progress_json;
  const auto& cancel = request.cancel_file;
  TRY(emit_progress(progress, event(ProjectCloneProgressPhase::planning, "Preparing clone plan")));
  const fs::path source = TRY(validate_project_clone_source(request.project_root));
  const ProjectClonePlan plan = TRY(plan_clone_target(source));
  if (is_clone_cancel_requested(cancel)) return complete_cancelled_clone_before_target(plan, request.dry_run, progress);
  // Two layers of result: an error leaves through TRY, while an empty value means the check was
  // cancelled.
  const auto first = TRY(disk_space_preflight_with_cancel(plan, cancel));
  if (!first) return complete_cancelled_clone_before_target(plan, request.dry_run, progress);
  {
    auto checked = event(ProjectCloneProgressPhase::preflight, "Checked clone disk space");
    checked.current_bytes = 0;
    checked.total_bytes = first->source_project_size_bytes;
    // An empty source has no meaningful percentage, so the field stays unset when the total is 0.
    if (first->source_project_size_bytes != 0) checked.percent = 0;
    TRY(emit_progress(progress, checked));
  }
  ProjectCloneReport report = started_report(plan, request.dry_run);
  report.disk_space_preflight = *first;
  // A dry run ends before abandoned targets are removed or a folder is reserved. A blocked or
  // unknown disk space status does not make it fail.
  if (request.dry_run) {
    if (is_clone_cancel_requested(cancel)) return complete_cancelled_clone(plan, nullptr, std::move(report), progress);
    record_disk_space_preflight_warning(report);
    report.message = "Dry run: would clone project to " + report.target_project_root;
    auto done = event(ProjectCloneProgressPhase::completed, "Clone dry run completed");
    done.percent = 100;
    TRY(emit_progress(progress, done));
    return report;
  }
  // What a clone killed before its commit left takes space and a number: it goes first.
  const auto abandoned = TRY(remove_abandoned_clone_targets(source));
  // The plan and the first check were built on `source`, so a root that now validates to a
  // different path stops the clone before anything is reserved.
  const fs::path again = TRY(validate_project_clone_source(request.project_root));
  if (again != source) return clone_command_text("project clone source changed while preparing clone; retry the operation");
  // Removing abandoned targets can change the free space, so it is measured again. This second
  // result replaces the first in the report and decides whether the clone may go on.
  const auto second = TRY(disk_space_preflight_with_cancel(plan, cancel));
  if (!second) return complete_cancelled_clone(plan, nullptr, std::move(report), progress);
  report.disk_space_preflight = *second;
  TRY(emit_progress(progress, ProjectCloneProgressEvent::bytes(second->source_project_size_bytes)));
  // Unknown stops a real clone just as blocked does: copying does not start without a usable
  // measurement.
  if (second->status == DiskSpaceStatus::blocked || second->status == DiskSpaceStatus::unknown) {
    return clone_command_text(second->message);
  }
  record_disk_space_preflight_warning(report);
  report.warnings.insert(report.warnings.end(), abandoned.begin(), abandoned.end());
  if (is_clone_cancel_requested(cancel)) return complete_cancelled_clone(plan, nullptr, std::move(report), progress);
  // The reserved folder may differ from the planned one, for example when removing an abandoned
  // app_1 frees that number after app_2 was planned. From here on use `reserved`, not `plan`.
  auto [reserved, ownership] = TRY(reserve_next_clone_target(source));
  report.target_project_root = paths::display(reserved.target_project_root);
  if (is_clone_cancel_requested(cancel)) return complete_cancelled_clone(reserved, &ownership, std::move(report), progress);
  const auto outcome = copy_and_rewrite_project(reserved, ownership, report, progress, cancel, request.duplicate_database);
  if (!outcome) return cleanup_after_failed_clone(reserved, ownership, outcome.error());
  // An error was handled above; an empty outcome and an explicit `cancelled` both count as
  // cancellation.
  if (!*outcome || **outcome == StageOutcome::cancelled) {
    return complete_cancelled_clone(reserved, &ownership, std::move(report), progress);
  }
  report.copied = true;
  report.message = "Cloned project to " + report.target_project_root;
  // The clone is already complete, so a failure to send this last event is ignored rather than
  // reported as a failed clone.
  auto done = event(ProjectCloneProgressPhase::completed, "Project clone completed");
  done.percent = 100;
  (void)emit_progress(progress, done);
  return report;
}

// Checks the target folder and the source path text before finalizing in place. The source path is
// not opened here, only checked for its form.
Result<ProjectCloneFinalizationReport> finalize_extracted_clone_with_cancel(std::string_view source_project_root,
                                                                            const fs::path& target_project_path,
                                                                            std::uint32_t clone_number,
                                                                            const std::optional<fs::path>& cancel_file) {
  auto root = SecureCloneRoot::open(target_project_path);
  if (!root) {
    return clone_command_text(fmt::format("extracted clone target `{}` is invalid: {}",
                                          paths::display(target_project_path), root.error().text()));
  }
  TRY(root->verify_path_identity());
  if (!root->open_regular_file("modules/configuration/product.properties")) {
    return clone_command_text("extracted clone is missing a regular modules/configuration/product.properties");
  }
  const std::string_view trimmed = text::trim(source_project_root);
  // Matches paths such as C:/work or C:\work; a bare C: is too short.
  const bool drive_form = trimmed.size() >= 3 && trimmed[1] == ':' && (trimmed[2] == '/' || trimmed[2] == '\\');
  const bool shaped = trimmed.starts_with('/') || trimmed.starts_with("\\\\") || drive_form;
  // The lower bound refuses a lone "/", and the upper one limits the text to 4096 bytes.
  if (trimmed.size() < 2 || trimmed.size() > 4096 || !shaped || text::has_control_or_invalid(trimmed)) {
    return clone_command_text("encrypted clone source metadata is invalid");
  }
  ProjectCloneFinalizationReport report;
  // Clone number 0 is passed on as 1; other numbers go through unchanged.
  const auto outcome = TRY(finalize_cloned_project(trimmed, root->absolute_path(), clone_number == 0 ? 1 : clone_number,
                                                   report, false, cancel_file, *root, CloneOwnershipContext{}));
  // Unlike in `clone_project`, cancellation is an error here, and this function does not remove
  // the target.
  if (!outcome || *outcome == StageOutcome::cancelled) return clone_command_text("account clone cancelled");
  return report;
}

}  // namespace velmora::project_clone
