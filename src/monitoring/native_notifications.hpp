#pragma once
// The native macOS channel is delivered by the app itself: it lists the due native_macos records
// as one batch (`list-native-macos-lifecycle-notifications`) and acknowledges each one it showed
// or suppressed (`ack-native-macos-lifecycle-notification`), which writes the channel's claim and
// removes the record. Both run only as a direct child of the signed native app. The list first
// runs the one-time outbox compatibility upgrade under the admission, native_macos and capacity
// locks (taken in that order, each waited for at most 60 s).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "monitoring/adapter_claims.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

struct NativeMacosLifecycleNotification {
  std::string event_id;
  bridge::MonitoringEventType event_type = bridge::MonitoringEventType::StartupStarted;
  bridge::EventLevel level = bridge::EventLevel::Info;
  std::string source;
  std::string message;
  std::string body;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;

  bool operator==(const NativeMacosLifecycleNotification&) const = default;
};

struct NativeMacosLifecycleNotificationBatch {
  std::vector<NativeMacosLifecycleNotification> notifications;
};

struct NativeMacosLifecycleNotificationAck {
  std::string event_id;
  NativeMacosLifecycleNotificationOutcome outcome = NativeMacosLifecycleNotificationOutcome::Delivered;
  std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason;
  bool changed = false;
};

void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotification& notification);
void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotificationBatch& batch);
void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotificationAck& ack);

// The record's notification, or its validation error for native_macos.
Result<NativeMacosLifecycleNotification> native_macos_notification_from_record(AdapterDeliveryOutboxRecord record);

// The commands' work on a given state root, after the parent check.
Result<NativeMacosLifecycleNotificationBatch> list_native_macos_lifecycle_notifications_in_state_dir(
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt = rt::Interrupt::none());
Result<NativeMacosLifecycleNotificationAck> acknowledge_native_macos_lifecycle_notification_in_state_dir(
    const std::filesystem::path& state_root, std::string_view event_id, NativeMacosLifecycleNotificationOutcome outcome,
    std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

// The commands: the parent check ("native macOS notification list parent is unavailable" /
// "native macOS notification acknowledgement parent is unavailable" without a parent, then the
// signed native app), then the work on the default state root.
Result<NativeMacosLifecycleNotificationBatch> list_native_macos_lifecycle_notifications_from_native_app();
Result<NativeMacosLifecycleNotificationAck> acknowledge_native_macos_lifecycle_notification_from_native_app(
    std::string_view event_id, NativeMacosLifecycleNotificationOutcome outcome,
    std::optional<NativeMacosLifecycleNotificationSuppressionReason> reason);

}  // namespace velmora::monitoring
