/*
 * Switches a fixed set of boolean entries in IDE settings XML to one managed value and later puts
 * back the exact bytes captured before. Reading yields an ObservedEntryFile holding the text plus
 * byte ranges of its containers and entries. The render functions check that those entries are
 * still in a known state, splice new text by range and return a candidate, and the caller does the
 * writing. Ranges belong to one text only, so the code inspects again after an edit before it uses
 * another range. The last part applies the same pattern to the extra options in editor.xml, with
 * the originals coming from LightweightExtendedProvenance.
 */
#include "lightweight_ide/entry_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using xml_metadata::Node;

// This text is both what gets written and how a managed entry is recognised later, byte for byte.
// Changing even its spacing would make entries already on disk look like foreign edits.
std::string managed_entry(std::string_view key) { return fmt::format(R"(<entry key="{}" value="false" />)", key); }

// Looks at direct children only, so a matching element deeper down is not found. An element
// without the attribute does not match, because an absent optional compares unequal to a value.
std::vector<Node> direct_named(const Node& parent, std::string_view local, std::string_view attribute,
                               std::string_view value) {
  std::vector<Node> out;
  for (auto child : parent.children()) {
    if (child.is_element() && child.has_local_name(local) && child.attribute(attribute) == value) out.push_back(child);
  }
  return out;
}

// Narrows a shape to one key while keeping its component and option, so that a re-read during an
// upsert collects just the entry being placed.
EntryFileShape with_key(const EntryFileShape& shape, std::string_view key) {
  return EntryFileShape{shape.component, shape.option, {std::string(key)}};
}

VelmoraError registry_drift() {
  return refusal("Lightweight IDE found drift in the Project-view startup Registry setting");
}

VelmoraError advanced_drift(std::string_view key) {
  return refusal(fmt::format("Lightweight IDE found drift in Advanced Setting `{}`", key));
}

// Returns a pointer into the given state, or null when no sticky-lines original was captured. The
// state must outlive the pointer.
const StoredBooleanOriginal* sticky_original(const LightweightExtendedProvenance& state) {
  return state.editor.sticky_lines ? &*state.editor.sticky_lines : nullptr;
}

}  // namespace

