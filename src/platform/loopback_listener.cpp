/*
 * Finds which process owns a TCP port by joining two kernel views: the listening sockets on the
 * port and the processes holding their inodes. The joined list goes to a pure decision function,
 * which can be used without touching the system. The sockets are read again after the slow search
 * for holders, and the verdict counts only if both readings match and the CPU budget was kept.
 */
#include "platform/loopback_listener.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/tcp_listeners.hpp"

namespace velmora::platform {
namespace {

// The whole search is as bounded as the listing tool it stands in for, in the CPU time it spends.
constexpr std::chrono::milliseconds kSearchBudget{750};

ListenerAddress address_of(const TcpListener& listener) {
  static constexpr std::uint8_t ipv4_loopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (listener.family == 4) {
    return std::memcmp(listener.address, ipv4_loopback, 4) == 0 ? ListenerAddress::ipv4_loopback
                                                                : ListenerAddress::other;
  }
  return std::memcmp(listener.address, ipv6_loopback, 16) == 0 ? ListenerAddress::ipv6_loopback
                                                               : ListenerAddress::other;
}

}  // namespace

LoopbackListenerOwnerState decide_loopback_listener_owner_state(const std::vector<HeldListener>& listeners) {
  if (listeners.empty()) return LoopbackListenerOwnerState::no_listener();
  const std::uint32_t pid = listeners.front().pid;
  bool loopback = false;
  bool foreign = false;
  for (const HeldListener& listener : listeners) {
    if (listener.pid != pid) return LoopbackListenerOwnerState::not_exact();
    loopback = loopback || listener.address == ListenerAddress::ipv4_loopback;
    foreign = foreign || listener.address == ListenerAddress::other;
  }
  if (loopback && !foreign) return LoopbackListenerOwnerState::owned(pid);
  return LoopbackListenerOwnerState::not_exact();
}

LoopbackListenerOwnerState exact_loopback_listener_owner_state(std::uint16_t port) {
  // Measured in this thread's CPU time, so time spent waiting to be scheduled doesn't use up the
  // budget.
  const std::chrono::nanoseconds deadline = thread_cpu_time() + kSearchBudget;
  const auto first = read_tcp_listeners(port);
  if (!first) return LoopbackListenerOwnerState::unknown();
  if (first->empty()) return LoopbackListenerOwnerState::no_listener();
  std::set<std::uint64_t> inodes;
  for (const TcpListener& listener : *first) inodes.insert(listener.inode);
  const auto holders = find_socket_holders(inodes, deadline);
  if (!holders) return LoopbackListenerOwnerState::unknown();
  std::vector<bool> held(first->size(), false);
  std::vector<HeldListener> listeners;
  for (const auto& [pid, inode] : *holders) {
    // Relies on the holders naming only inodes from the set passed in; any other would give an
    // index past the end of `first`.
    const auto index = static_cast<std::size_t>(
        std::find_if(first->begin(), first->end(), [&](const TcpListener& l) { return l.inode == inode; }) -
        first->begin());
    held[index] = true;
    listeners.push_back(HeldListener{pid, address_of((*first)[index])});
  }
  // A listener nobody visibly holds belongs to a process this one may not look into.
  if (std::find(held.begin(), held.end(), false) != held.end()) return LoopbackListenerOwnerState::unknown();
  // A socket closed or opened during the search could pair a holder with an outdated address, so
  // any difference makes the answer unknown.
  const auto second = read_tcp_listeners(port);
  if (!second || *second != *first || thread_cpu_time() > deadline) return LoopbackListenerOwnerState::unknown();
  return decide_loopback_listener_owner_state(listeners);
}

}  // namespace velmora::platform
