/*
 * Assembles the Gradle command that compiles an Application's module before a launch, and maps
 * between build scopes, provider numbers and IntelliJ task ids. The command is built in layers:
 * wrapper and working directory, then environment and Java home, then the task and its flags, and
 * last the compiler heap taken from the VM parameters. The first layer that fails ends the build
 * with its error. The two functions at the end classify message text by its fixed wording.
 */
#include "commands/launch/server_launch_make.hpp"

#include <fmt/format.h>

#include "build_memory_policy/jvm_arguments.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/build/gradle_arguments.hpp"
#include "commands/build/memory_override.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/launch/server_launch_environment.hpp"

namespace velmora::commands {

Result<LaunchAction> build_make_before_launch_action(const CommandContext& context,
                                                     const project::IdeaRunConfiguration& configuration,
                                                     std::string_view label, bool ignore_gosu_failures,
                                                     bool include_osgi_bundles,
                                                     const ide_runtime::IntellijJavaRuntime& runtime) {
  if (include_osgi_bundles) {
    return VelmoraError::message(
        "headless Make (Including OSGi Bundles) is unavailable: the Studio minify setting it passes to webResources "
        "is not built yet");
  }
  // Fails before a command exists when the Application's module has no matching task.
  const std::string task =
      TRY(configuration_module_task_name(configuration, "classes", "IntelliJ before-launch incremental Make"));
  process::CommandSpec spec = gwb_command_spec(context.project_root);
  spec.cwd = context.project_root;
  // Without a resolved Java home the Application's environment is not applied at all, and the
  // command keeps what gwb_command_spec gave it.
  if (runtime.java_home) {
    const ApplicationEnvironment environment = TRY(build_application_environment(configuration, *runtime.java_home));
    spec = apply_application_environment_to_spec(std::move(spec), configuration.pass_parent_envs, environment);
    // Follows the environment step because that step may empty the spec's variables, which would
    // discard a Java home put there earlier.
    spec = TRY(std::move(spec).resolved_project_java_home(*runtime.java_home));
  }
  spec.arg(task);
  if (ignore_gosu_failures) spec.arg("-DignoreGosuFailOnError=true");
  if (configuration.vm_parameters) {
    const auto heap = TRY(build_memory_policy::parse_jvm_max_heap_mebibytes(
        *configuration.vm_parameters, fmt::format("IntelliJ Application `{}` VM parameters", configuration.name)));
    // VM parameters without a maximum heap add no property.
    if (heap) {
      // The parsed heap is in MiB and the formatter takes bytes: 2048 MiB becomes 2,147,483,648
      // bytes and the text `2g`, while 1536 MiB becomes `1536m`.
      const std::string size = TRY(format_gradle_heap_size(*heap * 1'048'576));
      set_or_append_gradle_property_arg(spec, "custDistGosuCompileMaxHeapSize", size);
    }
  }
  return LaunchAction{std::string(label), std::move(spec)};
}

Result<int> native_before_launch_build_kind(headless_jps::HeadlessJpsBuildScope scope, bool accept_compiler_errors) {
  using Scope = headless_jps::HeadlessJpsBuildScope;
  // The numbers returned here are the ones native_before_launch_task_id turns back into names, so
  // the two mappings must change together.
  if (scope == Scope::Application) return accept_compiler_errors ? 2 : 1;
  if (scope == Scope::ApplicationIncludingOsgi) return accept_compiler_errors ? 4 : 3;
  return VelmoraError::message("project-wide native Build is not a supported server before-launch Make");
}

std::optional<std::string_view> native_before_launch_task_id(int provider) noexcept {
  switch (provider) {
    case 1:
      return "Make";
    case 2:
      return "MakeNoErrorCheck";
    case 3:
      return "MakeIncludingOSGi";
    case 4:
      return "MakeIncludingOSGiNoErrorCheck";
    default:
      return std::nullopt;
  }
}

bool is_structural_server_start_memory_shortfall(std::string_view message) {
  // Recognises the message by its wording, so rewording it where it is produced makes this return
  // false. The two inner fragments may stand in either order.
  return message.size() > 44 && message.starts_with("the effective IntelliJ build-process heap of ") &&
         message.find(" exceeds the safe host ceiling of ") != std::string_view::npos &&
         message.find(" derived from ") != std::string_view::npos;
}

bool is_proven_server_start_memory_shortfall(std::string_view observation) {
  // Only the start of the text is compared, case included: an observation that mentions `live
  // RAM:` further on does not match.
  for (std::string_view prefix : {"live RAM:", "full-peak backing (RAM plus qualified unused swap):", "Windows commit:",
                                  "host memory pressure is "}) {
    if (observation.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velmora::commands
