/*
 * Turns one reading of the settings and the recovery record into a report, and drives the two
 * transitions that end with that record gone. Entry points read the pair first and hand it to a
 * `_from_state` variant, which decides from that reading alone. After a real restore the files are
 * read again, so the returned report describes what is on disk rather than what was intended. Lazy
 * enable is built on disable: it restores any captured entry the same way, then presents the
 * result as an enable request. Failures propagate through TRY, so a later step runs only if the
 * earlier ones succeeded.
 */
#include "build_accelerator/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "paths/display.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of BuildAcceleratorPhase, so the order must follow the enum:
// RecoveryPending is 6 and yields "recovery_pending". A new enumerator needs its text at the same
// position.
constexpr std::array<std::string_view, 7> kPhaseTexts = {
    "stopped", "preloading", "ready", "building", "replacement_preloading", "gradle_fallback", "recovery_pending"};

constexpr std::string_view kDriftedState = "Build Accelerator has recoverable or drifted Studio compiler preload state.";

// Text and value must both match; an entry with the same value but different text does not count
// as the original.
bool original_in_place(const ObservedRegistrySettings& observed, const BuildAcceleratorOriginalState& original) {
  return observed.entry_text == original.entry_xml && observed.value == original.explicit_value;
}

// Takes the list by value because it reorders it. Sorting comes first since std::unique drops only
// neighbouring duplicates: 30, 7, 30 becomes "7, 30".
std::string join_pids(std::vector<std::uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::string out;
  for (const std::uint32_t pid : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(pid);
  }
  return out;
}

}  // namespace

