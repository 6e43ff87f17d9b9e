#pragma once
// Who listens on one TCP port of this machine: the proof that a port belongs to exactly one
// process on the loopback interface (a server's UI port, an IDE's command endpoint).

#include <cstdint>
#include <vector>

namespace velmora::platform {

enum class LoopbackListenerOwnerKind { owned, no_listener, not_exact, unknown };

struct LoopbackListenerOwnerState {
  LoopbackListenerOwnerKind kind = LoopbackListenerOwnerKind::unknown;
  std::uint32_t owner_pid = 0;  // only for `owned`

  static LoopbackListenerOwnerState owned(std::uint32_t pid) { return {LoopbackListenerOwnerKind::owned, pid}; }
  static LoopbackListenerOwnerState no_listener() { return {LoopbackListenerOwnerKind::no_listener, 0}; }
  static LoopbackListenerOwnerState not_exact() { return {LoopbackListenerOwnerKind::not_exact, 0}; }
  static LoopbackListenerOwnerState unknown() { return {LoopbackListenerOwnerKind::unknown, 0}; }
  friend bool operator==(const LoopbackListenerOwnerState&, const LoopbackListenerOwnerState&) = default;
};

// Where one listening socket is bound.
enum class ListenerAddress { ipv4_loopback, ipv6_loopback, other };

// One listening socket as held by one process (a socket shared by two processes is listed once
// for each).
struct HeldListener {
  std::uint32_t pid = 0;
  ListenerAddress address = ListenerAddress::other;
};

// The verdict over every listener on the port: no listener; owned when exactly one process holds
// them all, at least one on 127.0.0.1 and the rest on 127.0.0.1 or [::1]; otherwise not exact
// (several processes, a wildcard or outside address, or only [::1]).
LoopbackListenerOwnerState decide_loopback_listener_owner_state(const std::vector<HeldListener>& listeners);

// Reads the port's listening sockets from the kernel's socket diagnostics and their holders
// from the descriptor tables of every process, then decides as above. Never fails: a table
// that cannot be read, a listener whose holder cannot be seen (another user's process when not
// root, or one that just exited), a listener that changed between two readings or a search
// past 0.75 s is `unknown`, which callers treat as not proven. Blocks only in /proc and netlink
// reads.
LoopbackListenerOwnerState exact_loopback_listener_owner_state(std::uint16_t port);

}  // namespace velmora::platform
