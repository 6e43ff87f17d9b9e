/*
 * Reads a private file into a string under a byte limit, and separately checks that a cache
 * directory belongs to the current user alone, turning failures into messages that name the path.
 * The reader opens first and makes its checks on the open descriptor, so they concern the same
 * file that is then read. The directory check works on the path and leaves nothing open.
 */
#include "headless_jps/controller_cache_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error/io_error.hpp"
#include "headless_jps/private_files.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

Result<std::string> read_private_controller_cache_file(const std::filesystem::path& path, std::string_view label,
                                                       std::uint64_t max_bytes) {
  const std::string shown = paths::display(path);
  // This reads errno when it is called, so it must run straight after the failing system call,
  // before another call can overwrite the value.
  const auto cache_failure = [&](std::string_view what) {
    return VelmoraError::message(fmt::format("{} {} `{}`: {}", what, label, shown, IoError::from_errno(errno).text()));
  };
  // O_NOFOLLOW makes the open fail when the last path component is a symlink; links in parent
  // directories are still followed.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return cache_failure("cannot open");
  TRY(validate_private_open_file(fd.get(), path, label));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return cache_failure("cannot inspect");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return VelmoraError::message(fmt::format("{} `{}` exceeds its safety bound", label, shown));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 16'384)));
  // One byte beyond the limit is enough to detect growth after the fstat: with max_bytes 100 the
  // loop may collect 101 bytes, which the check below refuses, while exactly 100 pass. At
  // UINT64_MAX the addition would wrap to 0 and nothing would be read.
  const std::uint64_t limit = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  char chunk[16'384];
  while (bytes.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
    const ssize_t got = ::read(fd.get(), chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return cache_failure("cannot read");
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (bytes.size() > max_bytes) {
    return VelmoraError::message(fmt::format("{} `{}` grew beyond its safety bound", label, shown));
  }
  return bytes;
}

Status validate_controller_cache_directory(const std::filesystem::path& path) {
  const std::string shown = paths::display(path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return VelmoraError::message(
        fmt::format("cannot inspect controller cache `{}`: {}", shown, IoError::from_errno(errno).text()));
  }
  // The 07777 mask includes the setuid, setgid and sticky bits, so mode 02700 is refused too.
  // Since lstat does not follow links, a symlink to a directory fails S_ISDIR.
  if (!S_ISDIR(status.st_mode) || (status.st_mode & 07777) != 0700 || status.st_uid != ::geteuid()) {
    return VelmoraError::message(
        fmt::format("controller cache `{}` must be an owner-only mode 700 non-symlink directory", shown));
  }
  return ok();
}

}  // namespace velmora::headless_jps
