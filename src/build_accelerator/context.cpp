/*
 * Turns a project root into the id and paths that the lock and fence code builds its file names
 * on.
 */
#include "build_accelerator/context.hpp"

#include "digest/sha256.hpp"
#include "project/build_task_root.hpp"

namespace velmora::build_accelerator {

Result<BuildAcceleratorContext> resolve_context(const std::filesystem::path& project_root,
                                                std::optional<std::filesystem::path> account_home) {
  BuildAcceleratorContext context;
  context.project_root = TRY(project::validate_project_build_task_root(project_root));
  std::string tagged("velmora:build-accelerator-project:v1");
  // The NUL byte ends the fixed tag, so tag and path cannot run together. A change to either text
  // gives the project another id, and with it other lock and fence files.
  tagged.push_back('\0');
  tagged += context.project_root.native();
  context.project_id = digest::sha256_hex(tagged);
  context.profile_config_path = context.project_root / ".idea/settings/config";
  context.settings_path = context.profile_config_path / "options/ide.general.xml";
  context.state_path = context.profile_config_path / ".velmora-build-accelerator.json";
  context.account_home = std::move(account_home);
  return context;
}

}  // namespace velmora::build_accelerator
