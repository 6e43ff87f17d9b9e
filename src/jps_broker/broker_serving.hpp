#pragma once
// The broker between its start-up and its end: the request loop turning over the broker's state,
// the preload and validation looked after every turn, Status and memory yield answered, probes
// handed to the resident-memory owner, Stop kept for the end, and the orderly end once it is
// stopping and nothing runs any more. Build goes to the state's Build path, the worker it starts
// looked after beside the preload.

#include <optional>

#include "error/result.hpp"
#include "rt/deadline.hpp"
#include "jps_broker/broker_control_requests.hpp"
#include "jps_broker/broker_loop_state.hpp"
#include "jps_broker/broker_request_loop.hpp"
#include "jps_broker/broker_supervision.hpp"

namespace velmora::headless_jps {

class ServingBroker final : public BrokerLoopBroker {
 public:
  ServingBroker(BrokerLoopState& state, const BrokerSupervisionServices& supervision)
      : state_(state), supervision_(supervision) {}

  void look_after_tasks() override;
  bool keep_serving() override;
  std::optional<AcceptedBrokerRequest> take_deferred_command() override;
  void dispatch(AcceptedBrokerRequest accepted) override;

  // A failure that ends the broker at once, without the orderly end (the RAvuz gate unreadable).
  const std::optional<VelmoraError>& fatal() const noexcept { return fatal_; }

 private:
  void look_after_endpoint();

  BrokerLoopState& state_;
  const BrokerSupervisionServices& supervision_;
  std::optional<VelmoraError> fatal_;
  rt::Clock::time_point next_endpoint_check_{};
};

// Serves until the broker stops, then ends it. An accept failure or a fatal failure ends it at
// once: the fence and the children are left for the next broker's recovery.
Status serve_broker(BrokerLoopState& state, const BrokerSupervisionServices& supervision, const BrokerEndServices& end);

}  // namespace velmora::headless_jps
