#pragma once
// The context of a command plan run against one project, from the configuration and the caller's
// --project-root and --application-name, through the project registry: the normal flavour
// resolves the Application, the delete flavour takes the given one (trimmed, possibly empty)
// without reading any run configuration. The stop-server command is GW_STOP_SERVER_COMMAND as set.

#include <filesystem>
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "config/app_config.hpp"
#include "control/project_registry.hpp"
#include "error/result.hpp"

namespace velmora::control {

Result<commands::CommandContext> build_command_context(const std::optional<config::AppConfig>& config,
                                                       std::optional<std::filesystem::path> project_root,
                                                       std::optional<std::string> application_name);
Result<commands::CommandContext> build_project_delete_command_context(const std::optional<config::AppConfig>& config,
                                                                      std::optional<std::filesystem::path> project_root,
                                                                      std::optional<std::string> application_name);
commands::CommandContext command_context_from_selection(const std::optional<config::AppConfig>& config,
                                                        projects::ProjectSelection selection);

}  // namespace velmora::control
