/*
 * Plans, applies and inspects the project optimizations. A real run loads the recorded state,
 * analyses the project, and lets `record_plan` drop drifted components and enter the planned edits
 * in a working copy of the state. That copy is persisted before the edit loop starts, so the
 * originals are on record before a project file changes. The loop checks the guards around each
 * write, and a failed step goes to `enable_rollback`, which puts files back first and the state
 * after them. Dry run and inspection end with the analysis and take no lock.
 */
#include "fast_server_mode_project/recipe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/analysis.hpp"
#include "fast_server_mode_project/atomic_replace.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/project_lock.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/registry_components.hpp"
#include "fast_server_mode_project/report.hpp"
#include "fast_server_mode_project/state.hpp"
#include "fast_server_mode_project/warmup_sources.hpp"
#include "paths/display.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnableDryRunMessage =
    "Fast Server Mode project enable dry-run completed; no project or provenance files were written.";
constexpr std::string_view kNotExtendableMessage =
    "Fast Server Mode project optimizations were not changed because restoration provenance cannot be safely extended "
    "by the current recipe.";
constexpr std::string_view kNothingToWriteMessage =
    "Fast Server Mode project optimizations already match the requested state, or drifted files were preserved.";
constexpr std::string_view kAppliedMessage =
    "Fast Server Mode applied the common PolicyCenter project startup optimizations.";
constexpr std::size_t kRecognizedDigestLimit = 8;

// The view borrows the caller's string, which must outlive it. An absent file stays distinct from
// an empty one.
std::optional<std::string_view> optional_view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

// Every component "not_applicable", or active without a warning, and no analysis warning.
bool currently_optimized(const AnalysisBundle& bundle) {
  return components_are_fully_optimized(component_reports(bundle)) && bundle.warnings.empty();
}

// The last two report flags share one value here; the dry run passes its own projection as the
// last one. Both are worked out from `bundle`, so after writing the caller has to hand in a fresh
// analysis, not the one it planned from.
FastServerModeProjectReport enable_report(const ProjectContext& context, const AnalysisBundle& bundle, bool changed,
                                          std::string_view message) {
  const bool optimized = currently_optimized(bundle);
  return build_report(context.project_root, {false, true, changed, false, optimized, optimized},
                      component_reports(bundle), bundle.warnings, std::string(message));
}

// Order is age, oldest first. A digest that occurs again keeps its first place, so a, b, a becomes
// a, b. With ten different digests the first two are erased and eight stay.
void keep_recent_unique(std::vector<std::string>& digests) {
  std::vector<std::string> unique;
  for (auto& digest : digests) {
    if (std::find(unique.begin(), unique.end(), digest) == unique.end()) unique.push_back(std::move(digest));
  }
  if (unique.size() > kRecognizedDigestLimit) {
    unique.erase(unique.begin(), unique.end() - static_cast<std::ptrdiff_t>(kRecognizedDigestLimit));
  }
  digests = std::move(unique);
}

// A recorded file is about to be written again: the new managed digests become current, the old
// ones stay recognised.
Status extend_provenance(FileProvenance& provenance, const std::string& path, const std::string& after) {
  const std::string plain = digest::sha256_hex(after);
  // Computed before the record is touched, so an error here leaves `provenance` as it was. An
  // absent value is a valid result and means that there is no semantic digest for this file.
  const auto semantic = TRY(semantic_file_sha256(path, after));
  // The previous digest goes on the list ahead of the new one, which keeps the age order that
  // `keep_recent_unique` cuts by. When the bytes are unchanged only the push below happens, and a
  // repeat is dropped there.
  if (provenance.managed_sha256 != plain) {
    provenance.recognized_managed_sha256.push_back(provenance.managed_sha256);
    provenance.managed_sha256 = plain;
  }
  provenance.recognized_managed_sha256.push_back(plain);
  if (provenance.managed_semantic_sha256 && provenance.managed_semantic_sha256 != semantic) {
    provenance.recognized_managed_semantic_sha256.push_back(*provenance.managed_semantic_sha256);
  }
  provenance.managed_semantic_sha256 = semantic;
  if (semantic) provenance.recognized_managed_semantic_sha256.push_back(*semantic);
  keep_recent_unique(provenance.recognized_managed_sha256);
  keep_recent_unique(provenance.recognized_managed_semantic_sha256);
  return ok();
}

