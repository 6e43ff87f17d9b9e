/*
 * Carries one request to the project's broker over a new Unix socket connection and reads one
 * reply line. The exchange derives the expected endpoint from the fence, the socket file and the
 * process table, connects, checks the peer and derives the endpoint again, and only then writes.
 * Failures record whether writing had begun, which separates requests that were surely not
 * delivered from those that may have been. The public senders differ in whether they keep that
 * flag and in whether they use the timed or the blocking form.
 */
#include "jps_client/broker_transport.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_state/wire_framing.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket_address.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

VelmoraError transport_error(std::string text) { return VelmoraError::message(std::move(text)); }

// Bounds the connect of the timed form alone; an earlier foreground deadline shortens it.
constexpr auto kConnectLimit = 2s;
// Used by the blocking form for both directions of the socket, in place of any deadline.
constexpr auto kBlockingStreamTimeout = 750ms;

// A deadline that has already passed arrives as a negative limit and is raised to one microsecond,
// so the next call fails quickly instead of waiting. A limit of 2,500,000 microseconds is split
// into 2 seconds and 500,000 microseconds.
bool set_stream_timeout(int fd, int option, std::chrono::microseconds limit) {
  if (limit < 1us) limit = 1us;  // zero would mean no time-out at all
  timeval tv{static_cast<time_t>(limit.count() / 1'000'000), static_cast<suseconds_t>(limit.count() % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Negative once the moment has passed; each caller has to clamp the value before using it as a
// time-out.
std::chrono::microseconds until(rt::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at - rt::Clock::now());
}

// Both forms take the same steps in the same order. They differ in their time limits and in the
// wording of their errors.
enum class Form : std::uint8_t { timed, blocking };

// The flag must be true from the first write attempt on, even if no byte may have left, because a
// caller could otherwise take a possibly delivered request for an unsent one.
std::unexpected<WireExchangeFailure> failed(bool after_write, std::string text) {
  return std::unexpected(WireExchangeFailure{std::move(text), after_write});
}

// TRY for a step whose failure is classified by whether the write had begun.
#define TRY_EXCHANGE(after_write, ...)                                                         \
  __extension__({                                                                              \
    auto exchange_step_ = (__VA_ARGS__);                                                       \
    if (!exchange_step_) return failed(after_write, std::move(exchange_step_).error().text()); \
    ::velmora::detail::take_value(std::move(exchange_step_));                                  \
  })

std::expected<BrokerWireResponse, WireExchangeFailure> exchange_classified(
    const BrokerPaths& paths, const fs::path& project_root, const BrokerWireRequest& request, Form form,
    std::optional<rt::Clock::time_point> deadline) {
  const bool timed = form == Form::timed;
  const auto reply_limit = broker_response_timeout(request);
  // Taken before connecting, so that the check after the connect has an earlier picture to compare
  // with.
  const ExpectedBrokerEndpoint expected = TRY_EXCHANGE(false, expected_broker_endpoint(paths, project_root));
  const auto connect_text = [&](int error) {
    return (timed ? "cannot connect to headless JPS broker: " : "cannot connect to broker: ") + os_error_text(error);
  };

  const platform::UnixSocketAddress address = TRY_EXCHANGE(false, platform::unix_socket_address(paths.socket_path));
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failed(false, connect_text(errno));
  // A blocking Unix connect waits on a full backlog for as long as the send time-out allows.
  const auto connect_by = foreground_broker_io_deadline(deadline, kConnectLimit);
  // The send time-out also governs connect. The timed form sets no receive time-out, since its
  // read is given an explicit limit further down.
  const auto connect_limit = timed ? until(connect_by) : std::chrono::microseconds(kBlockingStreamTimeout);
  if (!set_stream_timeout(socket.get(), SO_SNDTIMEO, connect_limit) ||
      (!timed && !set_stream_timeout(socket.get(), SO_RCVTIMEO, kBlockingStreamTimeout))) {
    return failed(false, os_error_text(errno));
  }
  if (::connect(socket.get(), address.get(), address.length) != 0) {
    const int error = errno;
    // A Unix connect that uses up its send time-out on Linux fails with EAGAIN, so these codes are
    // reported as a time-out and not as a refused connection.
    if (timed && (error == EAGAIN || error == EINPROGRESS || error == ETIMEDOUT)) {
      return failed(false, "timed out connecting to headless JPS broker");
    }
    return failed(false, connect_text(error));
  }
  // Must stay ahead of the write: a peer that is not the fenced broker is turned away before it
  // receives a single byte of the request.
  TRY_EXCHANGE(false, validate_connected_broker_endpoint(socket.get(), paths, project_root, expected));
  // The request is encoded before the write begins, so one that cannot be encoded is reported as
  // not sent.
  auto line = encode_broker_request_line(request);
  if (!line) {
    if (timed) return failed(false, line.error().text());
    // The blocking form reports the encoder's text alone.
    std::string text = line.error().text();
    constexpr std::string_view kPrefix = "cannot encode broker request: ";
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return failed(false, std::move(text));
  }
  int write_error = 0;
  // The timed form gets a fresh write limit here, independent of how long the connect took. The
  // blocking form has no deadline to pass and gives one a year ahead instead.
  const auto write_by = timed ? foreground_broker_io_deadline(deadline, kWireWriteLimit)
                              : rt::Clock::now() + std::chrono::hours(24 * 365);
  switch (write_all_before(socket.get(), *line, write_by, write_error)) {
    case WriteAllFailure::none:
      break;
    case WriteAllFailure::timed_out:
      if (timed) return failed(true, "timed out while writing broker request");
      // The blocking form words a time-out as the system's EAGAIN text, the error a socket
      // time-out itself produces.
      return failed(true, os_error_text(EAGAIN));
    case WriteAllFailure::io:
      if (timed) return failed(true, "cannot write broker request: " + os_error_text(write_error));
      return failed(true, os_error_text(write_error));
  }
  WireLineReader reader(socket.get());
  std::string reply;
  if (timed) {
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(reply_limit);
    // A Build's reply is awaited in full: the request was written and carries its own cancel marker.
    if (deadline && !std::holds_alternative<BrokerWireRequest::Build>(request.body)) {
      // The shorter limit wins: a Status request may wait 2 s for its reply, but with 500 ms left
      // before the deadline it waits 500 ms. A passed deadline makes the limit negative, which the
      // call below raises to zero.
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(until(*deadline)));
    }
    reply = TRY_EXCHANGE(true, read_bounded_wire_line_before(reader, kResponseLineBound, "broker response",
                                                             std::max(limit, std::chrono::nanoseconds(0))));
  } else {
    reply = TRY_EXCHANGE(true, read_bounded_wire_line_sync(reader, kResponseLineBound, "broker response"));
  }
  // A reply that cannot be decoded still counts as a failure after the write, since the broker may
  // have acted on the request.
  auto decoded = decode_broker_wire_response(reply);
  if (!decoded) {
    if (timed) return failed(true, "invalid broker response: " + decoded.error().text());
    return failed(true, decoded.error().text());
  }
  return std::move(*decoded);
}

#undef TRY_EXCHANGE

}  // namespace

