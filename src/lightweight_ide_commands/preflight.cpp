/*
 * Provides the checks an update passes before it writes, and the clean check after the mode is
 * turned off. They deal with a profile selection that changes between steps, a running Studio that
 * uses one of the profiles, and layers that succeed alone but not together on a shared file.
 * Several of them call the normal read, report or dry-run functions and drop the result, so that
 * an error is the whole answer. In the update flow the selection and process checks come before
 * the layer dry runs, which come before the first write.
 */
#include "lightweight_ide_commands/preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "lightweight_ide/editor_settings.hpp"
#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/entry_files.hpp"
#include "lightweight_ide/extended_assessment.hpp"
#include "lightweight_ide/extended_state.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"
#include "lightweight_ide/inspection_transaction.hpp"
#include "lightweight_ide/launch_context.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "lightweight_ide/workspace_windows.hpp"
#include "lightweight_ide_background/background.hpp"
#include "lightweight_ide_background/lightweight_extended_settings.hpp"
#include "lightweight_ide_commands/report.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/project_transaction.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "lightweight_ide_project/registry_restore.hpp"
#include "paths/display.hpp"
#include "process_scan/scan_snapshot.hpp"

namespace velmora::lightweight_ide {
namespace {

// A scan that returns this many processes may have been cut short, so it cannot prove that no
// Studio is running. With 255 results the check goes on; with 256 the update is refused.
constexpr std::size_t kScanBound = 256;
// The limit is 256 KiB and inclusive: a text of exactly 262,144 bytes passes, and one byte more
// fails.
constexpr std::uint64_t kCombinedEditorLimit = 262'144;

VelmoraError message(std::string text) { return VelmoraError::message(std::move(text)); }

// The text a replacement leaves (none: the file is removed).
std::optional<std::string> after_replacement(const std::optional<std::string>& text,
                                             const SettingsReplacement& replacement) {
  switch (replacement.kind) {
    case SettingsReplacement::Kind::keep:
      return text;
    case SettingsReplacement::Kind::remove:
      return std::nullopt;
    case SettingsReplacement::Kind::write:
      return replacement.bytes;
  }
  return text;
}

Status bounded_editor_candidate(const std::optional<std::string>& text, std::string_view label) {
  if (text && text->size() > kCombinedEditorLimit) {
    return std::unexpected(
        message(fmt::format("Lightweight IDE {} exceeds the {}-byte safety limit", label, kCombinedEditorLimit)));
  }
  return {};
}

// Whether a Studio's project hint belongs to the profile of `context`.
bool hint_belongs_to(const std::string& hint, const LightweightIdeContext& context) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(hint, error);
  if (error) return false;
  // The direct comparison avoids resolving a profile. Another project can use the same profile, so
  // otherwise the hint's own profile is resolved and compared; if that resolution fails, the
  // answer is false.
  if (same_path(canonical, context.project_root)) return true;
  auto resolved = resolve_context(canonical);
  return resolved && contexts_share_profile(*resolved, context);
}

// A layer's own dry run does not include the other layers' pending edits, so this function feeds
// each predicted text into the next step. For editor.xml that means editor settings, then extended
// settings. For the registry text it means extended settings, then the background memory
// preferences, then the project layer's check.
Status combined_enable(const LightweightIdeContext& context) {
  TRY(enable_lightweight_editor_settings(context, true));
  auto observed = TRY(read_observed_editor_settings_for_context(context));
  auto enabled_text = TRY(render_enabled_editor_settings(observed));
  // The predicted text is parsed as if it had been read from disk, so the extended layer works
  // from the state it would meet after the editor layer has written.
  auto editor = TRY(inspect_editor_settings_xml(enabled_text, "<combined old editor preflight>"));
  auto recent = TRY(resolve_recent_project_metadata(context));
  auto workspaces = TRY(resolve_project_workspaces(context, recent));
  auto registry = TRY(read_registry_optimization_settings(context));
  auto advanced = TRY(read_advanced_optimization_settings(context));
  auto loaded = TRY(read_extended_provenance(context));
  // Saved provenance wins over a fresh capture, because a capture taken while the mode is on could
  // record managed values as the original ones.
  auto state =
      loaded ? loaded->state : TRY(capture_extended_provenance(context, workspaces, editor, registry, advanced));
  TRY(upgrade_extended_provenance(context, state, workspaces, advanced));
  auto registry_text = TRY(render_enabled_registry(registry, state));
  // An empty render result stands for no rewrite, so the existing text is carried on to the next
  // step. The editor text below is treated the same way.
  if (!registry_text) registry_text = registry.text;
  auto combined = TRY(background::enabled_raw(registry_text, background::preferences(background::File::memory)));
  TRY(lightweight_ide_project::preflight_combined_registry_enable(lightweight_ide_project::project_context(context),
                                                                  combined));
  auto editor_text = TRY(render_enabled_extended_editor(editor, state));
  if (!editor_text) editor_text = enabled_text;
  return bounded_editor_candidate(editor_text, "combined editor.xml enable candidate");
}

// For the registry text this undoes the chain of combined_enable in reverse: project layer,
// background memory, then extended settings. For editor.xml the editor settings are restored
// first, and the extended restoration is tried on the predicted result.
Status combined_disable(const LightweightIdeContext& context) {
  auto registry = TRY(read_registry_optimization_settings(context));
  auto text = TRY(lightweight_ide_project::preflight_combined_registry_restore(
      lightweight_ide_project::project_context(context), registry.text));
  if (auto loaded = TRY(background::load(context))) {
    // A transaction that has not reached the applied phase may have written some values and not
    // others, so the restore is asked to tolerate that.
    const bool tolerant = loaded->state.phase != LightweightIdeTransactionPhase::applied;
    auto replacement = TRY(background::restore_raw(text, loaded->state.memory.raw,
                                                   background::preferences(background::File::memory), tolerant));
    text = after_replacement(text, replacement);
  }
  auto extended = TRY(read_extended_provenance(context));
  if (extended) {
    // If the earlier steps leave no text at all, observed stays default-constructed and the
    // extended restoration is tried against that.
    ObservedEntryFile observed;
    if (text)
      observed = TRY(inspect_boolean_entry_file_xml(*text, paths::display(context.ide_general_path), registry_shape()));
    TRY(render_restored_registry(observed, extended->state));
  }
  TRY(disable_lightweight_extended_settings(context, true));
  TRY(disable_lightweight_editor_settings(context, true));
  if (auto editor_state = TRY(read_editor_provenance(context))) {
    auto observed = TRY(read_observed_editor_settings_for_context(context));
    auto replacement = TRY(render_restored_editor_settings(observed, editor_state->state));
    TRY(bounded_editor_candidate(after_replacement(observed.text, replacement),
                                 "combined editor.xml disable candidate"));
    if (extended) {
      auto predicted = TRY(observed_editor_after_replacement(observed, replacement));
      TRY(render_restored_extended_editor(predicted, extended->state));
    }
  }
  return {};
}

}  // namespace

