/*
 * Turns editor.xml text into an observation, plans edits as new text, and records enough of the
 * earlier settings to undo them later. inspect_editor_settings_xml fills an ObservedEditorSettings
 * whose ranges are positions in the inspected text, so text and ranges belong together and the
 * ranges go stale after an edit. capture_editor_original turns an observation into stored
 * originals, which travel inside LightweightEditorProvenance with the phase, the marker id and two
 * hashes. The editor_observed_ predicates compare a later observation with that record, to tell an
 * unfinished change from one that can be, or already is, undone.
 */
#pragma once
// The Lightweight IDE's model of a profile's options/editor.xml: the managed boolean options and
// declarative inlay-hint providers, the inspection of a text into ranges and values, the managed,
// transient and restored renderings by layout-preserving edits, and the comparisons with the
// captured originals. Pure: nothing here reads or writes the disk. Messages name the display
// label the caller passes (a path, or a bracketed label for an intermediate text).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/tab_limit_state.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

// Component and option are both needed to identify a setting: three specs below share
// EditorSettings, and two options are called enabled.
struct EditorBooleanSpec {
  std::string_view component;
  std::string_view option;
  bool default_value = true;
  bool operator==(const EditorBooleanSpec&) const = default;
};

inline constexpr EditorBooleanSpec kCodeVision{"CodeVisionSettings", "enabled", true};
inline constexpr EditorBooleanSpec kInlayHints{"InlayHintsSettings", "enabled", true};
// With a default of false, a missing popup option already counts as off, so the managed checks
// accept its absence, while Code Vision and inlay hints must be written out as false.
inline constexpr EditorBooleanSpec kDocumentationPopup{"CodeInsightSettings", "AUTO_POPUP_JAVADOC_INFO", false};
// This spec and the two after it are observed but have no slot in StoredEditorOriginalState, so
// the provenance record holds no original for them.
inline constexpr EditorBooleanSpec kQuickDocumentation{"EditorSettings", "SHOW_QUICK_DOC_ON_MOUSE_OVER_ELEMENT", true};
inline constexpr EditorBooleanSpec kBreadcrumbs{"EditorSettings", "SHOW_BREADCRUMBS", true};
inline constexpr EditorBooleanSpec kStickyLines{"EditorSettings", "SHOW_STICKY_LINES", true};

inline constexpr std::string_view kDeclarativeComponent = "DeclarativeInlayHintsSettings";
inline constexpr std::string_view kDeclarativeOption = "providerIdToEnabled";
// A stored state must list exactly these ids, or the legacy three without java.implicit.types.
// Adding a fifth id would make states that list the present four fail validation, unless that set
// is accepted separately as well.
inline constexpr std::array<std::string_view, 4> kManagedProviderIds = {"groovy.implicit.null.argument",
                                                                        "groovy.local.variable.implicit.types",
                                                                        "java.implicit.types", "java.method.chains"};
inline constexpr std::string_view kEditorMarkerPrefix = "velmora:lightweight-ide-editor:";

// `<option name="{option}" value="false" />`
std::string managed_option_xml(const EditorBooleanSpec& spec);
// `<entry key="{id}" value="false" />`
std::string managed_entry_xml(std::string_view provider_id);

using xml_metadata::SourceRange;

// Absence has levels: no component, or a component without the option. In both cases value is
// empty, which is not the same as an explicit false and compares unequal to it.
struct ObservedEditorBoolean {
  std::optional<SourceRange> component;
  std::optional<SourceRange> option;
  std::optional<bool> value;
  bool component_is_empty = false;
  bool component_has_other_content = false;
};

struct ObservedDeclarativeEntry {
  SourceRange range;
  bool value = false;
};

