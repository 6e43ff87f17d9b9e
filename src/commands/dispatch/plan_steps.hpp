#pragma once
// The step executor's own kinds: one external command as a step (run or, in a dry run, only
// described), the project's gwb under its leases, the full clean, the ProductModel verification
// switch and the server optimization. Each returns the step record or the step's error. Blocking.

#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "error/result.hpp"
#include "process/command_spec.hpp"

namespace velmora::commands {

// A dry run describes and starts nothing. A real run is supervised: its whole process group
// ends before the step does, and the engine's SIGINT/SIGTERM or the context's cancel marker
// cancels it ("dispatch cancelled while `{description}` ran"). A failing status is CommandFailed.
Result<ExecutedStep> run_or_dry_run(std::string_view description, const process::CommandSpec& spec,
                                    const CommandContext& context);

// "gwb {arguments}". A clean holds the project's Build Accelerator operation lease and its
// headless JPS exclusion lease while it runs; a clean or studio first stops the project's JPS
// broker and requires its settlement. A dry run takes nothing and runs nothing.
Result<ExecutedStep> run_gwb_step(const std::vector<std::string>& arguments, const CommandContext& context);

// "remove directory {target}": the project's full clean.
Result<ExecutedStep> hard_clean_step(const CommandContext& context);

// Sets gw.pm.skipvalidation in the selected Application run configuration.
Status set_skip_validation_flag(const CommandContext& context, bool skip);

// "optimize Zedorizid server": finds the server JAR and refuses to change it.
Result<ExecutedStep> optimize_server_step(const CommandContext& context);

}  // namespace velmora::commands