// The index is unchecked, so the phase must be a declared enumerator. The view refers to static
// text and stays valid after the call.
std::string_view phase_text(BuildAcceleratorPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

void to_json(nlohmann::ordered_json& out, const BuildAcceleratorReport& r) {
  // Tests presence, not truth: an optional holding false prints as false, and an empty one becomes
  // JSON null so its key is still written.
  const auto nullable = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  // Starting from a fresh object drops earlier content, and ordered_json keeps insertion order, so
  // the assignments below fix the key order of the output.
  out = nlohmann::ordered_json::object();
  out["schema_version"] = r.schema_version;
  out["project_root"] = r.project_root.string();
  out["profile_config_path"] = r.profile_config_path.string();
  out["settings_path"] = r.settings_path.string();
  out["state_path"] = r.state_path.string();
  out["requested_enabled"] = nullable(r.requested_enabled);
  out["effective_enabled"] = r.effective_enabled;
  out["phase"] = std::string(phase_text(r.phase));
  out["strategy"] = r.strategy;
  out["ready"] = r.ready;
  out["healthy"] = r.healthy;
  out["fallback_active"] = r.fallback_active;
  out["ide_build"] = nullable(r.ide_build);
  out["protocol_capability_id"] = nullable(r.protocol_capability_id);
  out["jdk_version"] = nullable(r.jdk_version);
  out["generation_fingerprint"] = nullable(r.generation_fingerprint);
  out["request_kind"] = nullable(r.request_kind);
  out["scope_parameter_fingerprint"] = nullable(r.scope_parameter_fingerprint);
  out["fs_needs_rescan"] = r.fs_needs_rescan;
  out["fs_last_ordinal"] = nullable(r.fs_last_ordinal);
  out["fs_changed_count"] = r.fs_changed_count;
  out["fs_deleted_count"] = r.fs_deleted_count;
  out["project_lock_owned"] = r.project_lock_owned;
  out["broker_fence_owned"] = r.broker_fence_owned;
  out["compiler_preload_managed"] = r.compiler_preload_managed;
  out["compiler_preload_disabled"] = r.compiler_preload_disabled;
  out["guidance_managed"] = nullable(r.guidance_managed);
  out["ide_preload_disabled"] = r.ide_preload_disabled;
  out["managed"] = r.managed;
  out["recovery_pending"] = r.recovery_pending;
  out["current_value"] = nullable(r.current_value);
  out["changed"] = r.changed;
  out["dry_run"] = r.dry_run;
  out["warning_codes"] = r.warning_codes;
  out["message"] = r.message;
}

void add_warning_code(BuildAcceleratorReport& report, std::string_view code) {
  // Keeps each code at most once, in the order first added, so callers may add a code without
  // checking for it.
  if (!has_warning_code(report, code)) report.warning_codes.emplace_back(code);
}

void remove_warning_code(BuildAcceleratorReport& report, std::string_view code) {
  std::erase(report.warning_codes, std::string(code));
}

bool has_warning_code(const BuildAcceleratorReport& report, std::string_view code) {
  return std::find(report.warning_codes.begin(), report.warning_codes.end(), code) != report.warning_codes.end();
}

BuildAcceleratorReport report(const BuildAcceleratorContext& context, const ObservedRegistrySettings& observed,
                              const std::optional<LoadedProvenance>& provenance, std::optional<bool> requested,
                              bool changed, bool dry_run, std::string message) {
  BuildAcceleratorReport out;
  // Only the exact text "false" counts as disabled; any other value, or none, leaves both flags
  // false.
  out.compiler_preload_disabled = out.ide_preload_disabled = observed.value == "false";
  const bool managed_entry = observed.entry_text == kManagedEntry;
  // A record in phase LaunchPendingUnownedFalse exists but does not claim the entry, so it leaves
  // both flags false while still leading to recovery_pending below.
  out.compiler_preload_managed = out.managed =
      provenance && provenance->provenance.phase != BuildAcceleratorTransactionPhase::LaunchPendingUnownedFalse;
  // No request means a plain inspection, which is reported like an enable request; only an
  // explicit false gives the strategy "disabled".
  const bool on_or_inspect = requested.value_or(true);
  // A record is settled only when its phase is Applied and the entry text is exactly the managed
  // one. An Applied record beside an edited entry therefore reports recovery_pending, with
  // strategy "blocked" unless the request was false.
  if (provenance && (provenance->provenance.phase != BuildAcceleratorTransactionPhase::Applied || !managed_entry)) {
    out.strategy = on_or_inspect ? "blocked" : "disabled";
    out.warning_codes = {"recovery_pending"};
    out.phase = BuildAcceleratorPhase::RecoveryPending;
    out.recovery_pending = true;
  } else {
    out.phase = BuildAcceleratorPhase::Stopped;
    if (on_or_inspect) {
      out.warning_codes = {"not_started"};
      out.strategy = "lazy";
    } else {
      out.strategy = "disabled";
    }
  }
  // Must follow the branches above, because they assign the whole code list and would discard it.
  // An Applied record with the managed entry, value "false" and no request ends with not_started,
  // then compiler_preload_mismatch.
  if (out.managed && out.compiler_preload_disabled) add_warning_code(out, "compiler_preload_mismatch");
  out.project_root = context.project_root;
  out.profile_config_path = context.profile_config_path;
  out.settings_path = context.settings_path;
  out.state_path = context.state_path;
  out.requested_enabled = requested;
  out.changed = changed;
  out.dry_run = dry_run;
  out.message = std::move(message);
  out.current_value = observed.value;
  return out;
}

Result<BuildAcceleratorIdeaState> read_build_accelerator_idea_state(const BuildAcceleratorContext& context) {
  BuildAcceleratorIdeaState state;
  state.observed = TRY(read_observed_settings(context));
  state.provenance = TRY(read_provenance(context));
  return state;
}

Result<BuildAcceleratorReport> inspect_from_context(const BuildAcceleratorContext& context,
                                                    std::optional<bool> requested, bool changed) {
  BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  // Checked before the phase is used, so a record that fails validation ends in an error instead
  // of a report.
  if (state.provenance) TRY(validate_provenance_shape(context, state.provenance->provenance, true));
  const ObservedRegistrySettings& observed = state.observed;
  std::string message;
  if (!state.provenance) {
    if (!requested) {
      message = observed.value == "false"
                    ? "Studio compiler preload is already disabled outside Build Accelerator ownership."
                    : "Studio compiler preload is not disabled by Build Accelerator.";
    } else if (*requested) {
      message = kDriftedState;
    } else {
      // Reached after disable has removed the record and inspects again with a false request.
      message = "Build Accelerator disabled; the captured Studio compiler preload setting was restored.";
    }
  } else if (state.provenance->provenance.phase == BuildAcceleratorTransactionPhase::Applied &&
             observed.managed_entry_in_force() && requested != false) {
    // `requested` is tested for presence here; a false request cannot arrive, since the condition
    // above excludes it, while an absent one passes.
    message = requested ? "The healthy standalone JPS broker owns the compiler-preload lease."
                        : "Build Accelerator owns a healthy Studio compiler preload suppression.";
  } else {
    // Covers an unfinished phase, an entry no longer in force, and a false request made while the
    // record still stands.
    message = kDriftedState;
  }
  return report(context, observed, state.provenance, requested, changed, false, std::move(message));
}

Status ensure_studio_closed(const fs::path& canonical_root, const StudioProcessScanner& scan) {
  const StudioProcessScan found = TRY(scan());
  // A full scan may have left processes out, so reaching the bound is refused even if no listed
  // Studio matches: 255 entries pass, 256 do not.
  if (found.entry_count >= kStudioScanBound) {
    return VelmoraError::message(
        fmt::format("refusing to change Build Accelerator because the Studio process scan reached its "
                    "{}-process safety bound",
                    kStudioScanBound));
  }
  std::vector<std::uint32_t> own;
  std::vector<std::uint32_t> unproven;
  for (const StudioProcessObservation& studio : found.studios) {
    if (!studio.project_hint) {
      unproven.push_back(studio.pid);
      continue;
    }
    std::error_code error;
    // Resolving links lets a hint given through a symlink match the root, which must itself be
    // canonical already. A hint that cannot be resolved, such as a deleted folder, proves nothing
    // and counts as unproven.
    const fs::path hint = fs::canonical(*studio.project_hint, error);
    if (error) {
      unproven.push_back(studio.pid);
    } else if (hint == canonical_root) {
      own.push_back(studio.pid);
    }
  }
  // A definite match is reported first; unproven processes are named only when no Studio of this
  // project was found.
  if (!own.empty()) {
    return VelmoraError::message(fmt::format("close Studio before changing Build Accelerator for `{}` (PID{})",
                                             paths::display(canonical_root), join_pids(own)));
  }
  if (!unproven.empty()) {
    return VelmoraError::message(
        fmt::format("refusing to change Build Accelerator because Studio process PID{} could not be proven to belong "
                    "to another project; close Studio and retry",
                    join_pids(unproven)));
  }
  return ok();
}

Result<BuildAcceleratorReport> disable_build_accelerator_from_state(const BuildAcceleratorContext& context,
                                                                    bool dry_run,
                                                                    const ObservedRegistrySettings& observed,
                                                                    const std::optional<LoadedProvenance>& provenance) {
  // Without a record there is no captured entry to give back, so even a value of "false" is
  // treated as the user's and nothing is written.
  if (!provenance) {
    return report(context, observed, std::nullopt, false, false, dry_run,
                  observed.value == "false"
                      ? "Build Accelerator is disabled; the existing user-owned Studio compiler preload setting was "
                        "left unchanged."
                      : "Build Accelerator is disabled and owns no Studio compiler preload setting.");
  }
  TRY(validate_provenance_shape(context, provenance->provenance, true));
  const BuildAcceleratorOriginalState& original = provenance->provenance.original;
  // Sets changed and dry_run together, meaning a real run would change something; the other fields
  // show the state as read.
  const auto dry_report = [&] {
    return report(context, observed, provenance, false, true, true,
                  "Dry run: would restore the Studio compiler preload entry captured before Build Accelerator was "
                  "enabled; no file was changed.");
  };
  // The settings already hold the captured entry, for example when an earlier restore stopped
  // before its last step, so only the record is left to remove.
  if (original_in_place(observed, original)) {
    if (dry_run) return dry_report();
    TRY(remove_provenance(context, provenance->bytes));
    return inspect_from_context(context, false, true);
  }
  if (observed.managed_entry_in_force()) {
    if (dry_run) return dry_report();
    const std::optional<std::string> restored = TRY(render_restored_settings(observed, original));
    // The settings go back before the record is deleted. If the run stops in between, the next one
    // finds the original in place and just removes the record; in the reverse order the captured
    // entry would be lost while the managed one remained.
    TRY(replace_settings(context, observed.text, restored));
    TRY(remove_provenance(context, provenance->bytes));
    return inspect_from_context(context, false, true);
  }
  // The entry is neither the original nor the managed one, so overwriting it could destroy someone
  // else's edit. A dry run gets this error too.
  return VelmoraError::message(
      fmt::format("Build Accelerator found external drift in `{}`; the current Registry entry and recovery provenance "
                  "were preserved",
                  paths::display(context.settings_path)));
}

Result<BuildAcceleratorReport> disable_build_accelerator(const BuildAcceleratorContext& context) {
  const BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  return disable_build_accelerator_from_state(context, false, state.observed, state.provenance);
}

Result<BuildAcceleratorReport> configure_lazy_build_accelerator_from_state(
    const BuildAcceleratorContext& context, bool dry_run, const ObservedRegistrySettings& observed,
    const std::optional<LoadedProvenance>& provenance) {
  if (!provenance) {
    return report(context, observed, std::nullopt, true, false, dry_run,
                  dry_run ? "Dry run: Build Accelerator would remain lazily enabled; the standalone JPS broker would "
                            "start on the first Build and no file would be changed."
                          : "Build Accelerator is enabled lazily; the standalone JPS broker will start on the first "
                            "Build.");
  }
  if (dry_run) {
    // Reuses the disable checks, so drift fails here as well. That report was built for a false
    // request, so the fields depending on the request are overwritten below, while its phase and
    // recovery_pending stay.
    BuildAcceleratorReport out = TRY(disable_build_accelerator_from_state(context, true, observed, provenance));
    out.requested_enabled = true;
    out.strategy = "lazy";
    out.effective_enabled = out.ready = out.healthy = false;
    add_warning_code(out, "not_started");
    if (out.compiler_preload_managed && out.compiler_preload_disabled) add_warning_code(out, "compiler_preload_mismatch");
    out.message =
        "Dry run: would restore the stale app-owned compiler-preload lease and keep Build Accelerator lazily enabled; "
        "no file was changed.";
    return out;
  }
  const BuildAcceleratorReport disabled = TRY(disable_build_accelerator_from_state(context, false, observed, provenance));
  // Only `changed` is kept from the disable report; inspecting with a true request yields the
  // "lazy" strategy and the not_started code.
  BuildAcceleratorReport out = TRY(inspect_from_context(context, true, disabled.changed));
  // With the record gone, inspection under a true request would carry the drifted-state text, so
  // the message is replaced.
  out.message =
      "Build Accelerator is enabled lazily; the standalone JPS broker will start on the first Build. Any stale "
      "compiler-preload lease was restored.";
  return out;
}

Result<BuildAcceleratorReport> configure_lazy_build_accelerator(const BuildAcceleratorContext& context) {
  const BuildAcceleratorIdeaState state = TRY(read_build_accelerator_idea_state(context));
  return configure_lazy_build_accelerator_from_state(context, false, state.observed, state.provenance);
}

}  // namespace velmora::build_accelerator
