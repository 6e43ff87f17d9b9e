/*
 * Switches a project's compiler preload setting to the managed "false" entry and back, with a
 * provenance record of what stood there before. The entry points take the project's lock, read
 * settings and provenance together, decide from the recorded phase, and report. Prepared means the
 * managed entry may not be in place yet, Applied that it was put in place, and
 * LaunchPendingUnownedFalse that the "false" was there before and is only held across a Studio
 * launch. A run that creates a record writes it before it touches the settings, so the original is
 * not lost if the run is cut off.
 */
#include "build_accelerator/compiler_preload_handover.hpp"

#include <fmt/format.h>

#include "confined_fs/replace.hpp"
#include "paths/display.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;
using Phase = BuildAcceleratorTransactionPhase;

namespace {

// The provenance read under the lock, validated against this project.
Result<BuildAcceleratorIdeaState> read_validated_state(const BuildAcceleratorContext& context) {
  // A missing record is a normal state and passes; one that exists must pass validation before a
  // caller acts on its phase or original.
  BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  if (state.provenance) TRY(validate_provenance_shape(context, state.provenance->provenance, true));
  return state;
}

// Takes the observed settings as the original that a later restore brings back, so they must have
// been read before this run edits the file.
BuildAcceleratorProvenance fresh_provenance(const BuildAcceleratorContext& context,
                                            const ObservedRegistrySettings& observed, Phase phase) {
  BuildAcceleratorProvenance provenance;
  provenance.project_root_id = context.project_id;
  provenance.phase = phase;
  provenance.original = {.file_existed = observed.text.has_value(),
                         .component_existed = observed.registry_range.has_value(),
                         .entry_xml = observed.entry_text,
                         .explicit_value = observed.value};
  return provenance;
}

// Writes the managed entry unless it is in force already; true when the file changed.
Result<bool> ensure_managed_entry(const BuildAcceleratorContext& context, const ObservedRegistrySettings& observed) {
  if (observed.managed_entry_in_force()) return false;
  const std::string managed = TRY(render_managed_settings(observed));
  TRY(replace_settings(context, observed.text, managed));
  return true;
}

// Changes the phase alone and keeps the recorded original. The returned text stands in for
// loaded.bytes in a later replace or removal.
Result<std::string> replace_phase(const BuildAcceleratorContext& context, const LoadedProvenance& loaded, Phase phase) {
  BuildAcceleratorProvenance next = loaded.provenance;
  next.phase = phase;
  return replace_provenance(context, loaded.bytes, next);
}

// The flag only adds wording: the callers return this error before they write settings or
// provenance, whichever value they pass.
VelmoraError launch_state_changed(const BuildAcceleratorContext& context, bool not_overwritten) {
  return VelmoraError::message(
      fmt::format("Build Accelerator ownership state changed unexpectedly during verified Studio launch for `{}`{}",
                  paths::display(context.project_root), not_overwritten ? "; compiler preload was not overwritten" : ""));
}

VelmoraError provenance_disappeared(const BuildAcceleratorContext& context, bool not_overwritten) {
  return VelmoraError::message(
      fmt::format("Build Accelerator ownership provenance `{}` disappeared during verified Studio launch{}",
                  paths::display(context.state_path), not_overwritten ? "; compiler preload was not overwritten" : ""));
}

// The restore after a broker, with the lock the table gives it: waiting, or for a dry run the
// existing lock file only.
Result<BuildAcceleratorReport> restore_under_lock(const fs::path& project_root, bool dry_run,
                                                  const StudioProcessScanner* studio_guard,
                                                  const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  // Declared outside the branches so that the lock is held until the restore is done, not just to
  // the end of the branch.
  std::optional<BuildAcceleratorLock> lock;
  if (dry_run) {
    lock = TRY(BuildAcceleratorLock::acquire_existing(context));
  } else {
    lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  }
  // Runs under the lock and before the restore, so a refusal leaves settings and provenance as
  // they were.
  if (studio_guard) TRY(ensure_studio_closed(context.project_root, *studio_guard));
  const BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  return disable_build_accelerator_from_state(context, dry_run, state.observed, state.provenance);
}

}  // namespace

