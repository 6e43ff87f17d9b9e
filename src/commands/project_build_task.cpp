/*
 * Runs one project build task: a sync of idea-gclasses, a Clean or a Build. The entry point
 * validates the request first and passes the validated root and application to one of three roads.
 * Clean takes its leases, runs the prepared command and, for a full clean, then deletes the hard
 * clean directory. Build prefers a running Studio and falls back to a supervised Gradle compile,
 * sharing one operation lease slot among its attempts. Dry runs of Clean and of the fallback
 * describe the command through the same report function instead of starting it.
 */
#include "commands/project_build_task.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "commands/broker_settlement.hpp"
#include "commands/build_guards.hpp"
#include "commands/build_plans.hpp"
#include "commands/command_text.hpp"
#include "commands/hard_clean.hpp"
#include "commands/idea_gclasses_alignment.hpp"
#include "commands/native_studio_build.hpp"
#include "commands/supervised_gradle.hpp"
#include "headless_jps/exclusion_lease.hpp"
#include "paths/display.hpp"
#include "process/bounded_run.hpp"
#include "ravuz_build_authority/receipt.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Becomes the fallback reason of a planned build, and so appears both in the dry run text and in
// the strategy line of a real run.
constexpr std::string_view kNoStudioReason = "No exact running selected Studio was available for native Build Project";

// What the chosen fixed command is and what follows it.
struct FixedCommand {
  process::CommandSpec spec;
  std::string report;
  std::optional<fs::path> planned_java_home;
  bool build_compile = false;
  // Empty for Clean, which makes the dry run report leave out the route; a planned build fills it
  // on every success.
  std::optional<std::string> fallback_reason;
};

bool is_clean(ProjectBuildTaskKind task) {
  return task == ProjectBuildTaskKind::Clean || task == ProjectBuildTaskKind::FullClean;
}

std::string_view slot_label(bool build_accelerator) {
  return build_accelerator ? "Build Accelerator" : "External Build fallback";
}

// Builds one sentence from optional pieces, each an empty string when it does not apply. A plain
// Clean ends as "Dry run: would run `gwb clean` in `<root>`." after its runtime line; a full clean
// puts " and delete `<directory>`" before the full stop, and a fallback build puts the mirroring
// note and the route there.
std::string dry_run_report(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                           const FixedCommand& command, const std::optional<fs::path>& hard_clean) {
  std::string runtime_line;
  if (task.clean) runtime_line = clean_runtime_line(*task.clean, task.application.value_or(""));
  std::string route;
  std::string template_note;
  if (command.fallback_reason) {
    route = parameters.build_accelerator
                ? fmt::format(" (Build Accelerator route: {})", *command.fallback_reason)
                : fmt::format(" (external incremental Build fallback: {})", *command.fallback_reason);
    if (parameters.build_accelerator) {
      template_note =
          " The displayed command is a pre-admission template: the final compiler heap, `org.gradle.jvmargs`, and "
          "`GRADLE_OPTS` values are bound immediately before supervised execution.";
    }
  }
  return fmt::format(
      "{}Dry run: would run `{}` in `{}`{}{}{}.{}\n", runtime_line, command.report, paths::display(task.root),
      command.build_compile ? " and then atomically mirror fixed gclasses into idea-gclasses" : "",
      hard_clean ? fmt::format(" and delete `{}`", paths::display(*hard_clean)) : std::string(), route, template_note);
}

// The operation boundary, the invalidated receipt, the settled broker stop and the exclusion lease a
// real Clean holds while `gwb clean` runs.
struct CleanLeases {
  // Members are destroyed in reverse order, so the exclusion lease is released before the
  // operation lease that was taken first. Keep this declaration order.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> operation;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
};

