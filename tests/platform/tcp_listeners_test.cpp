/*
 * Opens real TCP sockets and checks that read_tcp_listeners returns exactly the listening ones on
 * a port. bound makes a socket in the wanted state, port_of learns which port the kernel chose,
 * and expected builds the record for that socket, tied to it by inode number. The comparison is
 * exact, so a stranger's listener on the same port would fail it; as root, the tests therefore
 * rerun themselves in a private network.
 */
#include "platform/tcp_listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/unique_fd.hpp"
#include "support/fake_java.hpp"

namespace velmora::platform {
namespace {

// A TCP socket bound to `address` (text form) and `port` (0: any), listening or not.
UniqueFd bound(int family, const char* address, std::uint16_t port, bool listen) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without this, an IPv6 wildcard socket would claim the port for IPv4 too, and its bind would
  // clash with the IPv4 listener already there.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // sockaddr_storage has room and alignment for either family; size tells bind how much of it is
  // in use.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    size = sizeof *in6;
  }
  // This function returns a value, so it cannot use the ASSERT macros: a failure is recorded and
  // the test carries on.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size), 0) << address << " " << std::strerror(errno);
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// The IPv4 view serves both families, because sin_port and sin6_port sit at the same offset, right
// after the family field.
std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// family is the plain number 4 or 6, not an AF_ constant. inet_pton writes the address in network
// byte order, 4 bytes for the one and 16 for the other.
TcpListener expected(const UniqueFd& fd, std::uint32_t family, std::uint16_t port, const char* address) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  TcpListener listener;
  listener.inode = st.st_ino;  // a socket's inode number is its kernel identifier
  listener.family = family;
  listener.port = port;
  ::inet_pton(family == 4 ? AF_INET : AF_INET6, address, listener.address);
  return listener;
}

TEST(TcpListeners, EveryListeningSocketOnThePortAndNothingElse) {
  // Without root the condition is false and the body runs in whatever network the process already
  // has.
  if (!testing::inside_private_network() && ::geteuid() == 0) return testing::rerun_in_private_network();
  // The kernel picks this port, and the next two sockets take the same number on other addresses.
  const UniqueFd loopback = bound(AF_INET, "127.0.0.1", 0, true);
  const std::uint16_t port = port_of(loopback);
  const UniqueFd wildcard6 = bound(AF_INET6, "::", port, true);
  // Bound to the port but not listening: a client-side socket is no listener.
  const UniqueFd unlistened = bound(AF_INET, "127.0.0.2", port, false);
  // Same address as the first listener but another port, so it must be left out.
  const UniqueFd elsewhere = bound(AF_INET, "127.0.0.1", 0, true);

  const auto listeners = read_tcp_listeners(port);
  ASSERT_TRUE(listeners);
  std::vector<TcpListener> want{expected(loopback, 4, port, "127.0.0.1"), expected(wildcard6, 6, port, "::")};
  // Only the expected list is sorted here, so the reader itself has to return its listeners in
  // TcpListener's order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listeners, want);

  // A port whose only socket is not listening gives an empty list, not an error.
  const UniqueFd alone = bound(AF_INET, "127.0.0.1", 0, false);
  const auto none = read_tcp_listeners(port_of(alone));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A dual-stack socket (IPV6_V6ONLY off) bound to ::ffff:127.0.0.1, as a Java server binds the
// loopback address, takes only IPv4 connections to 127.0.0.1: it is listed as that address.
TEST(TcpListeners, AnIpv4MappedListenerIsListedAsItsIpv4Address) {
  if (!testing::inside_private_network() && ::geteuid() == 0) return testing::rerun_in_private_network();
  const UniqueFd mapped(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(mapped);
  const int zero = 0;
  // The system default for this option is configurable, so it is switched off explicitly; with it
  // on, Linux refuses to bind a mapped address.
  ASSERT_EQ(::setsockopt(mapped.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
  ASSERT_EQ(::bind(mapped.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(mapped.get(), 4), 0);
  sockaddr_in6 bound_at{};
  socklen_t size = sizeof bound_at;
  ASSERT_EQ(::getsockname(mapped.get(), reinterpret_cast<sockaddr*>(&bound_at), &size), 0);
  const std::uint16_t port = ntohs(bound_at.sin6_port);

  const auto listeners = read_tcp_listeners(port);
  ASSERT_TRUE(listeners);
  // The socket is AF_INET6, yet its record must carry family 4 and the four bytes of 127.0.0.1.
  EXPECT_EQ(*listeners, std::vector<TcpListener>{expected(mapped, 4, port, "127.0.0.1")});
}

}  // namespace
}  // namespace velmora::platform