// Picks the reply limit by request type at compile time: a new request alternative without its own
// overload here does not compile, so none can slip through without a limit.
std::chrono::milliseconds broker_response_timeout(const BrokerWireRequest& request) noexcept {
  struct Limits {
    std::chrono::milliseconds operator()(const BrokerWireRequest::Status&) const { return 2s; }
    std::chrono::milliseconds operator()(const BrokerWireRequest::Build&) const { return 7215s; }
    std::chrono::milliseconds operator()(const BrokerWireRequest::Stop&) const { return 1995s; }
    std::chrono::milliseconds operator()(const BrokerWireRequest::ObserveResidentMemory&) const { return 200ms; }
    std::chrono::milliseconds operator()(const BrokerWireRequest::YieldMemory&) const { return 750ms; }
  };
  return std::visit(Limits{}, request.body);
}

// Returns the earlier of the two moments, counting the duration from this call. With 2 s allowed,
// a foreground deadline 800 ms away wins, while one 5 s away leaves the 2 s in force. A deadline
// already passed is returned unchanged.
rt::Clock::time_point foreground_broker_io_deadline(std::optional<rt::Clock::time_point> foreground,
                                                    rt::Clock::duration duration) {
  const auto by = rt::Clock::now() + duration;
  return foreground && *foreground <= by ? *foreground : by;
}

