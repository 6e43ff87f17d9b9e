/*
 * Sends the ready event of one server instance to a sink and repeats failed sends for a start
 * whose authority is bound. A single attempt runs under the readiness lock and turns lock,
 * readiness, sink and marker errors into a Failed delivery, so the repeating loop decides by the
 * delivery's kind alone. The attempt is complete in itself and keeps nothing in memory between
 * calls; what stops a second delivery is the retry identity or the marker on disk.
 */
#include "monitoring/server_ready_notification.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "monitoring/event_details.hpp"
#include "monitoring/server_ready_marker.hpp"
#include "process_scan/readiness_lock.hpp"

namespace velmora::monitoring {

namespace {

constexpr std::size_t kFailureReasonMaxChars = 1000;
constexpr std::chrono::milliseconds kMinimumPause{50};

using Kind = ServerReadyNotificationDelivery::Kind;

}  // namespace

ServerReadyNotificationDelivery ServerReadyNotificationDelivery::failed(const VelmoraError& error) {
  return failed(error.text());
}

ServerReadyNotificationDelivery ServerReadyNotificationDelivery::failed(std::string_view text) {
  // The text is made safe before it is cut, so the limit applies to the text that is stored and
  // not to the raw input.
  return {Kind::Failed, truncate_details(safe_monitoring_details(text), kFailureReasonMaxChars)};
}

ServerReadyNotificationDelivery publish_server_ready_notification_once(const ServerReadyNotificationTarget& target,
                                                                       const MonitoringEvent& ready_event,
                                                                       const rt::Interrupt& interrupt) {
  const EventSinkRef& sink = target.sink;
  if (!sink || !sink->delivery_enabled_for(ready_event)) return ServerReadyNotificationDelivery::not_attempted();
  // Asked once, so the marker check before the publish and the marker write after it follow the
  // same answer.
  const bool owns_claims = sink->owns_per_adapter_delivery_claims();

  // Marker check, publish and marker write happen under this one lock. Without it, two callers for
  // the same Application could both find no marker and both publish.
  const auto lock = process_scan::lock_server_readiness_application(
      target.state_dir, target.project_root, target.binding.application_name,
      process_scan::ServerReadinessLockWait{.interrupt = interrupt});
  if (!lock) return ServerReadyNotificationDelivery::failed(lock.error());

  const auto recorded = process_scan::configured_server_login_readiness_is_recorded(
      target.state_dir, target.project_root, target.binding);
  if (!recorded) return ServerReadyNotificationDelivery::failed(recorded.error());
  // The outer test above is for a failed reading, this one for a successful reading that says no.
  // Readiness is looked up only after the lock is held, because it may have changed during the
  // wait.
  if (!*recorded) {
    return ServerReadyNotificationDelivery::failed(
        "server readiness changed before the ready notification could be delivered");
  }

  const auto marker_path = server_ready_notification_marker_path(target.state_dir, target.project_root,
                                                                 target.binding.application_name, target.binding.port);
  if (!owns_claims) {
    const auto marker = read_server_ready_notification_marker(marker_path);
    if (marker && marker->matches_exact_server(target.project_root, target.binding)) {
      return ServerReadyNotificationDelivery::already_delivered();
    }
  }

  const std::string retry_identity =
      "server-ready:" + server_ready_notification_correlation_id(target.project_root, target.binding);
  if (auto published = sink->publish_with_retry_identity(ready_event, retry_identity); !published) {
    return ServerReadyNotificationDelivery::failed(published.error());
  }
  // The marker follows a successful publish; written earlier, it would make the next attempt
  // report AlreadyDelivered for an event the sink had refused.
  if (!owns_claims) {
    const auto written = write_server_ready_notification_marker(
        marker_path, ServerReadyNotificationMarker::create(target.project_root, target.binding));
    if (!written) return ServerReadyNotificationDelivery::failed(written.error());
  }
  return ServerReadyNotificationDelivery::delivered();
}

std::expected<ServerReadyNotificationOutcome, ServerReadyAuthorityLost>
publish_server_ready_notification_until_admitted(const ServerReadyNotificationTarget& target,
                                                 const MonitoringEvent& ready_event,
                                                 const ServerReadyNotificationRetry& retry) {
  const bool bound = retry.app_owned_authority_bound;
  const auto give_up_at = rt::Deadline::after(retry.limit);
  // A zero or negative poll interval becomes 50 ms, so failing attempts cannot repeat without a
  // pause.
  const auto pause = std::max(retry.poll_interval, kMinimumPause);
  std::size_t attempts = 0;
  for (;;) {
    ServerReadyNotificationOutcome outcome{publish_server_ready_notification_once(target, ready_event, retry.interrupt),
                                           std::nullopt};
    ++attempts;
    // An unbound start leaves here with its first failure and no dropped_diagnostic; the cause is
    // then only in delivery.reason.
    if (outcome.delivery.kind != Kind::Failed || !bound) return outcome;
    // Checked before the limit, so a lost authority is reported as such even when the time has
    // also run out.
    if (retry.ensure_authority_for_readiness) {
      if (auto lost = retry.ensure_authority_for_readiness()) return std::unexpected(ServerReadyAuthorityLost{*lost});
    }
    // With instant failures, a 1000 ms pause and a 2500 ms limit, attempts start at about 0, 1000,
    // 2000 and 2500 ms, and the fourth failure is dropped here.
    if (give_up_at.passed()) {
      // The server is ready whether or not anyone was told; only the notification is lost.
      outcome.dropped_diagnostic =
          fmt::format("server-ready notification dropped after {} failed attempts over {} ms: {}", attempts,
                      retry.limit.count(), outcome.delivery.reason);
      return outcome;
    }
    // The last pause ends at the limit, however long the poll interval.
    if (rt::sleep_until(rt::Deadline::after(pause).earliest(give_up_at), retry.interrupt) != rt::Wake::deadline) {
      return outcome;
    }
  }
}

}  // namespace velmora::monitoring
