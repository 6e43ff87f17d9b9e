#pragma once
// The project root a destructive or building action may act on: a real directory that is neither
// the file-system root nor the home directory and holds the Zedorizid marker file. One rule, worded
// for each caller through its purpose.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project {

// The first words of every message of the rule: `subject` for the directory ("project build task
// root"), `marker_subject` for the marker file ("project build task marker").
struct ProjectDirectoryPurpose {
  std::string_view subject;
  std::string_view marker_subject;
};

// The canonical path of `root`, checked in this order: the path itself (a final symbolic link not
// followed) must be a directory ("{subject} `{}` is invalid: {}" when it cannot be examined,
// "... must not be a symlink", "... must be a directory"); it is canonicalised (an I/O error on
// failure); the canonical path must not be the file-system root nor the canonical home directory
// of HOME, else USERPROFILE ("{subject} `{}` is too broad"); and it must hold
// modules/configuration/product.properties as a regular file, a final link not followed
// ("{subject} `{}` is missing modules/configuration/product.properties", "{marker_subject} `{}`
// must be a regular file"). Reads the file system only.
Result<std::filesystem::path> validate_project_directory(const std::filesystem::path& root,
                                                         const ProjectDirectoryPurpose& purpose);

// The rule for a build task (and anything that proves a project's Studio).
Result<std::filesystem::path> validate_project_build_task_root(const std::filesystem::path& root);

}  // namespace velmora::project
