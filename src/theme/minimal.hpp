#pragma once
// The Minimal UI Theme state of a PolicyCenter project and `inspect-minimal-ui-theme`'s
// "minimal_ui_theme.v1" report, read through the theme's bound targets without changing anything.
// Project discovery reads the same state.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::theme::minimal {

struct MinimalUiThemeState {
  bool supports_configuration = false;
  bool inspection_available = false;
  bool managed_block_present = false;
  bool effective_enabled = false;
  bool web_resources_pending = false;

  bool operator==(const MinimalUiThemeState&) const = default;
};

struct MinimalUiThemeReport {
  std::string project_root;
  std::string stylesheet_path;
  MinimalUiThemeState state;
  std::optional<bool> requested_enabled;
  bool changed = false;
  bool web_resources_ran = false;
  bool dry_run = false;
  std::string message;
};

Result<MinimalUiThemeState> inspect_minimal_ui_theme_state(const std::filesystem::path& project_root);
Result<MinimalUiThemeReport> inspect_minimal_ui_theme(const std::filesystem::path& project_root);
std::string report_json(const MinimalUiThemeReport& report, bool pretty);

}  // namespace velmora::theme::minimal