Result<LightweightIdeContext> ensure_profile_selection_unchanged(const LightweightIdeContext& context,
                                                                 const std::filesystem::path& project_root,
                                                                 std::string_view stage) {
  // The resolver must match the one behind the given context. A canonical launch and a plain
  // project root can lead to different profiles, and mixing them would report a change that never
  // happened.
  auto fresh = context.canonical_gwb_launch ? TRY(resolve_canonical_gwb_launch_context(project_root, context.ide_build))
                                            : TRY(resolve_context(project_root));
  if (!contexts_share_profile(fresh, context)) {
    return std::unexpected(message(fmt::format(
        "Lightweight IDE profile selection changed {} (from `{}` to `{}`); no additional profile file was changed",
        stage, paths::display(context.profile_config_dir), paths::display(fresh.profile_config_dir))));
  }
  // The comparison covers the profile alone. Callers replace their context with fresh, so the
  // launch evidence is copied over; without this they would lose the verified app path.
  fresh.ide_build = context.ide_build;
  fresh.launch_verified_ide_app_path = context.launch_verified_ide_app_path;
  return fresh;
}

Status ensure_no_running_required_profiles(const std::vector<LightweightIdeContext>& profiles) {
  // Keying by id means a repeated profile is scanned once. One id with two directories is refused,
  // because one of them would otherwise go unchecked. The stored pointers refer to elements of
  // profiles, which must stay in place while the map is used.
  std::map<std::string, const LightweightIdeContext*> by_id;
  for (const auto& profile : profiles) {
    auto [it, inserted] = by_id.emplace(profile.profile_config_id, &profile);
    if (!inserted && !same_path(it->second->profile_config_dir, profile.profile_config_dir)) {
      return std::unexpected(
          message("Lightweight IDE profile identity collision was detected during process safety validation"));
    }
  }
  for (const auto& [_, context] : by_id) {
    process_scan::ProcessScanRequest request;
    request.max_results = kScanBound;
    auto snapshot = TRY(process_scan::scan_processes(request));
    if (snapshot.processes.size() >= kScanBound) {
      return std::unexpected(message(fmt::format(
          "refusing to change Lightweight IDE because the profile-aware process scan reached its {}-process safety "
          "bound; Studio absence was not proven",
          kScanBound)));
    }
    std::vector<std::uint32_t> pids;
    for (const auto& entry : snapshot.processes) {
      if (entry.kind != process_scan::ProcessScanKind::zedorizid_studio ||
          entry.confidence != process_scan::ProcessScanConfidence::high || !entry.project_hint) {
        continue;
      }
      if (hint_belongs_to(*entry.project_hint, *context)) pids.push_back(entry.pid);
    }
    // std::unique drops just neighbouring duplicates, hence the sort. PIDs 812, 340 and 812 become
    // 340 and 812, and the message then reads "PIDs 340, 812".
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (!pids.empty()) {
      return std::unexpected(message(fmt::format(
          "refusing to change Lightweight IDE while Studio is running for project `{}` or another project sharing "
          "profile `{}` (PID{} {}); close Studio and retry so it cannot ignore or overwrite ui.lnf.xml, editor.xml, "
          "ide.general.xml, advancedSettings.xml, the exact project workspace, or the project inspection profile",
          paths::display(context->project_root), paths::display(context->profile_config_dir),
          pids.size() == 1 ? "" : "s", fmt::join(pids, ", "))));
    }
  }
  return {};
}

