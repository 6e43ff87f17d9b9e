/*
 * Enables, disables and inspects the extended settings, which are spread over several files that
 * cannot be replaced in one step. Enabling and disabling first read all files and render all
 * candidates, so a refusal there leaves everything untouched. They then prove the workspace
 * mapping once more, make sure the provenance is stored, and write the editor, Registry, advanced
 * and workspace settings in that order. The stored phase separates a finished run from an
 * interrupted one, and disabling removes the provenance only after reading the restored files
 * back.
 */
#include "lightweight_ide/extended_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using Disposition = StoredCapabilityDisposition;
using WorkspaceKind = StoredWorkspaceDisposition::Kind;
using Phase = LightweightIdeTransactionPhase;

// Resolves the metadata anew on each call. proven_workspaces depends on this to notice a mapping
// that changed between rendering and writing.
Result<WorkspaceResolution> current_workspaces(const LightweightIdeContext& context) {
  auto recent = TRY(resolve_recent_project_metadata(context));
  return resolve_project_workspaces(context, recent);
}

Result<WorkspaceResolution> proven_workspaces(const LightweightIdeContext& context,
                                              const LightweightExtendedProvenance& state) {
  auto workspaces = TRY(current_workspaces(context));
  TRY(validate_current_workspace_ownership(state, workspaces));
  return workspaces;
}

// The state keeps its default, not_enabled. Disabling returns this too, with true when there was a
// stored state to undo.
ExtendedSettingsStatus inactive(bool changed) {
  ExtendedSettingsStatus status;
  status.changed = changed;
  return status;
}

// The owned workspace file's path and what it holds now; only for a "managed" disposition.
struct OwnedWorkspace {
  std::filesystem::path path;
  std::vector<ObservedWorkspace> observed;
};

// An empty optional means that no workspace file is owned, which is not a failure. A managed state
// without windows is refused, because the path comes from the first window; the ownership check
// has already proved that all windows share it.
Result<std::optional<OwnedWorkspace>> read_owned_workspace(const LightweightIdeContext& context,
                                                           const LightweightExtendedProvenance& state) {
  if (state.workspace.kind != WorkspaceKind::managed) return std::optional<OwnedWorkspace>();
  if (state.workspace.windows.empty()) {
    return std::unexpected(refusal("Lightweight IDE stored workspace ownership is empty"));
  }
  auto path = TRY(workspace_path_from_relative(context.profile_config_dir,
                                               state.workspace.windows.front().workspace_relative_path));
  auto observed = TRY(read_stored_project_workspaces(context, state.workspace.windows));
  return std::optional<OwnedWorkspace>(OwnedWorkspace{std::move(path), std::move(observed)});
}

// The view points into the argument, so that string must stay alive and unmodified while the view
// is in use.
std::optional<std::string_view> text_of(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// The observed text must be the one the candidate was rendered from, as both are handed to the
// replacement together.
Status write_candidate(const LightweightIdeContext& context, const std::filesystem::path& path,
                       const std::optional<std::string>& observed_text, const SettingsReplacement& candidate,
                       std::string_view label) {
  return apply_confined_replacement(context.project_root, path, text_of(observed_text), candidate, label);
}

// A missing candidate becomes an explicit keep, so the enabling code can pass each file through
// the same call.
SettingsReplacement written(const std::optional<std::string>& text) {
  return text ? SettingsReplacement::write(*text) : SettingsReplacement::keep();
}

}  // namespace

