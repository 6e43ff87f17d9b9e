/*
 * Builds the record that reports Lightweight IDE state and turns it into JSON. The path runs from
 * reading one profile's layers (tab limit, editor, inspections, extended settings, project),
 * through finalize_composite_report, which folds them into one status and message, to report_json.
 * The tab-limit report is the base, and the other layers can only override its status, managed
 * flag and message or set its changed flag. Finalisation reads no files, so a caller that already
 * holds the layer results can use it directly. A profile mismatch reuses the same path for the
 * owning profile and then replaces the verdict.
 */
#include "lightweight_ide_commands/report.hpp"

#include <fmt/format.h>

#include <vector>

#include "json/fields.hpp"
#include "json/write.hpp"
#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"
#include "lightweight_ide/owner_pointer.hpp"
#include "lightweight_ide/tab_limit_settings.hpp"
#include "lightweight_ide_background/lightweight_extended_settings.hpp"
#include "lightweight_ide_project/project_transaction.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

using ProjectStatus = lightweight_ide_project::ProjectOptimizationStatus;
using ExtendedState = ExtendedSettingsStatus::State;

// Counts the bytes kept from the text, not the finished message: the ellipsis takes three more in
// UTF-8, so a cut message can reach 8195 bytes.
constexpr std::size_t kMessageLimit = 8192;

json::OrderedJson optional_number(const std::optional<std::uint64_t>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// At most 8192 bytes at a character boundary, then "…".
std::string bounded_message(std::string message) {
  if (message.size() <= kMessageLimit) return message;
  // Cutting inside a multi-byte character would leave invalid UTF-8 for report_json. If a
  // three-byte character starts at byte 8191, the cut moves from 8192 back to 8191 and the whole
  // character is dropped.
  std::size_t cut = kMessageLimit;
  while (cut > 0 && !text::is_char_boundary(message, cut)) --cut;
  message.resize(cut);
  return message + "\u2026";
}

// A pending layer counts as well as a finished one, so finalize_composite_report treats a
// half-applied tab limit as a trace of the mode.
bool is_managed_status(LightweightIdeStatus status) {
  return status == LightweightIdeStatus::managed_enabled || status == LightweightIdeStatus::enable_pending;
}

}  // namespace

// Fields come out in the order they are assigned here, so moving a line changes the output. If
// serialising fails, the caller gets an empty string, not an error.
std::string report_json(const LightweightIdeReport& report, bool pretty) {
  json::OrderedJson out;
  out["schema_version"] = report.schema_version;
  out["project_root"] = report.project_root;
  out["profile_config_path"] = report.profile_config_path;
  out["settings_path"] = report.settings_path;
  out["state_path"] = report.state_path;
  out["requested_enabled"] =
      report.requested_enabled ? json::OrderedJson(*report.requested_enabled) : json::OrderedJson(nullptr);
  out["effective_enabled"] = report.effective_enabled;
  out["managed"] = report.managed;
  out["current_state"] = std::string(setting_state_name(report.current_state));
  out["current_tab_limit"] = optional_number(report.current_tab_limit);
  if (report.original_state) {
    json::OrderedJson original;
    original["kind"] = std::string(setting_state_name(report.original_state->kind));
    original["tab_limit"] = optional_number(report.original_state->tab_limit);
    out["original_state"] = std::move(original);
  } else {
    out["original_state"] = nullptr;
  }
  out["status"] = std::string(status_name(report.status));
  out["changed"] = report.changed;
  out["dry_run"] = report.dry_run;
  out["message"] = report.message;
  // Every text here is valid UTF-8 (paths are checked when the context is resolved).
  return json::dump_exact(out, pretty).value_or(std::string());
}

// Compares the settings found in the profile with the recorded provenance. A read failure is
// returned as an error and is not turned into a status; missing provenance is passed on as an
// empty record.
Result<EditorLayerStatus> read_editor_layer_status(const LightweightIdeContext& context) {
  auto observed = TRY(read_observed_editor_settings_for_context(context));
  auto state = TRY(read_editor_provenance(context));
  std::optional<LightweightEditorProvenance> record;
  if (state) record = state->state;
  switch (TRY(editor_status_for_snapshot(paths::display(context.editor_settings_path), observed, record))) {
    case EditorManagementStatus::unmanaged:
      return EditorLayerStatus::inactive;
    case EditorManagementStatus::managed:
      return EditorLayerStatus::active;
    case EditorManagementStatus::recoverable:
      return EditorLayerStatus::partial;
  }
  // Reached only by a value outside the three enumerators. Partial makes the composite report
  // pending, so an unknown state is shown neither as complete nor as off.
  return EditorLayerStatus::partial;
}

