/*
 * Connects the theme transaction to a Web Resources build whose inputs are bound beforehand. The
 * preflight step prepares a plan and parks it in a slot that it shares with the runner step, which
 * moves the plan out and runs it, so preflight has to come first. Running a plan rechecks its
 * bindings, builds a child command from the bound descriptors and turns the supervised outcome
 * into a status.
 */
#include "commands/web_resources/minimal_ui_theme.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "build_accelerator/fence.hpp"
#include "commands/web_resources/bound_plan.hpp"
#include "process/bounded_capture.hpp"
#include "process/cancellation_marker.hpp"
#include "process/supervised_run.hpp"
#include "process/web_resources_command.hpp"
#include "theme/minimal_set.hpp"

namespace velmora::commands {

Status BoundProjectWebResourcesPlan::run() const {
  TRY(revalidate_for_run());
  // The raw descriptors and pointers borrow from this plan, so it has to stay alive through the
  // call; the runner step holds it in a local for that long.
  const process::BoundWebResourcesInputs inputs{project_directory.get(), wrapper_snapshot.get(), &java_home, &node,
                                                minify_web_resources};
  platform::SpawnRequest command = TRY(process::prepare_web_resources_command_bound_with_hooks(inputs));
  // Its own session and group, so that an interruption of the engine ends every process of the build.
  command.new_session = true;
  auto outcome = process::run_prepared_bounded_command_with_cancellation(
      std::move(command), "gwb webResources", process::kWebResourcesCaptureLimit,
      process::HelperCancellation{process::build_interruption_flag()}, std::nullopt, std::nullopt, nullptr,
      [](const process::SupervisedProcessIdentity&) -> Status { return {}; });
  if (!outcome) return std::move(outcome.error()).into_build_error();
  // Tested before the exit status, so an interrupted build is not reported as a failed command,
  // whatever status the child left behind.
  if (outcome->kind == process::SupervisedTerminal::Kind::Cancelled) {
    return VelmoraError::message("Minimal UI Theme Web Resources build was interrupted before it completed");
  }
  process::ProcessOutput& output = outcome->output;
  if (output.status != 0) {
    return VelmoraError(VelmoraError::CommandFailed{
        "gwb webResources", output.status,
        process::combine_streams(std::move(output.stdout_text), std::move(output.stderr_text))});
  }
  return ok();
}

}  // namespace velmora::commands

namespace velmora::commands::web_resources {
namespace {

// The one hand-over of the bound plan from the preflight to the runner.
struct ExecutionSlot {
  // Guards plan, which is empty until preflight stores one and empty again once the runner has
  // taken it.
  std::mutex mutex;
  std::optional<BoundProjectWebResourcesPlan> plan;
};

}  // namespace

Result<theme::minimal::MinimalUiThemeReport> set_minimal_ui_theme(
    const std::filesystem::path& project_root, bool enable, bool dry_run,
    const std::optional<std::filesystem::path>& lock_directory) {
  // Both lambdas co-own the slot, so it lives as long as either of them and a copied lambda still
  // reaches the same plan.
  auto slot = std::make_shared<ExecutionSlot>();
  theme::minimal::MinimalUiThemeBuildSteps steps;
  steps.admission = [](const std::filesystem::path& root) {
    return build_accelerator::validate_build_accelerator_lease_plan(root);
  };
  steps.preflight = [slot](const std::filesystem::path& root) -> Status {
    BoundProjectWebResourcesPlan plan = TRY(prepare_project_web_resources_bound_from_path(root));
    const std::lock_guard guard(slot->mutex);
    // Refuses to replace a plan that has not been run yet. The new plan was prepared before
    // locking, so the mutex covers just this test and the move.
    if (slot->plan) {
      return VelmoraError::message("Minimal UI Theme Web Resources preflight produced more than one execution plan");
    }
    slot->plan.emplace(std::move(plan));
    return ok();
  };
  steps.runner = [slot]() -> Status {
    std::optional<BoundProjectWebResourcesPlan> plan;
    {
      // Swapping with an empty optional clears the slot, so a second run without a new preflight
      // gets the error below. The inner block releases the mutex before the build starts.
      const std::lock_guard guard(slot->mutex);
      plan.swap(slot->plan);
    }
    if (!plan) return VelmoraError::message("Minimal UI Theme Web Resources execution plan is missing");
    return plan->run();
  };
  return theme::minimal::set_minimal_ui_theme(project_root, enable, dry_run, lock_directory, steps);
}

}  // namespace velmora::commands::web_resources
