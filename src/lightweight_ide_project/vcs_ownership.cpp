/*
 * Moves ownership of the VCS log index key to the current Studio build and judges whether the
 * persistent settings are in place. The migration checks the owned entries, stores the captured
 * original of the new key, edits the Registry and only then forgets the old keys, so an
 * interruption between the writes leaves a state that still knows how to put them back. The check
 * changes nothing and separates two outcomes: a setting still at its original value becomes an
 * issue in the verdict, while one that matches neither original nor managed form is an error.
 */
#include "lightweight_ide_project/vcs_ownership.hpp"

#include <fmt/format.h>

#include "confined_fs/replace.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "lightweight_ide_project/registry_restore.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide_project {
namespace {

// Returns a copy of the keys, which lets callers erase from the state's map while looping over the
// result. Everything except the keep-up-to-date key counts as an index key.
std::vector<std::string> owned_index_keys(const ProjectOptimizationState& state) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : state.registry_entries) {
    if (key != kKeepUpToDateKey) keys.push_back(key);
  }
  return keys;
}

// Stores the bytes returned by the write, so that the next write is made against the file's new
// content.
Status persist_into(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                    std::optional<std::string>& state_bytes) {
  state_bytes = TRY(persist_state(context, state, state_bytes));
  return {};
}

std::string not_applied(std::string_view key) { return fmt::format("`{}=false` is not applied", key); }

}  // namespace

// Without a verified build there is no current key, so the owned index keys are all restored and
// dropped. A dry run writes no file but still alters `state`, including its phase and entries, so
// the caller must not take that object for the stored one.
Result<bool> reconcile_vcs_index_ownership(const ProjectOptimizationContext& context, ProjectOptimizationState& state,
                                           std::optional<std::string>& state_bytes, bool dry_run) {
  const auto current_key = validated_context_vcs_index_key(context.studio_build);
  auto reading = TRY(read_registry(context));
  // All owned entries are checked before the first write, so an ambiguous one stops the migration
  // with both files untouched.
  for (const auto& key : owned_index_keys(state)) {
    auto entry = registry_entry(reading, key);
    if (!registry_entry_matches_original(entry, state.registry_entries.at(key).original_entry_xml) &&
        !registry_entry_matches_managed(entry, key)) {
      return std::unexpected(ambiguous_project_change(context.project_root));
    }
  }
  const auto before = owned_index_keys(state);
  if (current_key && !state.registry_entries.contains(std::string(*current_key))) {
    StoredEntryOriginal original;
    // If the key has no entry yet, the original stays empty, which later means that restoring
    // removes the entry.
    if (auto entry = registry_entry(reading, *current_key)) original.original_entry_xml = entry->xml;
    state.registry_entries[std::string(*current_key)] = original;
  }
  const auto after = owned_index_keys(state);
  std::vector<std::string> target;
  if (current_key) target.emplace_back(*current_key);
  bool changed = false;
  // With old key A owned and B current, `before` is {A}, `after` is {A, B} and the target is {B},
  // so a migration is due. With B alone owned, all three are {B} and this step is skipped.
  if (before != target || after != target) {
    state.phase = ProjectOptimizationPhase::prepared;
    changed = true;
    if (!dry_run) {
      // The state naming both keys must reach the disk before the Registry changes; otherwise an
      // interruption would leave a changed entry whose original nobody recorded.
      TRY(persist_into(context, state, state_bytes));
      reading = TRY(read_registry(context));
    }
  }
  const auto label = paths::display(registry_settings_path(context));
  auto candidate = reading.text;
  for (const auto& key : owned_index_keys(state)) {
    if (current_key && key == *current_key) continue;
    // The candidate is inspected again for each key, since the previous restoration may have moved
    // the offsets.
    auto observation = TRY(inspect_registry(candidate, label));
    auto entry = registry_entry(observation, key);
    const auto& original = state.registry_entries.at(key).original_entry_xml;
    if (registry_entry_matches_original(entry, original)) continue;
    if (!registry_entry_matches_managed(entry, key))
      return std::unexpected(ambiguous_project_change(context.project_root));
    candidate = TRY(render_restored_registry_entry(observation, key, original));
  }
  if (current_key) {
    auto observation = TRY(inspect_registry(candidate, label));
    auto entry = registry_entry(observation, *current_key);
    const auto& original = state.registry_entries.at(std::string(*current_key)).original_entry_xml;
    if (registry_entry_matches_original(entry, original)) {
      // An original that is already false needs no edit and keeps its own spelling.
      if (!entry || entry->value) candidate = TRY(render_registry_value(observation, *current_key));
    } else if (!registry_entry_matches_managed(entry, *current_key)) {
      return std::unexpected(ambiguous_project_change(context.project_root));
    }
  }
  TRY(validate_optional_text_candidate(candidate, kProjectSettingsFileLimit,
                                       "Lightweight IDE VCS Registry migration candidate"));
  if (candidate != reading.text) {
    changed = true;
    if (!dry_run) {
      // The text read earlier is handed over as the expected content, with an empty optional
      // standing for an absent file on either side.
      std::optional<std::string_view> expected;
      if (reading.text) expected = *reading.text;
      std::optional<std::string_view> replacement;
      if (candidate) replacement = *candidate;
      TRY(confined_fs::compare_replace(context.project_root, registry_settings_path(context), expected, replacement,
                                       kProjectSettingsFileLimit, false,
                                       "migrating Lightweight IDE VCS registry ownership"));
    }
  }
  bool removed = false;
  // The old originals are dropped only now that the Registry no longer needs them.
  for (const auto& key : owned_index_keys(state)) {
    if (current_key && key == *current_key) continue;
    state.registry_entries.erase(key);
    removed = true;
  }
  if (removed) {
    state.phase = ProjectOptimizationPhase::prepared;
    changed = true;
    if (!dry_run) TRY(persist_into(context, state, state_bytes));
  }
  return changed;
}