// Takes the operation lease before anything else, so the receipt and the broker are touched only
// once that boundary is held. Any failure returns early, and the local leases release whatever was
// already acquired.
Result<CleanLeases> prepare_clean(const fs::path& root) {
  CleanLeases leases;
  leases.operation =
      TRY(build_accelerator::acquire_build_accelerator_operation_lease_with_cancellation(root, std::nullopt));
  // The call can succeed and still hand back no lease; Clean treats that as an error and does not
  // go on without the boundary.
  if (!leases.operation) {
    return VelmoraError::message("Clean could not acquire the project Build Accelerator operation boundary");
  }
  // Invalidated before the clean command starts, so a Clean that fails later still leaves the
  // receipt invalidated.
  TRY(ravuz_build_authority::invalidate(root));
  // The broker has to be stopped and settled before the exclusion lease is requested.
  TRY(stop_and_require_settled_headless_jps(root, "Clean"));
  auto exclusion = headless_jps::acquire_headless_jps_exclusion_lease(root);
  if (!exclusion) return VelmoraError::message(exclusion.error().text());
  leases.exclusion.emplace(std::move(*exclusion));
  return leases;
}

Result<process::ProcessOutput> run_clean(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task) {
  const bool full = parameters.request.task == ProjectBuildTaskKind::FullClean;
  std::optional<fs::path> hard_clean;
  // The target is checked before the dry run returns and before anything is cleaned, so an
  // unsuitable directory is an error in both modes and a real run fails with the outputs still
  // untouched.
  if (full) {
    hard_clean = hard_clean_directory(task.root);
    TRY(ensure_hard_clean_directory_target(task.root, *hard_clean));
  }
  FixedCommand command{task.clean->spec, "gwb clean", task.clean->java_home, false, std::nullopt};
  // Returns ahead of prepare_clean, so a dry run takes no lease, invalidates no receipt and stops
  // no broker.
  if (parameters.request.dry_run) {
    return process::ProcessOutput{dry_run_report(parameters, task, command, hard_clean), "", 0};
  }
  // Held until the Clean ended: no other compiler reaches the project's outputs meanwhile.
  const CleanLeases leases = TRY(prepare_clean(task.root));
  // An error from the command returns here, before the hard clean directory is removed. The leases
  // stay held through that removal too, since they live until the function returns.
  process::ProcessOutput output = TRY(process::run_command(command.spec));
  output.stdout_text = clean_runtime_line(*task.clean, task.application.value_or("")) + output.stdout_text;
  if (full) output.stdout_text += TRY(remove_project_hard_clean_directory(task.root, *hard_clean));
  return output;
}

// One native Studio attempt: a result ends the task, none lets the road go on.
Result<std::optional<process::ProcessOutput>> native_attempt(
    const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
    std::optional<build_accelerator::BuildAcceleratorOperationLease>& operation_lease, bool boundary_held) {
  NativeStudioBuildAttempt attempt;
  attempt.project_root = task.root;
  // Points at the caller's slot, not a copy, so a lease stored there outlives this attempt and is
  // visible to the next one.
  attempt.operation_lease = &operation_lease;
  attempt.application = task.application;
  attempt.ide_app = parameters.request.ide_app_path;
  attempt.cancel_file = parameters.cancel_file;
  attempt.dry_run = parameters.request.dry_run;
  attempt.accept_compiler_errors = parameters.ignore_gosu_failures;
  attempt.block_build_on_low_memory = parameters.block_build_on_low_memory;
  attempt.boundary_held = boundary_held;
  return run_native_studio_build_if_running(attempt);
}

Result<FixedCommand> plan_fixed_build(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                                      std::string reason) {
  ExternalFallbackPlan plan = TRY(build_project_external_fallback_spec(
      task.root, task.application, parameters.request.dry_run, parameters.scope, parameters.ignore_gosu_failures));
  FixedCommand command;
  // Must come before the next line, which moves the spec out of the plan.
  command.report = format_command_for_report(plan.spec);
  command.spec = std::move(plan.spec);
  command.planned_java_home = std::move(plan.planned_java_home);
  command.build_compile = true;
  command.fallback_reason = std::move(reason);
  return command;
}

