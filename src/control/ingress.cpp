#include "control/ingress.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/dispatch/command_free_text.hpp"
#include "commands/dispatch/plan_executor.hpp"
#include "control/command_context.hpp"
#include "text/text.hpp"

namespace velmora::control {
namespace {

using bridge::ControlEventKind;
using bridge::ControlResponse;

constexpr std::array<std::string_view, 5> kLifecycleSources = {
    "startup-monitor", "ide-build-monitor", "server-port-repair", "server-launch-repair", "server-readiness-refresh"};
constexpr std::size_t kTelegramHtmlLimit = 4096;

class ExecutedCommandPlans final : public ControlCommandPlans {
 public:
  Result<ControlCommandDispatch> run(const std::string& text, commands::CommandContext context,
                                     const std::optional<std::string>& correlation_id) const override {
    context.lifecycle_correlation_id = correlation_id;
    commands::CommandPlan plan = TRY(commands::parse_command_text(text, context));
    if (commands::plan_contains_startup_command(plan)) {
      ControlResponse response{true, ControlEventKind::Command,
                               fmt::format("accepted `{}` with {} planned step(s)", plan.name, plan.steps.size())};
      auto work = [plan = std::move(plan), context = std::move(context)]() mutable {
        (void)commands::execute_plan(std::move(plan), context);
      };
      return ControlCommandDispatch::background(std::move(response), std::move(work));
    }
    const commands::CommandExecutionReport report = TRY(commands::execute_plan(std::move(plan), context));
    return ControlCommandDispatch{
        ControlResponse{true, ControlEventKind::Command,
                        fmt::format("executed `{}` with {} step(s)", report.plan.name, report.steps.size())},
        {}};
  }
};

std::size_t scalar_count(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

messaging::ChannelKind channel_of(bridge::DeliveryTarget target) noexcept {
  switch (target) {
    case bridge::DeliveryTarget::Telegram:
      return messaging::ChannelKind::Telegram;
    case bridge::DeliveryTarget::Webex:
      return messaging::ChannelKind::Webex;
    case bridge::DeliveryTarget::Teams:
      return messaging::ChannelKind::Teams;
    case bridge::DeliveryTarget::Broadcast:
      break;
  }
  return messaging::ChannelKind::Broadcast;
}

// What a push and a status pass on unchanged, and the notification's new id.
template <class Envelope>
void copy_envelope_context(Envelope& envelope, const messaging::CanonicalNotificationEventId& event_id,
                           messaging::OutboundMessage& message) {
  message.source = std::move(envelope.source);
  message.project_name = std::move(envelope.project_name);
  message.project_root = std::move(envelope.project_root);
  message.log_path = std::move(envelope.log_path);
  message.timestamp = std::move(envelope.timestamp);
  message.correlation_id = std::move(envelope.correlation_id);
  message.details = std::move(envelope.details);
  message.event_id = event_id.text();
}

}  // namespace

ControlCommandDispatch ControlCommandDispatch::background(ControlResponse response, std::function<void()> work) {
  return {std::move(response), std::move(work)};
}

std::shared_ptr<const ControlCommandPlans> executed_command_plans() {
  return std::make_shared<const ExecutedCommandPlans>();
}

Result<std::optional<messaging::NotificationRouter>> build_notification_router(
    const std::optional<config::AppConfig>& config, const messaging::RouterOptions& options) {
  if (!config) return std::optional<messaging::NotificationRouter>{};
  messaging::NotificationRouter router =
      TRY(messaging::NotificationRouter::from_config(config->notifications, options));
  if (router.enabled_channels().empty()) return std::optional<messaging::NotificationRouter>{};
  return std::optional<messaging::NotificationRouter>{std::move(router)};
}

Status reject_control_lifecycle_shape(const std::optional<std::string>& source,
                                      const std::optional<bridge::MonitoringEventType>& event_type,
                                      std::string_view kind) {
  const bool lifecycle_source = source && std::find(kLifecycleSources.begin(), kLifecycleSources.end(),
                                                    text::trim(*source)) != kLifecycleSources.end();
  if (event_type || lifecycle_source) {
    return VelmoraError::message("control " + std::string(kind) + " cannot publish lifecycle event metadata");
  }
  return ok();
}

Result<ZedorizidControlIngress> ZedorizidControlIngress::from_sources(const std::optional<config::AppConfig>& config,
                                                                      std::optional<std::filesystem::path> project_root,
                                                                      std::optional<std::string> application_name) {
  auto context = TRY(build_command_context(config, std::move(project_root), std::move(application_name)));
  auto router = TRY(build_notification_router(config));
  return ZedorizidControlIngress(std::move(context), executed_command_plans(), std::move(router));
}

ZedorizidControlIngress::ZedorizidControlIngress(commands::CommandContext context,
                                                 std::shared_ptr<const ControlCommandPlans> plans,
                                                 std::optional<messaging::NotificationRouter> router)
    : context_(std::move(context)), plans_(std::move(plans)), router_(std::move(router)) {}

Result<ControlCommandDispatch> ZedorizidControlIngress::handle_command(bridge::BotCommandEnvelope envelope) const {
  if (text::trim(envelope.text).empty()) return VelmoraError::message("bot command text must not be empty");
  // Each command works on its own copy of the context.
  return plans_->run(envelope.text, context_, envelope.correlation_id);
}

Result<ControlResponse> ZedorizidControlIngress::handle_push(bridge::PushEventEnvelope envelope) const {
  const std::string_view body = text::trim(envelope.body);
  if (body.empty()) return VelmoraError::message("push body must not be empty");
  TRY(reject_control_lifecycle_shape(envelope.source, envelope.event_type, "push"));
  if (envelope.body_format == bridge::PushEventBodyFormat::TelegramHtml) {
    return VelmoraError::message("push body_format must be plain; use telegram_body_html for Telegram rendering");
  }
  if (const auto& html = envelope.telegram_body_html) {
    if (envelope.target != bridge::DeliveryTarget::Telegram && envelope.target != bridge::DeliveryTarget::Broadcast) {
      return VelmoraError::message("push telegram_body_html requires Telegram or broadcast target");
    }
    if (text::trim(*html).empty() || scalar_count(*html) > kTelegramHtmlLimit ||
        html->find('\0') != std::string::npos) {
      return VelmoraError::message("push telegram_body_html is invalid");
    }
  }
  const auto event_id = messaging::CanonicalNotificationEventId::new_generic();
  const ControlResponse dispatched{true, ControlEventKind::Push, "push dispatched"};
  if (!router_) return dispatched;
  messaging::OutboundMessage message;
  message.body = std::string(body);
  if (envelope.title) {
    if (const std::string_view title = text::trim(*envelope.title); !title.empty()) message.title = std::string(title);
  }
  message.telegram_body_html = std::move(envelope.telegram_body_html);
  message.channel = channel_of(envelope.target);
  message.level = envelope.level;
  copy_envelope_context(envelope, event_id, message);
  TRY(router_->send_generic_event(message));
  return dispatched;
}

Result<ControlResponse> ZedorizidControlIngress::handle_status(bridge::StatusEventEnvelope envelope) const {
  const std::string_view text = text::trim(envelope.message);
  if (text.empty()) return VelmoraError::message("status message must not be empty");
  TRY(reject_control_lifecycle_shape(envelope.source, envelope.event_type, "status"));
  const auto event_id = messaging::CanonicalNotificationEventId::new_generic();
  const ControlResponse dispatched{true, ControlEventKind::Status, "status dispatched"};
  if (!router_) return dispatched;
  messaging::OutboundMessage message;
  message.body = std::string(text);
  message.message = std::string(text);
  message.channel = messaging::ChannelKind::Broadcast;
  message.level = envelope.level;
  copy_envelope_context(envelope, event_id, message);
  TRY(router_->send_generic_event(message));
  return dispatched;
}

}  // namespace velmora::control