// Both recognised lists start with the digests of the planned content, so a fresh record needs no
// call to `extend_provenance`. A file that did not exist is recorded as not present, without an
// original digest or content.
Result<FileProvenance> new_provenance(const FileMutation& edit) {
  if (!edit.after) return VelmoraError::message("Fast Server Mode enable cannot record a deletion as managed state");
  FileProvenance provenance;
  provenance.original_present = edit.before.has_value();
  if (edit.before) {
    provenance.original_sha256 = digest::sha256_hex(*edit.before);
    provenance.original_base64 = text::base64_encode(*edit.before);
  }
  provenance.managed_sha256 = digest::sha256_hex(*edit.after);
  provenance.managed_semantic_sha256 = TRY(semantic_file_sha256(edit.path, *edit.after));
  provenance.recognized_managed_sha256 = {provenance.managed_sha256};
  if (provenance.managed_semantic_sha256) {
    provenance.recognized_managed_semantic_sha256 = {*provenance.managed_semantic_sha256};
  }
  return provenance;
}

// The edit under the lock; the warm-up registry only beside complete Gosu sources, build.gradle
// only on the rating layout it was planned on.
Status write_enable_edit(const ProjectLock& lock, const fs::path& root, const FileMutation& edit,
                         const std::optional<RatingLayoutEvidence>& evidence) {
  // The sources are checked on both sides of the write. If the second check fails, the step counts
  // as failed although the registry already holds its new bytes; `enable_rollback` finds that out
  // by reading the file again.
  if (edit.path == kAsyncWarmupRegistryPath) {
    TRY(validate_installed_async_warmup_sources(root));
    TRY(apply_locked_file_mutation(lock, root, edit));
    return validate_installed_async_warmup_sources(root);
  }
  if (edit.path == kBuildGradlePath) {
    if (!evidence) {
      return VelmoraError::message("Fast Server Mode lost rating-layout evidence before the Gradle recipe update.");
    }
    // The layout check travels into the locked write as a callback. An empty directory list is
    // refused before the layout is compared, because an unchanged layout without rating
    // directories is still no basis for this edit.
    return apply_locked_file_mutation(lock, root, edit, [&]() -> Status {
      if (evidence->directories.empty()) {
        return VelmoraError::message(
            "Fast Server Mode no longer has discovered rating-directory evidence for the Gradle recipe update; "
            "project and provenance bytes were preserved.");
      }
      return revalidate_gradle_rating_layout(root, *evidence);
    });
  }
  return apply_locked_file_mutation(lock, root, edit);
}

Result<FastServerModeProjectReport> enable_dry_run(const ProjectContext& context) {
  const auto load = load_state(context);
  const auto extension = older_recipe_extension_warning(context.project_root, load.state);
  auto bundle = TRY(analyze_project(context.project_root, load.state, load.message ? load.message : extension));
  bool changed = false;
  // Starts false when the analysis has warnings, and no planned edit can make it true again.
  // Otherwise one active component and one with an edit give `changed` true and `projected` true,
  // while a component that is inactive without an edit turns `projected` false.
  bool projected = bundle.warnings.empty();
  for (const auto& component : bundle.components) {
    changed = changed || !component.mutations.empty();
    projected = projected && (component.report.status == "not_applicable" || component.report.active ||
                              !component.mutations.empty());
  }
  // Taken before the loop below overwrites statuses, so it judges the project as it is and not as
  // it would be.
  const bool optimized = currently_optimized(bundle);
  for (auto& component : bundle.components) {
    if (!component.mutations.empty()) component.report.status = "would_apply";
  }
  return build_report(context.project_root, {true, true, changed, false, optimized, projected},
                      component_reports(bundle), bundle.warnings, std::string(kEnableDryRunMessage));
}

struct RecordedPlan {
  std::vector<FileMutation> edits;
  std::optional<RatingLayoutEvidence> evidence;
};

