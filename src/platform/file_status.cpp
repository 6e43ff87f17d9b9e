/*
 * Wraps lstat and fstat so that a failure comes back as an IoError taken from errno right after
 * the call.
 */
#include "platform/file_status.hpp"

#include "error/io_error.hpp"

namespace velmora::platform {

Result<struct stat> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

Result<struct stat> fstat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

}  // namespace velmora::platform
