#pragma once
// The broker's request loop: each turn looks after the tasks beside it, then serves exactly one
// client connection, read, authenticated, handled and answered before the next is read, or
// waits for a worker's wake-up or a one-second tick. What a request does and what the tasks
// are belongs to the broker the loop is given; the loop owns only the turn and the reading,
// authentication and answering of a connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "jps_broker/broker_connection_intake.hpp"
#include "jps_records/build_records.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "jps_state/broker_wake.hpp"
#include "jps_state/wire_framing.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::chrono::seconds kBrokerRequestReadLimit{2};
inline constexpr std::chrono::seconds kBrokerLoopTick{1};
inline constexpr std::string_view kBrokerAuthenticationFailed = "broker authentication failed";

// An authenticated request and the connection it arrived on, which goes where the request goes.
struct AcceptedBrokerRequest {
  BrokerWireRequest request;
  platform::UniqueFd connection;
};

class BrokerLoopBroker {
 public:
  virtual ~BrokerLoopBroker() = default;
  // The finished tasks, the validation slot and the periodic check, in that order.
  virtual void look_after_tasks() = 0;
  // False once the broker is stopping with no task left and no deferred command.
  virtual bool keep_serving() = 0;
  // A request held back earlier, dispatched before any new connection is accepted.
  virtual std::optional<AcceptedBrokerRequest> take_deferred_command() = 0;
  virtual void dispatch(AcceptedBrokerRequest accepted) = 0;
};

// Turns until the broker stops serving. Fails only on an accept failure ("broker accept failed:
// {}"); an accept that would block, was interrupted or whose peer went away is the next turn.
// A turn serves the oldest held connection that has sent something (see the intake).
Status run_broker_request_loop(BrokerConnectionIntake& connections, BrokerWakeNotifier& notifier,
                               std::string_view token, BrokerLoopBroker& broker);
// The same over an intake of its own on `listener`.
Status run_broker_request_loop(int listener, BrokerWakeNotifier& notifier, std::string_view token,
                               BrokerLoopBroker& broker);

// One connection: its request line read within 2 seconds and 1 MiB, decoded and authenticated.
// A failure is answered on the connection (a failed write ignored) and yields nothing.
std::optional<AcceptedBrokerRequest> read_authenticated_broker_request(platform::UniqueFd connection,
                                                                       std::string_view token);

// A reply as the handlers produce it, and what writing it came to.
struct BrokerDispatchReply {
  enum class Kind : std::uint8_t {
    status = 0,
    response = 1,
    precomputed = 2,
    build_outcome = 3,
    final_stop_status = 4
  };
  Kind kind = Kind::response;
  std::variant<HeadlessJpsStatus, BrokerWireResponse, HeadlessJpsBuildOutcome> content;
};

struct BrokerReplyWrite {
  std::optional<BrokerWireResponseWriteError> failure;  // nothing when written
  BrokerDispatchReply::Kind kind = BrokerDispatchReply::Kind::response;
};

BrokerReplyWrite write_broker_dispatch_reply(BrokerDispatchReply reply, int connection);

// The done flag seen set, or else the task's own finished bit.
bool broker_task_completion_observed(const std::atomic<bool>& done, bool task_finished) noexcept;
void signal_broker_shutdown(std::atomic<bool>& flag, std::atomic<bool>* second = nullptr) noexcept;
// A preserving stop lets the workers finish; any other stop tells them to end.
void signal_broker_stop_workers(bool preserve, std::atomic<bool>& stop_requested,
                                std::atomic<bool>* build_stop = nullptr) noexcept;
BrokerWireResponse broker_admission_error(std::string reason);

}  // namespace velmora::headless_jps