// Passes at once for a state that owns no workspace, as there is no mapping to lose.
Status validate_current_workspace_ownership(const LightweightExtendedProvenance& state,
                                            const WorkspaceResolution& workspaces) {
  if (state.workspace.kind != WorkspaceKind::managed) return {};
  std::set<std::string> owned_paths;
  for (const auto& window : state.workspace.windows) owned_paths.insert(window.workspace_relative_path);
  // Exactly one path is required, so a managed state with no windows is refused here as well as
  // one that spans two files.
  if (owned_paths.size() != 1) {
    return std::unexpected(refusal("Lightweight IDE exact Project workspace ownership is internally inconsistent"));
  }
  const auto& owned = *owned_paths.begin();
  const auto no_longer = [&] {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE exact Project workspace ownership changed: current project mapping no longer resolves owned "
        "workspace `{}`",
        owned)));
  };
  // A mapping that has vanished is refused rather than read as "nothing to restore", because the
  // owned file's values would otherwise be left behind.
  switch (workspaces.kind) {
    case WorkspaceResolution::Kind::no_persisted_override:
      return no_longer();
    case WorkspaceResolution::Kind::unverified:
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE exact Project workspace ownership cannot be verified: {}", workspaces.reason)));
    case WorkspaceResolution::Kind::resolved:
      break;
  }
  std::set<std::string> resolved_paths;
  for (const auto& workspace : workspaces.workspaces) resolved_paths.insert(workspace.workspace_relative_path);
  // The sets must be equal, so an additional file is refused too: owning a.xml while the project
  // resolves to a.xml and b.xml fails.
  if (resolved_paths != owned_paths) return no_longer();
  // This check runs one way. Stored A against resolved A and B passes, and enabling can adopt B;
  // stored A and B against resolved A fails, because B could no longer be restored.
  for (const auto& window : state.workspace.windows) {
    const bool present = std::any_of(workspaces.workspaces.begin(), workspaces.workspaces.end(), [&](const auto& w) {
      return w.workspace_relative_path == window.workspace_relative_path && w.layout_tag == window.layout_tag;
    });
    if (!present) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE exact Project workspace ownership changed: owned `{}` layout `{}` is no "
                              "longer present",
                              window.workspace_relative_path, window.layout_tag)));
    }
  }
  return {};
}

