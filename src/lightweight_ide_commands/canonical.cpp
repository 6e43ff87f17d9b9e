/*
 * Switches, previews and maintains the Lightweight IDE mode on the profile a gwb launch resolves
 * to, which can differ from the one resolved from the project root alone. The switch hands its
 * context to the set flow in commands.cpp. The dry run finds the current owner through the pointer
 * or the selected profile, runs the layer dry runs against the canonical profile and merges them
 * into one report. The three background operations pass through under_canonical_ownership, which
 * keeps the project and profile locks while their body runs, so the ownership check and the write
 * after it see the same state.
 */
#include "lightweight_ide_commands/canonical.hpp"

#include <fmt/format.h>

#include "ide/native_studio.hpp"
#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/inspection_classify.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"
#include "lightweight_ide/inspection_transaction.hpp"
#include "lightweight_ide/launch_context.hpp"
#include "lightweight_ide/locks.hpp"
#include "lightweight_ide/owner_pointer.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "lightweight_ide_background/lightweight_extended_settings.hpp"
#include "lightweight_ide_commands/commands.hpp"
#include "lightweight_ide_commands/preflight.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/project_state.hpp"
#include "lightweight_ide_project/project_transaction.hpp"
#include "lightweight_ide_project/runtime_proof.hpp"
#include "paths/display.hpp"
#include "process_scan/string_dedup_proof.hpp"

namespace velmora::lightweight_ide {
namespace {

using Context = LightweightIdeContext;
using lightweight_ide_project::ProjectOptimizationOutcome;
using lightweight_ide_project::ProjectOptimizationStatus;

Result<Context> canonical_context(const CanonicalGwbLightweightIdeRequest& request) {
  return resolve_canonical_gwb_launch_context_for_selected_ide(request.project_root, request.launch_build,
                                                               request.ide_app_path);
}

std::optional<std::string> app_path_of(const Context& context) {
  if (!context.launch_verified_ide_app_path) return std::nullopt;
  return context.launch_verified_ide_app_path->native();
}

// The owner the pointer names, else `fallback`.
Result<Context> owner_or(const Context& canonical, const std::optional<LoadedOwnerPointer>& pointer,
                         const Context& fallback) {
  // The fallback decides who counts as owner when no pointer exists: under_canonical_ownership
  // passes the canonical profile itself, while the dry runs pass the profile selected from the
  // project root.
  if (!pointer) return fallback;
  return resolve_owner_context(canonical, pointer->pointer);
}

// Runs `body` on the canonical context while the project and profile locks are held and the
// canonical profile is proven to own the mode.
template <class Body>
auto under_canonical_ownership(const std::filesystem::path& project_root,
                               const std::optional<std::string>& launch_build,
                               const std::optional<std::string>& ide_app_path, std::string_view stage, Body body)
    -> decltype(body(std::declval<const Context&>())) {
  // The profile is resolved before any lock is held, since the identity of the project lock is
  // derived from it. The result is provisional and is resolved again after each round of locking.
  auto canonical = TRY(resolve_canonical_gwb_launch_context_for_selected_ide(project_root, launch_build, ide_app_path));
  auto project_lock = TRY(LightweightIdeLock::acquire_by_id(project_lock_identity(canonical), "project identity"));
  canonical = TRY(ensure_profile_selection_unchanged(canonical, canonical.project_root, stage));
  auto pointer = TRY(read_owner_pointer(canonical));
  const Context owner = TRY(owner_or(canonical, pointer, canonical));
  std::vector<Context> profiles = {owner};
  if (!contexts_share_profile(owner, canonical)) profiles.push_back(canonical);
  auto profile_locks = TRY(acquire_profile_locks(profiles));
  TRY(validate_opened_lock_file(project_lock.path(), project_lock.descriptor(), "project identity"));
  for (const auto& lock : profile_locks) TRY(validate_opened_lock_file(lock.path(), lock.descriptor(), "profile"));
  // The selection or the pointer may have moved while this call waited for the profile locks, so
  // both are compared with what was read before. A difference ends the call before the body runs.
  canonical = TRY(ensure_profile_selection_unchanged(canonical, canonical.project_root, stage));
  TRY(ensure_owner_pointer_unchanged(canonical, pointer, stage));
  TRY(revalidate_held_locks(project_lock, profile_locks));
  // A background operation does not move the mode between profiles, so ownership elsewhere is an
  // error. Without a pointer the owner is canonical and this refusal is not reached, so a body
  // that needs existing artifacts must test for them itself.
  if (!contexts_share_profile(owner, canonical)) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Lightweight IDE canonical background reconciliation found ownership in `{}` while the exact gwb launch "
        "profile is `{}`; no generated setting was changed",
        paths::display(owner.profile_config_dir), paths::display(canonical.profile_config_dir))));
  }
  return body(canonical);
}

