#pragma once
// Selecting the IntelliJ Application a server launch or a Build runs for: the run configuration of
// type "Application" with the exact name, proved to be a Zedorizid server Application whose module
// maps to a Gradle task, and its Java runtime (never ambient Java). Reads the project's run
// configurations and the runtime inventory; writes nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::commands {

// "modules:configuration:{task}" for the module "configuration"; refuses an unresolved macro, any
// other module ("unsupported IntelliJ Application module ...") and a missing or blank one.
Result<std::string> configuration_module_task_name(const project::IdeaRunConfiguration& configuration,
                                                   std::string_view task, std::string_view purpose);
// An IntelliJ Application whose main class is the Zedorizid server's.
Status ensure_zedorizid_server_application(const project::IdeaRunConfiguration& configuration, std::string_view name);
// The Application found by type and name, a Zedorizid server Application with a "classes" task.
Result<project::IdeaRunConfiguration> selected_zedorizid_server_application(const std::filesystem::path& project_root,
                                                                            std::string_view name,
                                                                            std::string_view purpose);
// Its resolved Java home: "{label} requires the Java runtime resolved for IntelliJ Application
// `{}`; refusing to use ambient Java" when the runtime names none.
Result<std::filesystem::path> selected_application_java_home(const std::filesystem::path& project_root,
                                                             std::string_view name, std::string_view label);
// The same for a server start, which falls back to the automatic portable runtime when no
// installed runtime fits the project (ide_runtime::ensure_intellij_java_runtime).
Result<std::filesystem::path> selected_application_java_home_for_start(const std::filesystem::path& project_root,
                                                                       std::string_view name, std::string_view label);

}  // namespace velmora::commands
