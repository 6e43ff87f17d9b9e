/*
 * Reads one private cache file within a byte bound, and tests a cache directory for ownership and
 * mode. The file is checked through its open descriptor before the first read, so the checks and
 * the bytes concern the same file even if the path is replaced meanwhile. The directory test looks
 * only at the path and opens nothing. The two share no state and return every failure as an error.
 */
#include "jps_capability/controller_cache_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error/io_error.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

Result<std::string> read_private_controller_cache_file(const std::filesystem::path& path, std::string_view label,
                                                       std::uint64_t max_bytes) {
  const auto cache_failure = [&](std::string_view what) {
    return VelmoraError::message(
        fmt::format("{} {} `{}`: {}", what, label, paths::display(path), IoError::from_errno(errno).text()));
  };
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return cache_failure("cannot open");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return cache_failure("cannot inspect open");
  TRY(validate_private_open_file(status, path, label));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_bytes) {
    return VelmoraError::message(fmt::format("{} `{}` exceeds its safety bound", label, paths::display(path)));
  }
  // Read into place: one read of the whole file and one that finds its end, unless it grows.
  const std::uint64_t limit = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  std::string bytes(static_cast<std::size_t>(size + 1), '\0');
  std::size_t got = 0;
  // The limit is one byte past the bound so that growth after fstat shows: with a bound of 100, a
  // file grown to 150 bytes stops the loop at 101 and is refused below. A file of exactly 100
  // passes.
  while (got < limit) {
    if (got == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * got)));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cache_failure("cannot read");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    return VelmoraError::message(fmt::format("{} `{}` grew beyond its safety bound", label, paths::display(path)));
  }
  // Drops the unused tail, also when the file shrank after fstat.
  bytes.resize(got);
  return bytes;
}

Status validate_controller_cache_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return VelmoraError::message(fmt::format("cannot inspect controller cache `{}`: {}", paths::display(path),
                                             IoError::from_errno(errno).text()));
  }
  // lstat does not follow a link, so a link to a directory fails S_ISDIR. The mask 07777 includes
  // the setuid, setgid and sticky bits: 02700 is refused as well as 0750.
  if (!S_ISDIR(status.st_mode) || (status.st_mode & 07777) != 0700 || status.st_uid != ::geteuid()) {
    return VelmoraError::message(fmt::format(
        "controller cache `{}` must be an owner-only mode 700 non-symlink directory", paths::display(path)));
  }
  return ok();
}

}  // namespace velmora::headless_jps
