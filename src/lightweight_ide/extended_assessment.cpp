/*
 * Records what the settings held before the mode changed them, adapts an older record, and weighs
 * a record against the live files. A new or changed record is left in phase "prepared" and must
 * serialise before it is handed back, so that a record which cannot be stored fails before a
 * setting is written. Assessment collects reasons instead of stopping at the first: an empty list
 * means active, and a list with entries means partially active. Persisting the record and moving
 * it to "applied" is the caller's part.
 */
#include "lightweight_ide/extended_assessment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/settings_replacement.hpp"

namespace velmora::lightweight_ide {
namespace {

using Disposition = StoredCapabilityDisposition;
using WorkspaceKind = StoredWorkspaceDisposition::Kind;

// The last flag is true only if the component held this option and nothing else. A component
// without the option gives false, and so does one that also holds other content.
StoredBooleanOriginal capture_extended_leaf(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec) {
  const auto& leaf = boolean_setting_for_spec(observed, spec);
  return StoredBooleanOriginal{
      .component_existed = leaf.component.has_value(),
      .explicit_value = leaf.value,
      .original_option_xml = observed_option_xml(observed, spec),
      .component_had_only_managed_option = leaf.component && leaf.option && !leaf.component_has_other_content,
  };
}

// Keeps the order of the observation. Later code takes the path of the owned file from the first
// stored window.
std::vector<StoredWorkspaceOriginal> capture_windows(const std::vector<ObservedWorkspace>& observed) {
  std::vector<StoredWorkspaceOriginal> out;
  for (const auto& workspace : observed) out.push_back(capture_workspace_original(workspace));
  return out;
}

}  // namespace

// The observations must predate the mode's first write, because their values become the ones a
// disable puts back.
Result<LightweightExtendedProvenance> capture_extended_provenance(const LightweightIdeContext& context,
                                                                  const WorkspaceResolution& workspaces,
                                                                  const ObservedEditorSettings& editor,
                                                                  const ObservedEntryFile& ide_general,
                                                                  const ObservedEntryFile& advanced) {
  LightweightExtendedProvenance state;
  // Windows are stored only for a resolved workspace. An unverified one keeps its reason, which
  // the assessment repeats later.
  switch (workspaces.kind) {
    case WorkspaceResolution::Kind::resolved:
      state.workspace = {WorkspaceKind::managed, capture_windows(workspaces.workspaces), {}};
      break;
    case WorkspaceResolution::Kind::no_persisted_override:
      state.workspace = {WorkspaceKind::no_persisted_override, {}, {}};
      break;
    case WorkspaceResolution::Kind::unverified:
      state.workspace = {WorkspaceKind::unverified, {}, workspaces.reason};
      break;
  }
  state.project_root_id = context.project_root_id;
  state.profile_config_id = context.profile_config_id;
  state.transaction_id = TRY(new_transaction_id());
  state.editor.file_existed = editor.text.has_value();
  state.editor.component_existed = editor.quick_documentation.component.has_value();
  state.editor.quick_documentation = capture_extended_leaf(editor, kQuickDocumentation);
  state.editor.breadcrumbs = capture_extended_leaf(editor, kBreadcrumbs);
  // The stored Registry state has no option or map flag, unlike the advanced settings below, which
  // record all four levels.
  auto registry_entry = capture_map_entry_original(ide_general, kProjectViewKey);
  state.registry = {ide_general.text.has_value(), ide_general.component.has_value(), registry_entry.original_entry_xml,
                    registry_entry.explicit_value};
  state.advanced = {advanced.text.has_value(),
                    advanced.component.has_value(),
                    advanced.option.has_value(),
                    advanced.map.has_value(),
                    capture_map_entry_original(advanced, kReadmeKey),
                    capture_map_entry_original(advanced, kGitIncomingOutgoingKey)};
  state.created_at_unix_ms = unix_time_millis();
  state.phase = LightweightIdeTransactionPhase::prepared;
  // A new state has no Sticky Lines value to give back and owns the Git entry from the start, so
  // an upgrade against the same workspaces leaves it unchanged.
  state.sticky_lines = Disposition::not_applicable;
  state.git_incoming_outgoing = Disposition::managed;
  // The serialised result is dropped; the call only proves that the state can be stored.
  TRY(serialize_extended_provenance_candidate(context, state));
  return state;
}

// Each step tests the present disposition first, so a second call with the same input changes
// nothing and returns false.
Result<bool> upgrade_extended_provenance(const LightweightIdeContext& context, LightweightExtendedProvenance& state,
                                         const WorkspaceResolution& workspaces, const ObservedEntryFile& advanced) {
  bool changed = false;
  // A "managed" Sticky Lines disposition is left alone here, because its stored value still has to
  // be restored. Enabling does that and then clears it.
  if (state.sticky_lines == Disposition::unverified) {
    state.sticky_lines = Disposition::not_applicable;
    changed = true;
  }
  // The Git entry is captured only while it is not yet owned. Capturing it again later would
  // record the mode's own value as the one to restore.
  if (state.git_incoming_outgoing != Disposition::managed) {
    state.advanced.git_incoming_outgoing = capture_map_entry_original(advanced, kGitIncomingOutgoingKey);
    state.git_incoming_outgoing = Disposition::managed;
    changed = true;
  }
  const bool resolved = workspaces.kind == WorkspaceResolution::Kind::resolved;
  auto& stored = state.workspace;
  // Dispositions move only towards more knowledge: "unverified" can become either of the others,
  // and "no_persisted_override" can become "managed". A managed state is never turned back, since
  // that would drop the values needed for its restore.
  if ((stored.kind == WorkspaceKind::no_persisted_override || stored.kind == WorkspaceKind::unverified) && resolved) {
    stored = {WorkspaceKind::managed, capture_windows(workspaces.workspaces), {}};
    changed = true;
  } else if (stored.kind == WorkspaceKind::unverified &&
             workspaces.kind == WorkspaceResolution::Kind::no_persisted_override) {
    stored = {WorkspaceKind::no_persisted_override, {}, {}};
    changed = true;
  }
  if (stored.kind == WorkspaceKind::managed && resolved) {
    // The path is read from the first window below, so an empty list has to be refused first.
    if (stored.windows.empty())
      return std::unexpected(VelmoraError::message("Lightweight IDE stored workspace ownership is empty"));
    const auto& path = stored.windows.front().workspace_relative_path;
    const bool same_file = std::all_of(workspaces.workspaces.begin(), workspaces.workspaces.end(),
                                       [&](const ObservedWorkspace& w) { return w.workspace_relative_path == path; });
    // Adopts layouts that appeared in the owned file after the capture, provided that every
    // resolved workspace lies in that file and the stored windows are restorable. With A stored
    // and A and B observed, B is appended with its present values while A keeps its older ones.
    if (same_file && workspace_windows_are_restorable(workspaces.workspaces, stored.windows)) {
      for (const auto& observed : workspaces.workspaces) {
        // The layout tag alone identifies a window here, because all paths were just found equal.
        const bool known =
            std::any_of(stored.windows.begin(), stored.windows.end(),
                        [&](const StoredWorkspaceOriginal& w) { return w.layout_tag == observed.layout_tag; });
        if (!known) {
          stored.windows.push_back(capture_workspace_original(observed));
          changed = true;
        }
      }
    }
  }
  // Going back to "prepared" marks an already applied state as incomplete until enabling has
  // written the added settings.
  if (changed) {
    state.phase = LightweightIdeTransactionPhase::prepared;
    TRY(serialize_extended_provenance_candidate(context, state));
  }
  return changed;
}

Result<ExtendedSettingsStatus> assess_extended_provenance(const LightweightIdeContext& context,
                                                          const LightweightExtendedProvenance& state,
                                                          const WorkspaceResolution& workspaces, bool preflight) {
  std::vector<std::string> reasons;
  if (!preflight) {
    // This also covers the phase that disabling sets before it writes, so an interrupted disable
    // shows up as partially active.
    if (state.phase != LightweightIdeTransactionPhase::applied) {
      reasons.emplace_back("extended settings transaction is recoverably incomplete");
    }
    if (state.sticky_lines == Disposition::managed) {
      reasons.emplace_back("legacy Sticky Lines ownership is pending exact restoration and migration");
    }
  }
  if (state.git_incoming_outgoing != Disposition::managed) {
    reasons.emplace_back("legacy Git incoming/outgoing ownership must be reconciled by retrying Lightweight IDE");
  }
  // A failed read of these three files ends the assessment with an error. The owned workspace
  // further down is treated differently: its read failure becomes one of the reasons.
  if (!preflight) {
    auto editor = TRY(read_observed_editor_settings_for_context(context));
    if (!extended_editor_is_managed(editor, state)) {
      reasons.emplace_back("quick documentation on hover or breadcrumbs are not fully disabled");
    }
    auto registry = TRY(read_registry_optimization_settings(context));
    if (!entry_leaf_is_managed(registry, kProjectViewKey)) {
      reasons.emplace_back("automatic Project tool-window opening is not disabled in ide.general.xml");
    }
    auto advanced = TRY(read_advanced_optimization_settings(context));
    if (!entry_leaf_is_managed(advanced, kReadmeKey)) reasons.emplace_back("automatic README opening is not disabled");
    // The live value counts only once the entry is owned; before that, the ownership reason above
    // already covers it.
    if (state.git_incoming_outgoing == Disposition::managed &&
        !entry_leaf_is_managed(advanced, kGitIncomingOutgoingKey)) {
      reasons.emplace_back("Git incoming/outgoing checks are not disabled");
    }
  }
  const auto& stored = state.workspace;
  switch (stored.kind) {
    case WorkspaceKind::no_persisted_override:
      // If there is still no persisted override, there is nothing to hide and no reason is added.
      if (workspaces.kind == WorkspaceResolution::Kind::resolved) {
        reasons.emplace_back(
            "a persisted Project tool-window override appeared and must be applied by retrying Lightweight IDE");
      } else if (workspaces.kind == WorkspaceResolution::Kind::unverified) {
        reasons.push_back(workspaces.reason);
      }
      break;
    case WorkspaceKind::unverified:
      // The stored reason stands even if the workspace resolves by now, until enabling upgrades
      // the state.
      reasons.push_back(stored.reason);
      break;
    case WorkspaceKind::managed: {
      if (workspaces.kind == WorkspaceResolution::Kind::resolved) {
        // Sets make the comparison independent of order and duplicates. Stored (p, A) against
        // observed (p, A) and (p, B) differs, so a new layout is reported until enabling adopts
        // it.
        std::set<std::pair<std::string, std::string>> observed_pairs, stored_pairs;
        for (const auto& w : workspaces.workspaces) observed_pairs.emplace(w.workspace_relative_path, w.layout_tag);
        for (const auto& w : stored.windows) stored_pairs.emplace(w.workspace_relative_path, w.layout_tag);
        if (observed_pairs != stored_pairs) {
          reasons.emplace_back(
              "the exact recent-project workspace mapping changed while Lightweight IDE owns the previous workspace");
        }
      } else if (workspaces.kind == WorkspaceResolution::Kind::unverified) {
        reasons.push_back(workspaces.reason);
      }
      if (!preflight) {
        auto owned = read_stored_project_workspaces(context, stored.windows);
        if (!owned) {
          reasons.push_back(
              fmt::format("owned Project tool-window workspace cannot be verified: {}", owned.error().text()));
        } else {
          // Each stored layout needs an observed window with the same tag whose two attributes are
          // both managed. A layout that has gone from the file therefore counts as not hidden.
          const bool hidden =
              std::all_of(stored.windows.begin(), stored.windows.end(), [&](const StoredWorkspaceOriginal& w) {
                return std::any_of(owned->begin(), owned->end(), [&](const ObservedWorkspace& o) {
                  return o.layout_tag == w.layout_tag && stored_attribute_is_managed(o.active, "active") &&
                         stored_attribute_is_managed(o.visible, "visible");
                });
              });
          if (!hidden)
            reasons.emplace_back("one or more persisted Project tool-window entries remain active or visible");
        }
      }
      break;
    }
  }
  // The changed flag stays false here; enabling sets it on the returned status.
  ExtendedSettingsStatus status;
  if (reasons.empty()) {
    status.state = ExtendedSettingsStatus::State::active;
    return status;
  }
  std::string joined;
  for (const auto& reason : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += reason;
  }
  status.state = ExtendedSettingsStatus::State::partially_active;
  status.detail = fmt::format("Lightweight IDE optimization is partially active: {}", joined);
  return status;
}

}  // namespace velmora::lightweight_ide
