#include "cli/notification_branches.hpp"

#include "cli/output.hpp"
#include "cli/print_json.hpp"
#include "messaging/router.hpp"
#include "monitoring/native_notifications.hpp"
#include "monitoring/notification_drain.hpp"

namespace velmora::cli {
namespace {

using Outcome = monitoring::NativeMacosLifecycleNotificationOutcome;
using Reason = monitoring::NativeMacosLifecycleNotificationSuppressionReason;

struct Provider {
  std::string_view label;
  messaging::ChannelKind channel;
};

Provider provider_of(NotificationCommand::Channel channel) {
  switch (channel) {
    case NotificationCommand::Channel::webex:
      return {"Webex", messaging::ChannelKind::Webex};
    case NotificationCommand::Channel::teams:
      return {"Microsoft Teams", messaging::ChannelKind::Teams};
    case NotificationCommand::Channel::telegram:
      break;
  }
  return {"Telegram", messaging::ChannelKind::Telegram};
}

Status run_notification_test(const std::optional<config::AppConfig>& config, const Provider& provider,
                             const std::string& title, const std::string& body) {
  if (!config) {
    return VelmoraError::message("notification test requires --config with " + std::string(provider.label) +
                                 " enabled");
  }
  const config::NotificationConfig tested = notification_test_config(config->notifications, provider.channel);
  const messaging::NotificationRouter router = TRY(messaging::build_router(tested));
  const auto channels = router.enabled_channels();
  if (std::find(channels.begin(), channels.end(), provider.channel) == channels.end()) {
    return VelmoraError::message(std::string(provider.label) + " notifications are disabled");
  }
  messaging::OutboundMessage message;
  message.title = title;
  message.body = body;
  message.channel = provider.channel;
  message.event_id = messaging::CanonicalNotificationEventId::new_generic().text();
  const auto outcome = TRY(router.send_generic_event_with_outcome(message));
  const auto counts = outcome.report.adapters.find(provider.channel);
  const bool delivered = counts != outcome.report.adapters.end() && counts->second.delivered > 0;
  if (!delivered) {
    std::string texts;
    for (const std::string& text : outcome.errors) texts += (texts.empty() ? "" : "; ") + text;
    if (texts.empty()) texts = std::string(provider.label) + " notification was not delivered";
    return VelmoraError::message(texts);
  }
  write_stdout(std::string(provider.label) + " notification accepted for delivery.\n");
  return ok();
}

}  // namespace

Result<ValidatedAcknowledgement> validated_native_macos_notification_acknowledgement(
    std::string_view outcome, std::optional<std::string_view> reason) {
  const VelmoraError invalid = VelmoraError::message("native macOS notification acknowledgement is invalid");
  if (outcome == "delivered") {
    if (reason) return invalid;
    return ValidatedAcknowledgement{Outcome::Delivered, std::nullopt};
  }
  if (outcome != "suppressed" || !reason) return invalid;
  if (*reason == "preference-disabled")
    return ValidatedAcknowledgement{Outcome::Suppressed, Reason::PreferenceDisabled};
  if (*reason == "authorization-denied")
    return ValidatedAcknowledgement{Outcome::Suppressed, Reason::AuthorizationDenied};
  if (*reason == "authorization-not-determined") {
    return ValidatedAcknowledgement{Outcome::Suppressed, Reason::AuthorizationNotDetermined};
  }
  return invalid;
}

config::NotificationConfig notification_test_config(const config::NotificationConfig& notifications,
                                                    messaging::ChannelKind channel) {
  config::NotificationConfig tested = notifications;
  if (channel != messaging::ChannelKind::Telegram) tested.telegram.enabled = false;
  if (channel != messaging::ChannelKind::Webex) tested.webex.enabled = false;
  if (channel != messaging::ChannelKind::Teams) tested.teams.enabled = false;
  return tested;
}

Status run_drain_lifecycle_notifications(const Commands& command, const config::AppConfig& config) {
  const auto report = TRY(monitoring::drain_lifecycle_notification_adapter_outbox_from_native_app(config));
  return print_json(report, command.flag("pretty"));
}

Status run_list_native_macos_lifecycle_notifications(const Commands& command) {
  const auto batch = TRY(monitoring::list_native_macos_lifecycle_notifications_from_native_app());
  return print_json(batch, command.flag("pretty"));
}

Status run_ack_native_macos_lifecycle_notification(const Commands& command) {
  const auto validated = TRY(validated_native_macos_notification_acknowledgement(
      command.enumeration("outcome"), command.optional_enumeration("reason")));
  const auto ack = TRY(monitoring::acknowledge_native_macos_lifecycle_notification_from_native_app(
      command.text("event_id"), validated.outcome, validated.reason));
  return print_json(ack, command.flag("pretty"));
}

Status run_notifications_command(const std::optional<config::AppConfig>& config, const Commands& notifications) {
  const NotificationCommand command = NotificationCommand::from_record(notifications);
  return run_notification_test(config, provider_of(command.channel), command.title, command.body);
}

}  // namespace velmora::cli
