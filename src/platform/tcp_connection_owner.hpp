#pragma once
// The one process that holds the far end of an established loopback TCP connection: the
// kernel's TCP table row whose local tuple is `near` and remote tuple `far` (state
// ESTABLISHED) gives the socket inode, and the descriptor tables this user may read give its
// holders. Stands in for asking lsof which process owns the connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::platform {

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;
};

// Nothing when no row or no single holder is found within `budget`, or the descriptor reads spent
// more than `budget` of this thread's CPU time.
std::optional<std::uint32_t> established_tcp_connection_owner(Ipv4Endpoint owner_side, Ipv4Endpoint other_side,
                                                              std::chrono::milliseconds budget);

// The inode of the row in /proc/net/tcp text whose local tuple is `local`, remote tuple
// `remote` and state 01; nothing when there is none or more than one.
std::optional<std::uint64_t> find_established_tcp_inode(std::string_view table, Ipv4Endpoint local,
                                                        Ipv4Endpoint remote);

}  // namespace velmora::platform
