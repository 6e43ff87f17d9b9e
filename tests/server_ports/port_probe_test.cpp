/*
 * The port probe is run against real listeners and inside child processes whose view of the system
 * has been altered. It must tell three results apart: available, unavailable and an error.
 * Listeners on IPv4 and IPv6 loopback and wildcard addresses show which ones it notices. Seccomp
 * filters and dropped user ids cannot be undone, so those cases run in a fork that passes the
 * result back through its exit status.
 */
#include "server_ports/port_probe.hpp"

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace velmora::server_ports {
namespace {

using platform::UniqueFd;

// A real listener on a loopback or wildcard address; port 0 picks a free one.
UniqueFd listen_on(int family, const char* host, std::uint16_t port = 0, bool v6only = true) {
  // An invalid descriptor stands for failure at the socket, bind or listen step, so callers test
  // `valid()` before relying on it.
  UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return fd;
  // This type is large enough and suitably aligned for both address families, so one buffer serves
  // either branch.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    // With the default, a listener on `::` takes no IPv4 traffic, so an IPv4 bind to the same port
    // does not collide with it.
    const int on = v6only ? 1 : 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), 8) != 0) return {};
  return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Asks the kernel for the bound address, which is how the port chosen for a request of 0 becomes
  // known.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

bool host_has_ipv6_loopback() { return listen_on(AF_INET6, "::1").valid(); }

// A port that was free a moment ago.
std::uint16_t free_port() {
  // The port is read while the socket is open, and the socket closes on return. Another process
  // could take the port after that.
  const UniqueFd fd = listen_on(AF_INET, "127.0.0.1");
  return port_of(fd);
}

// Binding to port 0 would let the kernel choose a free port and succeed, so 0 needs its own
// answer.
TEST(PortProbe, PortZeroIsNeverAvailable) { EXPECT_EQ(local_tcp_listener_port_is_available(0), false); }

TEST(PortProbe, FreePortIsAvailableAndStaysFree) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(local_tcp_listener_port_is_available(port), true);
  EXPECT_EQ(local_tcp_listener_port_is_available(port), true);
  // The probe reserved nothing.
  EXPECT_TRUE(listen_on(AF_INET, "127.0.0.1", port).valid());
}

