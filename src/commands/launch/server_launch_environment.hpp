#pragma once
// The child environment of an IntelliJ Application as a launch or a Build reproduces it: the
// run configuration's `ENV_VARIABLES` entries and `<envs>` (references between them expanded),
// with JAVA_HOME the resolved Java home. Refused: what the launch cannot reproduce exactly or what
// could override the resolved runtime and the command-line memory and launch controls. Pure.

#include <filesystem>

#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::commands {

struct ApplicationEnvironment {
  process::EnvMap variables;
  bool operator==(const ApplicationEnvironment&) const = default;
};

Result<ApplicationEnvironment> build_application_environment(const project::IdeaRunConfiguration& configuration,
                                                             const std::filesystem::path& java_home);
// Without the pass-parent-environment flag the command's environment is emptied first; then the
// Application's variables are set.
process::CommandSpec apply_application_environment_to_spec(process::CommandSpec spec, bool pass_parent_envs,
                                                           const ApplicationEnvironment& environment);

}  // namespace velmora::commands
