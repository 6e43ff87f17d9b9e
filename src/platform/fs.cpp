/*
 * Wraps Linux calls for opening without following links, renaming within one directory and
 * flushing, turning each failure into an IoError.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace velmora::platform {

Result<int> open_without_symlinks(int dir, const std::string& path, int flags, unsigned mode) {
  // c_str would end at an embedded null byte, and the kernel would open a shorter path than the
  // caller gave.
  if (path.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = mode;
  // A relative path may not climb out of dir; RESOLVE_BENEATH would reject every absolute path, so
  // those go without it.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (path.starts_with('/') ? 0 : RESOLVE_BENEATH);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return IoError::last();
  }
}

Result<std::string> kernel_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return IoError::from_errno(EINVAL);
  return std::string(name);
}

Result<void> rename_in_directory(int dir, std::string_view from, std::string_view to, RenameMode mode) {
  const std::string from_c = TRY(kernel_name(from));
  const std::string to_c = TRY(kernel_name(to));
  // The exclusive mode fails when the target exists; otherwise the two names are swapped, so both
  // must exist.
  const unsigned flags = mode == RenameMode::exclusive ? RENAME_NOREPLACE : RENAME_EXCHANGE;
  if (::renameat2(dir, from_c.c_str(), dir, to_c.c_str(), flags) != 0) return IoError::last();
  return {};
}

Result<void> flush_to_storage(int fd) {
  // On Linux fsync already asks the device to flush its cache.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return {};
}

}  // namespace velmora::platform
