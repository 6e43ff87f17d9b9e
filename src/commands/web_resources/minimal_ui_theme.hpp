#pragma once
// `set-minimal-ui-theme` with the project's real Web Resources build: the theme transaction's
// preflight binds the bound plan for the project into a one-plan slot, its runner takes the plan
// out and runs it, and its admission is the Build Accelerator's fence check. Synchronous.

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "theme/minimal.hpp"

namespace velmora::commands::web_resources {

// No lock directory means the default one.
Result<theme::minimal::MinimalUiThemeReport> set_minimal_ui_theme(
    const std::filesystem::path& project_root, bool enable, bool dry_run,
    const std::optional<std::filesystem::path>& lock_directory = std::nullopt);

}  // namespace velmora::commands::web_resources
