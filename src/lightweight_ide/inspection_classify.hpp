#pragma once
// What the active inspection profile is with respect to a restoration state (the user's original,
// the transient or final bytes the transaction wrote, or still managed in substance after Studio
// rewrote it), the one guarded write by which the mode replaces the profile file, and the
// recoverability check and migration of v1 and v2 states. The write runs under the caller's
// project and profile locks; a concurrent change fails it and the old bytes stay.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"

namespace velmora::lightweight_ide {

bool inspection_observed_matches_original(const ObservedInspectionProfile& observed,
                                          const LightweightInspectionProvenance& state);
bool inspection_observed_is_semantically_managed(const ObservedInspectionProfile& observed,
                                                 const LightweightInspectionProvenance& state);
bool inspection_observed_is_final_fingerprint(const ObservedInspectionProfile& observed,
                                              const LightweightInspectionProvenance& state);
bool inspection_observed_is_transient_managed(const ObservedInspectionProfile& observed,
                                              const LightweightInspectionProvenance& state);

// "Lightweight IDE found an ambiguous change in the active inspection profile under `{dir}`; no
// inspection setting was overwritten".
VelmoraError ambiguous_inspection_change(const std::filesystem::path& profiles_directory);

// Replaces the observed profile's exact text with `replacement` when the replacement keeps the
// profile's name and non-allowlisted tools and the selection still names the same file just
// before the rename.
Status apply_inspection_profile_replacement(const LightweightIdeContext& context,
                                            const ObservedInspectionProfile& observed, std::string_view replacement);

Status ensure_legacy_inspection_state_is_recoverable(const std::filesystem::path& profiles_directory,
                                                     const ObservedInspectionProfile& observed,
                                                     const LightweightInspectionProvenance& legacy);

struct MigratedInspectionState {
  ObservedInspectionProfile observed;
  LoadedInspectionProvenance state;
};

// Puts the legacy original back when needed, then replaces the legacy state file by `migrated`.
Result<MigratedInspectionState> migrate_legacy_inspection_provenance(const LightweightIdeContext& context,
                                                                     const ObservedInspectionProfile& observed,
                                                                     const LoadedInspectionProvenance& legacy,
                                                                     const LightweightInspectionProvenance& migrated);

}  // namespace velmora::lightweight_ide
