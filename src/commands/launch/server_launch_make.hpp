#pragma once
// The headless Make of an IntelliJ Application's before-launch step: the project's gwb wrapper
// compiling the configuration module with the Application's environment and Java home, and the
// Application's maximum heap as the Gosu compiler heap. Also which IntelliJ before-launch task a
// Make runs inside Studio, and the recognisers of a memory shortfall in a Build's message that a
// server start reports as its own refusal. Pure apart from reading the run configuration's values.

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch/command_context.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "ide_runtime/java_selection.hpp"
#include "process/command_spec.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::commands {

struct LaunchAction {
  std::string label;
  process::CommandSpec command;  // a run action's command
};

// "modules:configuration:classes", then "-DignoreGosuFailOnError=true" when Gosu failures are
// ignored, and "-PcustDistGosuCompileMaxHeapSize={size}" among the global arguments when the VM
// parameters give a maximum heap. Make (Including OSGi Bundles) needs the Studio minify setting,
// which is not built: that variant is refused.
Result<LaunchAction> build_make_before_launch_action(const CommandContext& context,
                                                     const project::IdeaRunConfiguration& configuration,
                                                     std::string_view label, bool ignore_gosu_failures,
                                                     bool include_osgi_bundles,
                                                     const ide_runtime::IntellijJavaRuntime& runtime);

// 1 "Make", 2 "MakeNoErrorCheck", 3 "MakeIncludingOSGi", 4 "MakeIncludingOSGiNoErrorCheck";
// project-wide scopes are refused.
Result<int> native_before_launch_build_kind(headless_jps::HeadlessJpsBuildScope scope, bool accept_compiler_errors);
// The IntelliJ task id of a provider (none for 0).
std::optional<std::string_view> native_before_launch_task_id(int provider) noexcept;

bool is_structural_server_start_memory_shortfall(std::string_view message);
bool is_proven_server_start_memory_shortfall(std::string_view observation);

}  // namespace velmora::commands
