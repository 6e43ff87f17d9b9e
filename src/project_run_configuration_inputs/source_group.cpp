/*
 * Locates and lists the files that hold a project's run configurations. Paths are joined from the
 * group's base folder; membership is decided on path text alone, while listing opens the folder,
 * filters its entries and sorts them. The combined list then places the workspace file before or
 * after the folder's files by group, and a decode of the list follows that order.
 */
#include "project_run_configuration_inputs/source_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "paths/paths.hpp"
#include "platform/dir_stream.hpp"

namespace velmora::project::run_configuration_inputs {
namespace {

constexpr std::size_t kMaxDirectoryEntries = 4096;

std::filesystem::path group_base(SourceGroup group, const std::filesystem::path& root) {
  return group == SourceGroup::Idea ? root / ".idea" : root / "modules" / "configuration" / "etc";
}

// The text after the last dot of a file name; a name whose only dot leads has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // "run.xml" gives "xml", "run." gives an empty extension and ".xml" gives none. ".." needs its
  // own test because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool same_components(std::string_view a, std::string_view b) { return paths::components(a) == paths::components(b); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path workspace_path(SourceGroup group, const std::filesystem::path& root) {
  return group_base(group, root) / "workspace.xml";
}

std::filesystem::path run_configurations_dir(SourceGroup group, const std::filesystem::path& root) {
  return group_base(group, root) / "runConfigurations";
}

bool contains_source(SourceGroup group, const std::filesystem::path& root, const std::filesystem::path& path) {
  if (same_components(path.native(), workspace_path(group, root).native())) return true;
  const auto parent = paths::parent(path.native());
  if (!parent || !same_components(*parent, run_configurations_dir(group, root).native())) return false;
  const auto name = paths::file_name(path.native());
  return name && extension_of(*name) == std::optional<std::string_view>("xml");
}

Result<std::vector<std::filesystem::path>> LiveInputs::xml_files(const std::filesystem::path& folder) const {
  std::vector<std::filesystem::path> out;
  if (!path_exists(folder)) return out;

  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return IoError::last();
  platform::DirStream dir(::fdopendir(dir_fd));
  if (!dir) {
    // The error is taken before close, which may overwrite errno. The descriptor is still ours
    // here, because fdopendir takes it over only on success.
    const IoError error = IoError::last();
    ::close(dir_fd);
    return error;
  }

  std::vector<std::string> names;
  std::size_t entries = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the extension test, so other files use up the bound too: 4,096 entries pass
    // and the next fails.
    if (++entries > kMaxDirectoryEntries) return VelmoraError::message("project XML directory entry limit exceeded");
    if (extension_of(name) != std::optional<std::string_view>("xml")) continue;
    struct stat st {};
    // Looks at the entry itself, relative to the open folder, so a link named "a.xml" is seen as a
    // link and fails the whole listing below.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
    if (!S_ISREG(st.st_mode)) return VelmoraError::message("project XML source must be a regular non-reparse file");
    names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(folder / name);
  return out;
}

Result<std::vector<std::filesystem::path>> sources_under(const std::filesystem::path& root, SourceGroup group) {
  const auto workspace = workspace_path(group, root);
  auto files = TRY(LiveInputs{}.xml_files(run_configurations_dir(group, root)));
  if (!path_exists(workspace)) return files;
  if (group == SourceGroup::Idea) {
    files.insert(files.begin(), workspace);
  } else {
    files.push_back(workspace);
  }
  return files;
}

}  // namespace velmora::project::run_configuration_inputs
