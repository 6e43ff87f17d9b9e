/*
 * Validates an IntelliJ Application as a Zedorizid server configuration and resolves the Java home
 * that belongs to it. Selection chains three gates: lookup by name, type and main class, then the
 * module. Both Java home entry points pass through that selection before any runtime is resolved,
 * and differ only in which runtime function they use. Each failure returns a message naming the
 * configuration or module concerned.
 */
#include "commands/launch/server_launch_application.hpp"

#include <fmt/format.h>

#include "commands/launch/command_text.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/portable_automatic.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::commands {

// Accepts exactly one module: `configuration` with task `classes` gives
// `modules:configuration:classes`. Trimming serves only the blank test, so a name with surrounding
// spaces is refused as unsupported.
Result<std::string> configuration_module_task_name(const project::IdeaRunConfiguration& configuration,
                                                   std::string_view task, std::string_view purpose) {
  if (!configuration.module_name || text::trim(*configuration.module_name).empty()) {
    return VelmoraError::message(
        fmt::format("IntelliJ Application `{}` does not declare a module; refusing to assume `configuration` for {}",
                    configuration.name, purpose));
  }
  const std::string& module = *configuration.module_name;
  // Comes before the comparison so that a leftover macro is reported as such and not as an
  // unsupported module.
  if (contains_unresolved_intellij_macro(module)) {
    return VelmoraError::message(fmt::format("unresolved IntelliJ macro in {}: {}", "Application module name", module));
  }
  if (module != "configuration") {
    return VelmoraError::message(fmt::format(
        "unsupported IntelliJ Application module `{}` for {}; only the `configuration` module is currently translated "
        "to `modules:configuration:{}`",
        module, purpose, task));
  }
  return "modules:configuration:" + std::string(task);
}

Status ensure_zedorizid_server_application(const project::IdeaRunConfiguration& configuration, std::string_view name) {
  // The type is tested first, so a configuration of another kind gets that message and not the one
  // about the main class. `name` is used only in the messages.
  if (!configuration.is_application_configuration()) {
    return VelmoraError::message(fmt::format("run configuration `{}` is not an IntelliJ Application", name));
  }
  if (configuration.main_class_name != process_scan::kZedorizidServerMainClass) {
    return VelmoraError::message(fmt::format("run configuration `{}` is not a Zedorizid server Application", name));
  }
  return ok();
}

Result<project::IdeaRunConfiguration> selected_zedorizid_server_application(const std::filesystem::path& project_root,
                                                                            std::string_view name,
                                                                            std::string_view purpose) {
  project::IdeaRunConfiguration configuration =
      TRY(project::ZedorizidProject(project_root).find_run_configuration_by_type_and_name("Application", name));
  TRY(ensure_zedorizid_server_application(configuration, name));
  // Called for its checks alone; the task name it builds is dropped. `classes` and `purpose`
  // matter here only for the error text.
  TRY(configuration_module_task_name(configuration, "classes", purpose));
  return configuration;
}

namespace {

Result<std::filesystem::path> application_java_home(const std::filesystem::path& project_root, std::string_view name,
                                                    std::string_view label, bool portable_fallback) {
  // `label` doubles as the purpose, so module errors name the same operation as the Java error
  // below.
  const project::IdeaRunConfiguration configuration =
      TRY(selected_zedorizid_server_application(project_root, name, label));
  const ide_runtime::IntellijJavaRuntime runtime =
      portable_fallback ? TRY(ide_runtime::ensure_intellij_java_runtime(project_root, &configuration))
                        : TRY(ide_runtime::resolve_intellij_java_runtime(project_root, &configuration));
  // A resolution can succeed without a home. Turning that into an error means a successful result
  // carries the home found for this Application, and callers need no fallback of their own.
  if (!runtime.java_home) {
    return VelmoraError::message(
        fmt::format("{} requires the Java runtime resolved for IntelliJ Application `{}`; refusing to use ambient Java",
                    label, name));
  }
  return *runtime.java_home;
}

}  // namespace

Result<std::filesystem::path> selected_application_java_home(const std::filesystem::path& project_root,
                                                             std::string_view name, std::string_view label) {
  return application_java_home(project_root, name, label, false);
}

Result<std::filesystem::path> selected_application_java_home_for_start(const std::filesystem::path& project_root,
                                                                       std::string_view name, std::string_view label) {
  // Passes true, so a start goes through ensure_intellij_java_runtime, while the plain lookup
  // above uses resolve_intellij_java_runtime.
  return application_java_home(project_root, name, label, true);
}

}  // namespace velmora::commands
