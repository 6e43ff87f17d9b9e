#pragma once
// A Unix domain socket address for a path: Linux has no sun_len byte, so the length is the
// path's offset plus its bytes and the terminating NUL. Paths are kept within 103 bytes, the
// limit the broker paths promise on every platform.

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "error/result.hpp"

namespace velmora::platform {

inline constexpr std::size_t kUnixSocketPathLimit = 103;

struct UnixSocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&address); }
};

// A message error for a path longer than the limit or holding a NUL byte.
Result<UnixSocketAddress> unix_socket_address(const std::filesystem::path& path);

}  // namespace velmora::platform
