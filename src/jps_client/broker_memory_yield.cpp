/*
 * Asks a broker without active requests to give up its memory, and turns what happens into a
 * reclamation kind or an error text. The entry function narrows the candidate from lease to fence
 * to live status, then runs one synchronous exchange over a Unix socket. The Dispatch record
 * divides the results: while its flag is unset a failed exchange is an error, and once it is set
 * the failure becomes a pending settlement with an endpoint and a deadline. A decoded answer goes
 * to classify instead. Cancellation and the foreground deadline are tested again between steps,
 * since the steps themselves take time.
 */
#include "jps_client/broker_memory_yield.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "jps_client/active_resident_memory.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "jps_client/foreground_reclamation_status.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/wire_framing.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket_address.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using Reclamation = RequestFreeBrokerReclamation;
using Outcome = std::expected<Reclamation, std::string>;

// One window shared by connect, write and read, not a fresh allowance for each of them.
constexpr auto kYieldIoWindow = std::chrono::milliseconds(750);
// Counted from the end of the write, so it outlasts the I/O window. If the write ends 100 ms into
// a full 750 ms window, 650 ms remain for the answer, while the settlement deadline lies at 2,100
// ms.
constexpr auto kSettlementWindow = std::chrono::seconds(2);
constexpr std::size_t kYieldRequestBound = 1'048'576;
constexpr std::string_view kYieldLabel = "foreground broker-memory YieldMemory";

// For the kinds that carry no data. SettlementPending is built in full where it is returned,
// because it must hold both an endpoint and a deadline.
Reclamation of(Reclamation::Kind kind) { return {kind, std::nullopt, std::nullopt}; }

// A returned text is the reason to stop; nullopt means the operation may go on.
std::optional<std::string> boundary(const std::optional<fs::path>& marker,
                                    std::optional<rt::Clock::time_point> deadline, std::string_view label) {
  return foreground_dispatch_boundary(marker, deadline, label);
}

// What outlives an abandoned exchange: written under the slot's lock, then the flag released.
struct Dispatch {
  // Set once the whole request line has been written. From then on the broker may act on the
  // request, whatever happens to the answer.
  std::atomic<bool> dispatched{false};
  std::mutex mutex;
  std::optional<rt::Clock::time_point> settlement_deadline;
};

