#pragma once
// The editor settings layer as a guarded, recoverable transaction: the editor restoration state
// ".velmora-lightweight-ide-editor.json", enable (capture, state "prepared", a marker-tagged
// transient editor.xml, the verified final form, state "applied") and the exact restore that
// removes the state last. A run stopped between two writes is finished by the next one. The
// caller holds the project and profile locks; every write is a compare-and-replace against the
// bytes this run read.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/editor_settings.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kEditorStateSchema = "lightweight_ide_editor_state.v1";

struct LoadedEditorProvenance {
  LightweightEditorProvenance state;
  std::string text;
};

enum class EditorManagementStatus { unmanaged, managed, recoverable };

// Reads the context's editor.xml (262144 bytes, label "editor.xml"); an absent file is the
// observation of an absent file.
Result<ObservedEditorSettings> read_observed_editor_settings_for_context(const LightweightIdeContext& context);

Result<std::optional<LoadedEditorProvenance>> read_editor_provenance(const LightweightIdeContext& context);
Status validate_editor_provenance(const LightweightIdeContext& context, const LightweightEditorProvenance& state);
Result<std::string> serialize_editor_provenance_candidate(const LightweightIdeContext& context,
                                                          const LightweightEditorProvenance& state);
Status validate_editor_provenance_phase_candidates(const LightweightIdeContext& context,
                                                   const LightweightEditorProvenance& state,
                                                   std::span<const LightweightIdeTransactionPhase> phases);
Result<LoadedEditorProvenance> persist_editor_provenance(const LightweightIdeContext& context,
                                                         const LightweightEditorProvenance& state,
                                                         std::optional<std::string_view> expected);
Status remove_editor_provenance_if_unchanged(const LightweightIdeContext& context, std::string_view expected);

Status apply_editor_settings_replacement(const LightweightIdeContext& context, const ObservedEditorSettings& observed,
                                         const SettingsReplacement& replacement);
Result<ObservedEditorSettings> observed_editor_after_replacement(const ObservedEditorSettings& observed,
                                                                 const SettingsReplacement& replacement);

// The transient text without its marker; it must show every managed value.
Result<std::string> render_final_editor_settings_from_transient_for_provider_ids(
    const ObservedEditorSettings& transient, std::span<const std::string> provider_ids);

bool editor_observed_is_final_fingerprint(const ObservedEditorSettings& observed,
                                          const LightweightEditorProvenance& state);
bool editor_observed_is_final_managed(const ObservedEditorSettings& observed, const LightweightEditorProvenance& state);

Result<EditorManagementStatus> editor_status_for_snapshot(std::string_view display_path,
                                                          const ObservedEditorSettings& observed,
                                                          const std::optional<LightweightEditorProvenance>& state);

// True when the run changed (with `preflight`: would change) the state file or editor.xml.
Result<bool> enable_lightweight_editor_settings(const LightweightIdeContext& context, bool preflight);
Result<bool> disable_lightweight_editor_settings(const LightweightIdeContext& context, bool dry_run);

}  // namespace velmora::lightweight_ide
