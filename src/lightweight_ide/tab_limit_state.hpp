#pragma once
// The tab-limit restoration state ".velmora-lightweight-ide.json" of a profile: the captured
// original of EDITOR_TAB_LIMIT, the transaction id and phase, and the digests of the expected
// transient and final texts. Written before ui.lnf.xml changes, removed after it is restored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/tab_limit_settings.hpp"

namespace velmora::lightweight_ide {

enum class LightweightIdeTransactionPhase { prepared, transient_applied, applied };
std::string_view phase_name(LightweightIdeTransactionPhase phase);

inline constexpr std::string_view kTabLimitStateSchema = "lightweight_ide_state.v1";
inline constexpr std::uint64_t kStateFileLimit = 524'288;

struct StoredOriginalState {
  LightweightIdeSettingState kind = LightweightIdeSettingState::file_absent;
  std::optional<std::uint64_t> tab_limit;
  bool file_existed = false;
  bool component_existed = false;
  std::optional<std::string> original_option_xml;
};

struct LightweightIdeProvenance {
  std::string schema_version{kTabLimitStateSchema};
  std::string profile_config_id;
  LightweightIdeTransactionPhase phase = LightweightIdeTransactionPhase::prepared;
  std::string transaction_id;
  std::string expected_transient_sha256;
  std::string expected_managed_sha256;
  StoredOriginalState original;
  std::uint64_t created_at_unix_ms = 0;
};

// A validated state with the exact text read or written: the next compare-and-replace's expectation.
struct LoadedProvenance {
  LightweightIdeProvenance state;
  std::string text;
};

Status validate_provenance(const LightweightIdeContext& context, const LightweightIdeProvenance& state);

// The captured option, alone in a UISettings component, reads back as `tab_limit`.
Status validate_stored_option_xml(std::string_view option_xml, std::uint64_t tab_limit);

// The exact bytes of the state file: two-space pretty JSON and one line feed, at most 524288 bytes.
Result<std::string> serialize_provenance_candidate(const LightweightIdeContext& context,
                                                   const LightweightIdeProvenance& state);

// A copy of the state with each of the phases serialises.
Status validate_provenance_phase_candidates(const LightweightIdeContext& context, const LightweightIdeProvenance& state,
                                            std::span<const LightweightIdeTransactionPhase> phases);

Result<std::optional<LoadedProvenance>> read_provenance(const LightweightIdeContext& context);

// Writes the state over `expected` (absent: the file must not exist).
Result<LoadedProvenance> persist_provenance(const LightweightIdeContext& context, const LightweightIdeProvenance& state,
                                            std::optional<std::string_view> expected);

}  // namespace velmora::lightweight_ide
