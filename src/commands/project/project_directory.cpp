/*
 * Adapts the shared project root check to commands, turning the caller's purpose text into the
 * labels of both the directory and its marker file.
 */
#include "commands/project/project_directory.hpp"

#include <string>

#include "project/build_task_root.hpp"

namespace velmora::commands {

Result<std::filesystem::path> validate_zedorizid_project_directory(const std::filesystem::path& path,
                                                                   std::string_view purpose) {
  // Purpose "project deletion target" yields the label "project deletion target marker".
  const std::string marker = std::string(purpose) + " marker";
  return project::validate_project_directory(path, {purpose, marker});
}

Result<std::filesystem::path> validate_project_delete_target(const std::filesystem::path& path) {
  return validate_zedorizid_project_directory(path, "project deletion target");
}

}  // namespace velmora::commands
