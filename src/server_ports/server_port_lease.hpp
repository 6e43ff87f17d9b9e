#pragma once
// The server-port lease: two lock files, locked with flock(2), whose descriptors a launched
// server inherits so that the server process itself holds the lease.

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::server_ports {

class ServerPortLease {
 public:
  // Gives the lease up after its target child failed to spawn: unlocks both lock files
  // through the descriptors and closes both (taken over; closed in every outcome). Fails
  // with "cannot synchronously release Zedorizid server-port locks after the target child
  // failed to spawn: {}" and the first I/O error. Never blocks (LOCK_UN).
  static Status release_after_failed_spawn(platform::UniqueFd first, platform::UniqueFd second);
};

}  // namespace velmora::server_ports
