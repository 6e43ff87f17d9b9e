#pragma once
// The project-local Studio profile: `.idea/settings/idea.properties` names the configuration
// directory ("idea.config.path"), which must lie inside the project.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// The value of a Studio properties path, trimmed: "$PROJECT_DIR$/…" and "${PROJECT_DIR}/…" and
// relative values are taken below the project root, an absolute value as it is. Never fails.
std::filesystem::path expand_studio_properties_path(const std::filesystem::path& project_root, std::string_view value);

// The project's Studio configuration directory: the expanded "idea.config.path" of the
// project's idea.properties when it names one, else `.idea/settings/config`. Fails with the
// properties reader's errors or "refusing to {action} outside project root: `{}`" when the
// configured directory does not lie below the project root.
Result<std::filesystem::path> studio_config_dir_for_project_local_state(const std::filesystem::path& project_root,
                                                                        std::string_view action);

}  // namespace velmora::ide_runtime
