/*
 * Turns client connections into authenticated requests and hands them to the broker, at most one a
 * turn. A connection is read up to one line, decoded and checked for protocol and token; whatever
 * fails on the way is answered with an error on that same connection, and the loop goes on. The
 * remaining functions write the broker's replies and handle the atomic flags it shares with its
 * workers.
 */
#include "jps_broker/broker_request_loop.hpp"

#include "jps_state/broker_token.hpp"
#include "jps_state/private_files.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps {

using platform::UniqueFd;

namespace {

// Every error built here is marked as delivered, even one for a line that could not be decoded.
BrokerWireResponse error_response(std::string reason) {
  return BrokerWireResponse{.body = BrokerWireResponse::Error{.reason = std::move(reason), .request_delivered = true}};
}

void answer(int connection, std::string reason) {
  (void)write_wire_response(connection, error_response(std::move(reason)));
}

}  // namespace

// Owns the connection from the start, so each early return closes it after the error was written;
// only success passes it on.
std::optional<AcceptedBrokerRequest> read_authenticated_broker_request(UniqueFd connection, std::string_view token) {
  std::string line;
  {
    // The reader borrows the descriptor and is gone before the connection is moved to the caller.
    WireLineReader reader(connection.get());
    auto read = read_bounded_wire_line_before(reader, kRequestLineBound, "broker request", kBrokerRequestReadLimit);
    if (!read) {
      answer(connection.get(), read.error().text());
      return std::nullopt;
    }
    line = std::move(*read);
  }
  // A bare newline is as empty as a stream that closed before sending anything.
  if (line == "\n") {
    answer(connection.get(), "broker request is empty");
    return std::nullopt;
  }
  auto request = decode_broker_wire_request(line);
  if (!request) {
    answer(connection.get(), "invalid broker request: " + request.error().text());
    return std::nullopt;
  }
  // Decided before any state is looked at; the token comparison does not stop at a difference.
  const bool token_matches = constant_time_token_eq(request->token, token);
  // The comparison has already run, so a wrong protocol does not skip it, and both causes get the
  // same text, which does not tell the client which one failed.
  if (request->protocol != kBrokerProtocol || !token_matches) {
    answer(connection.get(), std::string(kBrokerAuthenticationFailed));
    return std::nullopt;
  }
  return AcceptedBrokerRequest{.request = std::move(*request), .connection = std::move(connection)};
}

Status run_broker_request_loop(BrokerConnectionIntake& connections, BrokerWakeNotifier& notifier,
                               std::string_view token, BrokerLoopBroker& broker) {
  for (;;) {
    // Comes before the question whether to go on, because a task collected here can be the last
    // one a stopping broker was waiting for.
    broker.look_after_tasks();
    if (!broker.keep_serving()) return ok();
    // Already authenticated when it was held back, so it goes straight to the broker. The
    // `continue` gives the tasks another look before the next command or wait.
    if (auto deferred = broker.take_deferred_command()) {
      broker.dispatch(std::move(*deferred));
      continue;
    }
    // Every turn looks after the tasks before it waits, so serving a connection first when both
    // are ready starves neither the clients nor the workers.
    BrokerConnectionTurn turn =
        TRY(connections.next(notifier.fd(), rt::Deadline::after(kBrokerLoopTick), "broker request"));
    if (turn.connection) {
      if (auto accepted = read_authenticated_broker_request(std::move(*turn.connection), token)) {
        broker.dispatch(std::move(*accepted));
      }
      continue;
    }
    // Skipped when the turn served a connection, which leaves the wake-up pending for a later
    // wait. Draining before the next look at the tasks means that a signal raised during that look
    // still ends the following wait.
    if (turn.woken) notifier.drain();
  }
}

Status run_broker_request_loop(int listener, BrokerWakeNotifier& notifier, std::string_view token,
                               BrokerLoopBroker& broker) {
  BrokerConnectionIntake connections(listener);
  return run_broker_request_loop(connections, notifier, token, broker);
}

// The content alone selects the wire body, and `kind` is handed back unchanged: a status of kind
// `final_stop_status` is written as a plain Status body, and the caller still learns that it was
// the final one.
BrokerReplyWrite write_broker_dispatch_reply(BrokerDispatchReply reply, int connection) {
  BrokerWireResponse response;
  if (auto* status = std::get_if<HeadlessJpsStatus>(&reply.content)) {
    response.body = BrokerWireResponse::Status{.status = std::move(*status)};
  } else if (auto* outcome = std::get_if<HeadlessJpsBuildOutcome>(&reply.content)) {
    response.body = BrokerWireResponse::Build{.outcome = std::move(*outcome)};
  } else {
    response = std::move(std::get<BrokerWireResponse>(reply.content));
  }
  return BrokerReplyWrite{.failure = write_wire_response_preserving_error(connection, response), .kind = reply.kind};
}

// The acquire load makes visible what a worker wrote before a release store of the flag. The
// second operand covers a task that finished without setting it.
bool broker_task_completion_observed(const std::atomic<bool>& done, bool task_finished) noexcept {
  return done.load(std::memory_order_acquire) || task_finished;
}

void signal_broker_shutdown(std::atomic<bool>& flag, std::atomic<bool>* second) noexcept {
  flag.store(true);
  if (second != nullptr) second->store(true);
}

// With `preserve` set neither flag is touched. Otherwise `stop_requested` is set first, then the
// Build's flag if there is one; null stands for no build worker.
void signal_broker_stop_workers(bool preserve, std::atomic<bool>& stop_requested,
                                std::atomic<bool>* build_stop) noexcept {
  if (preserve) return;
  stop_requested.store(true);
  if (build_stop != nullptr) build_stop->store(true);
}

BrokerWireResponse broker_admission_error(std::string reason) { return error_response(std::move(reason)); }

}  // namespace velmora::headless_jps
