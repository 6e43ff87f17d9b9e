#pragma once
// The Minimal UI Theme state of a project, inspected without changing anything.
//
// This build has no theme engine: the inspection fails with a plain message, and callers
// report the state as unknown.

#include <filesystem>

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

Result<MinimalUiThemeState> inspect_minimal_ui_theme_state(const std::filesystem::path& project_root);

}  // namespace velmora::theme::minimal
