#include "platform/path_query.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace velmora::platform {

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return IoError::last();
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> descriptor_path(int fd) {
  if (::access("/proc/self/fd", F_OK) != 0) return IoError::from_errno(ENOTSUP);
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // A zeroed buffer of the platform's path length; the answer is the bytes before the first zero.
  std::string buffer(PATH_MAX, '\0');
  const auto length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0) {
    // The descriptor is ours and open, so a missing link means /proc can't answer for it.
    if (errno == ENOENT) return IoError::from_errno(ENOTSUP);
    return IoError::last();
  }
  buffer.resize(static_cast<std::size_t>(length));
  if (auto nul = buffer.find('\0'); nul != std::string::npos) buffer.resize(nul);
  return std::filesystem::path(buffer);
}

}  // namespace velmora::platform
