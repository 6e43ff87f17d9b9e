// The disable transaction: recorded files put back where they still hold what the recipe wrote,
// then the restoration state shrunk or removed.

#include <algorithm>

#include <fmt/format.h>

#include "fast_server_mode_project/analysis.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/project_lock.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/rating_layout.hpp"
#include "fast_server_mode_project/recipe.hpp"
#include "fast_server_mode_project/report.hpp"
#include "fast_server_mode_project/state.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisableDryRunMessage =
    "Fast Server Mode project disable dry-run completed; no project or provenance files were written.";
constexpr std::string_view kNoTrustworthyStateMessage =
    "No trustworthy app-owned project restoration state exists; pre-existing or drifted project bytes were preserved.";
constexpr std::string_view kRestoredMessage =
    "Fast Server Mode restored unchanged app-owned project files and preserved pre-existing desired settings.";
constexpr std::string_view kNothingRestoredMessage =
    "Fast Server Mode found no unchanged app-owned project bytes to restore; pre-existing or drifted bytes were "
    "preserved.";

// Keeps "no bytes" apart from "empty bytes", which the state writers receive as their expected
// content. The view borrows from the argument, so the StateLoad it came from must outlive the call
// that uses it.
std::optional<std::string_view> state_bytes_view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

// Builds the report of a real disable run. `restored` fills both the changed and the restored
// flag, and the current and projected optimization flags are equal because nothing is left to be
// done.
FastServerModeProjectReport disable_report(const ProjectContext& context, const AnalysisBundle& bundle,
                                           std::vector<std::string> warnings, bool restored,
                                           std::string_view message) {
  deduplicate_warnings(warnings);
  auto reports = component_reports(bundle);
  const bool optimized = components_are_fully_optimized(reports) && warnings.empty();
  return build_report(context.project_root, {false, false, restored, restored, optimized, optimized},
                      std::move(reports), std::move(warnings), std::string(message));
}

Result<FastServerModeProjectReport> disable_dry_run(const ProjectContext& context) {
  const auto load = load_state(context);
  auto bundle = TRY(analyze_project(context.project_root, load.state, load.message));
  std::vector<std::string> restorable;
  if (load.state) {
    for (const auto& [path, provenance] : load.state->files) {
      const auto current = TRY(read_optional_project_file(context.project_root, path));
      // Asks the same question as the locked run, whether an edit back to the original can be
      // made, but keeps only the path and drops the edit.
      if (TRY(restoration_mutation(path, current, provenance))) restorable.push_back(path);
    }
  }
  for (auto& component : bundle.components) {
    const auto& paths = component.report.relative_paths;
    // One restorable path is enough to mark the whole component, even when its other files would
    // stay as they are.
    const bool listed = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
      return std::find(restorable.begin(), restorable.end(), path) != restorable.end();
    });
    if (listed) component.report.status = "would_restore";
  }
  auto reports = component_reports(bundle);
  const bool optimized = components_are_fully_optimized(reports) && bundle.warnings.empty();
  // The project counts as changed if at least one file would be put back. The projected flag then
  // turns false even for a project that is optimized now, since the restore would undo part of
  // that.
  return build_report(context.project_root,
                      {true, false, !restorable.empty(), false, optimized, optimized && restorable.empty()},
                      std::move(reports), bundle.warnings, std::string(kDisableDryRunMessage));
}

// The Gradle restore only on the rating layout inspected for it.
Status write_restore_edit(const ProjectLock& lock, const fs::path& root, const FileMutation& edit,
                          const std::optional<RatingLayoutEvidence>& evidence) {
  // Other files need no layout evidence. For the Gradle file the evidence gathered while planning
  // is checked again through the callback, because earlier edits in the same run may have been
  // written since.
  if (edit.path != kBuildGradlePath) return apply_locked_file_mutation(lock, root, edit);
  if (!evidence) return VelmoraError::message("Fast Server Mode lost rating-layout evidence before restoring the Gradle recipe.");
  return apply_locked_file_mutation(lock, root, edit, [&] { return revalidate_gradle_rating_layout(root, *evidence); });
}

