/*
 * Loops over write until the buffer is used up.
 */
#include "platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    // After a short write, the next call starts at the first unwritten byte.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

}  // namespace velmora::platform