// A non-blocking connection, or the system's error; "timed out" when the window closed first.
std::expected<platform::UniqueFd, std::string> connect_within(const fs::path& socket_path,
                                                              rt::Clock::time_point io_deadline, bool& timed_out) {
  const auto address = platform::unix_socket_address(socket_path.native());
  if (!address) return std::unexpected(address.error().text());
  // Non-blocking, so that connect returns at once and the wait for it can be held to io_deadline.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error_text(errno));
  for (;;) {
    // Tested before each attempt, so a window that has already closed makes no connection at all,
    // and the retries below cannot run on past it.
    if (rt::Clock::now() >= io_deadline) {
      timed_out = true;
      return std::unexpected(std::string("timed out"));
    }
    if (::connect(fd.get(), address->get(), address->length) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A full backlog: Unix sockets do not queue the attempt.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    // A false result can mean the window closed or the wait failed; the clock is read again to
    // tell the two apart, since the caller words them differently.
    if (!active_resident_memory::native::wait_socket(fd.get(), POLLOUT, io_deadline)) {
      timed_out = rt::Clock::now() >= io_deadline;
      return std::unexpected(std::string(timed_out ? "timed out" : "connection failed"));
    }
    // Writability shows that the attempt has finished, not that it succeeded. SO_ERROR holds its
    // result, with zero meaning connected, and a nonzero value is the error number to report
    // instead of errno.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
      return std::unexpected(os_error_text(errno));
    if (pending != 0) return std::unexpected(os_error_text(pending));
    return fd;
  }
}

// Steps of the exchange bounded by the I/O window: the answer, or why none came (`timed_out`
// when the window closed first).
std::expected<BrokerWireResponse, std::string> timed_exchange(
    const BrokerPaths& paths, const fs::path& root, const ExpectedBrokerEndpoint& endpoint, const std::string& line,
    rt::Clock::time_point io_deadline, std::optional<rt::Clock::time_point> deadline,
    const std::optional<fs::path>& marker, const YieldPreWriteCheck& check, Dispatch& dispatch, bool& timed_out) {
  // This covers the time spent before connecting; a cancelled operation then opens no socket.
  if (auto stop = boundary(marker, deadline, "foreground broker-memory YieldMemory connect")) {
    return std::unexpected(*stop);
  }
  auto connection = connect_within(paths.socket_path, io_deadline, timed_out);
  if (!connection) {
    if (timed_out) return std::unexpected(connection.error());
    return std::unexpected("cannot connect to headless JPS broker: " + connection.error());
  }
  // Must come before the write: the line contains the broker token, and a different process could
  // by now be listening at the same path. Checking the connected descriptor ties the request to
  // the endpoint the caller chose.
  if (auto valid = validate_connected_broker_endpoint(connection->get(), paths, root, endpoint); !valid) {
    return std::unexpected(valid.error().text());
  }
  if (auto stop = boundary(marker, deadline, "foreground broker-memory YieldMemory write")) {
    return std::unexpected(*stop);
  }
  // The caller's check can itself take time, so the boundary is tested on both sides of it. Moving
  // the check earlier would let its result grow stale before the write.
  if (auto checked = check(); !checked) return std::unexpected(checked.error().text());
  if (auto stop = boundary(marker, deadline, "foreground broker-memory YieldMemory write")) {
    return std::unexpected(*stop);
  }
  int error_number = 0;
  // A write that times out or fails returns with the dispatched flag still unset, even if part of
  // the line went out, so the caller reports an error and not a pending settlement.
  switch (write_all_before(connection->get(), line, io_deadline, error_number)) {
    case WriteAllFailure::none:
      break;
    case WriteAllFailure::timed_out:
      timed_out = true;
      return std::unexpected(std::string("timed out"));
    case WriteAllFailure::io:
      return std::unexpected("cannot write broker request: " + os_error_text(error_number));
  }
  {
    // The deadline is stored before the flag is released. With the acquire load in the caller,
    // whoever sees the flag set also finds a deadline; swapping the two steps would break that.
    const std::lock_guard lock(dispatch.mutex);
    dispatch.settlement_deadline = rt::Clock::now() + kSettlementWindow;
  }
  dispatch.dispatched.store(true, std::memory_order_release);

  // From here on every failure happens after dispatch. The caller drops the error text and the
  // timed_out flag and returns SettlementPending, because a missing or unreadable answer does not
  // show that the broker ignored the request.
  const auto remaining = io_deadline - rt::Clock::now();
  if (remaining <= rt::Clock::duration::zero()) {
    timed_out = true;
    return std::unexpected(std::string("timed out"));
  }
  WireLineReader reader(connection->get());
  auto answer = read_bounded_wire_line_before(reader, kResponseLineBound, "foreground broker memory-yield response",
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
  if (!answer) return std::unexpected(answer.error().text());
  // The delimiter is removed before decoding; the emptiness test keeps back() from being called on
  // an empty string.
  if (!answer->empty() && answer->back() == '\n') answer->pop_back();
  auto response = decode_broker_wire_response(*answer);
  if (!response) return std::unexpected("invalid broker response: " + response.error().text());
  return std::move(*response);
}

// Interprets an answer that was received and decoded. Errors returned here stay errors even though
// the request was written, because the caller does not turn them into a pending settlement.
Outcome classify(const BrokerWireResponse& answer, const BrokerPaths& paths, const fs::path& root) {
  using R = BrokerWireResponse;
  if (const auto* status = std::get_if<R::Status>(&answer.body)) {
    // Tested first because a stop still in progress has not finished settling and is reported as
    // acknowledged, without going through the checks for a finished one.
    if (coherent_foreground_broker_settlement_in_progress(status->status, root)) {
      return of(Reclamation::Kind::StoppingAcknowledged);
    }
    if (auto stopped = validate_broker_stop_response_for_settlement(status->status, root); !stopped) {
      return std::unexpected(stopped.error().text());
    }
    // The broker's word is not enough for Released: its stop artifacts on disk must pass
    // validation as well.
    if (auto gone = validate_exact_broker_stop_artifacts(paths, root); !gone)
      return std::unexpected(gone.error().text());
    return of(Reclamation::Kind::Released);
  }
  if (const auto* error = std::get_if<R::Error>(&answer.body)) {
    // The broker received the request and declined it, which is a normal result for this
    // candidate. An Error that denies delivery becomes a failure.
    if (error->request_delivered) return of(Reclamation::Kind::NotReclaimable);
    return std::unexpected("broker rejected conditional memory yield (request_delivered=false): " + error->reason);
  }
  if (std::holds_alternative<R::BuildAdmissionWaiting>(answer.body) ||
      std::holds_alternative<R::BuildAdmissionClosed>(answer.body)) {
    return std::unexpected(std::string("broker returned a Build admission response to memory yield"));
  }
  return std::unexpected(std::string("broker returned an unexpected response to memory yield"));
}

}  // namespace

// The phase alone does not suffice: a status that says Stopping but also claims ready, or that
// comes from a fallback, is contradictory here and gives false. Roots are compared by path
// components, not as raw strings.
bool coherent_foreground_broker_settlement_in_progress(const HeadlessJpsStatus& status, const fs::path& project_root) {
  return status.schema_version == kStatusSchema && same_path_components(status.project_root, project_root) &&
         !status.fallback && status.phase == HeadlessJpsPhase::Stopping && !status.ready;
}

std::expected<PendingBrokerSettlement, std::string> observe_pending_foreground_broker_settlement(
    const ForegroundPendingBrokerSettlement& pending, const std::optional<fs::path>& account_home) {
  const auto paths = broker_paths(pending.project_root, account_home);
  if (!paths) return std::unexpected(paths.error().text());
  const auto current = expected_broker_endpoint(*paths, pending.project_root);
  // A failed endpoint lookup counts as gone rather than as an error, whereas a fence that cannot
  // be read is reported as an error below.
  if (!current || !(*current == pending.broker_endpoint)) return PendingBrokerSettlement::ReplacedOrGone;
  const auto read = read_durable_broker_fence(paths->fence_path, pending.project_root);
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return PendingBrokerSettlement::ReplacedOrGone;
  const DurableBrokerFence& fence = (*read)->fence;
  // The fence must name the same broker process and the same socket. Device and inode are compared
  // besides the path because a successor can bind a new socket at the old path: same path, inode
  // 57 instead of 41, gives ReplacedOrGone.
  if (!(fence.broker == pending.broker_endpoint.broker) ||
      !same_path_components(fence.broker_socket.path, paths->socket_path) ||
      fence.broker_socket.device != pending.broker_endpoint.socket_device ||
      fence.broker_socket.inode != pending.broker_endpoint.socket_inode) {
    return PendingBrokerSettlement::ReplacedOrGone;
  }
  return fence.phase == DurableBrokerPhase::Stopping ? PendingBrokerSettlement::Stopping
                                                     : PendingBrokerSettlement::NotStopping;
}

Outcome reclaim_request_free_broker_memory(const fs::path& candidate_root,
                                           const build_accelerator::BuildAcceleratorOperationLease& lease,
                                           std::optional<rt::Clock::time_point> deadline,
                                           const std::optional<fs::path>& cancel_marker,
                                           const YieldPreWriteCheck& pre_write_check,
                                           const std::optional<fs::path>& account_home) {
  if (auto stop = boundary(cancel_marker, deadline, "foreground broker-memory reclamation")) {
    return std::unexpected(*stop);
  }
  // The root is made canonical before the lease check, so the lease, the broker paths and the
  // status are all matched against the same path.
  const auto root = canonical_directory(candidate_root, "memory-yield project root");
  if (!root) return std::unexpected(root.error().text());
  if (auto owned = lease.require_project_root(*root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  const auto paths = broker_paths(*root, account_home);
  if (!paths) return std::unexpected(paths.error().text());
  // This first endpoint serves the fence observation alone; the endpoint used for the exchange is
  // looked up again later. Having none means there is no broker to ask, which is not an error.
  const auto first = expected_broker_endpoint(*paths, *root);
  if (!first) return of(Reclamation::Kind::NotReclaimable);
  const auto observed = observe_pending_foreground_broker_settlement({*root, *first, rt::Clock::now()}, account_home);
  if (!observed) return std::unexpected(observed.error());
  // A broker already stopping is not asked again. NotStopping falls through to the live status.
  if (*observed == PendingBrokerSettlement::Stopping) return of(Reclamation::Kind::AlreadySettling);
  if (*observed == PendingBrokerSettlement::ReplacedOrGone) return of(Reclamation::Kind::NotReclaimable);

  const auto status = live_broker_status_for_foreground_reclamation(deadline, *root, cancel_marker, account_home);
  // A missing status may come from cancellation or an expired deadline, so the boundary is asked
  // first; otherwise an interrupted operation would pass for an unsuitable candidate.
  if (!status) {
    if (auto stop = boundary(cancel_marker, deadline, kForegroundStatusStage)) return std::unexpected(*stop);
    return of(Reclamation::Kind::NotReclaimable);
  }
  // The fence was read earlier, and the broker may have begun to stop since, so the live status is
  // tested for the same condition.
  if (coherent_foreground_broker_settlement_in_progress(*status, *root)) {
    return of(Reclamation::Kind::AlreadySettling);
  }
  // The status must show a broker without requests that also declares support for the yield; one
  // that lacks either is left alone.
  if (!coherent_request_free_broker_status(*status, *root) || !status->idle_memory_yield_supported) {
    return of(Reclamation::Kind::NotReclaimable);
  }
  const auto token = read_broker_token(*paths);
  if (!token) return std::unexpected(token.error().text());
  if (auto stop = boundary(cancel_marker, deadline, kYieldLabel)) return std::unexpected(*stop);

  // The exchange.
  if (auto stop = boundary(cancel_marker, deadline, kYieldLabel)) return std::unexpected(*stop);
  // Looked up again after the status query, so the connection is validated against the current
  // endpoint and a pending settlement names that same one.
  const auto endpoint = expected_broker_endpoint(*paths, *root);
  if (!endpoint) return std::unexpected(endpoint.error().text());
  BrokerWireRequest request;
  request.token = *token;
  request.body = BrokerWireRequest::YieldMemory{};
  auto line = encode_broker_wire_request(request);
  if (!line) return std::unexpected("cannot encode broker request: " + line.error().text());
  // Equality is refused because the newline is still to be added: 1,048,575 bytes pass and become
  // 1,048,576, while 1,048,576 bytes do not.
  if (line->size() >= kYieldRequestBound)
    return std::unexpected(std::string("broker request exceeds the safety bound"));
  line->push_back('\n');

  Dispatch dispatch;
  const auto io_deadline = foreground_broker_io_deadline(deadline, kYieldIoWindow);
  bool timed_out = false;
  auto answer = timed_exchange(*paths, *root, *endpoint, *line, io_deadline, deadline, cancel_marker, pre_write_check,
                               dispatch, timed_out);
  if (answer) return classify(*answer, *paths, *root);
  // Tested before timed_out, since a timeout while reading the answer also sets that flag although
  // the request has gone out.
  if (dispatch.dispatched.load(std::memory_order_acquire)) {
    const std::lock_guard lock(dispatch.mutex);
    if (!dispatch.settlement_deadline) {
      return std::unexpected(std::string("dispatched foreground memory yield lost its exact settlement deadline"));
    }
    return Reclamation{Reclamation::Kind::SettlementPending, *endpoint, dispatch.settlement_deadline};
  }
  if (!timed_out) return std::unexpected(answer.error());
  // If cancellation or the foreground deadline closed the window, that reason is returned in
  // preference to the general message below.
  if (auto stop = boundary(cancel_marker, deadline, kYieldLabel)) return std::unexpected(*stop);
  return std::unexpected(std::string("foreground broker memory-yield request was not dispatched before its deadline"));
}

}  // namespace velmora::headless_jps
