/*
 * Builds the sockaddr_un and its length for a path, refusing paths that are empty, too long or
 * hold a NUL.
 */
#include "platform/unix_socket_address.hpp"

#include <fmt/format.h>
#include <cstddef>
#include <cstring>

namespace velmora::platform {

Result<UnixSocketAddress> unix_socket_address(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.size() > kUnixSocketPathLimit || bytes.find('\0') != std::string::npos) {
    return VelmoraError::message(
        fmt::format("Unix socket path of {} bytes is not usable (limit {})", bytes.size(), kUnixSocketPathLimit));
  }
  UnixSocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, bytes.data(), bytes.size());
  // The zeroed address already holds the terminator counted by + 1: 10 path bytes at offset 2 give
  // 13.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() + 1);
  return out;
}

}  // namespace velmora::platform
