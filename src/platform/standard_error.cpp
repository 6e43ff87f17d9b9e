/*
 * Writes through a function-local mutex, looping until all bytes are out: a short write drops only
 * the part already written, and EINTR retries the remainder.
 */
#include "platform/standard_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmora::platform {

Status write_standard_error(std::string_view bytes) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

}  // namespace velmora::platform