Result<bool> record_proof(const Context& canonical, std::uint32_t pid, const std::string& instance) {
  return lightweight_ide_project::record_runtime_proof_for_selected_ide(
      lightweight_ide_project::project_context(canonical), app_path_of(canonical), pid, instance);
}

}  // namespace

Result<LightweightIdeReport> set_canonical_gwb_lightweight_ide(const CanonicalGwbLightweightIdeRequest& request) {
  auto canonical = TRY(canonical_context(request));
  // The final false asks for a real run, so the locking, the running-Studio checks and the pointer
  // write happen in set_lightweight_ide_for_context. There, turning on is refused while the
  // pointer names another profile.
  return set_lightweight_ide_for_context(std::move(canonical), request.enabled, false);
}

Result<LightweightIdeReport> preflight_canonical_gwb_lightweight_ide(const CanonicalGwbLightweightIdeRequest& request) {
  const bool enabled = request.enabled;
  auto canonical = TRY(canonical_context(request));
  auto selected = TRY(resolve_context(canonical.project_root));
  auto pointer = TRY(read_owner_pointer(canonical));
  const Context owner = TRY(owner_or(canonical, pointer, selected));
  // A pointer is enough to count as ownership. Without one, leftover artifacts of the selected
  // profile count too, including those in its inspection and project layers.
  const bool owning = pointer ? true : TRY(has_any_ownership_artifacts(selected));
  // A move of ownership can be previewed while the canonical profile has no artifacts of its own.
  // A pointer to another profile plus artifacts in the canonical one is refused; the same pointer
  // with a canonical profile free of them goes on to the layer dry runs.
  if (owning && !contexts_share_profile(owner, canonical) && TRY(profile_has_ownership_artifacts(canonical))) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Lightweight IDE found ownership artifacts in both `{}` and canonical gwb launch profile `{}`; "
                    "neither profile was changed",
                    paths::display(owner.profile_config_dir), paths::display(canonical.profile_config_dir))));
  }
  auto observed = TRY(read_observed_settings_for_context(canonical));
  auto provenance = TRY(read_provenance(canonical));
  {
    std::optional<LightweightIdeProvenance> state;
    if (provenance) state = provenance->state;
    TRY(report_for_snapshot(canonical, observed, state, enabled, true, false,
                            "Canonical gwb Studio Lightweight IDE profile inspected before dry-run"));
  }
  TRY(preflight_combined_editor_update(canonical, enabled));
  const bool editor_changed = enabled ? TRY(enable_lightweight_editor_settings(canonical, true))
                                      : TRY(disable_lightweight_editor_settings(canonical, true));
  const auto extended = enabled ? TRY(enable_lightweight_extended_settings(canonical, true))
                                : TRY(disable_lightweight_extended_settings(canonical, true));
  // The project and inspection layers get their own predictions because they may still hold the
  // current owner's changes, which have to be undone before the canonical profile can take over.
  const auto project = TRY(preflight_canonical_gwb_project_transition(owner, canonical, enabled));
  TRY(preflight_canonical_gwb_inspection_transition(canonical, enabled));
  auto base = enabled ? TRY(enable_lightweight_ide(canonical, observed, provenance, true))
                      : TRY(disable_lightweight_ide(canonical, observed, provenance, true));
  const InspectionAllowlistReport inspections{
      enabled ? InspectionAllowlistStatus::Managed : InspectionAllowlistStatus::Inactive, std::nullopt};
  return finalize_composite_report(std::move(base), enabled ? EditorLayerStatus::active : EditorLayerStatus::inactive,
                                   inspections, extended, project, editor_changed, enabled);
}