// Mirrors the nesting of component, option, map and entries. An id missing from providers has no
// entry in the text, which the managed checks treat as not switched off.
struct ObservedDeclarativeSettings {
  std::optional<SourceRange> component;
  std::optional<SourceRange> option;
  std::optional<SourceRange> map;
  std::map<std::string, ObservedDeclarativeEntry> providers;
  bool component_is_empty = false;
  bool option_is_empty = false;
  bool map_is_empty = false;
};

// The range is what gets cut from the transient text to give the final text; the id is the one
// passed to render_transient_editor_settings.
struct ObservedEditorMarker {
  SourceRange range;
  std::string transaction_id;
};

// A default-constructed value stands for an absent file: no text, no root, nothing observed. A
// file of zero bytes is different, since its text is present and goes through the parser.
struct ObservedEditorSettings {
  std::optional<SourceRange> root;
  ObservedEditorBoolean code_vision;
  ObservedEditorBoolean inlay_hints;
  ObservedEditorBoolean documentation_popup;
  ObservedEditorBoolean quick_documentation;
  ObservedEditorBoolean breadcrumbs;
  ObservedEditorBoolean sticky_lines;
  ObservedDeclarativeSettings declarative;
  std::optional<ObservedEditorMarker> transaction_marker;
  std::optional<std::string> text;  // absent for an absent file
  bool root_is_empty = true;
};

// Keeps the option's source text beside its value, so its original spelling is not lost.
// component_had_only_managed_option matters when the component is later found missing.
struct StoredBooleanOriginal {
  bool component_existed = false;
  std::optional<bool> explicit_value;
  std::optional<std::string> original_option_xml;
  bool component_had_only_managed_option = false;
  bool operator==(const StoredBooleanOriginal&) const = default;
};

// Both fields are set or both are empty. With explicit_value true, original_entry_xml must be an
// entry element with that provider's key and the value true; two empty fields mean there was no
// such entry.
struct StoredMapEntryOriginal {
  std::optional<bool> explicit_value;
  std::optional<std::string> original_entry_xml;
  bool operator==(const StoredMapEntryOriginal&) const = default;
};

// The flags follow the nesting: map_existed needs option_existed, which needs component_existed.
// An entry may carry an original only when all three are true.
struct StoredDeclarativeOriginal {
  bool component_existed = false;
  bool option_existed = false;
  bool map_existed = false;
  std::map<std::string, StoredMapEntryOriginal> providers;
  bool operator==(const StoredDeclarativeOriginal&) const = default;
};

// With file_existed false, each component_existed below must be false too, or validation rejects
// the state.
struct StoredEditorOriginalState {
  bool file_existed = false;
  StoredBooleanOriginal code_vision;
  StoredBooleanOriginal inlay_hints;
  StoredBooleanOriginal documentation_popup;
  StoredDeclarativeOriginal declarative;
  bool operator==(const StoredEditorOriginalState&) const = default;
};

// The phase moves from prepared to transient_applied to applied. Starting again over a stored
// state keeps its id, originals and creation time but computes both hashes anew, since other parts
// of the file may have changed.
struct LightweightEditorProvenance {
  std::string schema_version;
  std::string profile_config_id;
  LightweightIdeTransactionPhase phase = LightweightIdeTransactionPhase::prepared;
  std::string transaction_id;
  // Hash of the whole text with the marker in it; expected_managed_sha256 covers the same text
  // once the marker is cut out.
  std::string expected_transient_sha256;
  std::string expected_managed_sha256;
  StoredEditorOriginalState original;
  std::uint64_t created_at_unix_ms = 0;
};

// What an observation holds of every managed leaf, as the editor state records it.
StoredEditorOriginalState capture_editor_original(const ObservedEditorSettings& observed);

Result<ObservedEditorSettings> inspect_editor_settings_xml(std::string_view text, std::string_view label);

// An absent component is an empty optional inside a successful result, and the two inspect
// functions below take that empty optional as input.
Result<std::optional<xml_metadata::Node>> find_editor_component(const xml_metadata::Node& root, std::string_view name,
                                                                std::string_view label);
