/*
 * Asks the kernel over a netlink socket for listening TCP sockets, and searches /proc for the
 * processes that hold given sockets. read_tcp_listeners runs one dump per address family on one
 * socket, keeps the rows for the port, then sorts and checks them. find_socket_holders walks the
 * numeric folders of /proc and compares the inodes their descriptors link to with the wanted set.
 * The inode joins the two halves: it names a listener here and a descriptor there. A failed
 * listing or a passed CPU deadline gives nothing, not the part gathered so far.
 */
#include "platform/tcp_listeners.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/dir_stream.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {
namespace {

constexpr std::uint8_t kTcpListen = 10;  // the kernel's TCP_LISTEN state

// An IPv6 socket bound to an IPv4-mapped address (::ffff:a.b.c.d; a dual-stack Java socket
// bound to 127.0.0.1 is one) takes only IPv4 connections to a.b.c.d: it is listed as that
// IPv4 address, so that every reader classifies it as what it can be reached through.
TcpListener as_ipv4_when_mapped(TcpListener listener) {
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (listener.family != 6 || std::memcmp(listener.address, mapped_prefix, sizeof mapped_prefix) != 0) return listener;
  std::uint8_t ipv4[4];
  std::memcpy(ipv4, listener.address + 12, sizeof ipv4);
  std::memset(listener.address, 0, sizeof listener.address);
  std::memcpy(listener.address, ipv4, sizeof ipv4);
  listener.family = 4;
  return listener;
}

// Adds the listening sockets on `port` of one address family, as the kernel's socket
// diagnostics list them; false when the listing fails or is cut short.
bool dump_listeners(int fd, std::uint8_t family, std::uint32_t sequence, std::uint16_t port,
                    std::vector<TcpListener>& out) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The state filter is a bit set indexed by state number: 1 << 10 is 0x400, listening sockets
  // alone. No port is asked for, so the loop below filters by port.
  request.body.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  // Aligned because the headers are read in place. One dump may span several datagrams of several
  // messages each, so only NLMSG_DONE can end the listing successfully.
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    ssize_t length = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0 || sender.nl_pid != 0) return false;  // only the kernel answers
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence) return false;
      if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return false;  // the table changed while listed
      if (header->nlmsg_type == NLMSG_DONE) {
        int status = 0;
        // The end message carries the dump's own status; a nonzero value means the listing failed
        // although it reached its end.
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(header), sizeof status);
        return status == 0;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;  // NLMSG_ERROR among them
      }
      inet_diag_msg message;
      std::memcpy(&message, NLMSG_DATA(header), sizeof message);
      if (message.idiag_family != family || message.idiag_state != kTcpListen) return false;
      const std::uint16_t local_port = ntohs(message.id.idiag_sport);
      if (local_port != port) continue;
      if (message.idiag_inode == 0) return false;
      TcpListener listener;
      listener.inode = message.idiag_inode;
      listener.family = family == AF_INET ? 4 : 6;
      listener.port = local_port;
      std::memcpy(listener.address, message.id.idiag_src, family == AF_INET ? 4 : 16);
      out.push_back(as_ipv4_when_mapped(listener));
    }
  }
}

}  // namespace

std::optional<std::vector<TcpListener>> read_tcp_listeners(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  std::vector<TcpListener> listeners;
  // Sequence numbers 1 and 2 tell the two dumps apart on the shared socket; dump_listeners refuses
  // a message that carries another number.
  if (!dump_listeners(fd.get(), AF_INET, 1, port, listeners) ||
      !dump_listeners(fd.get(), AF_INET6, 2, port, listeners)) {
    return std::nullopt;
  }
  // A listing taken in parts while sockets come and go elsewhere can show one line twice.
  std::sort(listeners.begin(), listeners.end());
  listeners.erase(std::unique(listeners.begin(), listeners.end()), listeners.end());
  // The inode is the first member compared, so sorting makes equal inodes neighbours. Exact
  // duplicates are gone by now, so a repeat is one socket with two different addresses.
  for (std::size_t i = 1; i < listeners.size(); ++i) {
    if (listeners[i].inode == listeners[i - 1].inode) return std::nullopt;
  }
  return listeners;
}

std::optional<std::uint64_t> socket_inode(int dir_fd, const char* name) {
  char link[64];
  const ssize_t size = ::readlinkat(dir_fd, name, link, sizeof link);
  // A link that fills the buffer may have been truncated, so it is refused.
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof link) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(size));
  if (!text.starts_with("socket:[") || !text.ends_with(']')) return std::nullopt;
  // The prefix and the closing bracket guarantee at least 9 characters: "socket:[12345]" has 14,
  // so 5 characters from position 8 give 12345.
  return text::parse_decimal<std::uint64_t>(text.substr(8, text.size() - 9));
}

std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::optional<std::set<std::pair<std::uint32_t, std::uint64_t>>> find_socket_holders(
    const std::set<std::uint64_t>& inodes, std::chrono::nanoseconds cpu_deadline) {
  DirStream proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::set<std::pair<std::uint32_t, std::uint64_t>> holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = text::parse_decimal<std::uint32_t>(entry->d_name);
    if (!pid || *pid == 0) continue;
    // Checked once per process, before its table is opened, so a table once begun is read to its
    // end even when that passes the deadline.
    if (thread_cpu_time() > cpu_deadline) return std::nullopt;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/fd";
    DirStream fds(::opendir(path.c_str()));
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      const auto inode = socket_inode(::dirfd(fds.get()), fd->d_name);
      if (inode && inodes.contains(*inode)) holders.emplace(*pid, *inode);
    }
  }
  return holders;
}

}  // namespace velmora::platform
