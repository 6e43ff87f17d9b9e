#pragma once
// The branches of the native app's outbox commands and of the notification tests.
//
// `drain-lifecycle-notifications` (needs --config), `list-native-macos-lifecycle-notifications`
// and `ack-native-macos-lifecycle-notification` call their feature and print its report as JSON
// (indented with --pretty); the ack first checks its outcome and reason ("native macOS
// notification acknowledgement is invalid": delivered goes without a reason, suppressed with one).
//
// `notifications <channel> test` builds a router in which only that channel can be on, sends one
// generic notification through it and prints "{label} notification accepted for delivery." only
// when the channel delivered it; otherwise the run fails with the delivery's (redacted) failure
// texts, and the notification stays in the generic outbox for a later drain.

#include <optional>
#include <string_view>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "config/notification_config.hpp"
#include "error/result.hpp"
#include "messaging/outbound_message.hpp"
#include "monitoring/adapter_claims.hpp"

namespace velmora::cli {

struct ValidatedAcknowledgement {
  monitoring::NativeMacosLifecycleNotificationOutcome outcome;
  std::optional<monitoring::NativeMacosLifecycleNotificationSuppressionReason> reason;
};

// From the option values ("delivered"/"suppressed"; "preference-disabled", ...).
Result<ValidatedAcknowledgement> validated_native_macos_notification_acknowledgement(
    std::string_view outcome, std::optional<std::string_view> reason);

// The notification section with only the tested channel possibly on.
config::NotificationConfig notification_test_config(const config::NotificationConfig& notifications,
                                                    messaging::ChannelKind channel);

Status run_drain_lifecycle_notifications(const Commands& command, const config::AppConfig& config);
Status run_list_native_macos_lifecycle_notifications(const Commands& command);
Status run_ack_native_macos_lifecycle_notification(const Commands& command);
Status run_notifications_command(const std::optional<config::AppConfig>& config, const Commands& notifications);

}  // namespace velmora::cli
