#pragma once
// Loopback ports for fake servers, reserved across every test program that runs at once: the
// engine's tests and the app's share one lock directory, so two programs never pick one port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace velmora::testing {

// Holds `port` for this process until it ends: an exclusive lock on a file named for the port in a
// directory every test program shares. False when another process (or an earlier call here)
// holds it already.
inline bool reserve_port_for_this_process(int port) {
  const std::filesystem::path directory = std::filesystem::path("/tmp") / "velmora-test-ports";
  if (::mkdir(directory.c_str(), 01777) == 0) ::chmod(directory.c_str(), 01777);
  const std::string lock = (directory / std::to_string(port)).string();
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return true;  // no shared lock file: the bind check alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  static std::vector<int>* held = new std::vector<int>();
  held->push_back(fd);
  return true;
}

// A 127.0.0.1 port that was free a moment ago, for a fake server to listen on. It is taken below the
// kernel's ephemeral range: a port the kernel hands out there (any connect or bind to port 0 of a
// concurrent test) could be gone again before the server binds it. Within the range below, only
// another caller of this function competes, and it reserves the port for its process: a test may
// start its server long after it chose the port, and a concurrent test program must not choose
// the same one meanwhile.
inline std::uint16_t free_loopback_port() {
  int ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
    std::fclose(range);
  }
  const int low = 10000;
  const int span = std::max(ephemeral_low - low, 1);
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ephemeral_low > low + 1000 ? low + static_cast<int>(random() % static_cast<unsigned>(span)) : 0;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        reserve_port_for_this_process(ntohs(address.sin_port))) {
      return ntohs(address.sin_port);
    }
  }
  return 0;
}

// A server's port pair: a free port as above whose port below (its STOP.PORT) is free and reserved
// for this process too.
inline std::uint16_t free_loopback_port_pair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = free_loopback_port();
    if (port <= 1024) continue;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port - 1));
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        reserve_port_for_this_process(port - 1)) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return 0;
}

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
inline bool loopback_port_answers(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace velmora::testing
