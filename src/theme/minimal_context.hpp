#pragma once
// The validated description every Minimal UI Theme operation starts from: the canonical root of a
// PolicyCenter project, the fixed paths of the files the theme may touch, which of them exist as
// proven files (private real directories, an owned single-linked file, no link or alias
// anywhere), and whether the project supports the theme at all. Reads metadata only.

#include <filesystem>
#include <optional>

#include "error/result.hpp"

namespace velmora::theme::minimal {

inline constexpr std::string_view kStylesheetPath = "modules/configuration/webresources/sass/customer/customer.scss";
inline constexpr std::string_view kWestPanelPath = "modules/configuration/webresources/ts/comp/gwWestPanel.ts";
inline constexpr std::string_view kLegacyHelperPath = "modules/configuration/webresources/ts/comp/gwWestPanelLayout.ts";
inline constexpr std::string_view kLegacyTestPath =
    "modules/configuration/webresources/ts/test/comp/TestGwWestPanel.spec.ts";

struct MinimalUiThemeContext {
  std::filesystem::path project_root;
  std::filesystem::path stylesheet_path;
  std::optional<std::filesystem::path> west_panel_path;     // only when gwWestPanel.ts is a proven file
  std::optional<std::filesystem::path> legacy_helper_path;  // when its directory exists
  std::optional<std::filesystem::path> legacy_test_path;    // when its directory exists
  bool supports_configuration = false;                      // customer.scss is a proven file
};

Result<MinimalUiThemeContext> resolve_context(const std::filesystem::path& project_root);

// The earlier change's file path: none while its directory does not exist; the path when the file
// is absent or a proven file; a refusal otherwise.
Result<std::optional<std::filesystem::path>> resolve_optional_artifact_target(const std::filesystem::path& project_root,
                                                                              std::string_view relative_path);

}  // namespace velmora::theme::minimal