// Reads the layers one after another and stops at the first failure, so a caller gets either a
// report built from every layer or an error. The runtime status is not worked out here; it is
// handed on to the project layer.
Result<LightweightIdeReport> read_composite_report_with_runtime_status(const LightweightIdeContext& context,
                                                                       std::optional<bool> requested_enabled,
                                                                       bool changed, bool dry_run, std::string message,
                                                                       int runtime_status) {
  auto observed = TRY(read_observed_settings_for_context(context));
  auto provenance = TRY(read_provenance(context));
  std::optional<LightweightIdeProvenance> state;
  if (provenance) state = provenance->state;
  auto report =
      TRY(report_for_snapshot(context, observed, state, requested_enabled, dry_run, changed, std::move(message)));
  auto editor = TRY(read_editor_layer_status(context));
  auto profile = TRY(read_observed_inspection_profile_for_context(context));
  auto inspection_state = TRY(read_inspection_provenance(context));
  auto inspections = TRY(inspection_status_for_snapshot(context, profile, inspection_state));
  auto extended = TRY(inspect_lightweight_extended_settings(context));
  auto project = TRY(inspect_project_optimization(context, runtime_status));
  // The caller's changed flag already went into report_for_snapshot, so false here just adds
  // nothing to the OR made in finalisation.
  return finalize_composite_report(std::move(report), editor, inspections, extended, project, false, requested_enabled);
}

// Sorts the layers into three outcomes, tested in this order: complete, partly present, and off.
// The complete test must come first, because a complete mode would also pass the partial test and
// be downgraded to pending.
LightweightIdeReport finalize_composite_report(LightweightIdeReport report, EditorLayerStatus editor,
                                               const InspectionAllowlistReport& inspections,
                                               const ExtendedSettingsStatus& extended,
                                               const lightweight_ide_project::ProjectOptimizationOutcome& project,
                                               bool changed, std::optional<bool> requested_enabled) {
  using Inspection = InspectionAllowlistStatus;
  report.changed = report.changed || extended.changed || project.changed || changed;
  // A profile that already has the approved inspections satisfies this layer even though nothing
  // was taken over, so it does not block the complete outcome.
  const bool inspections_managed =
      inspections.status == Inspection::ApprovedUnmanaged || inspections.status == Inspection::Managed;
  // Status is left as it came, since this branch requires it to be managed_enabled already. A dry
  // run gets the same status and differs only in wording.
  if (editor == EditorLayerStatus::active && inspections_managed &&
      report.status == LightweightIdeStatus::managed_enabled && extended.state == ExtendedState::active &&
      project.status == ProjectStatus::active) {
    report.message =
        report.dry_run
            ? "Lightweight IDE would apply the complete editor profile, hide the Memory status-bar indicator, disable "
              "automatic IDE/plugin/Studio update checks, set idea.cycle.buffer.size=8192, launch Studio with "
              "-XX:+UseStringDeduplication, disable VCS log background refresh/indexing, and exclude both "
              "configuration node_modules directories from IDEA indexing"
            : "Lightweight IDE manages the complete editor profile, hidden Memory status-bar indicator, disabled "
              "automatic IDE/plugin/Studio update checks, idea.cycle.buffer.size=8192, -XX:+UseStringDeduplication, "
              "both VCS log settings, and both configuration node_modules indexing exclusions";
    return report;
  }
  // One trace in one layer is enough. ApprovedUnmanaged is left out on purpose: with the other
  // layers off, approved inspections alone do not mean that the mode is on.
  const bool partial = editor != EditorLayerStatus::inactive || extended.state != ExtendedState::not_enabled ||
                       project.status != ProjectStatus::inactive || is_managed_status(report.status) ||
                       inspections.status == Inspection::Managed || inspections.status == Inspection::Incomplete;
  if (partial) {
    // Applies to a turn-off too. If the editor layer is still active after a request for false,
    // the report says enable_pending and managed, because something is left to restore.
    report.status = LightweightIdeStatus::enable_pending;
    report.managed = true;
    // A plain inspection carries no request and is judged as if the mode were wanted. After a
    // turn-off request, an editor layer that is not active is no shortfall, so its text is
    // omitted.
    const bool wants_on = requested_enabled.value_or(true);
    std::vector<std::string> texts;
    if (extended.detail) texts.push_back(*extended.detail);
    if (inspections.warning) texts.push_back(*inspections.warning);
    if (project.detail) texts.push_back(*project.detail);
    if (editor != EditorLayerStatus::active && wants_on) {
      texts.emplace_back("Code Vision/inlay/documentation editor settings are not fully managed");
    }
    // The expected project status depends on the request: inactive for false, active for true or
    // for none, since an empty optional does not equal false. A partial project therefore
    // mismatches either way, while an inactive one is fine during a turn-off.
    const bool project_mismatch = requested_enabled == false ? project.status != ProjectStatus::inactive
                                                             : project.status != ProjectStatus::active;
    // The project's own detail is more precise, so this general text stands in only when there is
    // none.
    if (!project.detail && project_mismatch) {
      texts.emplace_back(
          "idea.cycle.buffer.size, Studio String Deduplication, VCS log settings, or node_modules indexing exclusions "
          "are not fully confirmed");
    }
    // Specific texts win over the general ones below. They are joined in the order added, then
    // bounded, so an overlong message loses its last parts first.
    if (!texts.empty()) {
      report.message = bounded_message(fmt::format("{}", fmt::join(texts, " | ")));
      return report;
    }
    // Reached when no layer explained itself, for example on a turn-off with the project inactive,
    // no details or warnings, and the editor still active. The inspection status then picks the
    // wording.
    switch (inspections.status) {
      case Inspection::Inactive:
        report.message =
            "Lightweight IDE inspection optimization is not fully managed/restorable; retry the requested update "
            "while Studio is closed";
        break;
      case Inspection::ApprovedUnmanaged:
        report.message =
            "Lightweight IDE already has exactly the 13 approved inspections enabled, but one or more editor "
            "optimizations are not active; retry the requested update while Studio is closed";
        break;
      case Inspection::Managed:
        report.message =
            "Lightweight IDE inspections remain managed, but one or more editor optimizations are not active; retry "
            "the requested update while Studio is closed";
        break;
      case Inspection::Incomplete:
        report.message =
            "Lightweight IDE has a recoverable partial editor-profile transaction; retry the requested update while "
            "Studio is closed";
        break;
    }
    return report;
  }
  // No layer left a trace here. The restore message needs both a request for false and a change;
  // otherwise the tab-limit report's own message stands, as when the mode was off already.
  if (requested_enabled == false && report.changed) {
    report.message = report.dry_run ? "Lightweight IDE would restore the captured editor profile"
                                    : "Lightweight IDE restored the captured editor profile";
  }
  return report;
}

