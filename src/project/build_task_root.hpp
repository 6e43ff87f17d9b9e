#pragma once
// The project root a build task (and anything that proves a project's Studio) may act on.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::project {

// The canonical project root of `root`, checked in this order: the path itself (a final
// symbolic link not followed) must be a directory ("project build task root `{}` is invalid:
// {}" when it cannot be examined, "... must not be a symlink", "... must be a directory");
// it is canonicalised (an I/O error on failure); the canonical path must not be the
// file-system root nor the canonical home directory of HOME, else USERPROFILE ("project build
// task root `{}` is too broad"); and it must hold modules/configuration/product.properties
// as a regular file, a final link not followed ("project build task root `{}` is missing
// modules/configuration/product.properties", "project build task marker `{}` must be a
// regular file"). Reads the file system only.
Result<std::filesystem::path> validate_project_build_task_root(const std::filesystem::path& root);

}  // namespace velmora::project