// Three sources must agree before a client connects: the fence names the socket and process, the
// socket file shows the recorded device and inode, and the process is still current. A missing
// fence is an error here, not an empty answer.
Result<ExpectedBrokerEndpoint> expected_broker_endpoint(const BrokerPaths& paths, const fs::path& project_root) {
  const auto read = TRY(read_durable_broker_fence_snapshot(paths.fence_path, project_root));
  if (!read) return transport_error("headless JPS broker has no durable endpoint fence");
  const DurableBrokerFence& fence = read->fence;
  if (fence.broker_socket.path != paths.socket_path) {
    return transport_error("durable broker fence names a different Unix socket");
  }
  // Both numbers are optional in the fence and are dereferenced below, so each absence is refused
  // first.
  if (!fence.broker_socket.device) return transport_error("durable broker fence has no socket device");
  if (!fence.broker_socket.inode) return transport_error("durable broker fence has no socket inode");
  const PrivatePathIdentity socket = TRY(broker_socket_identity(paths.socket_path));
  // The path alone is not enough: a socket removed and created anew keeps its name but can have
  // another inode, and then no longer belongs to this fence.
  if (socket.device != *fence.broker_socket.device || socket.inode != *fence.broker_socket.inode) {
    return transport_error("headless JPS broker socket identity differs from its durable fence");
  }
  if (observe_durable_process(fence.broker) != DurableProcessObservation::Current) {
    return transport_error("durable headless JPS broker process identity is not exactly current");
  }
  return ExpectedBrokerEndpoint{fence.broker, socket.device, socket.inode};
}

Result<std::int32_t> connected_unix_peer_pid(int fd) {
  const auto peer = platform::unix_peer_credentials(fd);
  if (!peer) return transport_error("cannot read headless JPS broker peer account: " + peer.error().text());
  if (peer->uid != ::geteuid()) return transport_error("headless JPS broker peer belongs to another OS account");
  // Ruling out zero and negative pids also keeps the later conversion to an unsigned number from
  // changing the value.
  if (peer->pid <= 0) return transport_error("headless JPS broker peer PID is malformed");
  return static_cast<std::int32_t>(peer->pid);
}

Status validate_connected_broker_endpoint(int fd, const BrokerPaths& paths, const fs::path& project_root,
                                          const ExpectedBrokerEndpoint& expected) {
  const std::int32_t peer = TRY(connected_unix_peer_pid(fd));
  // Compares the process actually at the other end of the connection with the fenced one, which
  // the socket file's identity cannot show.
  if (static_cast<std::uint32_t>(peer) != expected.broker.pid) {
    return transport_error(
        fmt::format("connected headless JPS broker peer pid {} differs from fenced pid {}", peer, expected.broker.pid));
  }
  if (observe_durable_process(expected.broker) != DurableProcessObservation::Current) {
    return transport_error("connected headless JPS broker peer process instance differs from its durable fence");
  }
  // Repeats the whole derivation to catch a change during the connect. If the fence named pid 500
  // before and a restarted broker has since recorded 620, the two endpoints differ and the
  // connection is given up.
  const ExpectedBrokerEndpoint again = TRY(expected_broker_endpoint(paths, project_root));
  if (again != expected) return transport_error("headless JPS broker endpoint changed while connecting");
  return ok();
}

Result<BrokerWireResponse> send_wire_request(const BrokerPaths& paths, const fs::path& project_root,
                                             const BrokerWireRequest& request,
                                             std::optional<rt::Clock::time_point> deadline) {
  // Keeps only the text of a failure; callers that must know whether the request may have been
  // delivered use the classified variant.
  auto reply = exchange_classified(paths, project_root, request, Form::timed, deadline);
  if (!reply) return transport_error(std::move(reply.error().text));
  return std::move(*reply);
}

std::expected<BrokerWireResponse, WireExchangeFailure> send_wire_request_classified(
    const BrokerPaths& paths, const fs::path& project_root, const BrokerWireRequest& request,
    std::optional<rt::Clock::time_point> deadline) {
  return exchange_classified(paths, project_root, request, Form::timed, deadline);
}

Result<BrokerWireResponse> send_wire_request_sync(const BrokerPaths& paths, const fs::path& project_root,
                                                  const BrokerWireRequest& request) {
  // The reply limits by request type are not applied in this form; its reads run under the receive
  // time-out set on the socket.
  auto reply = exchange_classified(paths, project_root, request, Form::blocking, std::nullopt);
  if (!reply) return transport_error(std::move(reply.error().text));
  return std::move(*reply);
}

}  // namespace velmora::headless_jps
