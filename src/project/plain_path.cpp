// Plain-path check of a project file before it is rewritten.

#include "project/plain_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "paths/paths.hpp"

namespace velmora::project {

// Refuses in stages: the location first, then the names, then the entries on disk, so a path
// outside the root is turned away before the file system is touched.
Status validate_plain_project_file_path(const std::filesystem::path& root, const std::filesystem::path& path,
                                        std::string_view label) {
  auto below = paths::strip_prefix(path.native(), root.native());
  if (!below) {
    return VelmoraError::message(
        fmt::format("refusing to update {} outside project root `{}`: `{}`", label, root.native(), path.native()));
  }
  if (below->empty()) return VelmoraError::message(fmt::format("refusing to update {} at the project root", label));
  // Checking each component before the first lstat means the walk below only appends ordinary
  // names.
  for (const auto& component : *below) {
    if (component.kind != paths::ComponentKind::normal) {
      return VelmoraError::message(fmt::format("refusing to update {} through a non-normal project path", label));
    }
  }
  std::filesystem::path walked = root;
  for (std::size_t i = 0; i < below->size(); ++i) {
    walked /= std::string((*below)[i].bytes);
    struct stat st {};
    // lstat describes a link itself, not its target, which is what lets the test below refuse
    // links at any depth.
    if (::lstat(walked.c_str(), &st) != 0) return IoError::last();
    bool last = i + 1 == below->size();
    // For `a/b.xml` below the root, `a` must be a directory and `b.xml` a regular file.
    bool plain = last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);  // a link is neither
    if (!plain) {
      return VelmoraError::message(
          fmt::format("refusing to update {} through non-plain project path `{}`", label, walked.native()));
    }
  }
  return ok();
}

}  // namespace velmora::project
