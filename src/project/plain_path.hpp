#pragma once
// The check that a project file about to be rewritten is reached only through plain
// directories inside the project.
//
// `path` must lie under `root` (component-wise), below it, through ordinary names only;
// every entry walked from the root must be a real directory, and the last one a regular
// file, none of them a symbolic link. `label` names the file in the refusal messages
// (Message errors); a walked entry whose metadata can't be read is an Io error. The root
// itself is not examined. Callers pass a root and a path made canonical first.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project {

Status validate_plain_project_file_path(const std::filesystem::path& root, const std::filesystem::path& path,
                                        std::string_view label);

}  // namespace velmora::project