// Describes the profile that ownership points to, not the selected one, because that is where the
// settings to restore are. The selected profile is checked only for ownership artifacts.
Result<LightweightIdeReport> owner_mismatch_report(const LightweightIdeContext& owner,
                                                   const LightweightIdeContext& selected,
                                                   std::optional<bool> requested_enabled, bool dry_run) {
  const bool selected_has_artifacts = TRY(profile_has_ownership_artifacts(selected));
  // The message passed in is a placeholder: one of the three branches below replaces it, along
  // with whatever finalisation wrote.
  auto report = TRY(read_composite_report_with_runtime_status(owner, requested_enabled, false, dry_run,
                                                              "Lightweight IDE profile ownership inspected", 0));
  // Set after finalisation so that the mismatch wins. Even an owner profile whose layers are all
  // active is reported as pending.
  report.status = LightweightIdeStatus::enable_pending;
  report.managed = true;
  const auto owner_dir = paths::display(owner.profile_config_dir);
  const auto selected_dir = paths::display(selected.profile_config_dir);
  // Artifacts in both profiles are tested before the request, because then neither turning on nor
  // turning off has one clear owner to act on.
  if (selected_has_artifacts) {
    report.message = fmt::format(
        "Lightweight IDE ownership points to `{}` while Studio selects `{}`; both profiles "
        "contain ownership artifacts, so no automatic recovery is safe",
        owner_dir, selected_dir);
  } else if (requested_enabled == true) {
    report.message = fmt::format(
        "Lightweight IDE ownership points to `{}` while Studio selects `{}`; turn Lightweight "
        "IDE off while Studio is closed before enabling the selected profile",
        owner_dir, selected_dir);
  } else {
    // Covers a request for false and a plain inspection alike; both are pointed to restoring the
    // owned profile.
    report.message = fmt::format(
        "Lightweight IDE ownership points to `{}` while Studio selects `{}`; turn Lightweight "
        "IDE off while Studio is closed to restore the owned profile",
        owner_dir, selected_dir);
  }
  return report;
}

}  // namespace velmora::lightweight_ide