// Screens drifted components out and records the provenance of every planned edit in `working`.
Result<RecordedPlan> record_plan(AnalysisBundle& bundle, ProjectState& working) {
  RecordedPlan plan;
  for (auto& component : bundle.components) {
    if (component.mutations.empty()) continue;
    // Without recorded files there is nothing to have drifted from. Otherwise one file that fits
    // neither its recorded original nor a recognised managed state takes its whole component out,
    // since the edits of a component belong together. A file with no record yet is passed over.
    if (!working.files.empty()) {
      const FileMutation* drifted = nullptr;
      for (const auto& edit : component.mutations) {
        const auto found = working.files.find(edit.path);
        if (found == working.files.end()) continue;
        if (!snapshot_matches_original(edit.path, edit.before, found->second) &&
            !provenance_recognizes_snapshot(edit.path, edit.before, found->second)) {
          drifted = &edit;
          break;
        }
      }
      if (drifted != nullptr) {
        const std::string message = fmt::format(
            "`{}` does not match its recorded original or managed bytes; the complete optimization bundle was "
            "preserved and was not activated.",
            drifted->path);
        component.report.status = "drifted";
        append_component_warning(component.report, message);
        bundle.warnings.push_back(message);
        // Cleared only after the message is built, because `drifted` points into this vector. The
        // component's guards stay and are still checked while other components are written.
        component.mutations.clear();
        continue;
      }
    }
    for (const auto& edit : component.mutations) {
      const bool gradle = edit.path == kBuildGradlePath;
      if (gradle && !component.rating_layout) {
        return VelmoraError::message(
            "Fast Server Mode did not retain rating-layout evidence for the planned Gradle recipe update.");
      }
      if (!working.files.contains(edit.path)) {
        // A fresh record already holds this edit's digests; extending it would change nothing.
        working.files.emplace(edit.path, TRY(new_provenance(edit)));
      } else {
        if (!edit.after) return VelmoraError::message("Fast Server Mode enable prepared an unexpected deletion");
        TRY(extend_provenance(working.files.at(edit.path), edit.path, *edit.after));
      }
      if (gradle) {
        if (plan.evidence) {
          return VelmoraError::message("Fast Server Mode prepared more than one guarded Gradle recipe mutation.");
        }
        plan.evidence = component.rating_layout;
      }
      plan.edits.push_back(edit);
    }
  }
  return plan;
}

// Undoes what the failed run wrote; the provenance goes back only when every file provably did.
VelmoraError enable_rollback(const ProjectContext& context, const std::vector<FileMutation>& applied,
                             const FileMutation& failed, const VelmoraError& error, std::string_view recorded,
                             const std::optional<std::string>& previous_state) {
  const fs::path& root = context.project_root;
  std::vector<FileMutation> rollback = applied;
  std::optional<std::string> safety;
  // The failed step may have stopped before or after its write, so the file itself decides. New
  // bytes: it is undone with the rest. Old bytes: there is nothing to undo. Anything else: it is
  // left alone and noted in `safety`, while the earlier writes are still undone.
  auto current = read_optional_project_file(root, failed.path);
  if (!current) {
    safety = fmt::format("the failing target `{}` could not be re-inspected: {}", failed.path, current.error().text());
  } else if (*current == failed.after) {
    rollback.push_back(failed);
  } else if (*current != failed.before) {
    safety = fmt::format("the failing target `{}` no longer matches either its before-image or managed post-image",
                         failed.path);
  }
  auto undone = rollback_mutations(root, rollback);
  std::string suffix;
  if (safety) suffix += "; project rollback safety check failed: " + *safety;
  if (!undone) suffix += "; project rollback also failed: " + undone.error().text();
  // In any doubt the new provenance stays, since it holds the originals that a later restore
  // needs. With no previous state, the replacement value is absent and not empty.
  if (!safety && undone) {
    auto restored = replace_path_atomically(context.state_directory, context.state_path, recorded,
                                            optional_view(previous_state), true,
                                            "rolling back Fast Server Mode restoration provenance");
    if (!restored) suffix += "; provenance rollback also failed: " + restored.error().text();
  }
  return VelmoraError::message(fmt::format("Fast Server Mode project update failed: {}{}", error.text(), suffix));
}

