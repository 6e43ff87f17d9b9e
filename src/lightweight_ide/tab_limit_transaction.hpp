#pragma once
// The editor tab-limit transaction: enable sets EDITOR_TAB_LIMIT to 0 through a marker-tagged
// transient form and a verified final form, recording its phase in the tab-limit state before
// each step; disable restores the captured original and removes the state last. A run stopped
// at any point is finished by the next one from the state and the file alone. The caller holds
// the project and profile locks and passes in what it read.

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/tab_limit_settings.hpp"
#include "lightweight_ide/tab_limit_state.hpp"

namespace velmora::lightweight_ide {

enum class LightweightIdeStatus { disabled, managed_enabled, unmanaged_enabled, enable_pending };
std::string_view status_name(LightweightIdeStatus status);

struct LightweightIdeOriginalState {
  LightweightIdeSettingState kind = LightweightIdeSettingState::file_absent;
  std::optional<std::uint64_t> tab_limit;
};

// The tab-limit fields of the "lightweight_ide.v1" report.
struct TabLimitReport {
  std::string schema_version = "lightweight_ide.v1";
  std::string project_root;
  std::string profile_config_path;
  std::string settings_path;
  std::string state_path;
  std::optional<bool> requested_enabled;
  bool effective_enabled = false;
  bool managed = false;
  LightweightIdeSettingState current_state = LightweightIdeSettingState::file_absent;
  std::optional<std::uint64_t> current_tab_limit;
  std::optional<LightweightIdeOriginalState> original_state;
  LightweightIdeStatus status = LightweightIdeStatus::disabled;
  bool changed = false;
  bool dry_run = false;
  std::string message;
};

Result<TabLimitReport> enable_lightweight_ide(const LightweightIdeContext& context, const ObservedSettings& observed,
                                              const std::optional<LoadedProvenance>& provenance, bool dry_run);

Result<TabLimitReport> disable_lightweight_ide(const LightweightIdeContext& context, const ObservedSettings& observed,
                                               const std::optional<LoadedProvenance>& provenance, bool dry_run);

Result<TabLimitReport> report_for_snapshot(const LightweightIdeContext& context, const ObservedSettings& observed,
                                           const std::optional<LightweightIdeProvenance>& state,
                                           std::optional<bool> requested_enabled, bool dry_run, bool changed,
                                           std::string message);

bool observed_is_final_managed(const ObservedSettings& observed, const LightweightIdeProvenance& state);
bool observed_is_transient_managed(const ObservedSettings& observed, const LightweightIdeProvenance& state);
bool observed_matches_original(const ObservedSettings& observed, const LightweightIdeProvenance& state);
bool observed_is_final_fingerprint(const ObservedSettings& observed, std::string_view expected_sha256);

}  // namespace velmora::lightweight_ide
