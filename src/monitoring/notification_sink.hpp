#pragma once
// The lifecycle notification sink: the one MonitoringEventSink of a run bound to a native-app
// lifecycle session. For each eligible event (a lifecycle shape that the session's authority
// permits) it derives the lifecycle event id, builds the outbound message with the plain-text
// body, admits it durably for native_macos and the router's channels (only native_macos when
// delivery is switched off for the project), and announces it once on standard error. It never
// delivers to a channel itself: the native app drains the outbox. Other events are dropped with
// success.
//
// The notification settings are re-read for every publish when they came from a file (a failed
// reload falls back to the last snapshot that loaded). Publishes may run on any threads at once;
// the in-memory state is held only for lookups and copies.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/monitoring_config.hpp"
#include "messaging/router.hpp"
#include "monitoring/event_sink.hpp"
#include "monitoring/lifecycle_session.hpp"

namespace velmora::monitoring {

struct RoutingSnapshot {
  config::MonitoringConfig monitoring;
  messaging::NotificationRouter router;
};

class NotificationEventSink final : public MonitoringEventSink {
 public:
  static std::shared_ptr<NotificationEventSink> new_lifecycle(messaging::NotificationRouter router,
                                                              config::MonitoringConfig monitoring,
                                                              LifecycleSessionAuthority authority);

  // Reloads the configuration file the settings came from (when they came from one) and builds
  // its router; the last-known snapshot moves to it. A load or build error is returned.
  Result<RoutingSnapshot> current_snapshot() const;
  RoutingSnapshot last_known_snapshot() const;

  bool delivery_enabled() const override { return true; }
  bool delivery_enabled_for(const MonitoringEvent& event) const override;
  bool owns_per_adapter_delivery_claims() const override { return true; }
  Status publish(MonitoringEvent event) override;
  Status publish_with_retry_identity(MonitoringEvent event, std::string_view retry_identity) override;

  const LifecycleSessionAuthority& authority() const noexcept { return authority_; }

 private:
  NotificationEventSink(messaging::NotificationRouter router, config::MonitoringConfig monitoring,
                        LifecycleSessionAuthority authority);
  Status publish_notification_event(MonitoringEvent event, std::optional<std::string_view> retry_identity);

  messaging::NotificationRouter router_;
  config::MonitoringConfig monitoring_;
  LifecycleSessionAuthority authority_;
  mutable std::mutex snapshot_mutex_;
  mutable RoutingSnapshot last_known_;
  std::mutex state_mutex_;
  std::set<std::string> emitted_event_ids_;
};

// The monitoring settings of a bound session: the configuration's section (the defaults without
// a configuration) with monitoring switched on.
config::MonitoringConfig lifecycle_monitoring_settings(const std::optional<config::AppConfig>& config);

// The sink of a bound session: the router of the configuration's notification section (a router
// without channels when there is no configuration or it can't be built; that error is not
// reported) and lifecycle_monitoring_settings.
EventSinkRef lifecycle_notification_sink(const std::optional<config::AppConfig>& config,
                                         LifecycleSessionAuthority authority);

}  // namespace velmora::monitoring
