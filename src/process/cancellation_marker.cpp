#include "process/cancellation_marker.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmora::process {

Result<bool> cooperative_cancellation_requested(const std::filesystem::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return IoError::last();
}

}  // namespace velmora::process
