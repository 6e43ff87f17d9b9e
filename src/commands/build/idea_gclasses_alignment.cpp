/*
 * Mirrors compiled gclasses into idea-gclasses for an explicit task, after a fixed compile and
 * after a Build Accelerator fallback. All three pass guards and then reach the same sync call, but
 * they differ in what surrounds it. The explicit task takes its own operation lease, broker
 * exclusion and fence, while the other two acquire nothing and check the cancel marker before and
 * after the mirror. One formatter makes the report line, which is either the whole output or is
 * appended to the Build's text.
 */
#include "commands/build/idea_gclasses_alignment.hpp"

#include <fmt/format.h>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/build_guards.hpp"
#include "commands/build/build_task_request.hpp"
#include "paths/display.hpp"
#include "ravuz_build_authority/receipt.hpp"

namespace velmora::commands {
namespace {

constexpr std::string_view kExplicitLabel = "idea-gclasses sync";

// Helpers are checked before Studio, so the helper refusal wins when both apply. The explicit task
// calls this three times, because an earlier answer can go stale while it waits for a lease.
Status explicit_guards(const std::filesystem::path& root, const std::optional<std::string>& application,
                       std::string_view label) {
  TRY(ensure_no_active_project_build_helpers_for(root, application, label));
  return ensure_no_project_studio_for_fixed_project_operation(root, label);
}

}  // namespace

Result<idea_gclasses_sync::IdeaGclassesSyncReport> run_internal_idea_gclasses_sync(const std::filesystem::path& root) {
  return idea_gclasses_sync::sync(root);
}

std::string format_idea_gclasses_sync_report(const idea_gclasses_sync::IdeaGclassesSyncReport& report) {
  return fmt::format(
      "Generated output alignment: internal atomic gclasses -> idea-gclasses (files={}, directories={}, bytes={}, "
      "digest={}, replaced_existing={}, already_aligned={})\n",
      report.files, report.directories, report.bytes, report.digest, report.replaced_existing, report.already_aligned);
}

void append_required_idea_gclasses_sync_output(std::string& output,
                                               const idea_gclasses_sync::IdeaGclassesSyncReport& report) {
  if (!output.empty() && output.back() != '\n') output.push_back('\n');
  output += format_idea_gclasses_sync_report(report);
}

Result<process::ProcessOutput> run_explicit_idea_gclasses_sync(const std::filesystem::path& root,
                                                               const std::optional<std::string>& application,
                                                               bool dry_run) {
  TRY(explicit_guards(root, application, kExplicitLabel));
  // This runs for a dry run too, so a plan that cannot be carried out is refused before anything
  // is announced, stopped or locked.
  TRY(idea_gclasses_sync::validate_plan(root));
  if (dry_run) {
    return process::ProcessOutput{
        fmt::format("Dry run: would atomically mirror fixed gclasses into idea-gclasses in `{}`\n",
                    paths::display(root)),
        "", 0};
  }
  // The outermost boundary comes before the broker is stopped. No cancel file is passed, as this
  // task has none, and an empty lease ends in an error instead of going on unprotected.
  auto operation = TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, std::nullopt));
  if (!operation) return VelmoraError::message("idea-gclasses sync could not acquire the project operation boundary");
  TRY(stop_and_require_settled_headless_jps(root, kExplicitLabel));
  // The stop above deals with a broker that is already there; this lease, held until return,
  // covers the time after it.
  auto exclusion = headless_jps::acquire_headless_jps_exclusion_lease(root);
  if (!exclusion) return VelmoraError::message(exclusion.error().text());
  // The guards repeat here and again behind the fence. The last pass is the one the mirror relies
  // on, since nothing is waited for after it.
  TRY(explicit_guards(root, application, kExplicitLabel));
  auto fence = TRY(build_accelerator::acquire_build_accelerator_lease_with_cancellation(root, std::nullopt));
  if (!fence) return VelmoraError::message("idea-gclasses sync could not acquire the generated-output process fence");
  TRY(explicit_guards(root, application, kExplicitLabel));
  // Invalidation precedes the first write: if the mirror then fails, no earlier receipt is left to
  // vouch for outputs that may have changed. No new receipt is written here.
  TRY(ravuz_build_authority::invalidate(root));
  const auto report = TRY(run_internal_idea_gclasses_sync(root));
  // The locals release the fence, the exclusion lease and the operation boundary, in that order.
  return process::ProcessOutput{format_idea_gclasses_sync_report(report), "", 0};
}

Status run_required_idea_gclasses_alignment(const std::filesystem::path& root,
                                            const std::optional<std::string>& application,
                                            const std::optional<std::filesystem::path>& cancel_file,
                                            std::string_view label, std::string& output) {
  TRY(ensure_build_cancellation_not_requested(
      cancel_file, fmt::format("{} was cancelled before required idea-gclasses alignment", label)));
  const std::string guard_label = fmt::format("{} required idea-gclasses sync", label);
  TRY(ensure_project_build_slot_for(root, application, guard_label, false));
  TRY(ensure_project_studio_policy_for_fixed_project_operation(root, guard_label, false));
  // Not wrapped in TRY, because only a mirror failure gets the text saying that gclasses was
  // compiled; guard and cancellation errors leave unchanged.
  auto report = run_internal_idea_gclasses_sync(root);
  if (!report) {
    return VelmoraError::message(fmt::format("{} compiled gclasses but required idea-gclasses alignment failed: {}",
                                             label, report.error().text()));
  }
  // A marker set while the mirror ran fails the step even though the mirror has finished. The
  // report line is then not appended, so `output` grows only on success.
  TRY(ensure_build_cancellation_not_requested(
      cancel_file, fmt::format("{} was cancelled during required idea-gclasses alignment", label)));
  append_required_idea_gclasses_sync_output(output, *report);
  return ok();
}

Status run_required_post_build_idea_gclasses_alignment(const std::filesystem::path& root,
                                                       const std::optional<std::string>& application,
                                                       const std::optional<std::filesystem::path>& cancel_file,
                                                       bool lease_held, std::string& output) {
  // The steps sit in a lambda so that each early return lands in `done` and is sorted in one place
  // below.
  const auto steps = [&]() -> Status {
    TRY(ensure_build_cancellation_not_requested(
        cancel_file, "Build was cancelled before required post-Build idea-gclasses alignment"));
    TRY(explicit_guards(root, application, "required post-Build idea-gclasses sync"));
    if (!lease_held) {
      return VelmoraError::message("Build Accelerator lease disappeared before required idea-gclasses alignment");
    }
    const auto report = TRY(run_internal_idea_gclasses_sync(root));
    TRY(ensure_build_cancellation_not_requested(
        cancel_file, "Build was cancelled during required post-Build idea-gclasses alignment"));
    append_required_idea_gclasses_sync_output(output, report);
    return ok();
  };
  Status done = steps();
  // Both cancellation kinds keep their type, so a caller can still tell them from a failed
  // alignment. Other errors, guard refusals included, are reduced to their text.
  if (done || done.error().as<VelmoraError::BuildCancelled>() ||
      done.error().as<VelmoraError::BuildCancellationFailed>()) {
    return done;
  }
  return VelmoraError::message(
      fmt::format("Build compiled gclasses but required idea-gclasses alignment failed: {}", done.error().text()));
}

}  // namespace velmora::commands