// Plans every edit before writing the first, then updates the state, then analyzes the project
// afresh for the report. `working` starts as a copy of the recorded state and loses each file that
// is settled or restored; drifted files stay in it with their provenance. With one restorable, one
// settled and one drifted file, the state is rewritten with just the drifted entry, the report
// says restored, and the drift warning clears the optimization flags.
Result<FastServerModeProjectReport> disable_locked(const ProjectContext& context, const ProjectLock& lock) {
  const fs::path& root = context.project_root;
  const auto load = load_state(context);
  if (!load.state) {
    const auto bundle = TRY(analyze_project(root, std::nullopt, load.message));
    return disable_report(context, bundle, bundle.warnings, false, kNoTrustworthyStateMessage);
  }
  ProjectState working = *load.state;
  std::vector<FileMutation> restore;
  std::vector<std::string> settled;
  std::vector<std::string> drift;
  std::optional<RatingLayoutEvidence> evidence;
  for (const auto& [path, provenance] : load.state->files) {
    const auto current = TRY(read_optional_project_file(root, path));
    auto edit = TRY(restoration_mutation(path, current, provenance));
    if (!edit) {
      // No edit can mean two things: the file already matches its original, so its record is no
      // longer needed, or it holds something else and is reported and left alone.
      if (snapshot_matches_original(path, current, provenance)) {
        settled.push_back(path);
      } else {
        drift.push_back(fmt::format(
            "`{}` no longer matches app-owned managed bytes; its current contents were preserved and the original was "
            "not restored.",
            path));
      }
      continue;
    }
    // Inspected during planning, so a layout that fails inspection ends the run before a single
    // file has been written.
    if (path == kBuildGradlePath) {
      auto inspected = TRY(inspect_rating_layout(root));
      TRY(revalidate_gradle_rating_layout(root, inspected));
      evidence = std::move(inspected);
    }
    restore.push_back(std::move(*edit));
  }
  for (const auto& path : settled) working.files.erase(path);

  std::vector<FileMutation> applied;
  // The state on disk is not touched until this loop has finished, so a failed edit returns with
  // the recorded provenance still in place. Edits are copied into `applied`, not moved, because
  // `restore` is read again for the final report.
  for (const auto& edit : restore) {
    auto written = write_restore_edit(lock, root, edit, evidence);
    if (!written) {
      std::string suffix;
      // Undoes just the edits that succeeded; the failing one was never added. A rollback failure
      // is added to the message, so the first error is not hidden by the second.
      if (auto undone = rollback_mutations(root, applied); !undone) {
        suffix = "; restoration rollback also failed: " + undone.error().text();
      }
      return VelmoraError::message(
          fmt::format("Fast Server Mode project restoration failed: {}{}", written.error().text(), suffix));
    }
    applied.push_back(edit);
    working.files.erase(edit.path);
  }

  // The lock is confirmed again before the state changes. Both branches below pass the bytes
  // loaded at the start as the expected content, which ties the update to the state this run
  // planned from.
  TRY(lock.revalidate());
  if (working.files.empty()) {
    TRY(remove_state_if_unchanged(context, state_bytes_view(load.bytes)));
  } else {
    const auto bytes = TRY(serialize_state(working));
    TRY(persist_state_if_unchanged(context, state_bytes_view(load.bytes), bytes));
  }
  TRY(lock.revalidate());

  // Loaded again so that the analysis sees the shrunk or removed state, not the one the run began
  // with.
  const auto fresh = load_state(context);
  const auto bundle = TRY(analyze_project(root, fresh.state, fresh.message));
  std::vector<std::string> warnings = bundle.warnings;
  warnings.insert(warnings.end(), drift.begin(), drift.end());
  return disable_report(context, bundle, std::move(warnings), !restore.empty(),
                        restore.empty() ? kNothingRestoredMessage : kRestoredMessage);
}

}  // namespace

// A dry run takes no project lock. A real run keeps the lock object alive until disable_locked has
// returned, which covers planning, writing and the closing analysis.
Result<FastServerModeProjectReport> disable_project_optimizations_with_hook(const ProjectContext& context,
                                                                            bool dry_run) {
  if (dry_run) return disable_dry_run(context);
  const auto lock = TRY(ProjectLock::acquire(context));
  return disable_locked(context, lock);
}

}  // namespace velmora::fast_server_mode_project