// Tries Studio, plans the fallback, then either reports it or runs it. A filled result from any
// attempt is returned at once; an error also ends the build and does not lead to the fallback.
Result<process::ProcessOutput> run_build(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task) {
  if (parameters.build_accelerator) {
    // The standalone JPS broker and its supervised fallback are not part of this engine yet.
    return VelmoraError::message(
        "Build Accelerator Build is unavailable: the standalone JPS broker is not built in this engine");
  }
  // Declared outside the attempts so that whatever they store here is kept until the function
  // returns, including while the fallback compile runs.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> operation_lease;
  if (auto done = TRY(native_attempt(parameters, task, operation_lease, false))) return std::move(*done);
  // The second attempt catches a Studio that started meanwhile.
  if (auto done = TRY(native_attempt(parameters, task, operation_lease, false))) return std::move(*done);
  const FixedCommand command = TRY(plan_fixed_build(parameters, task, std::string(kNoStudioReason)));
  // A dry run reaches this point after two attempts; it still checks for active build helpers, so
  // it can fail with an error instead of printing the report.
  if (parameters.request.dry_run) {
    TRY(ensure_no_active_project_build_helpers_for(task.root, task.application, slot_label(false)));
    return process::ProcessOutput{dry_run_report(parameters, task, command, std::nullopt), "", 0};
  }
  // Planning took time, so a real run looks for Studio once more, as late as possible before it
  // commits to the fallback.
  if (auto done = TRY(native_attempt(parameters, task, operation_lease, false))) return std::move(*done);
  // Repeats for the real run the check made in the dry run branch, directly before the compile is
  // set up.
  TRY(ensure_no_active_project_build_helpers_for(task.root, task.application, slot_label(false)));
  FixedCompileRequest compile;
  compile.project_root = task.root;
  compile.application = task.application;
  compile.ide_home = parameters.request.ide_app_path;
  compile.planned_java_home = command.planned_java_home;
  compile.cancel_file = parameters.cancel_file;
  compile.label = "Build";
  compile.command = command.spec;
  compile.capacity_enforcement = parameters.block_build_on_low_memory;
  process::ProcessOutput output = TRY(run_fixed_gradle_compile_and_sync(compile));
  // The dereference relies on plan_fixed_build having set the reason. The strategy line goes in
  // front of the compile's own output.
  output.stdout_text = fmt::format("Build strategy: external incremental fallback ({})\n{}", *command.fallback_reason,
                                   output.stdout_text);
  return output;
}

}  // namespace

// Validation comes first, and the roads use its root and application, not the raw request. Clean
// and FullClean share one road, and any task that is neither a sync nor a clean is handled as a
// Build.
Result<process::ProcessOutput> run_project_build_task_with_accelerator_scope_and_cancellation(
    const ProjectBuildTaskParameters& parameters) {
  const ValidatedBuildTask task = TRY(
      validate_project_build_task_request(parameters.request, parameters.build_accelerator, parameters.cancel_file));
  if (parameters.request.task == ProjectBuildTaskKind::SyncIdeaGclasses) {
    return run_explicit_idea_gclasses_sync(task.root, task.application, parameters.request.dry_run);
  }
  if (is_clean(parameters.request.task)) return run_clean(parameters, task);
  return run_build(parameters, task);
}

// A shorter form that leaves the scope and the Gosu failure setting at the defaults of the
// parameters struct.
Result<process::ProcessOutput> run_project_build_task_with_accelerator_and_cancellation_memory_policy(
    ProjectBuildTaskRequest request, bool build_accelerator, const std::optional<fs::path>& cancel_file,
    bool block_build_on_low_memory) {
  ProjectBuildTaskParameters parameters;
  parameters.request = std::move(request);
  parameters.build_accelerator = build_accelerator;
  parameters.block_build_on_low_memory = block_build_on_low_memory;
  parameters.cancel_file = cancel_file;
  return run_project_build_task_with_accelerator_scope_and_cancellation(parameters);
}

}  // namespace velmora::commands
