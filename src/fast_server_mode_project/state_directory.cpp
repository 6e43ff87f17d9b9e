/*
 * Walks an absolute path from the root one component at a time, opening each directory relative to
 * the descriptor of its parent, so the checks apply to the directories really opened and not to a
 * path looked up again. In create mode missing components are made on the way, and a second open
 * of the whole path must then reach the same directory. Otherwise the first missing component ends
 * the walk with success.
 */
#include "fast_server_mode_project/state_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fast_server_mode_project/confined_access.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "platform/fs.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr int kStateDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names after the root; nothing unless every one is an ordinary name and there is one.
std::optional<std::vector<std::string>> ordinary_names(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  // A trailing slash gives an empty last part, so `/a/b/` is refused just like `/a/../b`.
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

int open_directory(int parent, const std::string& name) { return ::openat(parent, name.c_str(), kStateDirectoryFlags); }

}  // namespace

Status check_state_directory(const fs::path& directory, bool create) {
  const auto names = ordinary_names(directory);
  if (!names)
    return path_message("Fast Server Mode state directory must be a normalized absolute, non-root path: `{}`",
                        directory);
  UniqueFd current(::open("/", kStateDirectoryFlags));
  if (!current) return fast_mode_path_error(directory, errno);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string kernel = TRY(platform::kernel_name((*names)[i]));
    const bool last = i + 1 == names->size();
    int fd = open_directory(current.get(), kernel);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      if (!create) return ok();
      // EEXIST means the directory appeared after the failed open; it is then opened and judged
      // like one that was there before, without the fchmod below.
      if (::mkdirat(current.get(), kernel.c_str(), 0700) == 0) {
        created = true;
        if (::fsync(current.get()) != 0) return IoError::from_errno(errno);
      } else if (errno != EEXIST) {
        return fast_mode_path_error(directory, errno);
      }
      fd = open_directory(current.get(), kernel);
      if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return fast_mode_path_error(directory, errno);
        return IoError::from_errno(errno);
      }
    } else if (fd < 0) {
      return fast_mode_path_error(directory, errno);
    }
    UniqueFd next(fd);
    // The umask can clear bits from the mode given to mkdirat, so a new directory gets its exact
    // mode through its descriptor.
    if (created && ::fchmod(next.get(), 0700) != 0) return IoError::from_errno(errno);
    const auto st = TRY(platform::fstat_fd(next.get()));
    if (last) {
      // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is refused as well as
      // 0750.
      if ((st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
        return path_message("Fast Server Mode state directory must be current-user-owned with mode 0700: `{}`",
                            directory);
      }
    } else if ((st.st_mode & 0022) != 0 && (st.st_mode & 01000) == 0) {
      return path_message("Fast Server Mode state directory has a writable non-sticky ancestor: `{}`", directory);
    }
    current = std::move(next);
  }
  if (!create) return ok();
  const auto reopened = TRY(open_absolute_directory_nofollow(directory));
  const auto a = TRY(platform::fstat_fd(current.get()));
  const auto b = TRY(platform::fstat_fd(reopened.get()));
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    return path_message("Fast Server Mode state directory changed while it was created: `{}`", directory);
  }
  return ok();
}

}  // namespace velmora::fast_server_mode_project
