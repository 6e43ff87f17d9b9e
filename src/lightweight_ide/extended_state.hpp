#pragma once
// The extended restoration state ".velmora-lightweight-ide-extended.json" of a profile: the exact
// originals of every extended leaf (Quick Documentation, Breadcrumbs and Sticky Lines in
// editor.xml, the Project view at startup in ide.general.xml, README and Git incoming/outgoing
// in advancedSettings.xml, and the Project tool window of the workspace file), the capability
// dispositions and the transaction phase. A private file (0600), read strictly and validated
// against the context before anything is done with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/editor_settings.hpp"
#include "lightweight_ide/workspace_windows.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kExtendedStateSchema = "lightweight_ide_extended_state.v1";

struct StoredExtendedEditorOriginal {
  bool file_existed = false;
  bool component_existed = false;
  StoredBooleanOriginal quick_documentation;
  StoredBooleanOriginal breadcrumbs;
  std::optional<StoredBooleanOriginal> sticky_lines;
  bool operator==(const StoredExtendedEditorOriginal&) const = default;
};

struct StoredRegistryOriginal {
  bool file_existed = false;
  bool component_existed = false;
  std::optional<std::string> original_entry_xml;
  std::optional<bool> explicit_value;
  bool operator==(const StoredRegistryOriginal&) const = default;
};

struct StoredAdvancedOriginal {
  bool file_existed = false;
  bool component_existed = false;
  bool option_existed = false;
  bool map_existed = false;
  StoredMapEntryOriginal readme;
  std::optional<StoredMapEntryOriginal> git_incoming_outgoing;
  bool operator==(const StoredAdvancedOriginal&) const = default;
};

enum class StoredCapabilityDisposition { managed, not_applicable, unverified };

struct StoredWorkspaceDisposition {
  enum class Kind { managed, no_persisted_override, unverified };
  Kind kind = Kind::no_persisted_override;
  std::vector<StoredWorkspaceOriginal> windows;  // managed
  std::string reason;                            // unverified
  bool operator==(const StoredWorkspaceDisposition&) const = default;
};

struct LightweightExtendedProvenance {
  std::string schema_version{kExtendedStateSchema};
  std::string project_root_id;
  std::string profile_config_id;
  LightweightIdeTransactionPhase phase = LightweightIdeTransactionPhase::prepared;
  std::string transaction_id;
  StoredExtendedEditorOriginal editor;
  StoredRegistryOriginal registry;
  StoredAdvancedOriginal advanced;
  StoredCapabilityDisposition sticky_lines = StoredCapabilityDisposition::not_applicable;
  StoredCapabilityDisposition git_incoming_outgoing = StoredCapabilityDisposition::not_applicable;
  StoredWorkspaceDisposition workspace;
  std::uint64_t created_at_unix_ms = 0;
  bool operator==(const LightweightExtendedProvenance&) const = default;
};

struct LoadedExtendedProvenance {
  LightweightExtendedProvenance state;
  std::string text;
};

// "Lightweight IDE extended restoration state `{path}` is internally inconsistent" unless every
// rule of the record holds for this context.
Status validate_extended_provenance(const LightweightIdeContext& context, const LightweightExtendedProvenance& state);

// Two-space pretty JSON and one line feed; the text before it must be under 524288 bytes.
Result<std::string> serialize_extended_provenance_candidate(const LightweightIdeContext& context,
                                                            const LightweightExtendedProvenance& state);

Result<std::optional<LoadedExtendedProvenance>> read_extended_provenance(const LightweightIdeContext& context);

// Writes the state over `expected` (absent: the file must not exist).
Result<LoadedExtendedProvenance> persist_extended_provenance(const LightweightIdeContext& context,
                                                             const LightweightExtendedProvenance& state,
                                                             std::optional<std::string_view> expected);

// Removes the state only while it holds exactly `expected`.
Status remove_extended_provenance_if_unchanged(const LightweightIdeContext& context, std::string_view expected);

}  // namespace velmora::lightweight_ide