Result<ObservedEditorBoolean> inspect_boolean_setting(const std::optional<xml_metadata::Node>& component,
                                                      const EditorBooleanSpec& spec, std::string_view label);
Result<ObservedDeclarativeSettings> inspect_declarative_settings(const std::optional<xml_metadata::Node>& component,
                                                                 std::string_view label);

const ObservedEditorBoolean& boolean_setting_for_spec(const ObservedEditorSettings& observed,
                                                      const EditorBooleanSpec& spec);

// The exact source text of the spec's option, or of a provider's entry.
std::optional<std::string> observed_option_xml(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec);
std::optional<std::string> observed_declarative_entry_xml(const ObservedEditorSettings& observed,
                                                          std::string_view provider_id);
Result<std::optional<std::string>> captured_editor_xml(const std::optional<std::string>& text,
                                                       const std::optional<SourceRange>& range);

Result<std::string> insert_empty_editor_component(std::string_view text, const ObservedEditorSettings& observed,
                                                  std::string_view component);
// Text and observed must describe the same bytes, because the edit positions come from observed. A
// further edit needs the returned text inspected again.
Result<std::string> upsert_boolean_option_xml(std::string text, ObservedEditorSettings observed,
                                              const EditorBooleanSpec& spec, std::string_view fragment);
Result<std::string> upsert_boolean_setting(std::string text, ObservedEditorSettings observed,
                                           const EditorBooleanSpec& spec);
Result<std::string> upsert_declarative_entry_xml(std::string text, ObservedEditorSettings observed,
                                                 std::string_view provider_id, std::string_view fragment);

Result<std::string> render_enabled_editor_settings(const ObservedEditorSettings& observed);
// Gives the managed text plus a marker carrying transaction_id. Cutting out the marker must leave
// the final managed text, so this rendering decides both expected hashes.
Result<std::string> render_transient_editor_settings(const ObservedEditorSettings& observed,
                                                     std::string_view transaction_id);
Result<std::string> restore_boolean_editor_leaf(std::string_view text, const EditorBooleanSpec& spec,
                                                const StoredBooleanOriginal& original);
// Returns a replacement rather than plain text because undoing may mean removing a file that did
// not exist before.
Result<SettingsReplacement> render_restored_editor_settings(const ObservedEditorSettings& observed,
                                                            const LightweightEditorProvenance& state);
// Removes the declarative map, option and component that did not exist before and are empty now.
Result<std::string> cleanup_created_declarative_containers(std::string text, const StoredDeclarativeOriginal& original);

bool editor_boolean_leaf_matches_original(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                          const StoredBooleanOriginal& original);
bool editor_boolean_leaf_is_restorable(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                       const StoredBooleanOriginal& original);
bool stored_boolean_leaf_is_restorable(const ObservedEditorSettings& observed, const EditorBooleanSpec& spec,
                                       const std::optional<std::string>& original_option_xml);
// True is the go-ahead both for starting an enable over the present file and for undoing one.
bool editor_observed_is_restorable(const ObservedEditorSettings& observed, const LightweightEditorProvenance& state);
bool editor_observed_matches_original(const ObservedEditorSettings& observed, const LightweightEditorProvenance& state);
// Recognises the marked text that stands between the two settings writes, so an interrupted enable
// can be finished instead of refused.
bool editor_observed_is_transient_managed(const ObservedEditorSettings& observed,
                                          const LightweightEditorProvenance& state);

// One `element` leaf named by `naming_attribute` = `expected_name` with value "true"/"false".
Status validate_exact_boolean_leaf_fragment(std::string_view fragment, std::string_view element,
                                            std::string_view naming_attribute, std::string_view expected_name,
                                            bool expected_value);
Status validate_stored_boolean_original(std::string_view label, std::string_view option_name,
                                        const StoredBooleanOriginal& original);

}  // namespace velmora::lightweight_ide
