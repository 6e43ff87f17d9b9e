#include "process_scan/loopback_listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/proc_file.hpp"

namespace velmora::process_scan {
namespace {

using Clock = std::chrono::steady_clock;

// The whole search is as bounded as the listing tool it stands in for.
constexpr auto kSearchBudget = std::chrono::milliseconds(750);
constexpr std::size_t kMaxTableBytes = 8 * 1024 * 1024;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Listener {
  std::uint64_t inode = 0;
  ListenerAddress address = ListenerAddress::other;
  auto operator<=>(const Listener&) const = default;
};

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as %08X of its value in host order, so the
// bytes of the word in memory are the address bytes in network order.
std::optional<ListenerAddress> classify_address(std::string_view hex, bool ipv6) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  std::uint8_t bytes[16] = {};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_number(hex.substr(i * 8, 8), word, 16)) return std::nullopt;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  static constexpr std::uint8_t ipv4_loopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (!ipv6) return std::memcmp(bytes, ipv4_loopback, 4) == 0 ? ListenerAddress::ipv4_loopback : ListenerAddress::other;
  return std::memcmp(bytes, ipv6_loopback, 16) == 0 ? ListenerAddress::ipv6_loopback : ListenerAddress::other;
}

// Adds the listening sockets on `port` of one table. False when the table cannot be read or
// is malformed; a missing IPv6 table (a kernel without IPv6) holds nothing.
bool capture_table(const char* path, bool ipv6, std::uint16_t port, std::vector<Listener>& out) {
  auto read = platform::read_proc_file(path, kMaxTableBytes);
  if (!read) return false;
  if (!*read) return ipv6;
  if ((*read)->size() >= kMaxTableBytes) return false;
  const std::string_view text = **read;
  std::size_t at = text.find('\n');  // header line
  if (at == std::string_view::npos) return false;
  ++at;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      if (line.empty()) break;
      const auto field_end = std::min(line.find(' '), line.size());
      fields[count++] = line.substr(0, field_end);
      line.remove_prefix(field_end);
    }
    if (count == 0) continue;
    if (count < 10) return false;
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    std::uint16_t local_port = 0;
    if (colon == std::string_view::npos || !parse_number(local.substr(colon + 1), local_port, 16)) return false;
    if (fields[3] != "0A" || local_port != port) continue;
    const auto address = classify_address(local.substr(0, colon), ipv6);
    Listener listener;
    if (!address || !parse_number(fields[9], listener.inode) || listener.inode == 0) return false;
    listener.address = *address;
    out.push_back(listener);
  }
  return true;
}

// The port's listening sockets, sorted, one per inode; nothing when unusable.
std::optional<std::vector<Listener>> capture(std::uint16_t port) {
  std::vector<Listener> listeners;
  if (!capture_table("/proc/net/tcp", false, port, listeners) || !capture_table("/proc/net/tcp6", true, port, listeners)) {
    return std::nullopt;
  }
  // The kernel prints the tables a page at a time: a line can appear twice.
  std::sort(listeners.begin(), listeners.end());
  listeners.erase(std::unique(listeners.begin(), listeners.end()), listeners.end());
  for (std::size_t i = 1; i < listeners.size(); ++i) {
    if (listeners[i].inode == listeners[i - 1].inode) return std::nullopt;
  }
  return listeners;
}

// The socket inode a descriptor link names ("socket:[N]"), or nothing.
std::optional<std::uint64_t> socket_inode(int dir_fd, const char* name) {
  char link[64];
  const ssize_t size = ::readlinkat(dir_fd, name, link, sizeof link);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof link) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(size));
  if (!text.starts_with("socket:[") || !text.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  if (!parse_number(text.substr(8, text.size() - 9), inode)) return std::nullopt;
  return inode;
}

// Every (pid, listener index) whose descriptor table holds one of the listeners. Nothing when
// the budget ran out or /proc cannot be listed; unreadable descriptor tables are skipped (their
// sockets then have no holder).
std::optional<std::set<std::pair<std::uint32_t, std::size_t>>> find_holders(const std::vector<Listener>& listeners,
                                                                            Clock::time_point deadline) {
  DirPtr proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::set<std::pair<std::uint32_t, std::size_t>> holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid == 0) continue;
    if (Clock::now() > deadline) return std::nullopt;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/fd";
    DirPtr fds(::opendir(path.c_str()));
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      const auto inode = socket_inode(::dirfd(fds.get()), fd->d_name);
      if (!inode) continue;
      const auto found = std::find_if(listeners.begin(), listeners.end(),
                                      [&](const Listener& l) { return l.inode == *inode; });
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
  const auto first = capture(port);
  if (!first) return LoopbackListenerOwnerState::unknown();
  if (first->empty()) return LoopbackListenerOwnerState::no_listener();
  const auto holders = find_holders(*first, deadline);
  if (!holders) return LoopbackListenerOwnerState::unknown();
  std::vector<bool> held(first->size(), false);
  std::vector<HeldListener> listeners;
  for (const auto& [pid, index] : *holders) {
    held[index] = true;
    listeners.push_back(HeldListener{pid, (*first)[index].address});
  }
  // A listener nobody visibly holds belongs to a process this one may not look into.
  if (std::find(held.begin(), held.end(), false) != held.end()) return LoopbackListenerOwnerState::unknown();
  const auto second = capture(port);
  if (!second || *second != *first || Clock::now() > deadline) return LoopbackListenerOwnerState::unknown();
  return decide_loopback_listener_owner_state(listeners);
}

}  // namespace velmora::process_scan
