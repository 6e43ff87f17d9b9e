#pragma once
// Who is at the other end of a connected Unix socket: SO_PEERCRED's pid and uid. On Linux the
// pid is that of the process that called listen(), so a broker must bind and listen itself.

#include <sys/types.h>

#include "error/result.hpp"

namespace velmora::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// An Io error when the kernel does not say.
Result<PeerCredentials> unix_peer_credentials(int fd);

}  // namespace velmora::platform
