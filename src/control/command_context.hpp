#pragma once
// The context of a command plan run against one project, from the configuration and the caller's
// --project-root and --application-name, through the project registry: the normal flavour
// resolves the Application, the delete flavour takes the given one (trimmed, possibly empty)
// without reading any run configuration. The context carries the selected project's configured
// name and a copy of the configuration's monitoring section; the stop-server command is
// GW_STOP_SERVER_COMMAND as set.
//
// attach_lifecycle_notification_sink gives a context the lifecycle notification sink of a session
// the caller has bound (one sink shared by every copy of the context) and switches its monitoring
// on; a notification configuration that can't become a router leaves a sink without channels.
// It does not fail today; the result leaves callers room for a sink that can.

#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatch/command_context.hpp"
#include "config/app_config.hpp"
#include "control/project_registry.hpp"
#include "error/result.hpp"
#include "monitoring/lifecycle_session.hpp"

namespace velmora::control {

Result<commands::CommandContext> build_command_context(const std::optional<config::AppConfig>& config,
                                                       std::optional<std::filesystem::path> project_root,
                                                       std::optional<std::string> application_name);
Result<commands::CommandContext> build_project_delete_command_context(const std::optional<config::AppConfig>& config,
                                                                      std::optional<std::filesystem::path> project_root,
                                                                      std::optional<std::string> application_name);
commands::CommandContext command_context_from_selection(const std::optional<config::AppConfig>& config,
                                                        projects::ProjectSelection selection);
Status attach_lifecycle_notification_sink(commands::CommandContext& context,
                                          const std::optional<config::AppConfig>& config,
                                          monitoring::LifecycleSessionAuthority authority);

}  // namespace velmora::control
