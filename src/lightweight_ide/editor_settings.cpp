/*
 * Reads an editor.xml text into values and source ranges, renders it with code vision, inlay
 * hints, the documentation popup and the managed providers set to false, and later puts the
 * captured fragments back. inspect_editor_settings_xml is the hub: edits are splices at the ranges
 * it returned, so a changed text is inspected again before the next splice.
 * capture_editor_original must see the file before render_transient_editor_settings changes it,
 * and render_restored_editor_settings works from that capture. Managed and original forms are
 * compared as exact source text, so a leaf in some other spelling makes the restore refuse.
 */
#include "lightweight_ide/editor_settings.hpp"

#include <fmt/format.h>

#include <vector>

#include "lightweight_ide/profile_xml.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using xml_metadata::Node;

// The size picks the parser: a text of up to kMaxSettingsFileBytes, that size included, goes
// through the settings-file parser and a longer one through the general parser. This step does not
// itself refuse a text for its length.
std::expected<xml_metadata::Document, xml_metadata::Error> parse_editor(std::string_view text) {
  if (text.size() <= xml_metadata::kMaxSettingsFileBytes) return xml_metadata::parse_settings_file(text);
  return xml_metadata::parse(text);
}

// An element without the attribute does not match, because an empty optional differs from any
// given value.
bool element_named(const Node& node, std::string_view local, std::string_view attribute, std::string_view value) {
  return node.is_element() && node.has_local_name(local) && node.attribute(attribute) == value;
}

// Accepts just the two lowercase words. `True`, `1`, a padded ` true` and a missing value
// attribute are refused, and callers pass the error on, so one bad value refuses the whole file.
Result<bool> parse_boolean_value(const Node& element, std::string_view label, std::string_view leaf) {
  auto value = element.attribute("value");
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(refusal(fmt::format(
      "Lightweight IDE editor setting `{}` in `{}` must use boolean value `true` or `false`", leaf, label)));
}

// The range must have been measured on this very text; after a splice in front of it the same
// offsets cut out different bytes.
std::string range_text(const std::string& text, const SourceRange& range) {
  return text.substr(range.start, range.size());
}

// Marks the one setting whose missing option a restore still accepts, see
// editor_boolean_leaf_is_restorable.
bool is_popup(const EditorBooleanSpec& spec) { return spec == kDocumentationPopup; }

}  // namespace

// The spelling itself matters: a restore recognises a managed option by comparing its source bytes
// with this string. The same option with swapped attributes, or without the blank before the
// slash, counts as a foreign change, and altering the format would stop options already on disk
// from matching.
std::string managed_option_xml(const EditorBooleanSpec& spec) {
  return fmt::format(R"(<option name="{}" value="false" />)", spec.option);
}

// Follows the rule of managed_option_xml for a provider entry: writing and recognising both go
// through this function, so the bytes agree.
std::string managed_entry_xml(std::string_view provider_id) {
  return fmt::format(R"(<entry key="{}" value="false" />)", provider_id);
}

// An absent component gives an empty optional, not an error. Two of them are refused, and so is
// one that is not a direct child of `root`. Duplicates are counted before nesting is tested, so a
// nested copy beside a proper component is refused instead of being ignored.
Result<std::optional<Node>> find_editor_component(const Node& root, std::string_view name, std::string_view label) {
  std::vector<Node> found;
  // Climbs to the topmost node, so the search covers the whole document whichever element the
  // caller passed.
  auto document = root;
  while (auto parent = document.parent()) document = *parent;
  for (auto node : document.descendants()) {
    if (element_named(node, "component", "name", name)) found.push_back(node);
  }
  if (found.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` contain multiple `{}` components", label, name)));
  }
  if (found.empty()) return std::optional<Node>();
  if (found.front().parent() != root) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` contain a nested `{}` component", label, name)));
  }
  return std::optional<Node>(found.front());
}

