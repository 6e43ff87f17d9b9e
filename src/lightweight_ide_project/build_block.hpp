#pragma once
// The marked node_modules exclusion block the project layer appends to the configuration module's
// `build.gradle`, recognised by plain byte search for its two markers and removed again byte for
// byte, and the two ownership probes built on those markers. Reads only; the project transaction
// writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"

namespace velmora::lightweight_ide_project {

inline constexpr std::string_view kBuildBlockBeginMarker =
    "// VELMORA LIGHTWEIGHT IDE BEGIN: NODE MODULE EXCLUSIONS v1";
inline constexpr std::string_view kBuildBlockEndMarker = "// VELMORA LIGHTWEIGHT IDE END: NODE MODULE EXCLUSIONS v1";
inline constexpr std::uint64_t kBuildScriptLimit = 8'388'608;

// The ten lines of the block, each ending in a line feed.
std::string_view managed_build_block();

std::filesystem::path configuration_build_script_path(const std::filesystem::path& project_root);

// The build script, or none when absent (bounded UTF-8 read).
Result<std::optional<std::string>> read_configuration_build_script(const std::filesystem::path& project_root);

std::string append_managed_build_block(std::string_view text);
Result<bool> inspect_managed_build_block(std::string_view text);
Result<std::string> remove_managed_build_block(std::string_view text);

Status ensure_no_orphaned_build_marker(const std::filesystem::path& project_root);
Result<bool> has_ownership_artifacts(const ProjectOptimizationContext& context);

}  // namespace velmora::lightweight_ide_project
