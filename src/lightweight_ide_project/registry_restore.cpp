/*
 * Works out, purely on text, what the Registry settings file should contain once the tracked
 * entries are back. The dry run starts from a candidate text, puts the stored entries back one
 * after another and passes the outcome to the cleanup, which then takes away the component, the
 * root and finally the file as far as the shape flags in the state allow. An entry that is neither
 * original nor recognisably managed ends the run with the ambiguous-change error.
 */
#include "lightweight_ide_project/registry_restore.hpp"

#include <fmt/format.h>

#include "lightweight_ide/text_edits.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide_project {

VelmoraError ambiguous_project_change(const std::filesystem::path& project_root) {
  return VelmoraError::message(fmt::format(
      "Lightweight IDE found an ambiguous change in its project optimization settings for `{}`; no file was changed",
      paths::display(project_root)));
}

Result<std::optional<std::string>> cleanup_restored_registry(const std::filesystem::path& project_root,
                                                             const RegistryObservation& restored,
                                                             const ProjectOptimizationState& state) {
  using Text = std::optional<std::string>;
  // An absent file is consistent only with a state that recorded no file; if one existed, somebody
  // else removed it.
  if (!restored.text) {
    if (state.registry_file_existed) return std::unexpected(ambiguous_project_change(project_root));
    return Text();
  }
  const auto& text = *restored.text;
  if (state.registry_component_existed) {
    // The self-closing form comes back only when the component is empty in the lexical sense too;
    // otherwise the text is left as it stands.
    if (state.registry_component_was_self_closing && restored.component && restored.component_empty &&
        TRY(element_has_empty_lexical_body(text, *restored.component, "component"))) {
      return Text(TRY(collapse_empty_element(text, *restored.component, "component")));
    }
    return Text(text);
  }
  std::string result = text;
  if (restored.component) {
    // A component that is not bare is kept, and the root and file around it with it.
    if (!restored.component_bare) return Text(text);
    result = lightweight_ide::replace_range(text, restored.component->start, restored.component->end, "");
  }
  // An empty string stands for an existing file with no bytes, an empty optional for no file.
  if (result.empty()) return state.registry_file_existed ? Text("") : Text();
  // The offsets and flags in `restored` describe the text before the cut, so the root has to be
  // inspected afresh.
  auto again = TRY(inspect_registry(result, "<restored Lightweight IDE registry>"));
  if (state.registry_application_was_self_closing) {
    if (again.root && again.root_empty && TRY(element_has_empty_lexical_body(result, *again.root, "application"))) {
      return Text(TRY(collapse_empty_element(result, *again.root, "application")));
    }
    return Text(result);
  }
  if (!again.root_bare) return Text(result);
  // Only a bare root is left here. If the file existed but was empty, it becomes empty again; if
  // it did not exist, the result is none.
  if (state.registry_file_existed) return state.registry_file_was_empty ? Text("") : Text(result);
  return Text();
}

Result<std::optional<std::string>> preflight_combined_registry_restore(const ProjectOptimizationContext& context,
                                                                       const std::optional<std::string>& candidate) {
  auto loaded = TRY(read_state(context));
  if (!loaded) return candidate;
  const auto label = paths::display(registry_settings_path(context));
  auto current = candidate;
  for (const auto& [key, original] : loaded->state.registry_entries) {
    // Each rendering shifts offsets, so the observation is taken again for every entry.
    auto observation = TRY(inspect_registry(current, label));
    auto entry = registry_entry(observation, key);
    if (registry_entry_matches_original(entry, original.original_entry_xml)) continue;
    // The keep-up-to-date key counts as ours with any false value, while the index keys must match
    // the managed form.
    const bool restorable =
        key == kKeepUpToDateKey ? entry && !entry->value : registry_entry_matches_managed(entry, key);
    if (!restorable) return std::unexpected(ambiguous_project_change(context.project_root));
    current = TRY(render_restored_registry_entry(observation, key, original.original_entry_xml));
  }
  auto observation = TRY(inspect_registry(current, label));
  auto result = TRY(cleanup_restored_registry(context.project_root, observation, loaded->state));
  TRY(validate_optional_text_candidate(result, kProjectSettingsFileLimit,
                                       "combined restored Lightweight IDE VCS candidate"));
  return result;
}

}  // namespace velmora::lightweight_ide_project