Result<ExtendedSettingsStatus> enable_lightweight_extended_profile_settings(const LightweightIdeContext& context,
                                                                            bool dry_run) {
  auto captured_workspaces = TRY(current_workspaces(context));
  auto editor = TRY(read_observed_editor_settings_for_context(context));
  auto registry = TRY(read_registry_optimization_settings(context));
  auto advanced = TRY(read_advanced_optimization_settings(context));
  auto loaded = TRY(read_extended_provenance(context));
  const bool fresh = !loaded;
  LightweightExtendedProvenance state;
  std::optional<std::string> state_text;
  // The loaded text is kept beside the parsed state, since a later persist has to name the text it
  // replaces.
  if (loaded) {
    state = loaded->state;
    state_text = loaded->text;
  } else {
    state = TRY(capture_extended_provenance(context, captured_workspaces, editor, registry, advanced));
  }
  // Resolves the mapping again even for a state captured a moment ago, so a change since that
  // capture is refused.
  auto workspaces = TRY(proven_workspaces(context, state));
  const bool upgraded = TRY(upgrade_extended_provenance(context, state, workspaces, advanced));
  // Remembered now because the disposition is cleared further down, while the final changed flag
  // still needs it.
  const bool sticky_pending = state.sticky_lines == Disposition::managed;

  // Rendering follows the upgrade, so a newly owned Git entry and newly adopted layouts are
  // included. While Sticky Lines is still owned, the editor write is also expected to put its old
  // value back, which is checked after the write.
  auto editor_candidate = TRY(render_enabled_extended_editor(editor, state));
  auto registry_candidate = TRY(render_enabled_registry(registry, state));
  auto advanced_candidate = TRY(render_enabled_advanced(advanced, state));
  auto owned = TRY(read_owned_workspace(context, state));
  std::optional<std::string> workspace_candidate;
  if (owned) workspace_candidate = TRY(render_enabled_workspaces(owned->observed, state.workspace.windows));
  const bool writes = editor_candidate || registry_candidate || advanced_candidate || workspace_candidate;

  // Uses the preflight assessment, because comparing live files that have not been written would
  // report every pending change as a failure. The upgrade has so far changed only the state in
  // memory.
  if (dry_run) {
    auto status = TRY(assess_extended_provenance(context, state, workspaces, true));
    status.changed = upgraded || sticky_pending || fresh || writes;
    return status;
  }
  // Repeated right before the first write, as the mapping may have changed during the reads and
  // rendering. Only success matters, so the result is dropped.
  TRY(proven_workspaces(context, state));
  const auto persist = [&](const LightweightExtendedProvenance& next) -> Status {
    // The old text is passed as a view and replaced only after the call has returned, so the view
    // stays valid. Each persist then builds on the text stored by the one before; a new state
    // starts with none.
    state_text = TRY(persist_extended_provenance(context, next, text_of(state_text))).text;
    return {};
  };
  // The values to restore must be on disk before the first setting changes, or an interruption
  // would lose them.
  if (fresh || upgraded) TRY(persist(state));
  TRY(apply_editor_settings_replacement(context, editor, written(editor_candidate)));
  // The old Sticky Lines value may leave the state only after the file has been read back and
  // found to hold it. On a mismatch the stored state still has the value, so enabling can be tried
  // again.
  if (sticky_pending) {
    auto reread = TRY(read_observed_editor_settings_for_context(context));
    if (observed_option_xml(reread, kStickyLines) != state.editor.sticky_lines->original_option_xml) {
      return std::unexpected(
          refusal("Lightweight IDE could not verify restoration of the legacy Sticky Lines setting"));
    }
    state.sticky_lines = Disposition::not_applicable;
    state.editor.sticky_lines.reset();
    // The files below are still to be written, so the state must not be stored as applied yet.
    state.phase = Phase::prepared;
    TRY(persist(state));
  }
  TRY(write_candidate(context, context.ide_general_path, registry.text, written(registry_candidate),
                      "updating Lightweight IDE Project-view startup Registry setting"));
  TRY(write_candidate(context, context.advanced_settings_path, advanced.text, written(advanced_candidate),
                      "updating Lightweight IDE Advanced Settings"));
  // All observed windows come from the one owned file, so the first one supplies the text that is
  // being replaced.
  if (owned && workspace_candidate) {
    TRY(write_candidate(context, owned->path, owned->observed.front().xml, written(workspace_candidate),
                        "updating Lightweight IDE Project tool-window state"));
  }
  // The phase moves to "applied" only after the last write. A repeated run on an applied state
  // with nothing to do skips this and stores nothing.
  const bool was_applied = state.phase == Phase::applied;
  if (!was_applied) {
    state.phase = Phase::applied;
    TRY(persist(state));
  }
  // The status comes from reading the files again, not from the candidates, so a setting that did
  // not take effect shows as partially active.
  auto status = TRY(inspect_lightweight_extended_profile_settings(context));
  status.changed = sticky_pending || writes || fresh || upgraded || !was_applied;
  return status;
}