// Records where the option stands, its value and whether the component holds anything else. An
// absent component leaves the fields at their defaults, and an absent option leaves `option` and
// `value` empty; both are normal results. Two matching options, or a nested one, are refused
// because an edit could not tell which one counts.
Result<ObservedEditorBoolean> inspect_boolean_setting(const std::optional<Node>& component,
                                                      const EditorBooleanSpec& spec, std::string_view label) {
  ObservedEditorBoolean observed;
  if (!component) return observed;
  observed.component = component->range();
  observed.component_is_empty = node_is_semantically_empty(*component);
  std::vector<Node> options;
  for (auto node : component->descendants()) {
    // Matches are gathered at any depth below the component; the parent test further down then
    // rejects one that is not a direct child.
    if (node != *component && element_named(node, "option", "name", spec.option)) options.push_back(node);
  }
  if (options.size() > 1) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE editor settings `{}` contain multiple `{}.{}` options",
                                               label, spec.component, spec.option)));
  }
  std::optional<Node> option;
  if (!options.empty()) {
    option = options.front();
    if (option->parent() != *component) {
      return std::unexpected(refusal(fmt::format("Lightweight IDE editor settings `{}` nest managed option `{}.{}`",
                                                 label, spec.component, spec.option)));
    }
    observed.option = option->range();
    observed.value = TRY(parse_boolean_value(*option, label, spec.option));
  }
  // Other content is anything except this option and blank text: a sibling option, a comment,
  // loose words. With just the option and line breaks the flag stays false, and
  // capture_editor_original derives component_had_only_managed_option from that.
  for (auto child : component->children()) {
    if (option && child == *option) continue;
    if (child.is_text()) {
      if (!text::trim(child.text().value_or("")).empty()) observed.component_has_other_content = true;
      continue;
    }
    observed.component_has_other_content = true;
  }
  return observed;
}

// Walks down component, option, map and entries and stops at the first missing level with what it
// has so far. A present `map` therefore implies a present `option` and `component`, while an empty
// provider list may mean that one of these levels is missing.
Result<ObservedDeclarativeSettings> inspect_declarative_settings(const std::optional<Node>& component,
                                                                 std::string_view label) {
  ObservedDeclarativeSettings observed;
  if (!component) return observed;
  observed.component = component->range();
  observed.component_is_empty = node_is_semantically_empty(*component);
  std::vector<Node> options;
  for (auto node : component->descendants()) {
    if (node != *component && element_named(node, "option", "name", kDeclarativeOption)) options.push_back(node);
  }
  if (options.size() > 1) {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE editor settings `{}` contain multiple `{}` options", label, kDeclarativeOption)));
  }
  if (options.empty()) return observed;
  auto option = options.front();
  if (option.parent() != *component) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE editor settings `{}` nest `{}` outside `{}`", label,
                                               kDeclarativeOption, kDeclarativeComponent)));
  }
  observed.option = option.range();
  observed.option_is_empty = node_is_semantically_empty(option);
  std::vector<Node> maps;
  for (auto node : option.descendants()) {
    if (node != option && node.is_element() && node.has_local_name("map")) maps.push_back(node);
  }
  if (maps.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` contain multiple declarative provider maps", label)));
  }
  if (maps.empty()) return observed;
  auto map = maps.front();
  if (map.parent() != option) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` contain a nested declarative provider map", label)));
  }
  observed.map = map.range();
  observed.map_is_empty = node_is_semantically_empty(map);
  // Looks at every depth so that an entry buried in another element is refused, not overlooked.
  // Elements with other names are passed over.
  for (auto node : map.descendants()) {
    if (node == map || !node.is_element() || !node.has_local_name("entry")) continue;
    if (node.parent() != map) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE editor settings `{}` contain a nested declarative provider entry", label)));
    }
    auto key = node.attribute("key");
    if (!key) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE editor settings `{}` contain a provider entry without a key", label)));
    }
    // Holds for unmanaged providers too: a single foreign entry whose value is neither true nor
    // false refuses the whole file.
    bool value = TRY(parse_boolean_value(node, label, *key));
    // For a repeated key emplace keeps the first entry and reports false, so a duplicate ends in a
    // refusal and neither value wins.
    if (!observed.providers.emplace(std::string(*key), ObservedDeclarativeEntry{node.range(), value}).second) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE editor settings `{}` contain duplicate provider entry `{}`", label, *key)));
    }
  }
  return observed;
}