TEST(PortProbe, ListenerOnAnyProbedAddressMakesThePortUnavailable) {
  // The listeners stay open to the end of the test, so the later ones receive other ports.
  const UniqueFd loopback4 = listen_on(AF_INET, "127.0.0.1");
  ASSERT_TRUE(loopback4.valid());
  EXPECT_EQ(local_tcp_listener_port_is_available(port_of(loopback4)), false);

  const UniqueFd wildcard4 = listen_on(AF_INET, "0.0.0.0");
  ASSERT_TRUE(wildcard4.valid());
  EXPECT_EQ(local_tcp_listener_port_is_available(port_of(wildcard4)), false);

  if (!host_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  // Only the IPv6 binds can see these two.
  const UniqueFd loopback6 = listen_on(AF_INET6, "::1");
  ASSERT_TRUE(loopback6.valid());
  EXPECT_EQ(local_tcp_listener_port_is_available(port_of(loopback6)), false);
  const UniqueFd wildcard6 = listen_on(AF_INET6, "::");
  ASSERT_TRUE(wildcard6.valid());
  EXPECT_EQ(local_tcp_listener_port_is_available(port_of(wildcard6)), false);
  // The listener still works after the probe.
  UniqueFd client{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port_of(loopback6));
  to.sin6_addr = in6addr_loopback;
  // The kernel completes the connection from the listen backlog, so no `accept` is needed.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

// Runs the probe in a forked child prepared by `setup` and returns how it ended:
// "yes", "no", "error:<errno>", or "setup failed".
std::string probe_in_child(std::uint16_t port, const std::function<bool()>& setup) {
  // The exit status carries the result: 0 and 1 for the answer, 90 for a failed setup, 99 for an
  // error without a number, and 100 upwards for an errno.
  const pid_t pid = fork();
  if (pid == 0) {
    // `_exit` leaves without running exit handlers or flushing output buffers copied from the
    // parent.
    if (!setup()) _exit(90);
    const auto available = local_tcp_listener_port_is_available(port);
    if (available) _exit(*available ? 0 : 1);
    const auto* io = available.error().as<VelmoraError::Io>();
    // An exit status has 8 bits, so the errno is reduced to its last two digits and the code stays
    // between 100 and 199. EACCES is 13 on Linux, giving 113, which the parent turns into
    // "error:13".
    _exit(io && io->error.os_errno ? 100 + *io->error.os_errno % 100 : 99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code to decode.
  if (!WIFEXITED(status)) return "crashed";
  const int code = WEXITSTATUS(status);
  if (code == 0) return "yes";
  if (code == 1) return "no";
  if (code == 90) return "setup failed";
  if (code >= 100) return "error:" + std::to_string(code - 100);
  return "unexpected";
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks a build without a known architecture; the test that needs the filter skips on it.
constexpr std::uint32_t kAuditArch = 0;
#endif

// Makes syscall `nr` fail with `error` when its argument `arg` equals `value`: the way to
// give this process the view of a host without IPv6.
bool fail_syscall_when(int nr, int arg, std::uint32_t value, int error) {
  // Jump operands count the instructions to skip. A foreign architecture is allowed straight away;
  // a different syscall skips 3 to the final allow, and a different argument skips 1 to the same
  // place. Arguments are 8 bytes each, so argument 2 starts 16 bytes into `args`. Only its low 32
  // bits are compared, which come first on these little-endian targets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Giving up new privileges has to come first, because without it an unprivileged process may not
  // install a filter.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(PortProbe, HostWithoutIpv6IsTheExcusedCase) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp architecture constant for this build";
  // The port is chosen in the parent, before any filter applies. For `socket` the filter matches
  // the family in argument 0. For `bind` it cannot look behind the address pointer, so it matches
  // the length in argument 2, which differs between the two families.
  const std::uint16_t port = free_port();
  // No IPv6 in the kernel: the IPv6 socket itself fails.
  EXPECT_EQ(probe_in_child(port, [] { return fail_syscall_when(SYS_socket, 0, AF_INET6, EAFNOSUPPORT); }), "yes");
  // IPv6 without addresses: the IPv6 binds fail.
  EXPECT_EQ(probe_in_child(port, [] { return fail_syscall_when(SYS_bind, 2, sizeof(sockaddr_in6), EADDRNOTAVAIL); }),
            "yes");
  // The same failure of an IPv4 bind is not excused.
  EXPECT_EQ(probe_in_child(port, [] { return fail_syscall_when(SYS_bind, 2, sizeof(sockaddr_in), EADDRNOTAVAIL); }),
            "error:" + std::to_string(EADDRNOTAVAIL % 100));
  // Nor is a refused IPv4 socket.
  EXPECT_EQ(probe_in_child(port, [] { return fail_syscall_when(SYS_socket, 0, AF_INET, EAFNOSUPPORT); }),
            "error:" + std::to_string(EAFNOSUPPORT % 100));
}

TEST(PortProbe, PrivilegedPortForAnUnprivilegedUserIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // The usual limit stays in place if the file cannot be opened.
  int unprivileged_start = 1024;
  std::ifstream{"/proc/sys/net/ipv4/ip_unprivileged_port_start"} >> unprivileged_start;
  // Port 1 is used below, so it must lie under the limit for the bind to be refused.
  if (unprivileged_start <= 1) GTEST_SKIP() << "every port is unprivileged here";
  // The group ids are dropped before the user ids, since a process that is no longer root may not
  // change its groups. The refusal must surface as an error and not as an unavailable port.
  EXPECT_EQ(
      probe_in_child(1, [] { return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0; }),
      "error:" + std::to_string(EACCES));
}

}  // namespace
}  // namespace velmora::server_ports
