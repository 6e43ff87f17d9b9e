#pragma once
// Two small read-only summaries of a discovered project: its Minimal UI Theme state and its
// APD facts, copied from the inspections their own subsystems own.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_discovery/session.hpp"
#include "json/value.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::ide_discovery {

// Five flags, all always written. A failed inspection is reported as all five false, so that
// `inspection_available` false tells the app that the state is unknown.
struct IdeDiscoveryMinimalUiTheme {
  bool supports_configuration = false;
  bool inspection_available = false;
  bool managed_block_present = false;
  bool effective_enabled = false;
  bool web_resources_pending = false;

  bool operator==(const IdeDiscoveryMinimalUiTheme&) const = default;
};

// The theme record of a PolicyCenter project, and the inspection's error when it failed.
struct MinimalUiThemeSummary {
  IdeDiscoveryMinimalUiTheme theme;
  std::optional<VelmoraError> error;
};
MinimalUiThemeSummary summarize_minimal_ui_theme(const std::filesystem::path& project_root);

// The APD facts of an APD-managed project (nine keys, all always written).
struct IdeDiscoveryApdMetadata {
  bool is_apd = true;
  bool is_policycenter = false;
  bool manual_access_key_url_required = true;
  bool access_key_url_configured = false;
  bool browser_execution_allowed = false;
  bool network_execution_allowed = false;
  std::string entry_point;
  std::string token_popup_id;
  std::string token_textarea_selector;

  bool operator==(const IdeDiscoveryApdMetadata&) const = default;
};

struct ApdDetectionCancelled {};
struct ApdNotManaged {};
using ApdDetection = std::variant<ApdDetectionCancelled, ApdNotManaged, IdeDiscoveryApdMetadata>;

// The APD inspection of the project for the selected Application (an empty name is none).
// With a session, the inspection is stopped, and the session cancelled, as soon as the session
// check fails; the outcome is then cancelled. The inspection's error is returned unchanged.
Result<ApdDetection> detect_apd_metadata_guarded(const project::ZedorizidProject& project,
                                                 const std::string& application_name,
                                                 const IdeDiscoverySession* session);

nlohmann::ordered_json to_json(const IdeDiscoveryMinimalUiTheme& theme);
nlohmann::ordered_json to_json(const IdeDiscoveryApdMetadata& apd);
// Every key required; unknown keys skipped.
Result<IdeDiscoveryMinimalUiTheme> read_ide_discovery_minimal_ui_theme(const json::Value& value);
Result<IdeDiscoveryApdMetadata> read_ide_discovery_apd_metadata(const json::Value& value);

}  // namespace velmora::ide_discovery
