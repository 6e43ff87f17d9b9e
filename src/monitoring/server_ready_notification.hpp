#pragma once
// Announcing a ready server once per exact server instance.
//
// After start monitoring has proved login readiness for a binding, it publishes the ready
// event through its sink with the retry identity "server-ready:{correlation id}" (see
// server_ready_marker.hpp), so a repeated publish is admitted once by a sink that owns its
// delivery claims; for any other sink the server-ready marker is the guard.
//
// One attempt (publish_server_ready_notification_once):
//   1. no sink, or the sink's delivery_enabled_for answers no: NotAttempted, nothing else;
//   2. take the readiness application lock of the project and the binding's Application and
//      hold it to the end (a failure: Failed);
//   3. login readiness must still be recorded for the binding (an error: Failed; no: Failed
//      with "server readiness changed before the ready notification could be delivered");
//   4. for a sink without its own claims, a marker that matches the exact server gives
//      AlreadyDelivered;
//   5. publish with the retry identity (an error: Failed, no marker written); for a sink
//      without its own claims, write a new marker (an error: Failed); then Delivered.
// Blocks the calling thread on the lock (bounded; see readiness_lock.hpp) and in the sink.
//
// Repetition (publish_server_ready_notification_until_admitted): a Failed attempt is repeated
// only for an app-owned start whose exact startup authority is bound. Before each repetition
// the authority is re-confirmed (its failure ends the start with that failure's title), then
// the poll interval (at least 50 ms) passes. Repetition ends at a limit: the delivery is then
// dropped with a diagnostic, as it is at once for a start that is not bound that way, and the
// start stays ready. A stop request ends it likewise, without a diagnostic.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "monitoring/event_sink.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

struct ServerReadyNotificationDelivery {
  enum class Kind { NotAttempted, Delivered, AlreadyDelivered, Failed };

  Kind kind = Kind::NotAttempted;
  std::string reason;  // Failed only: safe for display and at most 1000 characters

  static ServerReadyNotificationDelivery not_attempted() { return {}; }
  static ServerReadyNotificationDelivery delivered() { return {Kind::Delivered, {}}; }
  static ServerReadyNotificationDelivery already_delivered() { return {Kind::AlreadyDelivered, {}}; }
  // The error's display text, or the text, through safe_monitoring_details and cut to 1000.
  static ServerReadyNotificationDelivery failed(const VelmoraError& error);
  static ServerReadyNotificationDelivery failed(std::string_view text);

  bool operator==(const ServerReadyNotificationDelivery&) const = default;
};

// The exact server instance to announce and where its readiness lives.
struct ServerReadyNotificationTarget {
  EventSinkRef sink;                               // null: nothing is published
  std::optional<std::filesystem::path> state_dir;  // absent: the default readiness state directory
  std::filesystem::path project_root;
  process_scan::ConfiguredServerReadinessBinding binding;
};

// `ready_event` is copied for the publish; its correlation id is the server-ready correlation
// id of the target. `interrupt` ends the wait for the readiness lock.
ServerReadyNotificationDelivery publish_server_ready_notification_once(
    const ServerReadyNotificationTarget& target, const MonitoringEvent& ready_event,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

// How long failed deliveries of a bound start are repeated before they are dropped.
inline constexpr std::chrono::milliseconds kServerReadyNotificationRetryLimit{300'000};

struct ServerReadyNotificationRetry {
  // Whether the start is app-owned with its exact startup authority bound (evaluated once,
  // before the first attempt). Only then are failed attempts repeated.
  bool app_owned_authority_bound = false;
  // Re-confirms that authority for readiness: nothing, or the title of the failure that ends
  // the start. Absent: the authority is taken as confirmed.
  std::function<std::optional<std::string>()> ensure_authority_for_readiness{};
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds limit = kServerReadyNotificationRetryLimit;
  rt::Interrupt interrupt{};
};

struct ServerReadyNotificationOutcome {
  ServerReadyNotificationDelivery delivery;  // of the last attempt
  // Set when failed deliveries were repeated up to the limit and then dropped.
  std::optional<std::string> dropped_diagnostic;
};

// The start's authority was lost while a failed delivery waited to be repeated.
struct ServerReadyAuthorityLost {
  std::string title;
};

std::expected<ServerReadyNotificationOutcome, ServerReadyAuthorityLost>
publish_server_ready_notification_until_admitted(const ServerReadyNotificationTarget& target,
                                                 const MonitoringEvent& ready_event,
                                                 const ServerReadyNotificationRetry& retry);

}  // namespace velmora::monitoring
