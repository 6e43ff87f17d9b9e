/*
 * Asks the kernel who holds the other end of a Unix socket.
 */
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>

namespace velmora::platform {

Result<PeerCredentials> unix_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return VelmoraError::io_errno(errno);
  // An unconnected socket can succeed here with pid 0, so success alone does not prove there is a
  // peer.
  if (length != sizeof credentials || credentials.pid <= 0) return VelmoraError::io_errno(ENOTCONN);
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace velmora::platform
