#pragma once
// The control ingress: what the control server does with a decoded request. A bot command's
// text goes to the command plans; a push or a status is checked and sent to the configured
// channels as a generic notification (through the durable generic outbox). Every answer has
// `accepted` true; every refusal is a text-only Message error, which the server turns into its
// client-safe status (control/server.hpp).
//
// Push and status refuse lifecycle metadata (an `event_type`, or a `source` that trimmed is one
// of the lifecycle publishers'): lifecycle events reach the channels only through admission.
// Without a configuration, or with no channel enabled, they answer "push dispatched" /
// "status dispatched" and send nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/control_envelopes.hpp"
#include "commands/dispatch/command_context.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"
#include "messaging/router.hpp"

namespace velmora::control {

struct ControlCommandDispatch {
  bridge::ControlResponse response;
  std::function<void()> background_work;  // empty when there is none

  static ControlCommandDispatch background(bridge::ControlResponse response, std::function<void()> work);
};

class ControlIngress {
 public:
  virtual ~ControlIngress() = default;
  // Called from several request threads at once.
  virtual Result<ControlCommandDispatch> handle_command(bridge::BotCommandEnvelope envelope) const = 0;
  virtual Result<bridge::ControlResponse> handle_push(bridge::PushEventEnvelope envelope) const = 0;
  virtual Result<bridge::ControlResponse> handle_status(bridge::StatusEventEnvelope envelope) const = 0;
};

// Runs a bot command's text on a copy of the server's command context: the plan it names, to its
// end, or started in the background when it starts a server.
class ControlCommandPlans {
 public:
  virtual ~ControlCommandPlans() = default;
  virtual Result<ControlCommandDispatch> run(const std::string& text, commands::CommandContext context,
                                             const std::optional<std::string>& correlation_id) const = 0;
};

// The command plans of the free-text parser, run by the plan executor. A plan that starts a server
// is answered at once ("accepted `{plan}` with {n} planned step(s)") and runs as the background
// work, its outcome dropped; any other runs to its end first ("executed `{plan}` with {n} step(s)").
std::shared_ptr<const ControlCommandPlans> executed_command_plans();

// The router for pushes and statuses: none without a configuration or when no channel is enabled.
Result<std::optional<messaging::NotificationRouter>> build_notification_router(
    const std::optional<config::AppConfig>& config, const messaging::RouterOptions& options = {});

// "control {kind} cannot publish lifecycle event metadata" for an event type or a lifecycle source.
Status reject_control_lifecycle_shape(const std::optional<std::string>& source,
                                      const std::optional<bridge::MonitoringEventType>& event_type,
                                      std::string_view kind);

class ZedorizidControlIngress final : public ControlIngress {
 public:
  // The command context of the server's project and Application (the serve-control options);
  // its errors (an ambiguous Application, unreadable run configurations) end the start.
  static Result<ZedorizidControlIngress> from_sources(const std::optional<config::AppConfig>& config,
                                                      std::optional<std::filesystem::path> project_root,
                                                      std::optional<std::string> application_name);
  ZedorizidControlIngress(commands::CommandContext context, std::shared_ptr<const ControlCommandPlans> plans,
                          std::optional<messaging::NotificationRouter> router);

  Result<ControlCommandDispatch> handle_command(bridge::BotCommandEnvelope envelope) const override;
  Result<bridge::ControlResponse> handle_push(bridge::PushEventEnvelope envelope) const override;
  Result<bridge::ControlResponse> handle_status(bridge::StatusEventEnvelope envelope) const override;

 private:
  commands::CommandContext context_;
  std::shared_ptr<const ControlCommandPlans> plans_;
  std::optional<messaging::NotificationRouter> router_;
};

}  // namespace velmora::control
