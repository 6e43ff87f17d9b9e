/*
 * Turns the Lightweight IDE mode on or off and inspects it; the entry points differ in how they
 * resolve the selected profile and then join a common flow. That flow separates the selected
 * profile from the owner, which is the profile the ownership pointer names or, without a pointer,
 * the selected one. A real update locks and checks first, then writes the pointer, applies the
 * layers and, when turning off, removes the pointer last. This order lets a later call find the
 * owner of a half-finished update.
 */
#include "lightweight_ide_commands/commands.hpp"

#include <fmt/format.h>

#include <vector>

#include "ide/native_studio.hpp"
#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/inspection_transaction.hpp"
#include "lightweight_ide/launch_context.hpp"
#include "lightweight_ide/locks.hpp"
#include "lightweight_ide/owner_pointer.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "lightweight_ide_background/lightweight_extended_settings.hpp"
#include "lightweight_ide_commands/preflight.hpp"
#include "lightweight_ide_project/project_transaction.hpp"
#include "paths/display.hpp"
#include "process_scan/string_dedup_proof.hpp"

namespace velmora::lightweight_ide {
namespace {

using Context = LightweightIdeContext;

VelmoraError refusal_text(std::string text) { return VelmoraError::message(std::move(text)); }

// The selected context with the launch evidence of a selected-IDE command.
Result<Context> resolve_with_launch_evidence(const std::string& project_root, std::string_view build,
                                             std::string_view ide_app_path) {
  // The profile is chosen from the project root alone. Build and app path are validated afterwards
  // and attached to the context, so they do not influence the selection.
  auto context = TRY(resolve_context(project_root));
  context.ide_build = TRY(validate_launch_verified_ide_build(build));
  context.launch_verified_ide_app_path = TRY(validate_launch_verified_ide_app_path(ide_app_path));
  return context;
}

// The profile set: the owner, and the selected profile when it is another one.
std::vector<Context> profile_set(const Context& owner, const Context& selected) {
  // The owner comes first, and a shared profile is listed once, so that it is not locked twice.
  std::vector<Context> set = {owner};
  if (!contexts_share_profile(owner, selected)) set.push_back(selected);
  return set;
}

// Members are destroyed in reverse order of declaration, so the profile locks go before the
// project lock, the opposite of the order in which they are taken.
struct HeldLocks {
  LightweightIdeLock project;
  std::vector<LightweightIdeLock> profiles;
  Status revalidate() const { return revalidate_held_locks(project, profiles); }
};

// The selection and then the pointer are as they were, at `stage`.
Status recheck(Context& selected, const std::optional<LoadedOwnerPointer>& pointer, std::string_view stage) {
  selected = TRY(ensure_profile_selection_unchanged(selected, selected.project_root, stage));
  return ensure_owner_pointer_unchanged(selected, pointer, stage);
}

struct LayerChanges {
  bool changed = false;
  std::string tab_limit_message;
};

Result<LayerChanges> apply_layers(const Context& owner, bool enabled) {
  auto observed = TRY(read_observed_settings_for_context(owner));
  auto provenance = TRY(read_provenance(owner));
  LayerChanges out;
  // The layer call is evaluated as an argument before this lambda runs, so an earlier change does
  // not short-circuit a later layer.
  auto note = [&](bool changed) { out.changed = out.changed || changed; };
  TabLimitReport tab;
  if (enabled) {
    // Editor settings go before the extended ones: both layers edit editor.xml, and the combined
    // preflight builds the extended text on top of the enabled editor text.
    note(TRY(enable_lightweight_inspections(owner, false)));
    note(TRY(enable_lightweight_editor_settings(owner, false)));
    note(TRY(enable_lightweight_extended_settings(owner, false)).changed);
    note(TRY(update_project_optimization(owner, true, false)).changed);
    tab = TRY(enable_lightweight_ide(owner, observed, provenance, false));
  } else {
    // Project, extended and editor layers run in the reverse of the order for turning on, while
    // inspections stay first and the tab limit last. preflight_lightweight_update follows the same
    // order, so change both together.
    note(TRY(disable_lightweight_inspections(owner, false)));
    note(TRY(update_project_optimization(owner, false, false)).changed);
    note(TRY(disable_lightweight_extended_settings(owner, false)).changed);
    note(TRY(disable_lightweight_editor_settings(owner, false)));
    tab = TRY(disable_lightweight_ide(owner, observed, provenance, false));
  }
  note(tab.changed);
  out.tab_limit_message = std::move(tab.message);
  return out;
}

Result<LightweightIdeReport> dry_run_flow(const Context& selected, bool enabled) {
  auto pointer = TRY(read_owner_pointer(selected));
  Context target = selected;
  if (pointer) {
    auto owner = TRY(resolve_owner_context(selected, pointer->pointer));
    if (!contexts_share_profile(owner, selected)) {
      // Another profile owns the mode. Turning on, or turning off with artifacts in both profiles,
      // gives a mismatch report, where the real run returns an error. Turning off with a selected
      // profile free of artifacts falls through and is previewed on the owner.
      if (enabled || TRY(profile_has_ownership_artifacts(selected))) {
        return owner_mismatch_report(owner, selected, enabled, true);
      }
    }
    target = owner;
  }
  {
    auto observed = TRY(read_observed_settings_for_context(target));
    auto provenance = TRY(read_provenance(target));
    std::optional<LightweightIdeProvenance> state;
    if (provenance) state = provenance->state;
    TRY(report_for_snapshot(target, observed, state, enabled, true, false,
                            "Lightweight IDE profile inspected before dry-run"));
  }
  TRY(preflight_combined_editor_update(target, enabled));
  const bool editor_changed = enabled ? TRY(enable_lightweight_editor_settings(target, true))
                                      : TRY(disable_lightweight_editor_settings(target, true));
  const bool inspections_changed =
      enabled ? TRY(enable_lightweight_inspections(target, true)) : TRY(disable_lightweight_inspections(target, true));
  const auto extended = enabled ? TRY(enable_lightweight_extended_settings(target, true))
                                : TRY(disable_lightweight_extended_settings(target, true));
  const auto project = TRY(update_project_optimization(target, enabled, true));
  auto observed = TRY(read_observed_settings_for_context(target));
  auto provenance = TRY(read_provenance(target));
  auto base = enabled ? TRY(enable_lightweight_ide(target, observed, provenance, true))
                      : TRY(disable_lightweight_ide(target, observed, provenance, true));
  const InspectionAllowlistReport inspections{
      enabled ? InspectionAllowlistStatus::Managed : InspectionAllowlistStatus::Inactive, std::nullopt};
  // A real run that turns the mode off removes an existing pointer, so this counts as a change
  // even if the layers are already restored. The extended and project outcomes reach the report as
  // separate arguments, not through this flag.
  const bool changed = (!enabled && pointer.has_value()) || editor_changed || inspections_changed;
  return finalize_composite_report(std::move(base), enabled ? EditorLayerStatus::active : EditorLayerStatus::inactive,
                                   inspections, extended, project, changed, enabled);
}

}  // namespace

Result<LightweightIdeReport> set_lightweight_ide_for_context(Context selected, bool enabled, bool dry_run) {
  if (dry_run) return dry_run_flow(selected, enabled);
  // The profile locks start out empty because the owner is unknown until the pointer has been
  // read, and that read happens under the project lock.
  HeldLocks locks{TRY(LightweightIdeLock::acquire_by_id(project_lock_identity(selected), "project identity")), {}};
  selected =
      TRY(ensure_profile_selection_unchanged(selected, selected.project_root, "while acquiring its project lock"));
  auto pointer = TRY(read_owner_pointer(selected));
  Context owner = pointer ? TRY(resolve_owner_context(selected, pointer->pointer)) : selected;
  const auto profiles = profile_set(owner, selected);
  locks.profiles = TRY(acquire_profile_locks(profiles));
  TRY(validate_opened_lock_file(locks.project.path(), locks.project.descriptor(), "project identity"));
  for (const auto& lock : locks.profiles) TRY(validate_opened_lock_file(lock.path(), lock.descriptor(), "profile"));
  TRY(recheck(selected, pointer, "while acquiring its profile locks"));
  TRY(locks.revalidate());
  TRY(validate_profile_before_update(owner));
  if (!contexts_share_profile(owner, selected)) {
    TRY(validate_profile_local_before_update(selected));
    // Owner and selected profile differ here. Turning on is refused outright. Turning off
    // continues on the owner if the selected profile has no artifacts; with artifacts in both,
    // restoring the owner would leave the selected profile still managed.
    const bool selected_artifacts = TRY(profile_has_ownership_artifacts(selected));
    const auto owner_dir = paths::display(owner.profile_config_dir);
    const auto selected_dir = paths::display(selected.profile_config_dir);
    if (enabled) {
      return std::unexpected(
          refusal_text(fmt::format("Lightweight IDE ownership points to `{}` while Studio selects "
                                   "`{}`; turn Lightweight IDE off before enabling another profile",
                                   owner_dir, selected_dir)));
    }
    if (selected_artifacts) {
      return std::unexpected(refusal_text(
          fmt::format("Lightweight IDE found ownership artifacts in both `{}` and `{}`; neither profile was changed",
                      owner_dir, selected_dir)));
    }
  }
  // Turning off without a pointer but with leftovers writes one first, so that an interrupted
  // cleanup can still be traced to its owner. With neither pointer nor leftovers, turning off
  // writes none, and an existing pointer is kept as it is.
  const bool write_pointer = !pointer && (enabled || TRY(has_any_ownership_artifacts(owner)));
  // The process check and the recheck run in two rounds, so a Studio started or a profile switched
  // during the first round can still be noticed before anything is written.
  TRY(ensure_no_running_required_profiles(profiles));
  TRY(recheck(selected, pointer, "before its update began"));
  TRY(ensure_no_running_required_profiles(profiles));
  TRY(recheck(selected, pointer, "during its final safety check"));
  TRY(locks.revalidate());
  // This must precede the pointer write and apply_layers: a layer that cannot succeed should fail
  // in the dry run, while nothing has been changed yet.
  TRY(preflight_lightweight_update(owner, enabled));
  const bool pointer_read = pointer.has_value();
  if (write_pointer) pointer = TRY(persist_owner_pointer(selected, owner));
  TRY(locks.revalidate());
  auto layers = TRY(apply_layers(owner, enabled));
  // Turning on again with the pointer in place and no layer changing gives false. Turning off in
  // the same situation gives true, because the pointer found at the start is about to be removed.
  const bool changed = layers.changed || write_pointer || (!enabled && pointer_read);
  auto report = TRY(read_composite_report_with_runtime_status(owner, enabled, changed, false,
                                                              std::move(layers.tab_limit_message), 0));
  if (!enabled) {
    // The pointer goes last. If it were removed before the cleanup is verified, a failed
    // restoration would no longer be linked to its owner.
    TRY(ensure_profile_is_clean(owner));
    if (!contexts_share_profile(owner, selected)) TRY(ensure_profile_is_clean(selected));
    if (pointer) {
      // Removal is tied to the pointer text loaded or written earlier, and the read after it turns
      // a pointer that is still present into an error.
      TRY(remove_owner_pointer_if_unchanged(selected, pointer->text));
      if (TRY(read_owner_pointer(selected))) {
        return std::unexpected(
            refusal_text(fmt::format("Lightweight IDE could not verify removal of profile "
                                     "ownership pointer `{}`",
                                     paths::display(selected.owner_pointer_path))));
      }
    }
  }
  return report;
}

Result<LightweightIdeReport> set_lightweight_ide(const SetRequest& request) {
  auto selected = TRY(resolve_context(request.project_root));
  return set_lightweight_ide_for_context(std::move(selected), request.enabled, request.dry_run);
}

Result<LightweightIdeReport> set_lightweight_ide_for_selected_ide(const SetRequest& request, std::string_view build,
                                                                  std::string_view ide_app_path) {
  auto selected = TRY(resolve_with_launch_evidence(request.project_root, build, ide_app_path));
  return set_lightweight_ide_for_context(std::move(selected), request.enabled, request.dry_run);
}

Result<LightweightIdeReport> inspect_lightweight_ide(const std::string& project_root) {
  auto context = TRY(resolve_context(project_root));
  return inspect_lightweight_ide_from_context(context, 0);
}

Result<LightweightIdeReport> inspect_lightweight_ide_for_selected_ide(const std::string& project_root,
                                                                      std::string_view build,
                                                                      std::string_view ide_app_path) {
  auto context = TRY(resolve_with_launch_evidence(project_root, build, ide_app_path));
  auto runtime = process_scan::inspect_project_studio_string_deduplication_runtime_for_selected_ide(
      context.project_root, std::filesystem::path(std::string(ide_app_path)), ide::native_studio::probe);
  return inspect_lightweight_ide_from_context(context, static_cast<int>(runtime.state));
}

Result<LightweightIdeReport> inspect_lightweight_ide_from_context(const Context& context, int runtime_status) {
  auto pointer = TRY(read_owner_pointer(context));
  if (!pointer) {
    return read_composite_report_with_runtime_status(context, std::nullopt, false, false,
                                                     "Lightweight IDE profile inspected", runtime_status);
  }
  auto owner = TRY(resolve_owner_context(context, pointer->pointer));
  // A different owner is answered with a mismatch report and not an error, so an inspection can
  // still describe the conflict.
  if (!contexts_share_profile(owner, context)) return owner_mismatch_report(owner, context, std::nullopt, false);
  const bool artifacts = TRY(has_any_ownership_artifacts(owner));
  auto report = TRY(read_composite_report_with_runtime_status(owner, std::nullopt, false, false,
                                                              "Lightweight IDE profile inspected", runtime_status));
  // A pointer without artifacts arises when an update stops after writing the pointer but before
  // the first layer, or after restoring the layers but before removing the pointer. The report is
  // built from the layers and does not take the pointer as input, so status, managed and message
  // are overwritten here.
  if (!artifacts) {
    report.status = LightweightIdeStatus::enable_pending;
    report.managed = true;
    report.message =
        "Lightweight IDE has a clean profile ownership pointer awaiting recovery; turn the mode off to clear it or on "
        "to resume";
  }
  return report;
}

}  // namespace velmora::lightweight_ide
