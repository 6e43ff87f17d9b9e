#include "platform/tcp_connection_owner.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/tcp_listeners.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {
namespace {

// "0100007F:1B1E": the address as the kernel stores it (network order bytes read as a host
// little-endian word) and the port in hexadecimal.
std::string tuple_text(Ipv4Endpoint endpoint) {
  const std::uint32_t a = endpoint.address;
  const std::uint32_t stored = ((a & 0xFF) << 24) | ((a & 0xFF00) << 8) | ((a >> 8) & 0xFF00) | (a >> 24);
  return fmt::format("{:08X}:{:04X}", stored, endpoint.port);
}

}  // namespace

std::optional<std::uint64_t> find_established_tcp_inode(std::string_view table, Ipv4Endpoint local,
                                                        Ipv4Endpoint remote) {
  const std::string want_local = tuple_text(local);
  const std::string want_remote = tuple_text(remote);
  std::optional<std::uint64_t> found;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (local_text != want_local || remote_text != want_remote || state != "01") continue;
    const auto value = text::parse_decimal<std::uint64_t>(inode);
    if (!value || *value == 0 || found) return std::nullopt;
    found = value;
  }
  return found;
}

namespace {

// One look: nothing when no row or no holder is found (yet), or the descriptor reads spent the
// thread's CPU time up to `cpu_deadline`; the holders otherwise.
std::optional<std::set<std::uint32_t>> connection_holders(Ipv4Endpoint owner_side, Ipv4Endpoint other_side,
                                                          std::chrono::nanoseconds cpu_deadline) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::stringstream table;
  table << in.rdbuf();
  const auto inode = find_established_tcp_inode(table.str(), owner_side, other_side);
  if (!inode) return std::nullopt;
  const auto held = find_socket_holders({*inode}, cpu_deadline);
  if (!held || held->empty()) return std::nullopt;
  std::set<std::uint32_t> holders;
  for (const auto& [pid, socket] : *held) holders.insert(pid);
  return holders;
}

}  // namespace

std::optional<std::uint32_t> established_tcp_connection_owner(Ipv4Endpoint owner_side, Ipv4Endpoint other_side,
                                                              std::chrono::milliseconds budget) {
  // A connection the listener has not accepted yet is in no descriptor table: look again
  // shortly, within the budget. The descriptor reads are bounded in the CPU time they spend, so
  // a loaded host's wait for a processor does not cut a look short.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const auto cpu_deadline = thread_cpu_time() + budget;
  for (;;) {
    if (const auto holders = connection_holders(owner_side, other_side, cpu_deadline)) {
      if (holders->size() != 1) return std::nullopt;
      return *holders->begin();
    }
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(10) > deadline) return std::nullopt;
    ::usleep(10'000);
  }
}

}  // namespace velmora::platform
