/*
 * Wraps POSIX file calls so that each failure comes back as an IoError taken from errno. The two
 * create functions share create_exclusive and differ only in access mode; the caller owns the
 * returned descriptor. Writers pass data through write_all and then flush it with fsync_descriptor
 * or sync_file_and_directory, since a completed write alone is not yet durable.
 */
#include "account_clone/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

Result<UniqueFd> create_exclusive(const std::filesystem::path& path, int access) {
  UniqueFd file(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return IoError::last();
  if (::fchmod(file.get(), 0600) != 0) return IoError::last();
  return file;
}

}  // namespace

Result<struct stat> fd_status(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return IoError::last();
  return status;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Tests against the room left before adding, so the sum cannot wrap: UINT64_MAX - 1 plus 5 gives
  // UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Result<UniqueFd> create_private_file(const std::filesystem::path& path) { return create_exclusive(path, O_WRONLY); }

Result<UniqueFd> create_private_read_write_file(const std::filesystem::path& path) {
  return create_exclusive(path, O_RDWR);
}

Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return ok();
}

Status fsync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return IoError::last();
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

Result<std::size_t> read_full(int fd, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return IoError::last();
    // End of file is not an error: a 10-byte file read into a 16-byte buffer returns 10.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Status sync_file_and_directory(int fd, const std::filesystem::path& path) {
  TRY(fsync_descriptor(fd));
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which open would refuse, so the current directory is
  // used.
  if (parent.empty()) parent = ".";
  const UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return IoError::last();
  return fsync_descriptor(directory.get());
}

}  // namespace velmora::transfer
