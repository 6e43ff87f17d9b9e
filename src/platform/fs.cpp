#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::platform {

Result<std::string> kernel_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return IoError::from_errno(EINVAL);
  return std::string(name);
}

Result<void> rename_in_directory(int dir, std::string_view from, std::string_view to, RenameMode mode) {
  const std::string from_c = TRY(kernel_name(from));
  const std::string to_c = TRY(kernel_name(to));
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
