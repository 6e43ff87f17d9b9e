#include "platform/loopback_listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/tcp_listeners.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The whole search is as bounded as the listing tool it stands in for.
constexpr auto kSearchBudget = std::chrono::milliseconds(750);

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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

// Every (pid, listener index) whose descriptor table holds one of the listeners. Nothing when
// the budget ran out or /proc cannot be listed; unreadable descriptor tables are skipped (their
// sockets then have no holder).
std::optional<std::set<std::pair<std::uint32_t, std::size_t>>> find_holders(const std::vector<TcpListener>& listeners,
                                                                            Clock::time_point deadline) {
  DirPtr proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::set<std::pair<std::uint32_t, std::size_t>> holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto parsed_pid = text::parse_decimal<std::uint32_t>(entry->d_name);
    if (!parsed_pid || *parsed_pid == 0) continue;
    const std::uint32_t pid = *parsed_pid;
    if (Clock::now() > deadline) return std::nullopt;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/fd";
    DirPtr fds(::opendir(path.c_str()));
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      const auto inode = socket_inode(::dirfd(fds.get()), fd->d_name);
      if (!inode) continue;
      const auto found =
          std::find_if(listeners.begin(), listeners.end(), [&](const TcpListener& l) { return l.inode == *inode; });
      if (found != listeners.end()) holders.emplace(pid, static_cast<std::size_t>(found - listeners.begin()));
    }
  }
  return holders;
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
  const Clock::time_point deadline = Clock::now() + kSearchBudget;
  const auto first = read_tcp_listeners(port);
  if (!first) return LoopbackListenerOwnerState::unknown();
  if (first->empty()) return LoopbackListenerOwnerState::no_listener();
  const auto holders = find_holders(*first, deadline);
  if (!holders) return LoopbackListenerOwnerState::unknown();
  std::vector<bool> held(first->size(), false);
  std::vector<HeldListener> listeners;
  for (const auto& [pid, index] : *holders) {
    held[index] = true;
    listeners.push_back(HeldListener{pid, address_of((*first)[index])});
  }
  // A listener nobody visibly holds belongs to a process this one may not look into.
  if (std::find(held.begin(), held.end(), false) != held.end()) return LoopbackListenerOwnerState::unknown();
  const auto second = read_tcp_listeners(port);
  if (!second || *second != *first || Clock::now() > deadline) return LoopbackListenerOwnerState::unknown();
  return decide_loopback_listener_owner_state(listeners);
}

}  // namespace velmora::platform
