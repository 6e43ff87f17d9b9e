#pragma once
// The full clean of a project: the removal of the directory in which Studio keeps the project's
// generated Gosu classes (modules/configuration/plugins/Gosu/idea-gclasses). The removal walks a
// chain of directory descriptors opened without following links and compares them again with the
// paths immediately before it deletes, so a link planted on the way never redirects the deletion
// outside the project. Synchronous, no lock.

#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::commands {

// root/modules/configuration/plugins/Gosu/idea-gclasses (plain joining, no file-system access).
std::filesystem::path hard_clean_directory(const std::filesystem::path& project_root);
// The preflight: `target` is exactly the managed directory of `project_root`, reached through real
// directories; an absent target passes. Changes nothing.
Status ensure_hard_clean_directory_target(const std::filesystem::path& project_root,
                                          const std::filesystem::path& target);
// "Deleted full clean target `{}`\n" or "Full clean target `{}` was already absent\n".
Result<std::string> remove_project_hard_clean_directory(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& target);

}  // namespace velmora::commands