// Sorts the project into one case: no record starts a transaction, a pending launch is finished, a
// managed "false" is confirmed as Applied, and a setting still equal to the recorded original is
// switched again. Anything else is external drift and fails without a write.
Result<BuildAcceleratorReport> activate_compiler_preload_for_healthy_broker(const fs::path& project_root,
                                                                            const StudioProcessScanner& scan, const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  TRY(ensure_studio_closed(context.project_root, scan));
  const BuildAcceleratorIdeaState state = TRY(read_validated_state(context));
  const ObservedRegistrySettings& observed = state.observed;
  if (!state.provenance) {
    const BuildAcceleratorProvenance prepared = fresh_provenance(context, observed, Phase::Prepared);
    // Rendered before the record is written, so a file that cannot be rendered leaves nothing to
    // roll back.
    const std::string managed = TRY(render_managed_settings(observed));
    // Record, settings, Applied, in this order. Say the original was "true": cut off before the
    // settings step, the next call finds the original beside a Prepared record and switches it;
    // cut off after it, that call finds the managed entry and only sets Applied.
    const std::string written = TRY(replace_provenance(context, std::nullopt, prepared));
    // On failure the new record is withdrawn, since it would claim an entry that was not written.
    // The result of the removal is dropped so that the caller sees the settings error.
    if (Status settings = replace_settings(context, observed.text, managed); !settings) {
      (void)remove_provenance(context, written);
      return std::unexpected(std::move(settings.error()));
    }
    BuildAcceleratorProvenance applied = prepared;
    applied.phase = Phase::Applied;
    TRY(replace_provenance(context, written, applied));
    return inspect_from_context(context, true, true);
  }
  const LoadedProvenance& loaded = *state.provenance;
  // Must come before the test for "false" below, which treats that value as owned; here it belongs
  // to the user.
  if (loaded.provenance.phase == Phase::LaunchPendingUnownedFalse) {
    return finish_unowned_launch_pending(context, observed, loaded);
  }
  // Only the exact managed entry counts as owned. A "false" written in another form was edited by
  // someone else, and the record is kept for recovery.
  if (observed.value == "false") {
    if (observed.entry_text != kManagedEntry) {
      return VelmoraError::message(fmt::format(
          "Build Accelerator found external drift in its owned `{}` entry in `{}`; recovery provenance was preserved",
          kCompilerPreloadKey, paths::display(context.settings_path)));
    }
    // The last argument tells the report whether this call changed anything; here it did not.
    if (loaded.provenance.phase == Phase::Applied) return inspect_from_context(context, true, false);
    TRY(replace_phase(context, loaded, Phase::Applied));
    return inspect_from_context(context, true, true);
  }
  // Both entry and value must still match the record: recorded "true" and found "true" goes on,
  // recorded absent and found "true" is drift. Switching a newer choice would lose it, because the
  // record holds only the older one.
  const BuildAcceleratorOriginalState& original = loaded.provenance.original;
  if (observed.entry_text != original.entry_xml || observed.value != original.explicit_value) {
    return VelmoraError::message(fmt::format(
        "Build Accelerator found external drift in `{}` while recovery provenance is active; Studio compiler preload "
        "was preserved",
        paths::display(context.settings_path)));
  }
  // The original is already on record, so the settings can go first; the phase becomes Applied
  // only once they are in place.
  const std::string managed = TRY(render_managed_settings(observed));
  TRY(replace_settings(context, observed.text, managed));
  TRY(replace_phase(context, loaded, Phase::Applied));
  return inspect_from_context(context, true, true);
}

// Ends a launch transaction over a user-owned "false": the recorded original entry goes back and
// ownership is given up. It takes no lock itself, so the caller must hold it and pass state read
// under it.
Result<BuildAcceleratorReport> finish_unowned_launch_pending(const BuildAcceleratorContext& context,
                                                             const ObservedRegistrySettings& observed,
                                                             const LoadedProvenance& loaded) {
  if (loaded.provenance.phase != Phase::LaunchPendingUnownedFalse) {
    return VelmoraError::message(
        fmt::format("Build Accelerator recovery provenance `{}` is not an unowned Studio-launch transaction",
                    paths::display(context.state_path)));
  }
  // Renders the managed form in memory first, so the restore starts from a managed entry whatever
  // the file holds now. Nothing is written until both renderings have succeeded.
  const std::string managed = TRY(render_managed_settings(observed));
  const ObservedRegistrySettings managed_view = TRY(inspect_registry_xml(managed, context.settings_path));
  const std::optional<std::string> restored = TRY(render_restored_settings(managed_view, loaded.provenance.original));
  // Skips the write when the file already has the restored text. The record goes last, so a failed
  // settings write leaves it for another attempt.
  if (restored != observed.text) TRY(replace_settings(context, observed.text, restored));
  TRY(remove_provenance(context, loaded.bytes));
  return inspect_from_context(context, true, true);
}

// Works once per guard: lock and context move into locals, so the lock ends with this call, on
// failure too. The state is read now, not when the guard was acquired.
Result<BuildAcceleratorReport> BuildAcceleratorPreloadRestoreGuard::restore() {
  const BuildAcceleratorLock lock = std::move(lock_);
  const BuildAcceleratorContext context = std::move(context_);
  const BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  return disable_build_accelerator_from_state(context, false, state.observed, state.provenance);
}

Result<std::optional<BuildAcceleratorPreloadRestoreGuard>> try_acquire_compiler_preload_restore_guard(
    const fs::path& project_root, const std::optional<fs::path>& account_home) {
  BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  auto lock = TRY(BuildAcceleratorLock::try_acquire_named(context, "lock"));
  // Not getting the lock is a success with an empty optional, distinct from an error. Otherwise
  // the guard carries the lock until restore() or its own end.
  if (!lock) return std::optional<BuildAcceleratorPreloadRestoreGuard>{};
  return std::optional<BuildAcceleratorPreloadRestoreGuard>(
      BuildAcceleratorPreloadRestoreGuard(std::move(*lock), std::move(context)));
}

