/*
 * Drives the loop's turns over a borrowed BrokerLoopState: it checks the endpoint, collects
 * finished work, and routes each request by its body type to a handler. There are two ways to end.
 * A failure recorded in the state starts stopping, lets running tasks finish and leads to the
 * orderly end; one kept in `fatal_` stops the loop at its next check and is returned without that
 * end.
 */
#include "jps_broker/broker_serving.hpp"

#include <utility>
#include <variant>

#include "jps_broker/broker_build_path.hpp"

namespace velmora::headless_jps {

void ServingBroker::look_after_tasks() {
  look_after_endpoint();
  look_after_finished_preload(state_, supervision_);
  if (state_.build_context) look_after_finished_build(state_, *state_.build_context);
  look_after_validation_slot(state_);
  // A dispatch may have set `fatal_` in the turn before, and the loop comes through here once more
  // before it asks whether to go on; returning keeps the periodic check from overwriting that
  // first error.
  if (fatal_) return;
  if (Status checked = run_periodic_ready_check(state_, supervision_); !checked) fatal_ = checked.error();
}

void ServingBroker::look_after_endpoint() {
  // A broker whose socket, token or fence went or changed under it (a cleaner of the temporary
  // folder, a hand) can be reached or proved by no client any more, yet would keep its lock: it
  // ends as for a Stop. Looked at once a tick, not at every request, which reaches it anyway.
  const rt::Clock::time_point now = rt::Clock::now();
  // Skipped once stopping, so an endpoint that goes away during the stop adds no further shutdown
  // error.
  if (state_.stopping || now < next_endpoint_check_) return;
  next_endpoint_check_ = now + kBrokerLoopTick;
  if (state_.cleanup) {
    if (std::optional<std::string> lost = state_.cleanup->lost_endpoint(state_.token)) {
      state_.fail(*lost);
      return;
    }
  }
  if (state_.fence) {
    // The callback accepts every record, so only the checks `validate` makes itself can fail here.
    if (Status held = state_.fence->validate([](const DurableBrokerFence&) { return ok(); }); !held) {
      state_.fail(held.error().text());
    }
  }
}

bool ServingBroker::keep_serving() {
  if (fatal_) return false;
  return state_.preload || state_.build_worker_running || !state_.stopping || state_.deferred_command;
}

std::optional<AcceptedBrokerRequest> ServingBroker::take_deferred_command() {
  // Emptied before the command is dispatched, so a command deferred during that dispatch finds the
  // slot free and is not cleared afterwards.
  std::optional<broker_validation::DeferredBrokerCommand> deferred =
      std::exchange(state_.deferred_command, std::nullopt);
  if (!deferred) return std::nullopt;
  return AcceptedBrokerRequest{.request = std::move(deferred->request), .connection = std::move(deferred->connection)};
}

void ServingBroker::dispatch(AcceptedBrokerRequest accepted) {
  // The result of the write is dropped: a client that has gone away loses its own answer and does
  // not disturb the broker.
  if (std::holds_alternative<BrokerWireRequest::Status>(accepted.request.body)) {
    (void)write_broker_dispatch_reply({BrokerDispatchReply::Kind::status, broker_loop_status(state_)},
                                      accepted.connection.get());
    return;
  }
  if (const auto* stop = std::get_if<BrokerWireRequest::Stop>(&accepted.request.body)) {
    handle_broker_stop(state_, *stop, std::move(accepted.connection));
    return;
  }
  if (std::holds_alternative<BrokerWireRequest::YieldMemory>(accepted.request.body)) {
    handle_broker_memory_yield(state_, std::move(accepted.connection));
    return;
  }
  if (const auto* probe = std::get_if<BrokerWireRequest::ObserveResidentMemory>(&accepted.request.body)) {
    handle_broker_resident_memory_probe(state_, *probe, std::move(accepted.connection));
    return;
  }
  // A Build without a context matches no branch, and its connection closes unanswered when
  // `accepted` goes out of scope.
  if (auto* build = std::get_if<BrokerWireRequest::Build>(&accepted.request.body); build && state_.build_context) {
    if (Status handled = handle_broker_build(state_, *state_.build_context, std::move(build->request),
                                             std::move(accepted.connection));
        !handled) {
      fatal_ = handled.error();
    }
  }
}

Status serve_broker(BrokerLoopState& state, const BrokerSupervisionServices& supervision,
                    const BrokerEndServices& end) {
  ServingBroker broker(state, supervision);
  // An intake already in the state is kept, together with the connections it holds.
  if (!state.connections) state.connections = std::make_shared<BrokerConnectionIntake>(state.listener);
  // Needs `state.wake` to be set. A failed accept returns from here, before the orderly end.
  TRY(run_broker_request_loop(*state.connections, *state.wake, state.token, broker));
  if (broker.fatal()) return std::unexpected(*broker.fatal());
  return run_broker_end(state, end);
}

}  // namespace velmora::headless_jps