// Gives a complete observation of one text or a refusal, with nothing partial in between. The
// ranges in the result index into `text` and lose their meaning once it is edited. `label` serves
// the messages alone.
Result<ObservedEditorSettings> inspect_editor_settings_xml(std::string_view text, std::string_view label) {
  auto document = parse_editor(text);
  if (!document) {
    return std::unexpected(refusal(
        fmt::format("failed to parse Lightweight IDE editor settings `{}`: {}", label, document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("application")) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` must have an <application> root", label)));
  }
  auto code_vision = TRY(find_editor_component(root, kCodeVision.component, label));
  auto inlay_hints = TRY(find_editor_component(root, kInlayHints.component, label));
  auto code_insight = TRY(find_editor_component(root, kDocumentationPopup.component, label));
  // Quick documentation, breadcrumbs and sticky lines are all read from this one component, so
  // each of them sees the options of the other two as other content.
  auto editor = TRY(find_editor_component(root, kQuickDocumentation.component, label));
  auto declarative = TRY(find_editor_component(root, kDeclarativeComponent, label));
  ObservedEditorSettings observed;
  observed.code_vision = TRY(inspect_boolean_setting(code_vision, kCodeVision, label));
  observed.inlay_hints = TRY(inspect_boolean_setting(inlay_hints, kInlayHints, label));
  observed.documentation_popup = TRY(inspect_boolean_setting(code_insight, kDocumentationPopup, label));
  observed.quick_documentation = TRY(inspect_boolean_setting(editor, kQuickDocumentation, label));
  observed.breadcrumbs = TRY(inspect_boolean_setting(editor, kBreadcrumbs, label));
  observed.sticky_lines = TRY(inspect_boolean_setting(editor, kStickyLines, label));
  observed.declarative = TRY(inspect_declarative_settings(declarative, label));
  std::vector<Node> markers;
  // Scans from the document node, not from the application element, so a marker before or after
  // the root is found too and then refused by the parent test. Comments without the prefix are
  // ignored.
  for (auto node : document->root().descendants()) {
    if (node.kind() == xml_metadata::NodeKind::comment &&
        text::trim(node.text().value_or("")).starts_with(kEditorMarkerPrefix)) {
      markers.push_back(node);
    }
  }
  if (markers.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE editor settings `{}` contain multiple transaction markers", label)));
  }
  if (!markers.empty()) {
    auto marker = markers.front();
    if (marker.parent() != root) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE editor settings `{}` place a transaction marker outside the application root", label)));
    }
    // Blanks around the comment text are trimmed first; all that follows the prefix must then form
    // a valid id.
    auto id = text::trim(marker.text().value_or("")).substr(kEditorMarkerPrefix.size());
    if (!valid_transaction_id(id)) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE editor settings `{}` contain an invalid transaction marker", label)));
    }
    observed.transaction_marker = ObservedEditorMarker{marker.range(), std::string(id)};
  }
  observed.root = root.range();
  // The copy travels with the ranges, so the exact source of an option or entry can still be cut
  // out after the parsed document is gone.
  observed.text = std::string(text);
  observed.root_is_empty = node_is_semantically_empty(root);
  return observed;
}

// The result is a reference into `observed` and follows its lifetime and changes. A spec equal to
// none of the first five falls through to sticky_lines, so a new spec needs its own line here.
const ObservedEditorBoolean& boolean_setting_for_spec(const ObservedEditorSettings& observed,
                                                      const EditorBooleanSpec& spec) {
  if (spec == kCodeVision) return observed.code_vision;
  if (spec == kInlayHints) return observed.inlay_hints;
  if (spec == kDocumentationPopup) return observed.documentation_popup;
  if (spec == kQuickDocumentation) return observed.quick_documentation;
  if (spec == kBreadcrumbs) return observed.breadcrumbs;
  return observed.sticky_lines;
}

// Empty both without a text and without the option. Comparing the result with a stored
// original_option_xml thus covers absence as well, since two empty optionals are equal.
std::optional<std::string> observed_option_xml(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec) {
  const auto& leaf = boolean_setting_for_spec(observed, spec);
  if (!observed.text || !leaf.option) return std::nullopt;
  return range_text(*observed.text, *leaf.option);
}

// Works for any listed provider, managed or not, and is empty when the entry or the text is
// absent.
std::optional<std::string> observed_declarative_entry_xml(const ObservedEditorSettings& observed,
                                                          std::string_view provider_id) {
  auto it = observed.declarative.providers.find(std::string(provider_id));
  if (!observed.text || it == observed.declarative.providers.end()) return std::nullopt;
  return range_text(*observed.text, it->second.range);
}

// Checks the range before cutting, which range_text does not. Without a range the result is empty
// whether or not there is a text. A range without a text is refused, as is one that is reversed,
// runs past the end or splits a UTF-8 character.
Result<std::optional<std::string>> captured_editor_xml(const std::optional<std::string>& text,
                                                       const std::optional<SourceRange>& range) {
  if (!range) return std::optional<std::string>();
  if (!text) return std::unexpected(refusal("Lightweight IDE editor XML range exists without a settings file"));
  // A cut may fall at the end of the text or before the first byte of a character. For a letter
  // stored as the bytes C3 A9, offset 0 passes because C3 & C0 is C0, while offset 1 fails because
  // A9 & C0 is 80, the mark of a continuation byte.
  const auto boundary = [&](std::size_t at) {
    return at == text->size() || (at < text->size() && (static_cast<unsigned char>((*text)[at]) & 0xC0) != 0x80);
  };
  if (range->start > range->end || range->end > text->size() || !boundary(range->start) || !boundary(range->end)) {
    return std::unexpected(refusal("Lightweight IDE editor XML range is internally inconsistent"));
  }
  return std::optional<std::string>(range_text(*text, *range));
}

// `observed` must have been taken from `text`, because the offsets of its root are applied to it.
// The caller makes sure that the component is absent; a second one would make the next inspection
// refuse.
Result<std::string> insert_empty_editor_component(std::string_view text, const ObservedEditorSettings& observed,
                                                  std::string_view component) {
  if (!observed.root) return std::unexpected(refusal("Lightweight IDE editor XML has no application root"));
  return insert_child_element(text, observed.root->start, observed.root->end, "application",
                              fmt::format(R"(<component name="{}" />)", component));
}

// Replaces the option where it exists, else adds it to its component, else creates the component
// and goes round again. The second pass is the last: after the insertion the component is either
// visible or the call refuses. On entry `observed` must describe `text`.
Result<std::string> upsert_boolean_option_xml(std::string text, ObservedEditorSettings observed,
                                              const EditorBooleanSpec& spec, std::string_view fragment) {
  while (true) {
    const auto& leaf = boolean_setting_for_spec(observed, spec);
    if (leaf.option) return replace_range(text, leaf.option->start, leaf.option->end, fragment);
    if (leaf.component) {
      return insert_child_element(text, leaf.component->start, leaf.component->end, "component", fragment);
    }
    text = TRY(insert_empty_editor_component(text, observed, spec.component));
    // The insertion moved the offsets, so they are measured again before the next pass splices at
    // them.
    observed = TRY(inspect_editor_settings_xml(text, "<managed editor.xml>"));
    if (!boolean_setting_for_spec(observed, spec).component) {
      return std::unexpected(refusal("Lightweight IDE could not render disabled editor features"));
    }
  }
}

// Forces the managed spelling even on an option that already says false in another form; the
// captured source text is what brings the old form back.
Result<std::string> upsert_boolean_setting(std::string text, ObservedEditorSettings observed,
                                           const EditorBooleanSpec& spec) {
  return upsert_boolean_option_xml(std::move(text), std::move(observed), spec, managed_option_xml(spec));
}

// Replaces a listed entry in place, else adds it to the map, building missing containers from the
// outside in. Each pass adds one level and then inspects the text again, so the next pass finds
// that level by its new range.
Result<std::string> upsert_declarative_entry_xml(std::string text, ObservedEditorSettings observed,
                                                 std::string_view provider_id, std::string_view fragment) {
  // Four passes are the worst case. With nothing present, pass 0 adds the component, pass 1 the
  // option, pass 2 the map, and pass 3 inserts the entry and returns. Running out of passes means
  // an added level did not show up in the inspection.
  for (int level = 0; level < 4; ++level) {
    const auto& declarative = observed.declarative;
    auto listed = declarative.providers.find(std::string(provider_id));
    if (listed != declarative.providers.end()) {
      return replace_range(text, listed->second.range.start, listed->second.range.end, fragment);
    }
    if (declarative.map)
      return insert_child_element(text, declarative.map->start, declarative.map->end, "map", fragment);
    if (declarative.option) {
      text = TRY(insert_child_element(text, declarative.option->start, declarative.option->end, "option", "<map />"));
    } else if (declarative.component) {
      text = TRY(insert_child_element(text, declarative.component->start, declarative.component->end, "component",
                                      fmt::format(R"(<option name="{}" />)", kDeclarativeOption)));
    } else {
      text = TRY(insert_empty_editor_component(text, observed, kDeclarativeComponent));
    }
    observed = TRY(inspect_editor_settings_xml(text, "<managed editor.xml>"));
  }
  return std::unexpected(refusal("Lightweight IDE could not render disabled editor features"));
}

// Sets three booleans and the managed providers to false on top of what the text already holds.
// Quick documentation, breadcrumbs and sticky lines are observed elsewhere but not changed here,
// and no marker is added yet.
Result<std::string> render_enabled_editor_settings(const ObservedEditorSettings& observed) {
  // An absent file starts from an empty root, so the insertions have something to attach to.
  // capture_editor_original stores file_existed as false in that case, which lets a restore remove
  // the file instead of leaving this shell behind.
  std::string text = observed.text.value_or("<application />\n");
  for (const auto* spec : {&kCodeVision, &kInlayHints, &kDocumentationPopup}) {
    // Measured in every pass, because an option inserted for one setting shifts whatever stands
    // behind it.
    auto current = TRY(inspect_editor_settings_xml(text, "<managed editor.xml>"));
    text = TRY(upsert_boolean_setting(std::move(text), std::move(current), *spec));
  }
  for (auto provider : kManagedProviderIds) {
    auto current = TRY(inspect_editor_settings_xml(text, "<managed editor.xml>"));
    text =
        TRY(upsert_declarative_entry_xml(std::move(text), std::move(current), provider, managed_entry_xml(provider)));
  }
  // The finished text is read back and tested against the goal. Comparing an optional with false
  // needs an explicit false, so an absent code vision or inlay value fails; the popup test is
  // looser and fails on an explicit true alone.
  auto managed = TRY(inspect_editor_settings_xml(text, "<managed editor.xml>"));
  bool disabled = managed.code_vision.value == false && managed.inlay_hints.value == false &&
                  managed.documentation_popup.value != true;
  for (auto provider : kManagedProviderIds) {
    auto it = managed.declarative.providers.find(std::string(provider));
    disabled = disabled && it != managed.declarative.providers.end() && !it->second.value;
  }
  if (!disabled) return std::unexpected(refusal("Lightweight IDE could not render disabled editor features"));
  return text;
}

// Adds a comment with the transaction id inside the root once the settings are in place. While
// that marker stands, editor_observed_is_restorable demands a match of the whole file, not just of
// the managed leaves.
Result<std::string> render_transient_editor_settings(const ObservedEditorSettings& observed,
                                                     std::string_view transaction_id) {
  if (!valid_transaction_id(transaction_id)) {
    return std::unexpected(refusal("Lightweight IDE editor transaction id is invalid"));
  }
  auto managed_text = TRY(render_enabled_editor_settings(observed));
  // The root is measured on the rendered text; the one in `observed` belongs to the earlier text
  // and is absent when there was no file.
  auto managed = TRY(inspect_editor_settings_xml(managed_text, "<managed editor.xml>"));
  if (!managed.root) return std::unexpected(refusal("Lightweight IDE editor XML has no application root"));
  auto transient = TRY(insert_child_element(managed_text, managed.root->start, managed.root->end, "application",
                                            transaction_marker(kEditorMarkerPrefix, transaction_id)));
  // Comes last so that the candidate is checked with the marker in it.
  return validate_rendered_candidate(std::move(transient), kSettingsCandidateLimit, "editor.xml candidate");
}

// Allows the managed form, the original form, or absence where the option was absent before. The
// popup gets no exception here: if its original option was present and has since been deleted,
// `current` is empty and the answer is no.
bool stored_boolean_leaf_is_restorable(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                       const std::optional<std::string>& original_option_xml) {
  auto current = observed_option_xml(observed, spec);
  if (current == managed_option_xml(spec)) return true;
  if (original_option_xml) return current == original_option_xml;
  return !current;
}

// Compares source text, so a changed value and mere respacing both count as different, while
// absent equals absent.
bool editor_boolean_leaf_matches_original(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                          const StoredBooleanOriginal& original) {
  return observed_option_xml(observed, spec) == original.original_option_xml;
}

// Gives the popup one more way to pass than stored_boolean_leaf_is_restorable: its option may have
// vanished. For code vision and inlay hints a vanished option passes only where it was absent
// originally.
bool editor_boolean_leaf_is_restorable(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                       const StoredBooleanOriginal& original) {
  auto current = observed_option_xml(observed, spec);
  return current == original.original_option_xml || current == managed_option_xml(spec) || (is_popup(spec) && !current);
}

// Takes one leaf back to its original source and returns the text unchanged if it is there
// already. The leaf is judged again here, so a value that is neither managed nor original is
// refused even when the caller has not checked it.
Result<std::string> restore_boolean_editor_leaf(std::string_view text, const EditorBooleanSpec& spec,
                                                const StoredBooleanOriginal& original) {
  auto observed = TRY(inspect_editor_settings_xml(text, "<restoring editor option>"));
  auto current = observed_option_xml(observed, spec);
  if (current == original.original_option_xml) return std::string(text);
  if (current != managed_option_xml(spec) && !(is_popup(spec) && !current)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE found an ambiguous change to `{}.{}` while restoring editor.xml",
                            spec.component, spec.option)));
  }
  // For the popup this also rebuilds a component that vanished together with its option, since the
  // upsert creates what is missing.
  if (original.original_option_xml) {
    return upsert_boolean_option_xml(std::string(text), std::move(observed), spec, *original.original_option_xml);
  }
  // The option exists at this point: without an original text an absent option would have matched
  // above and returned, so `current` is the managed form and the dereference holds.
  const auto& option = *boolean_setting_for_spec(observed, spec).option;
  return remove_element_preserving_layout(text, option.start, option.end);
}

namespace {

// The containers the original says existed are present.
bool original_containers_present(const ObservedEditorSettings& observed, const StoredEditorOriginalState& original,
                                 bool allow_dropped_popup_component) {
  if (original.file_existed && !observed.text) return false;
  if (original.code_vision.component_existed && !observed.code_vision.component) return false;
  if (original.inlay_hints.component_existed && !observed.inlay_hints.component) return false;
  // The popup component may be missing if the managed option was all it held, because nothing else
  // was lost with it and restoring the option brings it back. If it held more, its absence is a
  // foreign change.
  if (original.documentation_popup.component_existed && !observed.documentation_popup.component &&
      !(allow_dropped_popup_component && original.documentation_popup.component_had_only_managed_option)) {
    return false;
  }
  const auto& declarative = original.declarative;
  if (declarative.component_existed && !observed.declarative.component) return false;
  if (declarative.option_existed && !observed.declarative.option) return false;
  if (declarative.map_existed && !observed.declarative.map) return false;
  return true;
}

}  // namespace

// True while the file is still the exact transient text of this transaction. The marker id ties it
// to the transaction and the SHA-256 covers the whole text, so one changed byte in an unrelated
// setting makes it false. The phase `applied` rules it out at once.
bool editor_observed_is_transient_managed(const ObservedEditorSettings& observed,
                                          const LightweightEditorProvenance& state) {
  if (state.phase == LightweightIdeTransactionPhase::applied) return false;
  if (observed.code_vision.value != false || observed.inlay_hints.value != false ||
      observed.documentation_popup.value == true) {
    return false;
  }
  // The ids come from the stored state, not from kManagedProviderIds, so the state decides which
  // providers must be listed and false.
  for (const auto& [provider, original] : state.original.declarative.providers) {
    auto it = observed.declarative.providers.find(provider);
    if (it == observed.declarative.providers.end() || it->second.value) return false;
  }
  return observed.transaction_marker && observed.transaction_marker->transaction_id == state.transaction_id &&
         observed.text && sha256_hex(*observed.text) == state.expected_transient_sha256;
}

// With a marker the file must match as a whole. Without one the managed leaves are judged one by
// one, so edits elsewhere in the file do not block a restore. Containers that existed before must
// still be there, apart from the popup exception.
bool editor_observed_is_restorable(const ObservedEditorSettings& observed, const LightweightEditorProvenance& state) {
  if (observed.transaction_marker) return editor_observed_is_transient_managed(observed, state);
  const auto& original = state.original;
  if (!original_containers_present(observed, original, true)) return false;
  if (!editor_boolean_leaf_is_restorable(observed, kCodeVision, original.code_vision) ||
      !editor_boolean_leaf_is_restorable(observed, kInlayHints, original.inlay_hints) ||
      !editor_boolean_leaf_is_restorable(observed, kDocumentationPopup, original.documentation_popup)) {
    return false;
  }
  for (const auto& [provider, entry] : original.declarative.providers) {
    auto current = observed_declarative_entry_xml(observed, provider);
    // An entry that was absent before and is absent now passes as two empty optionals. One that
    // was absent and now says true matches neither form and blocks the restore.
    if (!(current == entry.original_entry_xml || current == managed_entry_xml(provider))) return false;
  }
  return true;
}

// Describes the end of a restore: no marker, the old containers present, and the original source
// in each managed leaf. The popup exception does not apply. Containers that are new since the
// capture do not count against it, because they may hold content added later.
bool editor_observed_matches_original(const ObservedEditorSettings& observed,
                                      const LightweightEditorProvenance& state) {
  if (observed.transaction_marker) return false;
  const auto& original = state.original;
  if (!original_containers_present(observed, original, false)) return false;
  if (!editor_boolean_leaf_matches_original(observed, kCodeVision, original.code_vision) ||
      !editor_boolean_leaf_matches_original(observed, kInlayHints, original.inlay_hints) ||
      !editor_boolean_leaf_matches_original(observed, kDocumentationPopup, original.documentation_popup)) {
    return false;
  }
  for (const auto& [provider, entry] : original.declarative.providers) {
    if (observed_declarative_entry_xml(observed, provider) != entry.original_entry_xml) return false;
  }
  return true;
}

// Works from the inside out, because removing an empty map can empty the option, and removing that
// can empty the component. Containers that existed before or hold anything now stay. If just the
// map and the option are new, both go when empty, while the component is kept even with nothing
// left in it.
Result<std::string> cleanup_created_declarative_containers(std::string text,
                                                           const StoredDeclarativeOriginal& original) {
  const auto remove_if_created_and_empty = [&](bool existed, std::string_view label, auto range_of,
                                               auto empty_of) -> Status {
    if (existed) return {};
    // Inspecting the text for each level makes range and emptiness reflect the removal before it.
    auto observed = TRY(inspect_editor_settings_xml(text, label));
    const auto& range = range_of(observed.declarative);
    if (range && empty_of(observed.declarative))
      text = remove_element_preserving_layout(text, range->start, range->end);
    return {};
  };
  TRY(remove_if_created_and_empty(
      original.map_existed, "<cleaning declarative provider map>",
      [](const ObservedDeclarativeSettings& d) -> const std::optional<SourceRange>& { return d.map; },
      [](const ObservedDeclarativeSettings& d) { return d.map_is_empty; }));
  TRY(remove_if_created_and_empty(
      original.option_existed, "<cleaning declarative provider option>",
      [](const ObservedDeclarativeSettings& d) -> const std::optional<SourceRange>& { return d.option; },
      [](const ObservedDeclarativeSettings& d) { return d.option_is_empty; }));
  TRY(remove_if_created_and_empty(
      original.component_existed, "<cleaning declarative component>",
      [](const ObservedDeclarativeSettings& d) -> const std::optional<SourceRange>& { return d.component; },
      [](const ObservedDeclarativeSettings& d) { return d.component_is_empty; }));
  return text;
}

// Decides whether the file is kept, rewritten or removed. Foreign changes to managed leaves are
// refused before the first edit. Then the marker goes, booleans and providers return to their
// captured source, and containers that are new and empty are dropped. The edits happen on a copy,
// so a refusal halfway leaves the observed text as it was.
Result<SettingsReplacement> render_restored_editor_settings(const ObservedEditorSettings& observed,
                                                            const LightweightEditorProvenance& state) {
  if (!editor_observed_is_restorable(observed, state)) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE found an ambiguous managed-setting change in `{}`; no editor setting was overwritten",
        "<restoring editor.xml>")));
  }
  if (!observed.text) {
    return std::unexpected(refusal("Lightweight IDE cannot restore managed editor settings from an absent editor.xml"));
  }
  const auto& original = state.original;
  std::string text = *observed.text;
  // Must be the first edit, because this range was measured on the untouched text; the later steps
  // inspect the current text themselves.
  if (observed.transaction_marker) {
    text = remove_element_preserving_layout(text, observed.transaction_marker->range.start,
                                            observed.transaction_marker->range.end);
  }
  text = TRY(restore_boolean_editor_leaf(text, kCodeVision, original.code_vision));
  text = TRY(restore_boolean_editor_leaf(text, kInlayHints, original.inlay_hints));
  text = TRY(restore_boolean_editor_leaf(text, kDocumentationPopup, original.documentation_popup));
  // Providers that were absent at capture are listed here too, with no original text, and for them
  // the managed entry is removed.
  for (const auto& [provider, entry] : original.declarative.providers) {
    auto current = TRY(inspect_editor_settings_xml(text, "<restoring declarative entry>"));
    auto observed_entry = observed_declarative_entry_xml(current, provider);
    if (observed_entry == entry.original_entry_xml) continue;
    if (observed_entry != managed_entry_xml(provider)) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE found an ambiguous change to declarative provider `{}` while restoring editor.xml",
          provider)));
    }
    if (entry.original_entry_xml) {
      text =
          TRY(upsert_declarative_entry_xml(std::move(text), std::move(current), provider, *entry.original_entry_xml));
    } else {
      auto listed = current.declarative.providers.find(provider);
      if (listed == current.declarative.providers.end()) {
        return std::unexpected(refusal(
            fmt::format("Lightweight IDE managed declarative provider `{}` disappeared during restore", provider)));
      }
      text = remove_element_preserving_layout(text, listed->second.range.start, listed->second.range.end);
    }
  }
  // Runs once the options are restored, because only then can a component that is new since the
  // capture be empty. If it has gained other content meanwhile, it stays.
  for (const auto* spec : {&kCodeVision, &kInlayHints, &kDocumentationPopup}) {
    const auto& leaf_original = spec == &kCodeVision   ? original.code_vision
                                : spec == &kInlayHints ? original.inlay_hints
                                                       : original.documentation_popup;
    if (leaf_original.component_existed) continue;
    auto current = TRY(inspect_editor_settings_xml(text, "<cleaning editor component>"));
    const auto& leaf = boolean_setting_for_spec(current, *spec);
    if (leaf.component && leaf.component_is_empty) {
      text = remove_element_preserving_layout(text, leaf.component->start, leaf.component->end);
    }
  }
  text = TRY(cleanup_created_declarative_containers(std::move(text), original.declarative));
  // The finished text is read back and compared without the popup exception, so a container or
  // leaf that did not return ends in a refusal instead of a write.
  auto restored = TRY(inspect_editor_settings_xml(text, "<restored editor.xml>"));
  if (!editor_observed_matches_original(restored, state)) {
    return std::unexpected(refusal("Lightweight IDE could not render the captured editor settings exactly"));
  }
  // A file that was absent at capture is removed only while its root is empty; if settings were
  // added in the meantime, it stays with those in it.
  if (!original.file_existed && restored.root_is_empty) return SettingsReplacement::remove();
  // Avoids a rewrite when no byte differs, as when the managed leaves were already in their
  // original form.
  if (text == *observed.text) return SettingsReplacement::keep();
  return SettingsReplacement::write(
      TRY(validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, "editor.xml candidate")));
}

// Must run before anything is rendered, or the managed values would be stored as the originals.
// The source text is kept beside each value so that spacing and attribute order come back too.
StoredEditorOriginalState capture_editor_original(const ObservedEditorSettings& observed) {
  const auto leaf = [&](const EditorBooleanSpec& spec) {
    const auto& current = boolean_setting_for_spec(observed, spec);
    return StoredBooleanOriginal{
        .component_existed = current.component.has_value(),
        .explicit_value = current.value,
        .original_option_xml = observed_option_xml(observed, spec),
        .component_had_only_managed_option =
            current.component && current.option && !current.component_has_other_content,
    };
  };
  StoredEditorOriginalState original;
  original.file_existed = observed.text.has_value();
  original.code_vision = leaf(kCodeVision);
  original.inlay_hints = leaf(kInlayHints);
  original.documentation_popup = leaf(kDocumentationPopup);
  original.declarative.component_existed = observed.declarative.component.has_value();
  original.declarative.option_existed = observed.declarative.option.has_value();
  original.declarative.map_existed = observed.declarative.map.has_value();
  for (auto provider : kManagedProviderIds) {
    // An absent provider still gets a record, with both fields empty. Without it the restore would
    // not visit that provider, and its managed entry would remain in the file.
    StoredMapEntryOriginal entry;
    auto it = observed.declarative.providers.find(std::string(provider));
    if (it != observed.declarative.providers.end()) entry.explicit_value = it->second.value;
    entry.original_entry_xml = observed_declarative_entry_xml(observed, provider);
    original.declarative.providers.emplace(std::string(provider), std::move(entry));
  }
  return original;
}

// Accepts a fragment that is one childless element filling the whole string, with the naming
// attribute and the value as its two attributes. A leading blank, a trailing line break, a comment
// beside it or a third attribute fails; the order of the attributes is free.
Status validate_exact_boolean_leaf_fragment(std::string_view fragment, std::string_view element,
                                            std::string_view naming_attribute, std::string_view expected_name,
                                            bool expected_value) {
  auto invalid = [] { return std::unexpected(refusal("invalid stored boolean leaf fragment")); };
  auto document = xml_metadata::parse(fragment);
  if (!document) return invalid();
  auto root = document->root_element();
  std::size_t top_level = 0;
  // Counts every top-level node, so a comment next to the element is noticed, which root_element
  // alone would not reveal.
  for (auto child : document->root().children()) {
    (void)child;
    ++top_level;
  }
  const auto& attributes = root.attributes();
  if (top_level != 1 || root.tag_name() != element || root.range() != SourceRange{0, fragment.size()} ||
      root.first_child() || attributes.size() != 2 || root.attribute(naming_attribute) != expected_name ||
      root.attribute("value") != (expected_value ? "true" : "false")) {
    return invalid();
  }
  return {};
}

// The stored fields describe one option from several sides, so they are tested against each other;
// any contradiction gives the same refusal, whichever test found it.
Status validate_stored_boolean_original(std::string_view label, std::string_view option_name,
                                        const StoredBooleanOriginal& original) {
  const auto inconsistent = [&] {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE editor state `{}` is internally inconsistent; refusing an ambiguous restore", label)));
  };
  // Holding the managed option alone presupposes both a component and an option text.
  if (original.component_had_only_managed_option && (!original.component_existed || !original.original_option_xml)) {
    return inconsistent();
  }
  // Value and source text are captured from the same option, so both are set or neither is. The
  // dereference of explicit_value below relies on this.
  if (original.explicit_value.has_value() != original.original_option_xml.has_value()) return inconsistent();
  if (original.explicit_value && !original.component_existed) return inconsistent();
  // A restore splices this text into editor.xml as it stands, so it must name this option and
  // agree with the stored value. A text that says true beside an explicit_value of false is
  // refused.
  if (original.original_option_xml &&
      !validate_exact_boolean_leaf_fragment(*original.original_option_xml, "option", "name", option_name,
                                            *original.explicit_value)) {
    return inconsistent();
  }
  return {};
}

}  // namespace velmora::lightweight_ide
