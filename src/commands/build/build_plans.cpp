/*
 * Plans the fallback Build and the Clean as command specs that the caller runs later. With an
 * Application, both look up its run configuration, resolve the Java runtime from it and then shape
 * the command with that configuration's environment. Without one, the fallback uses a plain
 * wrapper command and the Clean refuses. The Java home travels in the plan beside the command, so
 * callers can report or compare it without resolving it again.
 */
#include "commands/build/build_plans.hpp"

#include <fmt/format.h>

#include "commands/dispatch/command_context.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/launch/server_launch_environment.hpp"
#include "commands/launch/server_launch_make.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::commands {

Result<ExternalFallbackPlan> build_project_external_fallback_spec(const std::filesystem::path& project_root,
                                                                  const std::optional<std::string>& application,
                                                                  bool dry_run,
                                                                  headless_jps::HeadlessJpsBuildScope scope,
                                                                  bool ignore_gosu_failures) {
  // The OSGi scope changes three things: it makes an Application mandatory, it picks the label
  // used in messages, and it is passed on to the make action.
  const bool osgi = scope == headless_jps::HeadlessJpsBuildScope::ApplicationIncludingOsgi;
  if (!application) {
    if (osgi) {
      return VelmoraError::message("Make (Including OSGi Bundles) fallback requires the selected IntelliJ Application");
    }
    // This plan has no Java home and says that no Application was selected, so a consumer can tell
    // it from the configured plan below.
    ExternalFallbackPlan plan{gwb_command_spec(project_root), std::nullopt, false};
    plan.spec.arg("modules:configuration:classes");
    if (ignore_gosu_failures) plan.spec.arg("-DignoreGosuFailOnError=true");
    plan.spec.cwd = project_root;
    return plan;
  }
  const project::IdeaRunConfiguration configuration =
      TRY(project::ZedorizidProject(project_root).find_run_configuration_by_type_and_name("Application", *application));
  // The lookup matches only type and name; this check then refuses an Application that is not an
  // accepted server configuration.
  TRY(ensure_zedorizid_server_application(configuration, *application));
  const ide_runtime::IntellijJavaRuntime runtime =
      TRY(ide_runtime::resolve_intellij_java_runtime(project_root, &configuration));
  CommandContext context = CommandContext::create(project_root);
  // The new context knows just the project root, so the Application and the dry-run flag must be
  // set before the action is built from it.
  context.application_name = *application;
  context.dry_run = dry_run;
  LaunchAction action = TRY(build_make_before_launch_action(
      context, configuration,
      osgi ? "External Make (Including OSGi Bundles) fallback" : "External incremental Build fallback",
      ignore_gosu_failures, osgi, runtime));
  // Only the command is taken from the launch action; the Java home comes from the same runtime
  // that the action was built with, so the two agree.
  return ExternalFallbackPlan{std::move(action.command), runtime.java_home, true};
}

Result<CleanPlan> build_project_clean_spec(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& application) {
  if (!application)
    return VelmoraError::message("Clean requires the exact selected IntelliJ Application; refusing ambient Java");
  const project::IdeaRunConfiguration configuration =
      TRY(selected_zedorizid_server_application(project_root, *application, "Clean"));
  const ide_runtime::IntellijJavaRuntime runtime =
      TRY(ide_runtime::resolve_intellij_java_runtime(project_root, &configuration));
  // The runtime can resolve without a Java home. Stopping here keeps the dereferences below valid
  // and keeps the Clean from running on whatever Java the shell provides.
  if (!runtime.java_home) {
    return VelmoraError::message(
        fmt::format("Clean cannot resolve the Java runtime for Application `{}`; refusing ambient Java", *application));
  }
  const ApplicationEnvironment environment = TRY(build_application_environment(configuration, *runtime.java_home));
  process::CommandSpec spec = gwb_command_spec(project_root);
  spec.arg("clean");
  spec.cwd = project_root;
  // The configuration's pass_parent_envs setting goes along with its environment, so the Clean
  // follows the same inheritance choice as the Application.
  spec = apply_application_environment_to_spec(std::move(spec), configuration.pass_parent_envs, environment);
  // Applied last, on a spec that already holds the Application's environment, so that environment
  // cannot overwrite the chosen Java home afterwards.
  spec = TRY(std::move(spec).resolved_project_java_home(*runtime.java_home));
  return CleanPlan{std::move(spec), *runtime.java_home};
}

std::string clean_runtime_line(const CleanPlan& plan, std::string_view application) {
  return fmt::format("Clean Java runtime: `{}` (Application `{}`)\n", paths::display(plan.java_home), application);
}

}  // namespace velmora::commands