Result<FastServerModeProjectReport> enable_locked(const ProjectContext& context, const ProjectLock& lock) {
  const fs::path& root = context.project_root;
  const auto load = load_state(context);
  const auto extension = older_recipe_extension_warning(root, load.state);
  auto bundle = TRY(analyze_project(root, load.state, load.message ? load.message : extension));
  if (load.message || extension) return enable_report(context, bundle, false, kNotExtendableMessage);

  ProjectState working;
  if (load.state) {
    working = *load.state;
  } else {
    working.project_root = paths::display(root);
  }
  const auto plan = TRY(record_plan(bundle, working));
  deduplicate_warnings(bundle.warnings);
  // Guards are collected from every component, including those without edits, so a change to a
  // file that was only read also stops the run.
  std::vector<FileGuard> guards;
  for (const auto& component : bundle.components) guards.insert(guards.end(), component.guards.begin(), component.guards.end());
  // Leaves before the recipe revision is stamped, so a run with nothing to write does not alter
  // the stored state either.
  if (plan.edits.empty()) return enable_report(context, bundle, false, kNothingToWriteMessage);

  working.recipe_revision = std::string(kRecipeRevision);
  const std::string recorded = TRY(serialize_state(working));
  TRY(lock.revalidate());
  TRY(revalidate_file_guards(root, guards, {}));
  if (plan.evidence) TRY(revalidate_gradle_rating_layout_for_apply(root, *plan.evidence));
  // The record is on disk before the first project edit. The loaded bytes are passed as the
  // expected content, so a state that changed since loading is not overwritten.
  TRY(persist_state_if_unchanged(context, optional_view(load.bytes), recorded));
  // No project file has been written yet, so taking back the state is the whole undo.
  if (auto held = lock.revalidate(); !held) {
    std::string suffix;
    if (auto back = restore_state_bytes(context, recorded, optional_view(load.bytes)); !back) {
      suffix = "; provenance rollback also failed: " + back.error().text();
    }
    return VelmoraError::message(fmt::format(
        "Fast Server Mode lock identity changed while restoration provenance was recorded: {}{}", held.error().text(),
        suffix));
  }

  std::vector<FileMutation> applied;
  for (const auto& edit : plan.edits) {
    // The edits written so far go along because those files no longer hold the bytes their guards
    // recorded. Without them the run would trip over its own earlier writes.
    Status step = revalidate_file_guards(root, guards, applied);
    if (step) step = write_enable_edit(lock, root, edit, plan.evidence);
    if (step) {
      // The file now has its new content, so the check after the write must count it as applied.
      // If that check fails the edit is taken off again, because `enable_rollback` receives it
      // separately as the failed one and could otherwise list it twice.
      applied.push_back(edit);
      step = revalidate_file_guards(root, guards, applied);
      if (!step) applied.pop_back();
    }
    if (!step) return enable_rollback(context, applied, edit, step.error(), recorded, load.bytes);
  }

  const auto fresh = load_state(context);
  const auto done = TRY(analyze_project(root, fresh.state, fresh.message));
  return enable_report(context, done, true, kAppliedMessage);
}

}  // namespace

Result<FastServerModeProjectReport> enable_project_optimizations_with_hooks(const ProjectContext& context,
                                                                            bool dry_run) {
  if (dry_run) return enable_dry_run(context);
  const auto lock = TRY(ProjectLock::acquire(context));
  return enable_locked(context, lock);
}

Result<FastServerModeProjectReport> apply_fast_server_mode_project(FastServerModeProjectRequest request) {
  const auto context = TRY(ProjectContext::create(request.project_root, request.state_directory));
  return request.enable ? enable_project_optimizations_with_hooks(context, request.dry_run)
                        : disable_project_optimizations_with_hook(context, request.dry_run);
}

Result<FastServerModeProjectReport> inspect_fast_server_mode_project(const fs::path& project_root,
                                                                     const std::optional<fs::path>& state_directory) {
  const auto context = TRY(ProjectContext::create(project_root, state_directory));
  // Only the parsed state is inspected; its bytes, which a writer keeps to replace them only if
  // unchanged, are let go before the analysis reads the project.
  auto load = load_state(context);
  load.bytes.reset();
  const auto bundle = TRY(analyze_project(context.project_root, load.state, load.message));
  auto reports = component_reports(bundle);
  // Judged from the component reports alone; unlike in `currently_optimized`, warnings of the
  // bundle do not count here. It is read before `reports` is moved into the result.
  const bool optimized = components_are_fully_optimized(reports);
  return build_report(context.project_root, {true, load.state.has_value(), false, false, optimized, optimized},
                      std::move(reports), bundle.warnings,
                      "Fast Server Mode project optimizations were inspected without changing project files.");
}

}  // namespace velmora::fast_server_mode_project
