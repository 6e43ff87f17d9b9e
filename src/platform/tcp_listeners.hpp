#pragma once
// The kernel's table of listening TCP sockets on one port (its socket diagnostics, asked for
// listening TCP sockets only), the fact both listener-owner proofs start from. Only the reading
// process's network namespace is seen.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmora::platform {

struct TcpListener {
  std::uint64_t inode = 0;   // the socket's kernel identifier, never 0
  std::uint32_t family = 0;  // 4 or 6
  std::uint16_t port = 0;
  std::uint8_t address[16] = {};  // network order: 4 bytes for IPv4, 16 for IPv6

  auto operator<=>(const TcpListener&) const = default;
};

// Every listening socket on `port`, on any address, sorted and one per socket; an IPv6 socket
// bound to an IPv4-mapped address (::ffff:127.0.0.1, as a dual-stack Java server binds the
// loopback address) is given as that IPv4 address, the only one it answers on. Nothing when the
// kernel's listing fails, is malformed or was cut short by a change, or shows one socket with
// two addresses. One netlink exchange per address family (IPv4, IPv6).
std::optional<std::vector<TcpListener>> read_tcp_listeners(std::uint16_t port);

// The socket inode that descriptor `name` of the descriptor directory `dir_fd` (a
// /proc/<pid>/fd) links to ("socket:[N]"); nothing for any other file or an unreadable link.
std::optional<std::uint64_t> socket_inode(int dir_fd, const char* name);

// The calling thread's CPU time (user and system). A search of every process's descriptors is
// bounded in it: its cost is the descriptors it reads, whatever share of a loaded host's
// processors it is given meanwhile.
std::chrono::nanoseconds thread_cpu_time() noexcept;

// Every (pid, inode) where the descriptor table of process pid holds the socket `inode`, one of
// `inodes`. Nothing when /proc cannot be listed or the thread's CPU time passed `cpu_deadline`
// (a thread_cpu_time value) first; unreadable descriptor tables are skipped.
std::optional<std::set<std::pair<std::uint32_t, std::uint64_t>>> find_socket_holders(
    const std::set<std::uint64_t>& inodes, std::chrono::nanoseconds cpu_deadline);

}  // namespace velmora::platform
