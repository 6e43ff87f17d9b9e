#include "control/command_context.hpp"

#include "monitoring/notification_sink.hpp"
#include "text/text.hpp"

namespace velmora::control {

Result<commands::CommandContext> build_command_context(const std::optional<config::AppConfig>& config,
                                                       std::optional<std::filesystem::path> project_root,
                                                       std::optional<std::string> application_name) {
  const auto registry = TRY(projects::ProjectRegistry::from_config(config));
  auto selection = TRY(registry.resolve_selection(std::move(project_root), std::move(application_name)));
  return command_context_from_selection(config, std::move(selection));
}

Result<commands::CommandContext> build_project_delete_command_context(const std::optional<config::AppConfig>& config,
                                                                      std::optional<std::filesystem::path> project_root,
                                                                      std::optional<std::string> application_name) {
  const auto registry = TRY(projects::ProjectRegistry::from_config(config));
  auto selection = TRY(registry.resolve_selection_without_application(project_root));
  selection.application_name = application_name ? std::string(text::trim(*application_name)) : std::string();
  return command_context_from_selection(config, std::move(selection));
}

commands::CommandContext command_context_from_selection(const std::optional<config::AppConfig>& config,
                                                        projects::ProjectSelection selection) {
  // create() reads the stop-server command from the environment, exactly as set.
  commands::CommandContext context = commands::CommandContext::create(std::move(selection.root));
  context.application_name = std::move(selection.application_name);
  context.project_name = std::move(selection.project_name);
  if (config) context.monitoring = config->monitoring;
  return context;
}

Status attach_lifecycle_notification_sink(commands::CommandContext& context,
                                          const std::optional<config::AppConfig>& config,
                                          monitoring::LifecycleSessionAuthority authority) {
  context.lifecycle_sink = monitoring::lifecycle_notification_sink(config, std::move(authority));
  context.monitoring = monitoring::lifecycle_monitoring_settings(config);
  return ok();
}

}  // namespace velmora::control
