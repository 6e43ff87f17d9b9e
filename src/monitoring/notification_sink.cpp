/*
 * Turns a permitted lifecycle event into an outbound message and admits it to the outbox, leaving
 * delivery to others. Both publish calls meet in publish_notification_event, which checks shape
 * and authority, picks the event id, takes a routing snapshot, builds the message, admits it and
 * then announces the event. Two mutexes guard separate state: one the last snapshot that loaded,
 * the other the ids already announced. Neither is held while the configuration is loaded or a
 * message is admitted.
 */
#include "monitoring/notification_sink.hpp"

#include <array>
#include <exception>

#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/lifecycle_event_line.hpp"
#include "monitoring/notification_text.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using bridge::MonitoringEventType;

// Absent and whitespace-only text both become nullopt, so callers have one case to test. Other
// text is copied, because the trimmed view points into the argument.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view view = text::trim(*text);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

}  // namespace

// last_known_ copies router_ and monitoring_, so the class must declare it after them: members are
// initialized in declaration order. The copy gives last_known_snapshot an answer before a first
// reload has succeeded.
NotificationEventSink::NotificationEventSink(messaging::NotificationRouter router, config::MonitoringConfig monitoring,
                                             LifecycleSessionAuthority authority)
    : router_(std::move(router)),
      monitoring_(std::move(monitoring)),
      authority_(std::move(authority)),
      last_known_{monitoring_, router_} {}

std::shared_ptr<NotificationEventSink> NotificationEventSink::new_lifecycle(messaging::NotificationRouter router,
                                                                            config::MonitoringConfig monitoring,
                                                                            LifecycleSessionAuthority authority) {
  return std::shared_ptr<NotificationEventSink>(
      new NotificationEventSink(std::move(router), std::move(monitoring), std::move(authority)));
}

// Without a config_path the snapshot is the pair given at construction. With one, loading and
// building finish before the lock is taken, and a failure of either returns early, so last_known_
// keeps its earlier value.
Result<RoutingSnapshot> NotificationEventSink::current_snapshot() const {
  RoutingSnapshot snapshot{monitoring_, router_};
  if (monitoring_.config_path) {
    const config::AppConfig loaded = TRY(config::AppConfig::load(*monitoring_.config_path));
    messaging::NotificationRouter router = TRY(messaging::NotificationRouter::from_config(loaded.notifications));
    snapshot = RoutingSnapshot{loaded.monitoring, std::move(router)};
  }
  std::lock_guard lock(snapshot_mutex_);
  last_known_ = snapshot;
  return snapshot;
}

RoutingSnapshot NotificationEventSink::last_known_snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return last_known_;
}

// The result of the reload is dropped: a broken configuration doesn't change the answer, which
// rests on shape and authority alone. A successful reload still moves the last-known snapshot.
bool NotificationEventSink::delivery_enabled_for(const MonitoringEvent& event) const {
  if (!is_publishable_lifecycle_shape(event.source, event.event_type, event.level)) return false;
  (void)current_snapshot();
  return authority_.permits(event);
}

// Empty braces give an absent optional, so the authority allocates an id.
// publish_with_retry_identity passes a present one, even for an empty string, and so gets an id
// derived from it.
Status NotificationEventSink::publish(MonitoringEvent event) {
  return publish_notification_event(std::move(event), {});
}

Status NotificationEventSink::publish_with_retry_identity(MonitoringEvent event, std::string_view retry_identity) {
  return publish_notification_event(std::move(event), retry_identity);
}

Status NotificationEventSink::publish_notification_event(MonitoringEvent event,
                                                         std::optional<std::string_view> retry_identity) {
  if (!is_publishable_lifecycle_shape(event.source, event.event_type, event.level) || !authority_.permits(event)) {
    return ok();
  }
  const std::string event_id = retry_identity ? authority_.event_id_for_retry_identity(event, *retry_identity)
                                              : authority_.allocate_event_id(event);
  const auto canonical_id = TRY(messaging::CanonicalNotificationEventId::parse(event_id));
  RoutingSnapshot snapshot = [&] {
    auto current = current_snapshot();
    return current ? std::move(*current) : last_known_snapshot();
  }();

  std::optional<std::filesystem::path> root;
  if (auto trimmed_root = trimmed(event.project_root)) root = std::filesystem::path(*trimmed_root);
  std::optional<std::string> details;
  if (snapshot.monitoring.detailed_messages_for_project_root(root) &&
      (event.event_type == MonitoringEventType::BuildFailed || event.event_type == MonitoringEventType::StartupFailed ||
       event.event_type == MonitoringEventType::ServerError)) {
    details = trimmed(event.details);
  }
  messaging::OutboundMessage message;
  message.body = legacy_notification_body_text(event, &snapshot.monitoring);
  message.message = event.message;
  message.source = event.source;
  message.event_type = event.event_type;
  message.level = event.level;
  message.project_name = event.project_name;
  message.project_root = event.project_root;
  message.application_name = event.application_name;
  message.log_path = event.log_path;
  message.timestamp = event.timestamp;
  message.correlation_id = event.correlation_id;
  message.event_id = canonical_id.text();
  message.details = details;

  // native_macos is admitted even when delivery is off for the project. A router with Telegram and
  // Teams enabled gives three channels when delivery is on and one when it is off.
  std::vector<ChannelKind> channels{ChannelKind::NativeMacos};
  std::optional<std::filesystem::path> delivery_root;
  if (event.project_root) delivery_root = std::filesystem::path(*event.project_root);
  if (snapshot.monitoring.notification_delivery_enabled_for_project_root(delivery_root)) {
    for (const ChannelKind channel : snapshot.router.enabled_channels()) channels.push_back(channel);
  }
  // Admission comes before the announcement: when it fails, the error returns here and nothing is
  // announced for an event that was not admitted.
  TRY(admit_lifecycle_notification_event_async(authority_.sessions_directory(), event_id, channels, message));

  bool emitted = false;
  {
    std::lock_guard lock(state_mutex_);
    emitted = emitted_event_ids_.contains(event_id);
  }
  // The id is remembered only after the envelope was emitted, so after a failed emission a later
  // publish under the same id can still announce it. That failure isn't returned, since the
  // message is already admitted.
  if (!emitted && emit_lifecycle_event_envelope(event_id, event, message.body)) {
    std::lock_guard lock(state_mutex_);
    emitted_event_ids_.insert(event_id);
  }
  return ok();
}

config::MonitoringConfig lifecycle_monitoring_settings(const std::optional<config::AppConfig>& config) {
  config::MonitoringConfig monitoring = config ? config->monitoring : config::MonitoringConfig{};
  monitoring.enabled = true;
  return monitoring;
}

EventSinkRef lifecycle_notification_sink(const std::optional<config::AppConfig>& config,
                                         LifecycleSessionAuthority authority) {
  config::MonitoringConfig monitoring = lifecycle_monitoring_settings(config);
  std::optional<messaging::NotificationRouter> router;
  if (config) {
    if (auto built = messaging::NotificationRouter::from_config(config->notifications)) router = std::move(*built);
  }
  if (!router) router = messaging::NotificationRouter::without_channels(messaging::generic_outbox_directory());
  return NotificationEventSink::new_lifecycle(std::move(*router), std::move(monitoring), std::move(authority));
}

}  // namespace velmora::monitoring