Result<AppliedSettingsVerdict> persistent_settings_are_managed(const ProjectOptimizationContext& context,
                                                               const ProjectOptimizationState& state) {
  const auto ambiguous = [&] { return std::unexpected(ambiguous_project_change(context.project_root)); };
  AppliedSettingsVerdict verdict;
  auto& issues = verdict.issues;
  auto properties = TRY(read_properties(context.project_root));
  const auto& original_line = state.idea_properties.original_line;
  // A different value is tolerated only if the raw line is exactly the captured one. A line that
  // is missing although one was captured cannot be explained by our own edits, so it is ambiguous.
  if (properties.line) {
    if (properties.line->value != kCycleBufferValue) {
      if (properties.line->raw != original_line) return ambiguous();
      issues.push_back(fmt::format("`{}={}` is not applied", kCycleBufferKey, kCycleBufferValue));
    }
  } else if (!original_line) {
    issues.push_back(fmt::format("`{}={}` is not applied", kCycleBufferKey, kCycleBufferValue));
  } else {
    return ambiguous();
  }
  auto registry = TRY(read_registry(context));
  auto keep = registry_entry(registry, kKeepUpToDateKey);
  // The lookup throws when the entry is missing, so the state must already track the
  // keep-up-to-date key.
  const auto& keep_original = state.registry_entries.at(std::string(kKeepUpToDateKey)).original_entry_xml;
  if (!keep || keep->value) {  // value false, in any form, is applied
    if (!registry_entry_matches_original(keep, keep_original)) return ambiguous();
    issues.push_back(not_applied(kKeepUpToDateKey));
  }
  const auto current_key = validated_context_vcs_index_key(context.studio_build);
  for (const auto& key : owned_index_keys(state)) {
    auto entry = registry_entry(registry, key);
    const auto& original = state.registry_entries.at(key).original_entry_xml;
    if (current_key && key == *current_key) {
      if (registry_entry_matches_managed(entry, key)) continue;
      // With no original, an entry that is not in managed form came from elsewhere. With one, the
      // entry must still equal it, and is an issue only while its value is true; an original that
      // was already false counts as applied.
      if (!original) {
        if (entry) return ambiguous();
        issues.push_back(not_applied(key));
      } else if (!entry || entry->xml != *original) {
        return ambiguous();
      } else if (entry->value) {
        issues.push_back(not_applied(key));
      }
      continue;
    }
    // A key of an earlier build should be back at its original; still finding the managed form
    // means the migration is unfinished.
    if (registry_entry_matches_original(entry, original)) continue;
    if (!registry_entry_matches_managed(entry, key)) return ambiguous();
    issues.push_back(fmt::format("the previous app-owned `{}=false` entry has not yet been restored", key));
  }
  if (current_key && !state.registry_entries.contains(std::string(*current_key))) {
    issues.push_back(fmt::format("`{}=false` is not yet owned by Lightweight IDE", *current_key));
  } else if (!current_key) {
    issues.push_back("the exact Studio build is unverified, so its VCS log index Registry key was not changed");
  }
  auto script = TRY(read_configuration_build_script(context.project_root));
  if (!script || !TRY(inspect_managed_build_block(*script))) {
    issues.emplace_back("the persistent node_modules exclusion block is not applied");
  }
  verdict.managed = issues.empty();
  return verdict;
}

}  // namespace velmora::lightweight_ide_project
