// The listener port probe, on real loopback and wildcard sockets.

#include "server_ports/port_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace velmora::server_ports {

namespace {

enum class Probe { bound, in_use, no_ipv6 };

Result<Probe> bind_listener(int family, const sockaddr* address, socklen_t length) {
  const bool ipv6 = family == AF_INET6;
  platform::UniqueFd socket{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // A kernel without IPv6 refuses the socket itself, before any bind.
  if (!socket.valid()) {
    if (ipv6 && errno == EAFNOSUPPORT) return Probe::no_ipv6;
    return IoError::last();
  }
  // The same options as a server's own listener, so a port in TIME_WAIT counts as free.
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return IoError::last();
  if (::bind(socket.get(), address, length) != 0 || ::listen(socket.get(), 128) != 0) {
    if (errno == EADDRINUSE) return Probe::in_use;
    if (ipv6 && errno == EADDRNOTAVAIL) return Probe::no_ipv6;
    return IoError::last();
  }
  return Probe::bound;
}

Result<Probe> bind_ipv4(std::uint16_t port, std::uint32_t host_address) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host_address);
  return bind_listener(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

Result<Probe> bind_ipv6(std::uint16_t port, const in6_addr& host_address) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = host_address;
  return bind_listener(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace

Result<bool> local_tcp_listener_port_is_available(std::uint16_t port) {
  if (port == 0) return false;
  // In turn, stopping at the first port found in use.
  if (TRY(bind_ipv4(port, INADDR_LOOPBACK)) == Probe::in_use) return false;
  if (TRY(bind_ipv4(port, INADDR_ANY)) == Probe::in_use) return false;
  if (TRY(bind_ipv6(port, in6addr_loopback)) == Probe::in_use) return false;
  if (TRY(bind_ipv6(port, in6addr_any)) == Probe::in_use) return false;
  return true;
}

}  // namespace velmora::server_ports