Result<BuildAcceleratorReport> restore_compiler_preload_after_broker(const fs::path& project_root, bool dry_run, const std::optional<fs::path>& account_home) {
  // Passes no scanner, so this restore goes ahead without checking whether Studio is open.
  return restore_under_lock(project_root, dry_run, nullptr, account_home);
}

Result<BuildAcceleratorReport> yield_compiler_preload_for_studio(const fs::path& project_root, bool dry_run,
                                                                 const StudioProcessScanner& scan, const std::optional<fs::path>& account_home) {
  // Unlike the restore above, this one is refused if the Studio check fails. Only the message of a
  // successful report is replaced; its other fields stay.
  BuildAcceleratorReport out = TRY(restore_under_lock(project_root, dry_run, &scan, account_home));
  out.message = dry_run ? "Dry run: would stop the standalone Build Accelerator broker and restore Studio compiler "
                          "preload before launching the visible IDE; no process or file was changed."
                        : "Build Accelerator yielded exclusive compiler ownership to the visible Studio process; the "
                          "app-owned compiler-preload suppression was restored.";
  return out;
}

// Settles the state after a launch. The caller's managed_before_launch must agree with the record
// found now: true needs a record that is not a pending launch, false needs none or a pending one.
// A mismatch fails before any write.
Result<BuildAcceleratorReport> reapply_enabled_for_verified_new_ide_launch(const fs::path& project_root,
                                                                           bool managed_before_launch, const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  const BuildAcceleratorIdeaState state = TRY(read_validated_state(context));
  if (managed_before_launch) {
    if (!state.provenance) return provenance_disappeared(context, true);
    if (state.provenance->provenance.phase == Phase::LaunchPendingUnownedFalse) {
      return launch_state_changed(context, false);
    }
    const bool changed = TRY(ensure_managed_entry(context, state.observed));
    // An Applied record needs no rewrite, so the report says changed only if the entry had to be
    // put back.
    if (state.provenance->provenance.phase == Phase::Applied) return inspect_from_context(context, true, changed);
    TRY(replace_phase(context, *state.provenance, Phase::Applied));
    return inspect_from_context(context, true, true);
  }
  if (state.provenance) {
    if (state.provenance->provenance.phase == Phase::LaunchPendingUnownedFalse) {
      return finish_unowned_launch_pending(context, state.observed, *state.provenance);
    }
    return launch_state_changed(context, true);
  }
  // No record and a "false" still in place means the user's own setting survived the launch.
  if (state.observed.value == "false") return inspect_from_context(context, true, false);
  // Puts the suppression back without creating a record, so the entry is not claimed as owned.
  const std::string managed = TRY(render_managed_settings(state.observed));
  TRY(replace_settings(context, state.observed.text, managed));
  return inspect_from_context(context, true, true);
}

// Opens the state that the reapply step above closes: an owned entry drops to Prepared and later
// returns to Applied, while a user-owned "false" gets a temporary record that is later removed.
Result<BuildAcceleratorReport> mark_reconciliation_pending_for_verified_new_ide_launch(const fs::path& project_root,
                                                                                       bool managed_before_launch, const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  const BuildAcceleratorIdeaState state = TRY(read_validated_state(context));
  if (managed_before_launch) {
    if (!state.provenance) return provenance_disappeared(context, false);
    if (state.provenance->provenance.phase == Phase::LaunchPendingUnownedFalse) {
      return launch_state_changed(context, false);
    }
    // Lowered before the entry is touched, so a run cut off here leaves a record that still asks
    // for completion.
    if (state.provenance->provenance.phase == Phase::Applied) {
      TRY(replace_phase(context, *state.provenance, Phase::Prepared));
    }
    TRY(ensure_managed_entry(context, state.observed));
    return inspect_from_context(context, true, true);
  }
  if (state.provenance) {
    // A pending record from an earlier call is accepted, so repeating the call only makes sure of
    // the entry and keeps the first recorded original.
    if (state.provenance->provenance.phase != Phase::LaunchPendingUnownedFalse) {
      return launch_state_changed(context, false);
    }
    TRY(ensure_managed_entry(context, state.observed));
    return inspect_from_context(context, true, true);
  }
  // The current setting is about to be recorded as the user's original, so it must still be
  // "false"; recording "true" here would make the later restore bring back the wrong value.
  if (state.observed.value != "false") {
    return VelmoraError::message(
        fmt::format("Build Accelerator could not preserve the previously user-owned compiler preload suppression "
                    "during verified Studio launch for `{}`",
                    paths::display(context.project_root)));
  }
  // The record must come first: the next step may replace the user's own form of the "false" entry
  // with the managed one, and the recorded text is what brings it back.
  TRY(replace_provenance(context, std::nullopt, fresh_provenance(context, state.observed, Phase::LaunchPendingUnownedFalse)));
  TRY(ensure_managed_entry(context, state.observed));
  return inspect_from_context(context, true, true);
}

}  // namespace velmora::build_accelerator
