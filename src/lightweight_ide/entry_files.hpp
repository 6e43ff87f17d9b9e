/*
 * Moves a Studio options file between three forms: its text, an ObservedEntryFile that adds the
 * source ranges of the nested elements, and new text with managed entries changed or put back.
 * Enabling and restoring both start from a fresh observation plus the stored provenance, and hand
 * the result back to the caller for writing. An observation describes only the text it was made
 * from, so the file has to be read again after a write before it is compared with the stored
 * values.
 */
#pragma once
// Boolean entry files of a Studio profile (options/ide.general.xml's Registry entries and
// options/advancedSettings.xml's settings map) and the extended editor options: strict
// inspection, the managed rendering by layout-preserving edits, and the exact leaf-by-leaf
// restore that removes only the containers the mode created. Only read_boolean_entry_file
// touches the disk, to read one file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/editor_settings.hpp"
#include "lightweight_ide/extended_state.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kProjectViewKey = "ide.open.project.view.on.startup";
inline constexpr std::string_view kReadmeKey = "ide.open.readme.md.on.startup";
inline constexpr std::string_view kGitIncomingOutgoingKey = "git.update.incoming.outgoing.info";

// The range is a position in the inspected text, so an edit to that text makes it stale.
struct ObservedEntry {
  SourceRange range;
  bool value = false;
};

// A missing optional means that the element was not found. capture_extended_provenance turns these
// has_value() results into the stored flags that later tell a container that was already there
// from one the mode added.
struct ObservedEntryFile {
  std::optional<SourceRange> root;
  std::optional<SourceRange> component;
  std::optional<SourceRange> option;
  std::optional<SourceRange> map;
  // Without a value there was no file to read, which is stored as file_existed = false. Otherwise
  // this is the text that the writer receives together with the candidate rendered from it.
  std::optional<std::string> text;
  std::map<std::string, ObservedEntry> entries;  // managed keys only
  // Starts true, unlike the three flags below, so a default-constructed observation has no root
  // and reports nothing inside one.
  bool root_is_empty = true;
  bool component_is_empty = false;
  bool option_is_empty = false;
  bool map_is_empty = false;
};

// The entry file's layout: its component, the option holding the map (none: entries sit in the
// component) and the managed keys.
struct EntryFileShape {
  // A view and not a copy, so the characters must outlive the shape; the keys below own theirs.
  std::string_view component;
  std::optional<std::string_view> option;
  std::vector<std::string> keys;
};

Result<ObservedEntryFile> inspect_boolean_entry_file_xml(std::string_view text, std::string_view label,
                                                         const EntryFileShape& shape);
Result<ObservedEntryFile> read_boolean_entry_file(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& path, std::string_view read_label,
                                                  const EntryFileShape& shape);

// Disabling compares this with the stored entry XML after the restore. Two empty optionals compare
// equal, so an entry that was absent before must be absent again.
std::optional<std::string> observed_entry_xml(const ObservedEntryFile& observed, std::string_view key);
bool entry_leaf_is_managed(const ObservedEntryFile& observed, std::string_view key);
bool entry_leaf_is_restorable(const ObservedEntryFile& observed, std::string_view key,
                              const std::optional<std::string>& original_entry_xml);
// Has to run before the mode first changes the key, because the result is what a restore goes back
// to.
StoredMapEntryOriginal capture_map_entry_original(const ObservedEntryFile& observed, std::string_view key);
Status validate_stored_entry_fragment(std::string_view key, const std::optional<bool>& value,
                                      const std::optional<std::string>& entry_xml);

// The ranges in the observation are positions in the text, so both arguments must belong together.
Result<std::string> upsert_entry_file(std::string text, ObservedEntryFile observed, const EntryFileShape& shape,
                                      std::string_view key);
Result<std::string> render_enabled_entry_file(const ObservedEntryFile& observed, const EntryFileShape& shape,
                                              std::string_view candidate);
Result<std::string> restore_entry_leaf(std::string_view text, const EntryFileShape& shape, std::string_view key,
                                       const std::optional<std::string>& original_entry_xml);

// For example, with the file and component flags true and the option and map flags false, only the
// option and the map may be removed again.
struct EntryContainersOriginal {
  bool file_existed = false;
  bool component_existed = false;
  bool option_existed = false;
  bool map_existed = false;
};
Result<SettingsReplacement> cleanup_created_entry_containers(std::string text, const EntryFileShape& shape,
                                                             const EntryContainersOriginal& original,
                                                             std::string_view candidate);

EntryFileShape registry_shape();

// The context's advancedSettings.xml (README and Git incoming/outgoing entries) and ide.general.xml
// (the Registry's Project-view entry), read bounded and inspected.
Result<ObservedEntryFile> read_advanced_optimization_settings(const LightweightIdeContext& context);
Result<ObservedEntryFile> read_registry_optimization_settings(const LightweightIdeContext& context);
EntryFileShape advanced_shape(const LightweightExtendedProvenance& state);

// An empty optional means there is nothing to write, and enabling then keeps the file; a failure
// travels in the outer Result.
Result<std::optional<std::string>> render_enabled_registry(const ObservedEntryFile& observed,
                                                           const LightweightExtendedProvenance& state);
Result<std::optional<std::string>> render_enabled_advanced(const ObservedEntryFile& observed,
                                                           const LightweightExtendedProvenance& state);
Result<SettingsReplacement> render_restored_registry(const ObservedEntryFile& observed,
                                                     const LightweightExtendedProvenance& state);
Result<SettingsReplacement> render_restored_advanced(const ObservedEntryFile& observed,
                                                     const LightweightExtendedProvenance& state);
std::vector<std::pair<std::string, StoredMapEntryOriginal>> advanced_owned_entries(
    const LightweightExtendedProvenance& state);
bool advanced_entries_match_original(const ObservedEntryFile& observed, const LightweightExtendedProvenance& state);

Result<std::optional<std::string>> render_enabled_extended_editor(const ObservedEditorSettings& observed,
                                                                  const LightweightExtendedProvenance& state);
Result<SettingsReplacement> render_restored_extended_editor(const ObservedEditorSettings& observed,
                                                            const LightweightExtendedProvenance& state);
bool extended_editor_is_managed(const ObservedEditorSettings& observed, const LightweightExtendedProvenance& state);
// Called on settings read again after the restore. If it returns false, disabling stops with the
// provenance still stored.
bool extended_editor_matches_original(const ObservedEditorSettings& observed,
                                      const LightweightExtendedProvenance& state);

}  // namespace velmora::lightweight_ide
