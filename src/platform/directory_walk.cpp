/*
 * Lists a directory and the directories directly inside it into one vector. walk_two_levels opens
 * each level through open_directory_at and fills it through list_directory. The top stream stays
 * open throughout because the second level is opened relative to its descriptor.
 */
#include "platform/directory_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>

#include "platform/dir_stream.hpp"

namespace velmora::platform {
namespace {

// Opens `name` below the directory `parent` as a directory, never through a link.
Result<DirStream> open_directory_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoError::last();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, so the reason fdopendir failed is kept first.
    const int saved = errno;
    ::close(fd);
    return IoError::from_errno(saved);
  }
  return DirStream(dir);
}

// The entries of one directory, typed without following links.
Result<std::vector<WalkedEntry>> list_directory(DIR* dir, const std::filesystem::path& path) {
  std::vector<WalkedEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
    entries.push_back(WalkedEntry{path / entry->d_name, std::string(name), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)});
  }
  return entries;
}

}  // namespace

Result<std::vector<WalkedEntry>> walk_two_levels(const std::filesystem::path& root) {
  const DirStream top = TRY(open_directory_at(AT_FDCWD, root.c_str()));
  std::vector<WalkedEntry> all = TRY(list_directory(top.get(), root));
  // The count is fixed before anything is appended: with 3 entries at the top, indexes 3 and up
  // are second-level ones and are not opened.
  const std::size_t first_level = all.size();
  for (std::size_t i = 0; i < first_level; ++i) {
    if (!all[i].directory) continue;
    const DirStream sub = TRY(open_directory_at(::dirfd(top.get()), all[i].name.c_str()));
    std::vector<WalkedEntry> below = TRY(list_directory(sub.get(), all[i].path));
    all.insert(all.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return all;
}

}  // namespace velmora::platform