Result<ExtendedSettingsStatus> disable_lightweight_extended_profile_settings(const LightweightIdeContext& context,
                                                                             bool dry_run) {
  auto loaded = TRY(read_extended_provenance(context));
  if (!loaded) return inactive(false);
  const auto& state = loaded->state;
  // A changed mapping stops the disable before anything is rendered or written.
  TRY(proven_workspaces(context, state));
  auto editor = TRY(read_observed_editor_settings_for_context(context));
  auto registry = TRY(read_registry_optimization_settings(context));
  auto advanced = TRY(read_advanced_optimization_settings(context));
  auto editor_candidate = TRY(render_restored_extended_editor(editor, state));
  auto registry_candidate = TRY(render_restored_registry(registry, state));
  auto advanced_candidate = TRY(render_restored_advanced(advanced, state));
  auto owned = TRY(read_owned_workspace(context, state));
  std::optional<std::string> workspace_candidate;
  if (owned) workspace_candidate = TRY(render_restored_workspaces(owned->observed, state.workspace.windows));
  // Reports a change even if all settings already match, because a real run would still remove the
  // provenance. The rendering above has run by now, so a dry run meets the same refusals.
  if (dry_run) return inactive(true);

  TRY(proven_workspaces(context, state));
  std::string state_text = loaded->text;
  // Stores the phase before the first restore so that an interruption can be recognised. A retry
  // finds it already set and goes on with the loaded text. Only the phase differs in the copy; the
  // stored values stay the same.
  if (state.phase != Phase::transient_applied) {
    auto transient = state;
    transient.phase = Phase::transient_applied;
    state_text = TRY(persist_extended_provenance(context, transient, std::string_view(loaded->text))).text;
  }
  TRY(apply_editor_settings_replacement(context, editor, editor_candidate));
  TRY(write_candidate(context, context.ide_general_path, registry.text, registry_candidate,
                      "restoring Lightweight IDE Project-view startup Registry setting"));
  TRY(write_candidate(context, context.advanced_settings_path, advanced.text, advanced_candidate,
                      "restoring Lightweight IDE Advanced Settings"));
  // The workspace renderer returns plain text, without a keep result as the other files have, so
  // equal text is filtered out here.
  if (owned && workspace_candidate && *workspace_candidate != owned->observed.front().xml) {
    TRY(write_candidate(context, owned->path, owned->observed.front().xml,
                        SettingsReplacement::write(*workspace_candidate),
                        "restoring Lightweight IDE Project tool-window state"));
  }

  auto editor_after = TRY(read_observed_editor_settings_for_context(context));
  auto registry_after = TRY(read_registry_optimization_settings(context));
  auto advanced_after = TRY(read_advanced_optimization_settings(context));
  // Compares the files as they are now with the stored values. On a mismatch the provenance stays,
  // and with it the means to try again.
  if (!extended_editor_matches_original(editor_after, state) ||
      observed_entry_xml(registry_after, kProjectViewKey) != state.registry.original_entry_xml ||
      !advanced_entries_match_original(advanced_after, state)) {
    return std::unexpected(refusal("Lightweight IDE could not verify exact restoration of extended settings"));
  }
  if (owned) {
    auto restored = TRY(read_stored_project_workspaces(context, state.workspace.windows));
    // A missing layout counts as a failure, and a missing attribute equals only a missing stored
    // value. If active was "true" and visible was absent, the file must again hold active="true"
    // and no visible attribute; visible="false" would fail.
    for (const auto& window : state.workspace.windows) {
      auto it = std::find_if(restored.begin(), restored.end(),
                             [&](const ObservedWorkspace& w) { return w.layout_tag == window.layout_tag; });
      const auto value_of = [](const std::optional<ObservedAttribute>& attribute) -> std::optional<std::string> {
        if (attribute) return attribute->value;
        return std::nullopt;
      };
      if (it == restored.end() || value_of(it->active) != window.active.value ||
          value_of(it->visible) != window.visible.value) {
        return std::unexpected(refusal("Lightweight IDE could not verify exact Project tool-window restoration"));
      }
    }
  }
  // Comes last, since this deletes the only stored copy of the old values. The text passed is the
  // one last loaded or stored by this run, so provenance changed by something else in the meantime
  // is not removed.
  TRY(remove_extended_provenance_if_unchanged(context, state_text));
  return inactive(true);
}

// Without provenance the answer is not_enabled, whatever the settings hold. The mapping is
// resolved but not proven here, so a changed one becomes a reason in the status and not a refusal.
Result<ExtendedSettingsStatus> inspect_lightweight_extended_profile_settings(const LightweightIdeContext& context) {
  auto loaded = TRY(read_extended_provenance(context));
  if (!loaded) return inactive(false);
  auto workspaces = TRY(current_workspaces(context));
  return assess_extended_provenance(context, loaded->state, workspaces, false);
}

}  // namespace velmora::lightweight_ide
