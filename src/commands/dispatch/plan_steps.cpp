/*
 * Carries out individual plan steps and turns each outcome into a step record or an error.
 * External commands, gwb included, pass through one supervised runner that maps cancellation,
 * failing status and success to distinct results. The gwb path wraps that runner in leases and a
 * broker shutdown whose order matters. Steps that return a record answer a dry run with the
 * description alone, before they change anything.
 */
#include "commands/dispatch/plan_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "build_accelerator/locks.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/build/hard_clean.hpp"
#include "commands/server/server_optimization.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "paths/display.hpp"
#include "process/bounded_capture.hpp"
#include "process/cancellation_marker.hpp"
#include "process/gated_run.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::commands {
namespace {

// Compares whole arguments: `clean` matches, `:app:clean` does not, and the leases below depend on
// that exact match.
bool has(const std::vector<std::string>& arguments, std::string_view word) {
  return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

ExecutedStep plain(std::string description) { return ExecutedStep{std::move(description), "", "", 0}; }

}  // namespace

Result<ExecutedStep> run_or_dry_run(std::string_view description, const process::CommandSpec& spec,
                                    const CommandContext& context) {
  if (context.dry_run) return plain(std::string(description));
  // Two sources can cancel the run: the process-wide interruption flag and the context's cancel
  // file.
  const process::HelperCancellation cancellation{process::build_interruption_flag()};
  auto run = process::run_command_supervised_with_exec_gate(spec, {}, cancellation, context.build_cancel_file(),
                                                            std::nullopt, nullptr);
  if (!run) return std::move(run).error().into_build_error();
  process::ProcessOutput output = std::move(run->output);
  // Tested before the status, so that a cancelled command is not reported as CommandFailed when
  // its status is nonzero too.
  if (run->kind == process::SupervisedTerminal::Kind::Cancelled) {
    return VelmoraError::BuildCancelled{fmt::format("dispatch cancelled while `{}` ran", description)};
  }
  if (output.status != 0) {
    return VelmoraError::CommandFailed{
        spec.program, output.status,
        process::combine_streams(std::move(output.stdout_text), std::move(output.stderr_text))};
  }
  return ExecutedStep{std::string(description), std::move(output.stdout_text), std::move(output.stderr_text), 0};
}

Result<ExecutedStep> run_gwb_step(const std::vector<std::string>& arguments, const CommandContext& context) {
  const std::string description = fmt::format("gwb {}", fmt::join(arguments, " "));
  process::CommandSpec spec = gwb_command_spec(context.project_root);
  spec.append_args(arguments);
  spec.cwd = context.project_root;
  // Leaves before any lease is taken or the broker is stopped.
  if (context.dry_run) return run_or_dry_run(description, spec, context);
  const bool clean = has(arguments, "clean");
  // Declared in acquisition order, so the exclusion lease is released first.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> accelerator;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  if (clean) {
    accelerator = TRY(build_accelerator::acquire_build_accelerator_operation_lease(context.project_root,
                                                                                   context.build_cancel_file()));
    // An empty lease without an error ends the step too, so a clean does not run without this
    // boundary.
    if (!accelerator) {
      return VelmoraError::message("gwb clean could not acquire the project Build Accelerator operation boundary");
    }
  }
  // For a clean this runs with the accelerator lease already held; studio stops the broker but
  // takes no lease.
  if (clean || has(arguments, "studio")) {
    TRY(stop_and_require_settled_headless_jps(context.project_root, clean ? "gwb clean" : "gwb studio"));
  }
  // Taken only once the broker has settled. If this fails, the early return still releases the
  // accelerator lease through its destructor.
  if (clean) exclusion.emplace(TRY(headless_jps::acquire_headless_jps_exclusion_lease(context.project_root)));
  // Kept as a Result rather than unwrapped, so success and failure both reach the releases below.
  auto result = run_or_dry_run(description, spec, context);
  exclusion.reset();
  accelerator.reset();
  return result;
}

Result<ExecutedStep> hard_clean_step(const CommandContext& context) {
  // Resolved once, so the description and the removal name the same directory.
  const std::filesystem::path target = hard_clean_directory(context.project_root);
  ExecutedStep step = plain(fmt::format("remove directory {}", paths::display(target)));
  if (context.dry_run) return step;
  step.stdout_text = TRY(remove_project_hard_clean_directory(context.project_root, target));
  return step;
}

// Does not consult dry_run: a call writes the property, so the caller has to decide beforehand. A
// configuration that cannot be found returns its error before anything is set.
Status set_skip_validation_flag(const CommandContext& context, bool skip) {
  const project::ZedorizidProject project(context.project_root);
  const auto configuration =
      TRY(project.find_run_configuration_by_type_and_name("Application", context.application_name));
  TRY(project.set_application_vm_property(configuration, "gw.pm.skipvalidation", skip ? "true" : "false"));
  return ok();
}

Result<ExecutedStep> optimize_server_step(const CommandContext& context) {
  ExecutedStep step = plain("optimize Zedorizid server");
  if (context.dry_run) return step;
  TRY(optimize_zedorizid_server_jar(context.project_root));
  return step;
}

}  // namespace velmora::commands