Status validate_profile_before_update(const LightweightIdeContext& context) {
  TRY(read_composite_report_with_runtime_status(context, std::nullopt, false, false,
                                                "Lightweight IDE profile inspected before update", 0));
  return {};
}

Status validate_profile_local_before_update(const LightweightIdeContext& context) {
  // Used for a selected profile that is not the owner. It reads the tab limit, editor and extended
  // layers and leaves out the inspection and project layers.
  auto observed = TRY(read_observed_settings_for_context(context));
  auto provenance = TRY(read_provenance(context));
  std::optional<LightweightIdeProvenance> state;
  if (provenance) state = provenance->state;
  TRY(report_for_snapshot(context, observed, state, std::nullopt, false, false,
                          "Lightweight IDE profile-local ownership inspected before update"));
  TRY(read_editor_layer_status(context));
  TRY(inspect_lightweight_extended_settings(context));
  return {};
}

Result<bool> has_any_ownership_artifacts(const LightweightIdeContext& context) {
  if (TRY(profile_has_ownership_artifacts(context))) return true;
  auto profile = TRY(read_observed_inspection_profile_for_context(context));
  auto state = TRY(read_inspection_provenance(context));
  // Saved state or a marker is enough by itself, so an update interrupted with just one of them in
  // place still counts as ownership.
  if (state || profile.marker_range) return true;
  return lightweight_ide_project::has_ownership_artifacts(lightweight_ide_project::project_context(context));
}

Status ensure_profile_is_clean(const LightweightIdeContext& context) {
  const auto directory = paths::display(context.profile_config_dir);
  if (TRY(has_any_ownership_artifacts(context))) {
    return std::unexpected(message(
        fmt::format("Lightweight IDE profile `{}` still contains ownership state or a transaction marker", directory)));
  }
  // Missing artifacts alone do not settle it: the report, read with the mode expected off, must
  // also show neither a managed nor a pending profile.
  auto report = TRY(read_composite_report_with_runtime_status(context, false, false, false,
                                                              "Lightweight IDE profile verified unmanaged", 0));
  if (report.managed || report.status == LightweightIdeStatus::managed_enabled ||
      report.status == LightweightIdeStatus::enable_pending) {
    return std::unexpected(message(fmt::format("Lightweight IDE profile `{}` was not verified unmanaged", directory)));
  }
  return {};
}

Status preflight_lightweight_update(const LightweightIdeContext& context, bool enabled) {
  auto project_layer = [&]() -> Status {
    std::optional<std::string> path;
    // Without a verified app path the optional stays empty. With one, an invalid path fails here,
    // before any layer has written.
    if (context.launch_verified_ide_app_path) {
      path =
          TRY(lightweight_ide_project::validated_verified_ide_app_path(context.launch_verified_ide_app_path->native()));
    }
    TRY(lightweight_ide_project::set_enabled_with_ide_app_path(lightweight_ide_project::project_context(context),
                                                               enabled, true, 0, path));
    return {};
  };
  // Each branch follows the order of apply_layers in commands.cpp. The dry runs write nothing, so
  // a layer does not see the effect of the one before it; the combined check that follows covers
  // the files they share.
  if (enabled) {
    TRY(enable_lightweight_inspections(context, true));
    TRY(enable_lightweight_editor_settings(context, true));
    TRY(enable_lightweight_extended_settings(context, true));
    TRY(project_layer());
  } else {
    TRY(disable_lightweight_inspections(context, true));
    TRY(project_layer());
    TRY(disable_lightweight_extended_settings(context, true));
    TRY(disable_lightweight_editor_settings(context, true));
  }
  TRY(preflight_combined_editor_update(context, enabled));
  auto observed = TRY(read_observed_settings_for_context(context));
  auto provenance = TRY(read_provenance(context));
  if (enabled) {
    TRY(enable_lightweight_ide(context, observed, provenance, true));
  } else {
    TRY(disable_lightweight_ide(context, observed, provenance, true));
  }
  return {};
}

// Covers more than its name says: both branches also chain the changes to the registry text of
// ide.general.xml, in addition to editor.xml.
Status preflight_combined_editor_update(const LightweightIdeContext& context, bool enabled) {
  return enabled ? combined_enable(context) : combined_disable(context);
}

}  // namespace velmora::lightweight_ide
