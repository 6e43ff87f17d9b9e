#pragma once
// The proof that a path names a Zedorizid project directory before a command acts on it
// destructively (deletes it, plans its deletion, terminates a process in its name). Every
// message begins with the caller's purpose text. Reads the file system only.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::commands {

// The canonical directory, or "{purpose} `{}` is invalid: {}", "... must not be a symlink",
// "... must be a directory", "... is too broad", "... is missing
// modules/configuration/product.properties", "{purpose} marker `{}` must be a regular file"
// (an I/O error when canonicalisation fails).
Result<std::filesystem::path> validate_zedorizid_project_directory(const std::filesystem::path& path,
                                                                   std::string_view purpose);
// The rule with the purpose "project deletion target".
Result<std::filesystem::path> validate_project_delete_target(const std::filesystem::path& path);

}  // namespace velmora::commands
