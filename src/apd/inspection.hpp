#pragma once
// The APD inspection of a Zedorizid project: whether it is an APD-managed PolicyCenter
// project, the evidence for it, and what the APD access refresh needs to know about it.
// Plain values, owned by the caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/zedorizid_project.hpp"

namespace velmora::apd {

enum class ApdEvidenceKind { policy_center_product, policy_line_pattern };
// "policy_center_product" or "policy_line_pattern".
std::string_view to_string(ApdEvidenceKind kind) noexcept;

struct ApdSourceFile {
  std::filesystem::path path;
  std::string note;
  bool operator==(const ApdSourceFile&) const = default;
};

struct ApdEvidence {
  ApdEvidenceKind kind = ApdEvidenceKind::policy_center_product;
  ApdSourceFile source;
  bool operator==(const ApdEvidence&) const = default;
};

struct ApdRunConfigurationSummary {
  std::string name;
  std::filesystem::path source_path;
  std::optional<std::string> main_class_name;
  bool operator==(const ApdRunConfigurationSummary&) const = default;
};

struct ApdConfigSummary {
  std::filesystem::path configuration_root;  // the project root + modules/configuration
  std::vector<ApdSourceFile> policy_line_pattern_files;
  std::optional<std::string> product_name;
  std::optional<std::string> product_code;
  std::optional<ApdRunConfigurationSummary> run_configuration;
  bool is_policycenter = false;
  bool operator==(const ApdConfigSummary&) const = default;
};

struct ApdRunningServerProbe {
  std::string application_name;
  std::string server_url;
  std::filesystem::path run_configuration_path;
  std::uint16_t port = 0;
  bool operator==(const ApdRunningServerProbe&) const = default;
};

struct ApdAccessRefreshInspection {
  std::string summary;
  std::optional<std::string> access_key_url;
  bool manual_access_key_url_required = true;
  std::optional<ApdRunningServerProbe> running_server_probe;
  bool browser_execution_allowed = false;
  bool network_execution_allowed = false;
  bool operator==(const ApdAccessRefreshInspection&) const = default;
};

// Element ids and selectors of the local server's APD screens.
struct ApdScreenAutomationTargets {
  std::string entry_point;
  std::string product_management_page;
  std::string auth_button_id;
  std::string token_popup_id;
  std::string token_textarea_id;
  std::string token_textarea_selector;
  std::string token_commit_action;
  std::string cloud_import_button_id;
  std::string cloud_import_popup_id;
  std::string cloud_import_code_input_id;
  std::string cloud_import_code_input_selector;

  // The fixed targets of the local server's screens.
  static ApdScreenAutomationTargets defaults();
  bool operator==(const ApdScreenAutomationTargets&) const = default;
};

struct ApdInspection {
  std::filesystem::path project_root;
  std::vector<ApdEvidence> evidence;
  ApdConfigSummary config;
  ApdAccessRefreshInspection access_refresh;
  ApdScreenAutomationTargets screen_targets;
  std::vector<std::string> messages;
  bool is_apd = false;
  bool apd_marker_missing = true;  // always !is_apd
  project::VcsKind vcs_kind = project::VcsKind::None;
  bool operator==(const ApdInspection&) const = default;
};

}  // namespace velmora::apd
