#include "platform/tcp_listeners.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::platform {
namespace {

constexpr std::size_t kMaxTableBytes = 8 * 1024 * 1024;

// The kernel prints each 32-bit word of an address as %08X of its value in host order, so the
// word's bytes in memory are the address bytes in network order.
bool parse_address(std::string_view hex, std::uint32_t family, std::uint8_t* address) {
  const std::size_t words = family == 4 ? 1 : 4;
  if (hex.size() != words * 8) return false;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = text::parse_unsigned_in_base<std::uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return false;
    std::memcpy(address + i * 4, &*word, 4);
  }
  return true;
}

// Adds the listening sockets on `port` of one table; false when it is unusable.
bool read_table(const char* path, std::uint32_t family, std::uint16_t port, std::vector<TcpListener>& out) {
  auto read = platform::read_proc_file(path, kMaxTableBytes);
  if (!read) return false;
  if (!*read) return family == 6;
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
    if (colon == std::string_view::npos || local.size() - colon - 1 != 4) return false;
    const auto local_port = text::parse_unsigned_in_base<std::uint16_t>(local.substr(colon + 1), 16);
    if (!local_port) return false;
    if (fields[3] != "0A" || *local_port != port) continue;
    TcpListener listener;
    listener.family = family;
    listener.port = *local_port;
    if (!parse_address(local.substr(0, colon), family, listener.address)) return false;
    const auto inode = text::parse_decimal<std::uint64_t>(fields[9]);
    if (!inode || *inode == 0) return false;
    listener.inode = *inode;
    out.push_back(listener);
  }
  return true;
}

}  // namespace

std::optional<std::vector<TcpListener>> read_tcp_listeners(std::uint16_t port) {
  std::vector<TcpListener> listeners;
  if (!read_table("/proc/net/tcp", 4, port, listeners) || !read_table("/proc/net/tcp6", 6, port, listeners)) {
    return std::nullopt;
  }
  // The kernel prints these tables a page at a time, resuming by position: a socket created or
  // closed meanwhile elsewhere in the table can make one line appear twice.
  std::sort(listeners.begin(), listeners.end());
  listeners.erase(std::unique(listeners.begin(), listeners.end()), listeners.end());
  for (std::size_t i = 1; i < listeners.size(); ++i) {
    if (listeners[i].inode == listeners[i - 1].inode) return std::nullopt;
  }
  return listeners;
}

std::optional<std::uint64_t> socket_inode(int dir_fd, const char* name) {
  char link[64];
  const ssize_t size = ::readlinkat(dir_fd, name, link, sizeof link);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof link) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(size));
  if (!text.starts_with("socket:[") || !text.ends_with(']')) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(text.substr(8, text.size() - 9));
}

}  // namespace velmora::platform
