/*
 * Classifies a path by a single status call that does not follow a final symbolic link, so a
 * dangling link is still reported as a link.
 */
#include "jps_capability/live_input.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "error/io_error.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps::generation_binary_fingerprint::input {

Result<LiveInputKind> live_input_kind(const std::filesystem::path& path, std::string_view label) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Only ENOENT means absent; other failures, such as ENOTDIR or a denied search permission, are
    // returned as errors.
    if (errno == ENOENT) return LiveInputKind::Absent;
    return VelmoraError::message(
        fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
  }
  if (S_ISDIR(status.st_mode)) return LiveInputKind::Directory;
  if (S_ISLNK(status.st_mode)) return LiveInputKind::SymbolicLink;
  if (S_ISREG(status.st_mode)) return LiveInputKind::RegularFile;
  return LiveInputKind::Other;
}

}  // namespace velmora::headless_jps::generation_binary_fingerprint::input