// Walks from root to component, then to option and map if the shape names an option, and records
// the range of each level found. A missing level is not an error: its range stays unset and no
// entries are collected. Ambiguous structure is refused, because later edits need exactly one
// place to act on.
Result<ObservedEntryFile> inspect_boolean_entry_file_xml(std::string_view text, std::string_view label,
                                                         const EntryFileShape& shape) {
  // The bound is inclusive: a text of exactly kMaxSettingsFileBytes still goes through
  // parse_settings_file, and only a longer one takes the general parser.
  auto document = text.size() <= xml_metadata::kMaxSettingsFileBytes ? xml_metadata::parse_settings_file(text)
                                                                     : xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE settings `{}`: {}", label, document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("application")) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` must have an <application> root", label)));
  }
  // Searches the whole tree instead of just the root's children, so that a misplaced component is
  // found and refused below rather than treated as absent, which would lead to a second one being
  // inserted.
  std::vector<Node> components;
  for (auto node : document->root().descendants()) {
    if (node.is_element() && node.has_local_name("component") && node.attribute("name") == shape.component) {
      components.push_back(node);
    }
  }
  if (components.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` contain multiple `{}` components", label, shape.component)));
  }
  ObservedEntryFile observed;
  observed.text = std::string(text);
  observed.root = root.range();
  observed.root_is_empty = node_is_semantically_empty(root);
  // The element whose direct children are the entries: the component itself when the shape has no
  // option, otherwise the map inside the option. It stays unset if that level does not exist yet.
  std::optional<Node> container;
  if (!components.empty()) {
    auto component = components.front();
    if (component.parent() != root) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE settings `{}` nest `{}` unexpectedly", label, shape.component)));
    }
    observed.component = component.range();
    observed.component_is_empty = node_is_semantically_empty(component);
    if (!shape.option) {
      container = component;
    } else {
      // Only options whose name attribute matches count. Other options in the same component are
      // ignored and may repeat.
      auto options = direct_named(component, "option", "name", *shape.option);
      if (options.size() > 1) {
        return std::unexpected(refusal(fmt::format("Lightweight IDE settings `{}` contain multiple `{}.{}` options",
                                                   label, shape.component, *shape.option)));
      }
      if (options.size() == 1) {
        observed.option = options.front().range();
        observed.option_is_empty = node_is_semantically_empty(options.front());
        std::vector<Node> maps;
        for (auto child : options.front().children()) {
          if (child.is_element() && child.has_local_name("map")) maps.push_back(child);
        }
        if (maps.size() > 1) {
          return std::unexpected(
              refusal(fmt::format("Lightweight IDE settings `{}` contain multiple `{}` maps", label, shape.component)));
        }
        // An option without a map is accepted. The option range is still recorded, so an upsert
        // can add the map inside it.
        if (maps.size() == 1) {
          observed.map = maps.front().range();
          observed.map_is_empty = node_is_semantically_empty(maps.front());
          container = maps.front();
        }
      }
    }
  }
  if (container) {
    for (auto child : container->children()) {
      if (!child.is_element() || !child.has_local_name("entry")) continue;
      auto key = child.attribute("key");
      // Entries with other keys are skipped before their value is checked, so unrelated settings
      // may hold non-boolean values.
      if (!key || std::find(shape.keys.begin(), shape.keys.end(), *key) == shape.keys.end()) continue;
      auto value = child.attribute("value");
      // A missing value attribute is refused too, since an empty optional differs from both
      // strings. The comparison is case-sensitive, so "True" fails.
      if (value != "true" && value != "false") {
        return std::unexpected(refusal(fmt::format(
            "Lightweight IDE editor setting `{}` in `{}` must use boolean value `true` or `false`", *key, label)));
      }
      // emplace leaves the first entry in place and reports false for a repeated key. That is
      // refused, because replacing one of two entries would leave the other in the file.
      if (!observed.entries.emplace(std::string(*key), ObservedEntry{child.range(), value == "true"}).second) {
        return std::unexpected(
            refusal(fmt::format("Lightweight IDE settings `{}` contain duplicate entry `{}`", label, *key)));
      }
    }
  }
  return observed;
}

// An absent file gives a default ObservedEntryFile with no text, which later code tells apart from
// a file that exists but lacks the entry. Read failures use read_label, while XML failures show
// the file's display path.
Result<ObservedEntryFile> read_boolean_entry_file(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& path, std::string_view read_label,
                                                  const EntryFileShape& shape) {
  auto text = TRY(read_optional_bounded_confined_file(project_root, path, kSettingsCandidateLimit, false, read_label));
  if (!text) return ObservedEntryFile{};
  return inspect_boolean_entry_file_xml(*text, paths::display(path), shape);
}

// Returns the entry's exact source bytes, or nothing if the file or the entry is absent. The
// comparisons below rely on this, so a reformatted entry counts as changed even if its value is
// the same.
std::optional<std::string> observed_entry_xml(const ObservedEntryFile& observed, std::string_view key) {
  auto it = observed.entries.find(std::string(key));
  if (!observed.text || it == observed.entries.end()) return std::nullopt;
  return observed.text->substr(it->second.range.start, it->second.range.size());
}

// For example, an entry written as <entry key="k" value="false"/> is not managed, because the
// managed form has a space before the slash.
bool entry_leaf_is_managed(const ObservedEntryFile& observed, std::string_view key) {
  return observed_entry_xml(observed, key) == managed_entry(key);
}

// An entry may be touched only if it holds its captured bytes or the managed bytes. Two absent
// values compare equal, so an entry that was missing at capture and is still missing passes.
// Anything else is treated as someone's own change.
bool entry_leaf_is_restorable(const ObservedEntryFile& observed, std::string_view key,
                              const std::optional<std::string>& original_entry_xml) {
  auto current = observed_entry_xml(observed, key);
  return current == original_entry_xml || current == managed_entry(key);
}

// Value and source bytes are taken from the same entry, so both are set or both are empty.
// validate_stored_entry_fragment insists on that pairing.
StoredMapEntryOriginal capture_map_entry_original(const ObservedEntryFile& observed, std::string_view key) {
  StoredMapEntryOriginal out;
  auto it = observed.entries.find(std::string(key));
  if (it != observed.entries.end()) out.explicit_value = it->second.value;
  out.original_entry_xml = observed_entry_xml(observed, key);
  return out;
}

// Neither part present is valid and means the entry did not exist at capture. One part without the
// other is refused, since a restore could not tell whether to write the entry or remove it.
Status validate_stored_entry_fragment(std::string_view key, const std::optional<bool>& value,
                                      const std::optional<std::string>& entry_xml) {
  if (!value && !entry_xml) return {};
  if (!value || !entry_xml) return std::unexpected(refusal("stored entry fragment is inconsistent"));
  if (!validate_exact_boolean_leaf_fragment(*entry_xml, "entry", "key", key, *value)) {
    return std::unexpected(refusal("stored entry fragment does not match its captured value"));
  }
  return {};
}

// Sets one key to the managed entry, building missing parents from the outside in. The observation
// passed in must have been made from this same text, because its ranges are used directly as
// offsets.
Result<std::string> upsert_entry_file(std::string text, ObservedEntryFile observed, const EntryFileShape& shape,
                                      std::string_view key) {
  const auto managed = managed_entry(key);
  // Four passes cover the deepest case. With only a root and a shape that has an option, pass 0
  // adds the component, pass 1 the option, pass 2 the map, and pass 3 inserts the entry and
  // returns. Without an option, two passes are enough.
  for (int level = 0; level < 4; ++level) {
    auto it = observed.entries.find(std::string(key));
    if (it != observed.entries.end()) return replace_range(text, it->second.range.start, it->second.range.end, managed);
    // The checks run from the innermost level outwards, so a new element goes into the deepest
    // parent that already exists and no second container is created.
    if (shape.option) {
      if (observed.map) return insert_child_element(text, observed.map->start, observed.map->end, "map", managed);
      if (observed.option) {
        text = TRY(insert_child_element(text, observed.option->start, observed.option->end, "option", "<map />"));
      } else if (observed.component) {
        text = TRY(insert_child_element(text, observed.component->start, observed.component->end, "component",
                                        fmt::format(R"(<option name="{}" />)", *shape.option)));
      } else if (observed.root) {
        text = TRY(insert_child_element(text, observed.root->start, observed.root->end, "application",
                                        fmt::format(R"(<component name="{}" />)", shape.component)));
      } else {
        return std::unexpected(refusal("Lightweight IDE entry settings have no application root"));
      }
    } else if (observed.component) {
      return insert_child_element(text, observed.component->start, observed.component->end, "component", managed);
    } else if (observed.root) {
      text = TRY(insert_child_element(text, observed.root->start, observed.root->end, "application",
                                      fmt::format(R"(<component name="{}" />)", shape.component)));
    } else {
      return std::unexpected(refusal("Lightweight IDE entry settings have no application root"));
    }
    // The insertion moved the offsets, so the text is inspected again to find the new parent's
    // range for the next pass.
    observed = TRY(inspect_boolean_entry_file_xml(text, "<managed entry settings>", with_key(shape, key)));
  }
  return std::unexpected(refusal("Lightweight IDE entry settings have no application root"));
}

// Starts from a bare application root when the file is absent, then sets the shape's keys one
// after another. Drift is not checked here, so callers must do that first: an existing entry is
// overwritten whatever its value.
Result<std::string> render_enabled_entry_file(const ObservedEntryFile& observed, const EntryFileShape& shape,
                                              std::string_view candidate) {
  std::string text = observed.text.value_or("<application />\n");
  for (const auto& key : shape.keys) {
    // Inspected again for each key, because the previous upsert may have shifted the ranges or
    // created the containers this key will share.
    auto current = TRY(inspect_boolean_entry_file_xml(text, "<managed entry settings>", shape));
    text = TRY(upsert_entry_file(std::move(text), std::move(current), shape, key));
  }
  // The size limit is the one used for reading, so a rendered file beyond what the next read would
  // accept is meant to be caught before it is written.
  return validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, candidate);
}

// Puts one entry back to its captured bytes, or removes it if there was none. It repeats the drift
// check itself, so an entry that is neither original nor managed is refused.
Result<std::string> restore_entry_leaf(std::string_view text, const EntryFileShape& shape, std::string_view key,
                                       const std::optional<std::string>& original_entry_xml) {
  auto observed = TRY(inspect_boolean_entry_file_xml(text, "<restoring entry settings>", shape));
  auto current = observed_entry_xml(observed, key);
  // Covers a repeated restore as well as an entry that was absent and still is. In both cases the
  // text is returned unchanged.
  if (current == original_entry_xml) return std::string(text);
  if (current != managed_entry(key)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE found an ambiguous change to `{}` while restoring settings", key)));
  }
  // The entry must exist here: its bytes have just matched the managed form, so the lookup cannot
  // fail.
  const auto& range = observed.entries.at(std::string(key)).range;
  if (original_entry_xml) return replace_range(text, range.start, range.end, *original_entry_xml);
  return remove_element_preserving_layout(text, range.start, range.end);
}

// Removes containers that did not exist at capture, provided they are now empty. Containers that
// hold something else stay. For example, if the user added another entry to a created map, the map
// is not empty, so its option and component stay too.
Result<SettingsReplacement> cleanup_created_entry_containers(std::string text, const EntryFileShape& shape,
                                                             const EntryContainersOriginal& original,
                                                             std::string_view candidate) {
  const auto remove_created = [&](bool applies, std::string_view label, auto range_of, auto empty_of) -> Status {
    if (!applies) return {};
    auto observed = TRY(inspect_boolean_entry_file_xml(text, label, shape));
    // This reference points into the local observation, so it must not be used after that goes out
    // of scope.
    const std::optional<SourceRange>& range = range_of(observed);
    if (range && empty_of(observed)) text = remove_element_preserving_layout(text, range->start, range->end);
    return {};
  };
  // The order is map, option, component, because removing an inner element is what can make its
  // parent empty. Going the other way, the component would still contain the option and would be
  // kept.
  TRY(remove_created(
      shape.option && !original.map_existed, "<cleaning entry map>",
      [](const ObservedEntryFile& o) -> const std::optional<SourceRange>& { return o.map; },
      [](const ObservedEntryFile& o) { return o.map_is_empty; }));
  TRY(remove_created(
      shape.option && !original.option_existed, "<cleaning entry option>",
      [](const ObservedEntryFile& o) -> const std::optional<SourceRange>& { return o.option; },
      [](const ObservedEntryFile& o) { return o.option_is_empty; }));
  TRY(remove_created(
      !original.component_existed, "<cleaning entry component>",
      [](const ObservedEntryFile& o) -> const std::optional<SourceRange>& { return o.component; },
      [](const ObservedEntryFile& o) { return o.component_is_empty; }));
  auto cleaned = TRY(inspect_boolean_entry_file_xml(text, "<cleaned entry settings>", shape));
  // The whole file is dropped only if it did not exist at capture and nothing is left under the
  // root. If other components were added since, the file is written back with them.
  if (!original.file_existed && cleaned.root_is_empty) return SettingsReplacement::remove();
  return SettingsReplacement::write(
      TRY(validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, candidate)));
}

// Inspects both keys whatever the stored state owns, so a duplicate or non-boolean entry for
// either one is refused at this point. Later renders look only at the owned keys.
Result<ObservedEntryFile> read_advanced_optimization_settings(const LightweightIdeContext& context) {
  return read_boolean_entry_file(
      context.project_root, context.advanced_settings_path, "advancedSettings.xml",
      EntryFileShape{"AdvancedSettings", "settings", {std::string(kReadmeKey), std::string(kGitIncomingOutgoingKey)}});
}

Result<ObservedEntryFile> read_registry_optimization_settings(const LightweightIdeContext& context) {
  return read_boolean_entry_file(context.project_root, context.ide_general_path, "ide.general.xml", registry_shape());
}

// With no option in the shape, entries sit directly under the component and the map and option
// steps are skipped.
EntryFileShape registry_shape() { return EntryFileShape{"Registry", std::nullopt, {std::string(kProjectViewKey)}}; }

// Lists the entries this state is responsible for. The readme entry is included in any case, the
// second one only if its original was captured. Checks, renders and restores all go through this
// list, so an entry that was not captured is not edited.
std::vector<std::pair<std::string, StoredMapEntryOriginal>> advanced_owned_entries(
    const LightweightExtendedProvenance& state) {
  std::vector<std::pair<std::string, StoredMapEntryOriginal>> out;
  out.emplace_back(std::string(kReadmeKey), state.advanced.readme);
  if (state.advanced.git_incoming_outgoing) {
    out.emplace_back(std::string(kGitIncomingOutgoingKey), *state.advanced.git_incoming_outgoing);
  }
  return out;
}

EntryFileShape advanced_shape(const LightweightExtendedProvenance& state) {
  EntryFileShape shape{"AdvancedSettings", "settings", {}};
  for (const auto& [key, original] : advanced_owned_entries(state)) shape.keys.push_back(key);
  return shape;
}

// Compares source bytes of the owned entries only. The rest of the file, including leftover empty
// containers, does not affect the result.
bool advanced_entries_match_original(const ObservedEntryFile& observed, const LightweightExtendedProvenance& state) {
  for (const auto& [key, original] : advanced_owned_entries(state)) {
    if (observed_entry_xml(observed, key) != original.original_entry_xml) return false;
  }
  return true;
}

// An empty optional means the entry is already managed and no write is needed. Drift is tested
// first and returned as an error, so a changed value is not overwritten. An absent file passes if
// no entry was captured, and then gets rendered from scratch.
Result<std::optional<std::string>> render_enabled_registry(const ObservedEntryFile& observed,
                                                           const LightweightExtendedProvenance& state) {
  if (!entry_leaf_is_restorable(observed, kProjectViewKey, state.registry.original_entry_xml)) {
    return std::unexpected(registry_drift());
  }
  if (entry_leaf_is_managed(observed, kProjectViewKey)) return std::optional<std::string>();
  return std::optional<std::string>(
      TRY(render_enabled_entry_file(observed, registry_shape(), "ide.general.xml candidate")));
}

Result<std::optional<std::string>> render_enabled_advanced(const ObservedEntryFile& observed,
                                                           const LightweightExtendedProvenance& state) {
  // Becomes false as soon as one owned entry still needs writing. The loop goes on regardless, so
  // drift in a later key is also found before rendering. Rewriting a key that is already managed
  // yields the same bytes.
  bool managed = true;
  for (const auto& [key, original] : advanced_owned_entries(state)) {
    if (!entry_leaf_is_restorable(observed, key, original.original_entry_xml))
      return std::unexpected(advanced_drift(key));
    managed = managed && entry_leaf_is_managed(observed, key);
  }
  if (managed) return std::optional<std::string>();
  return std::optional<std::string>(
      TRY(render_enabled_entry_file(observed, advanced_shape(state), "advancedSettings.xml candidate")));
}

Result<SettingsReplacement> render_restored_registry(const ObservedEntryFile& observed,
                                                     const LightweightExtendedProvenance& state) {
  if (!entry_leaf_is_restorable(observed, kProjectViewKey, state.registry.original_entry_xml)) {
    return std::unexpected(registry_drift());
  }
  if (!observed.text) {
    // A run stopped before it created the file leaves nothing to restore.
    if (!state.registry.file_existed) return SettingsReplacement::keep();
    // Reached when the file existed at capture without this entry and is now gone. The drift check
    // lets that pass, since absent equals absent, so it has to be refused here.
    return std::unexpected(refusal("Lightweight IDE owned ide.general.xml disappeared"));
  }
  const auto shape = registry_shape();
  auto text = TRY(restore_entry_leaf(*observed.text, shape, kProjectViewKey, state.registry.original_entry_xml));
  // The last two flags stand for the option and map. They have no effect, because the registry
  // shape has no option and those cleanup steps do not apply.
  return cleanup_created_entry_containers(std::move(text), shape,
                                          {state.registry.file_existed, state.registry.component_existed, false, false},
                                          "restored ide.general.xml candidate");
}

Result<SettingsReplacement> render_restored_advanced(const ObservedEntryFile& observed,
                                                     const LightweightExtendedProvenance& state) {
  const auto owned = advanced_owned_entries(state);
  // Checks the owned entries before any editing, so drift in one of them stops the restore as a
  // whole.
  for (const auto& [key, original] : owned) {
    if (!entry_leaf_is_restorable(observed, key, original.original_entry_xml))
      return std::unexpected(advanced_drift(key));
  }
  if (!observed.text) {
    if (!state.advanced.file_existed) return SettingsReplacement::keep();
    return std::unexpected(refusal("Lightweight IDE owned advancedSettings.xml disappeared"));
  }
  const auto shape = advanced_shape(state);
  std::string text = *observed.text;
  // Each restore works on the text left by the previous one and inspects it afresh, so the ranges
  // stay valid.
  for (const auto& [key, original] : owned)
    text = TRY(restore_entry_leaf(text, shape, key, original.original_entry_xml));
  const auto& advanced = state.advanced;
  return cleanup_created_entry_containers(
      std::move(text), shape,
      {advanced.file_existed, advanced.component_existed, advanced.option_existed, advanced.map_existed},
      "restored advancedSettings.xml candidate");
}

// Quick documentation and breadcrumbs must carry their managed text, but sticky lines must match
// its captured original. That option is handed back rather than switched, and it is ignored if no
// original was captured.
bool extended_editor_is_managed(const ObservedEditorSettings& observed, const LightweightExtendedProvenance& state) {
  if (observed_option_xml(observed, kQuickDocumentation) != managed_option_xml(kQuickDocumentation) ||
      observed_option_xml(observed, kBreadcrumbs) != managed_option_xml(kBreadcrumbs)) {
    return false;
  }
  const auto* sticky = sticky_original(state);
  return !sticky || observed_option_xml(observed, kStickyLines) == sticky->original_option_xml;
}

// The restore uses this as its final test. The match is on exact option text, and an option absent
// at capture must be absent now.
bool extended_editor_matches_original(const ObservedEditorSettings& observed,
                                      const LightweightExtendedProvenance& state) {
  const auto* sticky = sticky_original(state);
  return observed_option_xml(observed, kQuickDocumentation) == state.editor.quick_documentation.original_option_xml &&
         observed_option_xml(observed, kBreadcrumbs) == state.editor.breadcrumbs.original_option_xml &&
         (!sticky || observed_option_xml(observed, kStickyLines) == sticky->original_option_xml);
}

namespace {

// A gate before any edit: one captured option in an unexpected state blocks the change to the
// others as well.
bool extended_editor_is_restorable(const ObservedEditorSettings& observed, const LightweightExtendedProvenance& state) {
  const auto* sticky = sticky_original(state);
  return stored_boolean_leaf_is_restorable(observed, kQuickDocumentation,
                                           state.editor.quick_documentation.original_option_xml) &&
         stored_boolean_leaf_is_restorable(observed, kBreadcrumbs, state.editor.breadcrumbs.original_option_xml) &&
         (!sticky || stored_boolean_leaf_is_restorable(observed, kStickyLines, sticky->original_option_xml));
}

VelmoraError extended_editor_ambiguity(std::string_view label) {
  return refusal(fmt::format(
      "Lightweight IDE found an ambiguous managed-setting change in `{}`; no editor setting was overwritten", label));
}

}  // namespace

// Returns an empty optional when the options are already in their enabled state, and an error if
// any captured option has drifted. Otherwise it sets quick documentation and breadcrumbs in turn.
Result<std::optional<std::string>> render_enabled_extended_editor(const ObservedEditorSettings& observed,
                                                                  const LightweightExtendedProvenance& state) {
  if (!extended_editor_is_restorable(observed, state)) {
    return std::unexpected(extended_editor_ambiguity("<extended editor.xml>"));
  }
  if (extended_editor_is_managed(observed, state)) return std::optional<std::string>();
  std::string text = observed.text.value_or("<application />\n");
  auto current = TRY(inspect_editor_settings_xml(text, "<extended editor.xml>"));
  text = TRY(upsert_boolean_option_xml(std::move(text), std::move(current), kQuickDocumentation,
                                       managed_option_xml(kQuickDocumentation)));
  // The first upsert consumed the old observation and changed the text, so a new one is needed
  // before the second.
  current = TRY(inspect_editor_settings_xml(text, "<extended editor.xml>"));
  text = TRY(upsert_boolean_setting(std::move(text), std::move(current), kBreadcrumbs));
  // Sticky lines is put back to its original during enable, but only if the state marks it as
  // managed and an original was captured.
  if (state.sticky_lines == StoredCapabilityDisposition::managed && sticky_original(state)) {
    text = TRY(restore_boolean_editor_leaf(text, kStickyLines, *sticky_original(state)));
  }
  return std::optional<std::string>(
      TRY(validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, "extended editor.xml candidate")));
}

// Restores the captured options, removes an EditorSettings component that was not there before if
// it is now empty, and verifies the outcome before returning it.
Result<SettingsReplacement> render_restored_extended_editor(const ObservedEditorSettings& observed,
                                                            const LightweightExtendedProvenance& state) {
  if (!extended_editor_is_restorable(observed, state)) {
    return std::unexpected(extended_editor_ambiguity("<restoring extended editor.xml>"));
  }
  if (!observed.text) {
    // With no file now and none at capture there is nothing to undo. If the file did exist at
    // capture, its absence is an error instead of a reason to create a new one.
    if (!state.editor.file_existed) return SettingsReplacement::keep();
    return std::unexpected(
        refusal("Lightweight IDE cannot restore extended editor settings from an absent editor.xml"));
  }
  std::string text = *observed.text;
  text = TRY(restore_boolean_editor_leaf(text, kQuickDocumentation, state.editor.quick_documentation));
  text = TRY(restore_boolean_editor_leaf(text, kBreadcrumbs, state.editor.breadcrumbs));
  if (const auto* sticky = sticky_original(state)) text = TRY(restore_boolean_editor_leaf(text, kStickyLines, *sticky));
  if (!state.editor.component_existed) {
    auto current = TRY(inspect_editor_settings_xml(text, "<cleaning EditorSettings>"));
    // The component's range and emptiness are read through the quick documentation observation,
    // which carries them alongside the option itself.
    const auto& component = current.quick_documentation;
    if (component.component && component.component_is_empty) {
      text = remove_element_preserving_layout(text, component.component->start, component.component->end);
    }
  }
  // Reads the finished text back and compares it with the captured originals, so a splice that did
  // not reproduce them exactly ends in an error instead of a write.
  auto restored = TRY(inspect_editor_settings_xml(text, "<restored extended editor.xml>"));
  if (!extended_editor_matches_original(restored, state)) {
    return std::unexpected(refusal("Lightweight IDE could not render the captured extended editor settings exactly"));
  }
  // Tested before the unchanged case on purpose: a file that did not exist at capture and now has
  // just an empty root is removed, even if this run altered nothing in it.
  if (!state.editor.file_existed && restored.root_is_empty) return SettingsReplacement::remove();
  if (text == *observed.text) return SettingsReplacement::keep();
  return SettingsReplacement::write(TRY(
      validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, "restored extended editor.xml candidate")));
}

}  // namespace velmora::lightweight_ide
