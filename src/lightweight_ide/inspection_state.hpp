#pragma once
// The inspection restoration state ".velmora-lightweight-ide-inspections.json" in the project's
// `.idea/settings` (owner-only): the exact bytes of the profile the mode replaced, the project and
// Studio profile it belongs to, the transaction id and phase, and the digests of the transient and
// final forms. Schema v3 is written; v2 (the unlocked allowlist) and v1 (every inspection off) are
// still read until an enable migrates them.

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/tab_limit_state.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kInspectionStateSchemaV3 = "lightweight_ide_inspection_state.v3";
inline constexpr std::string_view kInspectionStateSchemaV2 = "lightweight_ide_inspection_state.v2";
inline constexpr std::string_view kInspectionStateSchemaV1 = "lightweight_ide_inspection_state.v1";
inline constexpr std::uint64_t kInspectionStateLimit = 4'194'304;

enum class InspectionStateFlavour { v1, v2, v3 };

struct LightweightInspectionProvenance {
  std::string schema_version{kInspectionStateSchemaV3};
  std::string project_root_id;
  std::string profile_config_id;
  std::string inspection_profile_relative_path;
  std::string inspection_profile_name;
  LightweightIdeTransactionPhase phase = LightweightIdeTransactionPhase::prepared;
  std::string transaction_id;
  std::string expected_transient_sha256;
  std::string expected_managed_sha256;
  std::string original_sha256;
  std::string original_profile;
  std::uint64_t created_at_unix_ms = 0;
  bool operator==(const LightweightInspectionProvenance&) const = default;
};

struct LoadedInspectionProvenance {
  LightweightInspectionProvenance state;
  std::string text;
  // What validation accepted when the state was read or written: the context's scope and the
  // state itself, so that a later check of the same state under the same context need not
  // render its forms again. Empty when it was not validated.
  std::string validated_scope;
  std::optional<LightweightInspectionProvenance> validated_state;
};

// The flavour of a known schema tag; nothing for any other text.
std::optional<InspectionStateFlavour> inspection_state_flavour(std::string_view schema_version);

// "Lightweight IDE inspection state `{path}` is internally inconsistent; refusing an ambiguous restore".
VelmoraError inconsistent_inspection_state(const LightweightIdeContext& context);

// The transient and final texts of the state's flavour rendered from `original` with `transaction_id`.
struct InspectionFormTexts {
  std::string transient;
  std::string managed;
};
Result<InspectionFormTexts> render_inspection_forms(const ObservedInspectionProfile& original,
                                                    std::string_view transaction_id, InspectionStateFlavour flavour,
                                                    std::string_view transient_label);

Status validate_inspection_provenance(const LightweightIdeContext& context,
                                      const LightweightInspectionProvenance& state);
// The same check of a loaded state; answered at once when the state is still what the read or
// write validated under a context of the same scope.
Status validate_loaded_inspection_provenance(const LightweightIdeContext& context,
                                             const LoadedInspectionProvenance& loaded);

Result<std::string> serialize_inspection_provenance_candidate(const LightweightIdeContext& context,
                                                              const LightweightInspectionProvenance& state);

Result<std::optional<LoadedInspectionProvenance>> read_inspection_provenance(const LightweightIdeContext& context);

// Writes the state over `expected` (absent: the file must not exist).
Result<LoadedInspectionProvenance> persist_inspection_provenance(const LightweightIdeContext& context,
                                                                 const LightweightInspectionProvenance& state,
                                                                 std::optional<std::string_view> expected);

// A new v3 state in phase "prepared" for the observed profile; nothing is written.
Result<LightweightInspectionProvenance> capture_inspection_provenance(const LightweightIdeContext& context,
                                                                      const ObservedInspectionProfile& observed);

}  // namespace velmora::lightweight_ide
