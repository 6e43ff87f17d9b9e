#pragma once
// The host-wide gate of Zedorizid server-port allocation and the per-port leases taken under it.
// Both live in the user's private server-port directory
// ($HOME/Library/Application Support/Velmora/server-ports, 0700): one lock file
// "clone-allocation.lock" for the gate and one "port-{n}.lease" (0600) per leased port, each held
// with a non-blocking exclusive flock(2). A lease is held for as long as any process keeps its
// descriptor open, which is how a launched server, inheriting the two descriptors, holds its own
// pair. Descriptors are close-on-exec until a spawn hands them on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::server_ports {

// The two lease files of one port pair: STOP.PORT = gw.port - 1.
struct ServerPortLeasePair {
  std::uint16_t stop_port = 0;
  std::uint16_t gw_port = 0;
  platform::UniqueFd stop_lease;
  platform::UniqueFd gw_lease;
};

class ServerPortAllocationLock {
 public:
  // The held gate, none when another holder has it, or "cannot serialize Zedorizid server-port
  // allocation: {}". Never blocks; released when the value is dropped.
  static Result<std::optional<ServerPortAllocationLock>> try_acquire();
  // The held gate, waiting while another holder has it, at most `deadline`; failure (the
  // deadline included): "cannot serialize Zedorizid clone port allocation: {}".
  static Result<ServerPortAllocationLock> acquire(std::chrono::milliseconds deadline = std::chrono::seconds(120));

  // Under the held gate, the leases of the pair (STOP.PORT, gw.port), lower port first and
  // without waiting; none when another holder has either (the one already taken is given back).
  // Refuses a pair that is not (s, s + 1) with s neither 0 nor 65535: "invalid Zedorizid server
  // port pair [{stop}, {port}]; Velmora requires STOP.PORT = gw.port - 1".
  Result<std::optional<ServerPortLeasePair>> try_acquire_pair(std::uint16_t stop_port, std::uint16_t gw_port) const;

  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  ServerPortAllocationLock(std::filesystem::path directory, platform::UniqueFd fd)
      : directory_(std::move(directory)), fd_(std::move(fd)) {}
  std::filesystem::path directory_;
  platform::UniqueFd fd_;
};

// "{directory}/port-{n}.lease".
std::filesystem::path server_port_lease_path(const std::filesystem::path& directory, std::uint16_t port);
// The private server-port directory, created when missing.
Result<std::filesystem::path> server_port_lease_directory();

}  // namespace velmora::server_ports