// Predicts the project layer from who holds its settings now. If owner and canonical share a
// profile, or the owner has no project artifacts, an ordinary dry run on the canonical profile
// gives the answer. Otherwise the owner's settings must be restored first, and the result can only
// be announced.
Result<ProjectOptimizationOutcome> preflight_canonical_gwb_project_transition(const Context& owner,
                                                                              const Context& canonical, bool enabled) {
  if (contexts_share_profile(owner, canonical) ||
      !TRY(lightweight_ide_project::has_ownership_artifacts(lightweight_ide_project::project_context(owner)))) {
    std::optional<std::string> path;
    if (auto app = app_path_of(canonical)) path = TRY(lightweight_ide_project::validated_verified_ide_app_path(*app));
    return lightweight_ide_project::set_enabled_with_ide_app_path(lightweight_ide_project::project_context(canonical),
                                                                  enabled, true, 0, path);
  }
  // With project artifacts held by another owner, turning off yields a default outcome. Turning on
  // yields partial, because the canonical settings can be verified only after that owner is
  // restored.
  if (!enabled) return ProjectOptimizationOutcome{};
  return ProjectOptimizationOutcome{
      "Lightweight IDE project settings will be verified for the canonical gwb profile immediately after the previous "
      "profile is exactly restored",
      true, ProjectOptimizationStatus::partial};
}

// Checks the inspection change without applying it. If selected, owner and canonical are one
// profile, the layer's own dry run is enough. Otherwise this works out the inspection profile that
// restoring the owner would leave, and tests whether the canonical profile could capture its
// provenance from it.
Status preflight_canonical_gwb_inspection_transition(const Context& canonical, bool enabled) {
  auto selected = TRY(resolve_context(canonical.project_root));
  auto pointer = TRY(read_owner_pointer(canonical));
  const Context owner = TRY(owner_or(canonical, pointer, selected));
  if (contexts_share_profile(selected, canonical) && contexts_share_profile(owner, canonical)) {
    if (enabled) {
      TRY(enable_lightweight_inspections(canonical, true));
    } else {
      TRY(disable_lightweight_inspections(canonical, true));
    }
    return {};
  }
  auto observed = TRY(read_observed_inspection_profile_for_context(owner));
  auto loaded = TRY(read_inspection_provenance(owner));
  ObservedInspectionProfile predicted = observed;
  if (!loaded) {
    if (observed.marker_range) return std::unexpected(inspection_marker_without_state(owner));
  } else {
    const auto& state = loaded->state;
    // Three forms of the file are accepted: the saved original, the transient managed form and the
    // final fingerprint. Anything else was changed outside these states, and restoring the
    // original would discard that change.
    if (!inspection_observed_matches_original(observed, state) &&
        !inspection_observed_is_transient_managed(observed, state) &&
        !inspection_observed_is_final_fingerprint(observed, state)) {
      return std::unexpected(ambiguous_inspection_change(owner.inspection_profiles_dir));
    }
    auto parsed = TRY(inspect_inspection_profile_xml(state.original_profile, "<post-restoration inspection profile>"));
    // The saved state must describe the profile observed now, by name and by relative path;
    // otherwise the prediction would mix two profiles.
    if (parsed.profile_name != state.inspection_profile_name ||
        observed.relative_path != state.inspection_profile_relative_path ||
        observed.profile_name != state.inspection_profile_name) {
      return std::unexpected(inconsistent_inspection_state(owner));
    }
    // The content comes from the saved original, but location, name and selector come from the
    // current observation, because the original was parsed from stored text with a label in place
    // of a real path.
    parsed.path = observed.path;
    parsed.relative_path = observed.relative_path;
    parsed.profile_name = observed.profile_name;
    parsed.selector_text = observed.selector_text;
    predicted = std::move(parsed);
  }
  // The captured provenance is dropped: a successful capture shows that turning on could start
  // from the predicted profile. Turning off needs just the checks above.
  if (enabled) TRY(capture_inspection_provenance(canonical, predicted));
  return {};
}

