#pragma once
// The Build Accelerator's view of one project: the validated canonical root, the project id that
// names its lock files and execution fence, and the paths of Studio's settings it may touch.
// Resolving reads the root's metadata only.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::build_accelerator {

struct BuildAcceleratorContext {
  std::filesystem::path project_root;         // canonical
  std::string project_id;                     // 64 lower-case hex digits
  std::filesystem::path profile_config_path;  // root/.idea/settings/config
  std::filesystem::path settings_path;        // .../options/ide.general.xml
  std::filesystem::path state_path;           // .../.velmora-build-accelerator.json
  // The account home whose lock directory this project uses; absent: the account database's.
  std::optional<std::filesystem::path> account_home;
};

// The context of `project_root` (the build task root checks; their error unchanged).
Result<BuildAcceleratorContext> resolve_context(const std::filesystem::path& project_root,
                                                std::optional<std::filesystem::path> account_home = std::nullopt);

}  // namespace velmora::build_accelerator
