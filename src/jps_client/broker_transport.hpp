#pragma once
// The client end of one broker exchange: before any request byte is written the socket and
// the process behind it are proved to be exactly the broker the fence records (socket path,
// device and inode; peer account, pid and process instance; nothing changed while connecting);
// then one request line is written and one bounded reply line read. Two forms share one body:
// the timed form (2 s connect and write, a reply limit by request kind, cut to the caller's
// deadline) and the status-only blocking form (750 ms stream time-outs, set before connecting,
// since a blocking Unix connect otherwise waits forever on a wedged broker's full backlog).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_records/wire_messages.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct ExpectedBrokerEndpoint {
  DurableProcessIdentity broker;
  std::uint64_t socket_device = 0;
  std::uint64_t socket_inode = 0;
  bool operator==(const ExpectedBrokerEndpoint&) const = default;
};

std::chrono::milliseconds broker_response_timeout(const BrokerWireRequest& request) noexcept;
// Now plus `duration`, or the foreground deadline when that comes first.
rt::Clock::time_point foreground_broker_io_deadline(std::optional<rt::Clock::time_point> foreground,
                                                    rt::Clock::duration duration);

Result<ExpectedBrokerEndpoint> expected_broker_endpoint(const BrokerPaths& paths,
                                                        const std::filesystem::path& project_root);
Result<std::int32_t> connected_unix_peer_pid(int fd);
Status validate_connected_broker_endpoint(int fd, const BrokerPaths& paths, const std::filesystem::path& project_root,
                                          const ExpectedBrokerEndpoint& expected);

// A failed exchange, and whether the request line's write had begun (the broker may then have
// received it).
struct WireExchangeFailure {
  std::string text;
  bool after_write = false;
};

// `deadline` (the caller's) also cuts the reply wait.
Result<BrokerWireResponse> send_wire_request(const BrokerPaths& paths, const std::filesystem::path& project_root,
                                             const BrokerWireRequest& request,
                                             std::optional<rt::Clock::time_point> deadline = std::nullopt);
// The timed form, telling a failure before the write from one after it began.
std::expected<BrokerWireResponse, WireExchangeFailure> send_wire_request_classified(
    const BrokerPaths& paths, const std::filesystem::path& project_root, const BrokerWireRequest& request,
    std::optional<rt::Clock::time_point> deadline);
Result<BrokerWireResponse> send_wire_request_sync(const BrokerPaths& paths, const std::filesystem::path& project_root,
                                                  const BrokerWireRequest& request);

}  // namespace velmora::headless_jps