// The process is named by PID and instance identity together, because an operating system can give
// the same PID to a later process.
Result<bool> record_canonical_gwb_lightweight_runtime_proof(const std::filesystem::path& project_root,
                                                            const std::optional<std::string>& launch_build,
                                                            const std::optional<std::string>& ide_app_path,
                                                            std::uint32_t pid, const std::string& process_instance_id) {
  return under_canonical_ownership(
      project_root, launch_build, ide_app_path, "before recording its runtime proof",
      [&](const Context& canonical) { return record_proof(canonical, pid, process_instance_id); });
}

Result<std::optional<LightweightIdeReport>> refresh_canonical_gwb_lightweight_runtime_proof(
    const std::filesystem::path& project_root, const std::optional<std::string>& launch_build,
    const std::optional<std::string>& ide_app_path) {
  return under_canonical_ownership(
      project_root, launch_build, ide_app_path, "before refreshing its runtime proof",
      [&](const Context& canonical) -> Result<std::optional<LightweightIdeReport>> {
        // The ownership check also lets a canonical profile through when no pointer exists, so
        // artifacts are tested here. The empty optional means there was nothing to refresh and is
        // not an error.
        if (!TRY(lightweight_ide_project::has_ownership_artifacts(
                lightweight_ide_project::project_context(canonical)))) {
          return std::optional<LightweightIdeReport>();
        }
        std::optional<std::filesystem::path> selected_ide;
        if (ide_app_path) selected_ide = std::filesystem::path(*ide_app_path);
        auto runtime = process_scan::inspect_project_studio_string_deduplication_runtime_for_selected_ide(
            canonical.project_root, selected_ide, ide::native_studio::probe);
        // Only the Enabled state is recorded, and it must bring a proof, a nonzero PID and a
        // process identity. The other states skip the recording and still reach the report below.
        if (runtime.state == process_scan::StringDeduplicationRuntimeState::Enabled) {
          if (!runtime.proven || runtime.pid == 0) {
            return std::unexpected(
                VelmoraError::message("Lightweight IDE String Deduplication proof omitted its Studio PID"));
          }
          if (!runtime.process_instance_id) {
            return std::unexpected(
                VelmoraError::message("Lightweight IDE String Deduplication proof omitted its process identity"));
          }
          TRY(record_proof(canonical, runtime.pid, *runtime.process_instance_id));
        }
        return std::optional<LightweightIdeReport>(TRY(read_composite_report_with_runtime_status(
            canonical, true, false, false, "Lightweight IDE launch settings and runtime proof inspected",
            static_cast<int>(runtime.state))));
      });
}

Result<bool> reapply_canonical_gwb_lightweight_project_settings(const std::filesystem::path& project_root,
                                                                const std::optional<std::string>& launch_build,
                                                                const std::optional<std::string>& ide_app_path) {
  // The lambda gets the context resolved again under the locks, so the app path used is the
  // verified one carried in that context and not the raw argument.
  return under_canonical_ownership(project_root, launch_build, ide_app_path,
                                   "before re-applying generated project settings", [&](const Context& canonical) {
                                     return lightweight_ide_project::reapply_generated_settings_for_selected_ide(
                                         lightweight_ide_project::project_context(canonical), app_path_of(canonical));
                                   });
}

}  // namespace velmora::lightweight_ide
