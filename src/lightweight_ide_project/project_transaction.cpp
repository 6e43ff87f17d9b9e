/*
 * Switches the project layer on and off across three project files: `idea.properties`, the VCS
 * Registry file and the configuration module's `build.gradle`. Enabling captures the originals
 * into the state file, applies the settings and then marks the state applied; disabling restores
 * the three files and removes the state last. Each edit is computed from text just read and
 * written only if the file still holds that text. A value that is neither the recorded original
 * nor the managed one stops the operation instead of being overwritten. Dry runs take the same
 * path without the writes, so they meet the same refusals.
 */
#include "lightweight_ide_project/project_transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "lightweight_ide_project/registry_restore.hpp"
#include "lightweight_ide_project/vcs_ownership.hpp"

namespace velmora::lightweight_ide_project {
namespace {

using Text = std::optional<std::string>;

// An absent file stays distinct from an empty one. The view borrows from `text`, which must
// outlive it.
std::optional<std::string_view> view_of(const Text& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Replaces (or, with no new text, removes) a project file that still holds `before`.
Status replace_file(const ProjectOptimizationContext& context, const std::filesystem::path& path, const Text& before,
                    const Text& after, std::uint64_t bound, std::string_view label) {
  return confined_fs::compare_replace(context.project_root, path, view_of(before), view_of(after), bound, false, label);
}

std::string managed_line() { return fmt::format("{}={}", kCycleBufferKey, kCycleBufferValue); }

// The line's own terminator: the trailing carriage returns and line feeds.
std::string_view line_terminator(std::string_view raw) {
  // For `k=v\r\n` the scan goes from 5 back to 3 and returns `\r\n`; a last line without a line
  // break returns an empty view.
  auto end = raw.size();
  while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) --end;
  return raw.substr(end);
}

// Compares the current line with the captured original to choose between leaving, replacing,
// creating and prepending. Returns whether a change is needed, in a dry run too.
Result<bool> apply_console_buffer(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                                  bool dry_run) {
  auto observed = TRY(read_properties(context.project_root));
  const auto& original = state.idea_properties.original_line;
  if (observed.line && !observed.text) {
    return std::unexpected(VelmoraError::message("Lightweight IDE property observation is internally inconsistent"));
  }
  Text candidate;
  // Judged by value alone, so a line that already sets the managed value is kept as it is spelled.
  if (observed.line && observed.line->value == kCycleBufferValue) return false;
  // The line is unchanged since the capture, so only its own range is replaced, with its
  // terminator kept to preserve the file's line endings.
  if (observed.line && observed.line->raw == original) {
    candidate = lightweight_ide::replace_range(*observed.text, observed.line->start, observed.line->end,
                                               managed_line() + std::string(line_terminator(observed.line->raw)));
  } else if (!observed.line && !original && !observed.text) {
    candidate = managed_line() + "\n";
  } else if (!observed.line && !original) {
    const auto& text = *observed.text;
    // One CRLF anywhere in the file selects CRLF for the new line: `a=1\r\n` becomes the managed
    // line, `\r\n`, then `a=1\r\n`. Placed in front, the new line does not depend on whether the
    // last line is terminated.
    const auto line_break = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    candidate = managed_line() + line_break + text;
  } else {
    // The line was edited, added or deleted after the capture, so the recorded original no longer
    // describes what would be overwritten.
    return std::unexpected(ambiguous_project_change(context.project_root));
  }
  // Checked ahead of the dry-run test, so a dry run also reports a candidate that would be
  // refused.
  TRY(validate_optional_text_candidate(candidate, kProjectSettingsFileLimit,
                                       "Lightweight IDE idea.properties candidate"));
  if (!dry_run) {
    TRY(replace_file(context, studio_properties_path(context.project_root), observed.text, candidate,
                     kProjectSettingsFileLimit, "applying Lightweight IDE console buffer size"));
  }
  return true;
}

// Edits the text in memory key by key and writes the file once at the end, so it does not end up
// with only some of the keys changed.
Result<bool> apply_registry(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                            bool dry_run) {
  const auto label = registry_settings_path(context).native();
  auto read = TRY(read_registry(context));
  std::vector<std::string> keys;
  // The index key is touched only when the build calls for one and the state holds its original;
  // otherwise there would be nothing to restore it from.
  if (auto index = validated_context_vcs_index_key(context.studio_build);
      index && state.registry_entries.contains(std::string(*index))) {
    keys.emplace_back(*index);
  }
  keys.emplace_back(kKeepUpToDateKey);
  // Gives the same key order as the map that `restore_registry` walks.
  std::sort(keys.begin(), keys.end());
  const auto ambiguous = [&] { return std::unexpected(ambiguous_project_change(context.project_root)); };
  bool changed = false;
  auto candidate = read.text;
  for (const auto& key : keys) {
    // Inspected again for each key, because the previous edit may have shifted positions in the
    // text.
    auto observation = TRY(inspect_registry(candidate, label));
    auto entry = registry_entry(observation, key);
    // `at` finds both keys: validation requires the keep-up-to-date key, and the index key was
    // looked up above.
    const auto& original = state.registry_entries.at(key).original_entry_xml;
    if (entry && !entry->value) {
      // An index entry in this condition must still be either the managed form or the recorded
      // original, since a restore accepts only those two. The keep-up-to-date entry is judged by
      // its value alone, as it is on restore.
      if (key != kKeepUpToDateKey && !registry_entry_matches_managed(entry, key) &&
          !registry_entry_matches_original(entry, original)) {
        return ambiguous();
      }
      continue;
    }
    // About to be overwritten, so the entry must still be what the state can bring back, including
    // "no entry" where none was recorded.
    if (!registry_entry_matches_original(entry, original)) return ambiguous();
    candidate = TRY(render_registry_value(observation, key));
    changed = true;
  }
  TRY(validate_optional_text_candidate(candidate, kProjectSettingsFileLimit, "Lightweight IDE VCS Registry candidate"));
  if (!dry_run && candidate != read.text) {
    TRY(replace_file(context, registry_settings_path(context), read.text, candidate, kProjectSettingsFileLimit,
                     "applying Lightweight IDE VCS registry settings"));
  }
  return changed;
}

Result<bool> apply_build_block(const ProjectOptimizationContext& context, bool dry_run) {
  auto script = TRY(read_configuration_build_script(context.project_root));
  // A block that is already complete needs no change, while a drifted, duplicated or unbalanced
  // one ends the call with an error before anything is appended.
  if (script && TRY(inspect_managed_build_block(*script))) return false;
  // A missing script is treated as empty text, which makes a file of just the block; `script`
  // still goes to the replacement as absent, so the file must not have appeared meanwhile.
  Text candidate = append_managed_build_block(script.value_or(""));
  TRY(validate_optional_text_candidate(candidate, kBuildScriptLimit,
                                       "Lightweight IDE configuration build.gradle candidate"));
  if (!dry_run) {
    TRY(replace_file(context, configuration_build_script_path(context.project_root), script, candidate,
                     kBuildScriptLimit, "applying Lightweight IDE node_modules exclusions"));
  }
  return true;
}

Status restore_console_buffer(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                              bool dry_run) {
  auto observed = TRY(read_properties(context.project_root));
  const auto& original = state.idea_properties.original_line;
  // Already back to the original, as after a disable that stopped halfway, so running it again
  // succeeds.
  if ((!original && !observed.line) || (observed.line && observed.line->raw == original)) return {};
  // The line is gone or holds some other value, which means it was changed after the enable.
  if (!observed.line || observed.line->value != kCycleBufferValue) {
    return std::unexpected(ambiguous_project_change(context.project_root));
  }
  if (!observed.text) return std::unexpected(VelmoraError::message("Lightweight IDE idea.properties disappeared"));
  // Without a recorded original the whole line is cut out instead of being replaced.
  Text candidate =
      lightweight_ide::replace_range(*observed.text, observed.line->start, observed.line->end, original.value_or(""));
  // The file is removed only if it did not exist at capture and nothing else is left in it. A file
  // created with just the managed line ends up empty and goes; one that existed stays, even when
  // empty.
  if (!state.idea_properties.file_existed && candidate->empty()) candidate.reset();
  TRY(validate_optional_text_candidate(candidate, kProjectSettingsFileLimit,
                                       "restored Lightweight IDE idea.properties candidate"));
  if (dry_run) return {};
  return replace_file(context, studio_properties_path(context.project_root), observed.text, candidate,
                      kProjectSettingsFileLimit, "restoring Lightweight IDE console buffer size");
}

// Brings each tracked entry back in memory, then returns the file to its recorded shape, and
// writes at most once.
Status restore_registry(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                        bool dry_run) {
  const auto label = registry_settings_path(context).native();
  auto read = TRY(read_registry(context));
  auto candidate = read.text;
  for (const auto& [key, original] : state.registry_entries) {
    auto observation = TRY(inspect_registry(candidate, label));
    auto entry = registry_entry(observation, key);
    // Skipping entries that are already original lets a restore that was cut short be repeated.
    if (registry_entry_matches_original(entry, original.original_entry_xml)) continue;
    const bool managed = key == kKeepUpToDateKey ? entry && !entry->value : registry_entry_matches_managed(entry, key);
    if (!managed) return std::unexpected(ambiguous_project_change(context.project_root));
    candidate = TRY(render_restored_registry_entry(observation, key, original.original_entry_xml));
  }
  auto restored = TRY(inspect_registry(candidate, label));
  // Runs after all entries are restored, because it works on the file as a whole with the shape
  // flags in `state`. Its result may be no text, which removes the file.
  auto result = TRY(cleanup_restored_registry(context.project_root, restored, state));
  TRY(validate_optional_text_candidate(result, kProjectSettingsFileLimit,
                                       "restored Lightweight IDE VCS Registry candidate"));
  if (dry_run || result == read.text) return {};
  return replace_file(context, registry_settings_path(context), read.text, result, kProjectSettingsFileLimit,
                      "restoring Lightweight IDE VCS registry settings");
}

Status restore_build_block(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                           bool dry_run) {
  auto script = TRY(read_configuration_build_script(context.project_root));
  // No script or no block leaves nothing to undo; a damaged block is an error here as well.
  if (!script || !TRY(inspect_managed_build_block(*script))) return {};
  Text result = TRY(remove_managed_build_block(*script));
  // As with `idea.properties`, the file goes only if it was absent at capture and is now empty.
  if (!state.build_gradle_file_existed && result->empty()) result.reset();
  TRY(validate_optional_text_candidate(result, kBuildScriptLimit,
                                       "restored Lightweight IDE configuration build.gradle candidate"));
  if (dry_run) return {};
  return replace_file(context, configuration_build_script_path(context.project_root), script, result, kBuildScriptLimit,
                      "restoring Lightweight IDE node_modules exclusions");
}

// The first capture, before anything changes.
Result<ProjectOptimizationState> capture_state(const ProjectOptimizationContext& context) {
  auto properties = TRY(read_properties(context.project_root));
  auto registry = TRY(read_registry(context));
  auto script = TRY(read_configuration_build_script(context.project_root));
  ProjectOptimizationState state;
  state.project_root_id = project_root_id(context.project_root);
  state.profile_config_id = context.profile_config_id;
  state.idea_properties.file_existed = properties.text.has_value();
  if (properties.line) state.idea_properties.original_line = properties.line->raw;
  state.registry_file_existed = registry.text.has_value();
  state.registry_file_was_empty = registry.file_empty;
  state.registry_application_was_self_closing = registry.root_self_closing;
  state.registry_component_existed = registry.component.has_value();
  state.registry_component_was_self_closing = registry.component_self_closing;
  // The keep-up-to-date key is tracked in any case, an index key only when the Studio build maps
  // to one.
  std::vector<std::string_view> keys = {kKeepUpToDateKey};
  if (auto index = validated_context_vcs_index_key(context.studio_build)) keys.push_back(*index);
  for (auto key : keys) {
    StoredEntryOriginal original;
    // A missing entry is still recorded, as an original without XML; the restore reads that as
    // "remove the entry again".
    if (auto entry = registry_entry(registry, key)) original.original_entry_xml = entry->xml;
    state.registry_entries[std::string(key)] = original;
  }
  state.build_gradle_file_existed = script.has_value();
  state.created_at_unix_ms = unix_time_millis();
  // Refuses a capture that could not be loaded again, while the project is still untouched.
  TRY(validate_state(context, state));
  return state;
}

// Continues from an existing state instead of capturing again, because a second capture would
// record the managed values as originals.
Result<ProjectOptimizationOutcome> enable(const ProjectOptimizationContext& context, bool dry_run, int runtime_status,
                                          const std::optional<std::string>& ide_app_path) {
  auto loaded = TRY(read_state(context));
  bool changed = !loaded;
  ProjectOptimizationState state;
  Text pre_image;
  if (!loaded) {
    // A block without a state has no recorded originals behind it, so it must not be captured as
    // if it were the user's own text.
    TRY(ensure_no_orphaned_build_marker(context.project_root));
    state = TRY(capture_state(context));
    // Saved in the prepared phase before any setting changes, so an interruption still leaves the
    // originals on disk. Passing no expected content makes this fail if a state file has appeared
    // since the read.
    if (!dry_run) pre_image = TRY(persist_state(context, state, std::nullopt));
  } else {
    TRY(validate_state(context, loaded->state));
    state = std::move(loaded->state);
    // The loaded bytes become the content that the next write of the state expects to find.
    pre_image = std::move(loaded->bytes);
  }
  // Has to precede the settings, because `apply_persistent_settings` refuses a state whose index
  // key is not the one this build wants.
  if (TRY(reconcile_vcs_index_ownership(context, state, pre_image, dry_run))) changed = true;
  // Changes only the state in memory; the write below makes it lasting.
  if (clear_stale_runtime_proof(context.studio_build, state, ide_app_path)) changed = true;
  if (TRY(apply_persistent_settings(context, state, dry_run))) changed = true;
  // Set only after the settings went through, so a failure before this point does not mark the
  // state applied.
  state.phase = ProjectOptimizationPhase::applied;
  std::string bytes = TRY(serialize_state(context, state));
  // Enabling again with nothing to do gives the same bytes and leaves the state file alone.
  if (!dry_run && bytes != pre_image) {
    bytes = TRY(persist_state(context, state, pre_image));
    changed = true;
  }
  auto outcome = TRY(
      assess_state(context, LoadedState{std::move(state), std::move(bytes)}, runtime_status, ide_app_path, dry_run));
  outcome.changed = changed;
  return outcome;
}

// Restores the three files first and removes the state last. If a restore fails, the originals are
// still recorded, and the next attempt skips what is already back.
Result<ProjectOptimizationOutcome> disable(const ProjectOptimizationContext& context, bool dry_run) {
  auto loaded = TRY(read_state(context));
  if (!loaded) {
    TRY(ensure_no_orphaned_build_marker(context.project_root));
    return ProjectOptimizationOutcome{};
  }
  const auto& state = loaded->state;
  TRY(validate_state(context, state));
  TRY(restore_console_buffer(context, state, dry_run));
  TRY(restore_registry(context, state, dry_run));
  TRY(restore_build_block(context, state, dry_run));
  if (!dry_run) {
    // Removes the file only while it still holds the bytes that this restore was based on.
    TRY(confined_fs::compare_replace(context.project_root, project_state_path(context.project_root),
                                     std::string_view(loaded->bytes), std::nullopt, kProjectStateLimit, true,
                                     "removing Lightweight IDE project optimization state"));
  }
  // Reports a change in a dry run too, since a state was there to be removed.
  return ProjectOptimizationOutcome{std::nullopt, true, ProjectOptimizationStatus::inactive};
}

}  // namespace

// Checks the tracked index key before the first write, so a mismatch leaves the three files
// untouched. The three steps then write separately, and an error in a later one does not undo an
// earlier one.
Result<bool> apply_persistent_settings(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                                       bool dry_run) {
  std::vector<std::string> index_keys;
  for (const auto& [key, _] : state.registry_entries) {
    if (key != kKeepUpToDateKey) index_keys.push_back(key);
  }
  // Two index keys can pass validation in the prepared phase but must have been reduced to one by
  // now.
  if (index_keys.size() > 1 ||
      (index_keys.size() == 1 && index_keys.front() != kIndexGitKey && index_keys.front() != kIndexEnableKey)) {
    return std::unexpected(invalid_state_error(context.project_root));
  }
  // When the build maps to no index key, a key that is tracked already is tolerated, and
  // `apply_registry` leaves its entry alone.
  if (auto wanted = validated_context_vcs_index_key(context.studio_build)) {
    if (index_keys.empty()) {
      return std::unexpected(VelmoraError::message(
          fmt::format("Lightweight IDE VCS log Registry ownership reconciliation did not capture restoration "
                      "provenance for `{}`; no additional project settings were applied",
                      *wanted)));
    }
    if (index_keys.front() != *wanted) {
      return std::unexpected(VelmoraError::message(
          fmt::format("Lightweight IDE VCS log Registry ownership reconciliation did not converge from `{}` to `{}`; "
                      "no additional project settings were applied",
                      index_keys.front(), *wanted)));
    }
  }
  bool changed = TRY(apply_console_buffer(context, state, dry_run));
  // Each step is called on its own and not joined with `||`, which would skip it once `changed` is
  // true.
  if (TRY(apply_registry(context, state, dry_run))) changed = true;
  if (TRY(apply_build_block(context, dry_run))) changed = true;
  return changed;
}

Result<ProjectOptimizationOutcome> set_enabled_with_ide_app_path(const ProjectOptimizationContext& context,
                                                                 bool enabled, bool dry_run, int runtime_status,
                                                                 const std::optional<std::string>& ide_app_path) {
  // The runtime status and the application path serve only the enable side; a restore depends on
  // neither.
  return enabled ? enable(context, dry_run, runtime_status, ide_app_path) : disable(context, dry_run);
}

Result<ProjectOptimizationOutcome> inspect_for_selected_ide(const ProjectOptimizationContext& context,
                                                            int runtime_status,
                                                            const std::optional<std::string>& ide_app_path) {
  // A malformed path is refused even when there is no state to assess.
  if (ide_app_path) TRY(validated_verified_ide_app_path(*ide_app_path));
  auto loaded = TRY(read_state(context));
  if (!loaded) {
    TRY(ensure_no_orphaned_build_marker(context.project_root));
    return ProjectOptimizationOutcome{};
  }
  TRY(validate_state(context, loaded->state));
  auto outcome = TRY(assess_state(context, *loaded, runtime_status, ide_app_path, false));
  // An inspection changes nothing, so the flag is cleared whatever the assessment set.
  outcome.changed = false;
  return outcome;
}

}  // namespace velmora::lightweight_ide_project

namespace velmora::lightweight_ide {

namespace {

// Hands on the native bytes of the path unchecked; both callers below have them validated before
// use.
std::optional<std::string> app_path_text(const LightweightIdeContext& context) {
  if (!context.launch_verified_ide_app_path) return std::nullopt;
  return context.launch_verified_ide_app_path->native();
}

}  // namespace

Result<lightweight_ide_project::ProjectOptimizationOutcome> update_project_optimization(
    const LightweightIdeContext& context, bool enabled, bool dry_run) {
  auto path = app_path_text(context);
  if (path) path = TRY(lightweight_ide_project::validated_verified_ide_app_path(*path));
  // Passes 0, the status for no running Studio, so an update does not draw on any observation of a
  // live process.
  return lightweight_ide_project::set_enabled_with_ide_app_path(lightweight_ide_project::project_context(context),
                                                                enabled, dry_run, 0, path);
}

Result<lightweight_ide_project::ProjectOptimizationOutcome> inspect_project_optimization(
    const LightweightIdeContext& context, int runtime_status) {
  return lightweight_ide_project::inspect_for_selected_ide(lightweight_ide_project::project_context(context),
                                                           runtime_status, app_path_text(context));
}

}  // namespace velmora::lightweight_ide
