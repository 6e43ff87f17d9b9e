#pragma once
// The launch evidence the commands and the Studio launch pass in (the exact Studio build and the
// selected application bundle) and the context of the canonical gwb launch profile,
// `.idea/settings/config` of the project, which is never read from idea.properties.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"

namespace velmora::lightweight_ide {

// The canonical bundle directory, or "Lightweight IDE selected application `{}` is unavailable:
// {}" / "... is not a directory".
Result<std::filesystem::path> validate_launch_verified_ide_app_path(std::string_view path);

Result<LightweightIdeContext> resolve_canonical_gwb_launch_context(const std::filesystem::path& project_root,
                                                                   const std::optional<std::string>& launch_build);

Result<LightweightIdeContext> resolve_canonical_gwb_launch_context_for_selected_ide(
    const std::filesystem::path& project_root, const std::optional<std::string>& launch_build,
    const std::optional<std::string>& ide_app_path);

}  // namespace velmora::lightweight_ide
