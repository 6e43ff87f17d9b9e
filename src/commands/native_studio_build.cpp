/*
 * Tries to carry out a Build through a Studio that already runs the project.
 * run_native_studio_build_if_running has three outcomes: no value when there is no such Studio to
 * use, an error when the attempt must stop, and an output describing the chosen route. In between
 * it takes the project's operation lease, settles the standalone broker, resolves Java home and
 * memory plan, and passes the resulting heap to run_intellij_incremental_build. A dry run goes
 * through the same lookups but skips the leases, the broker stop and the build authority.
 */
#include "commands/native_studio_build.hpp"

#include <fmt/format.h>

#include "build_accelerator/fence.hpp"
#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/heap_floors.hpp"
#include "commands/broker_settlement.hpp"
#include "commands/build_authority.hpp"
#include "commands/build_guards.hpp"
#include "commands/build_task_request.hpp"
#include "commands/project_build_task_root.hpp"
#include "commands/running_studio.hpp"
#include "commands/server_launch_application.hpp"
#include "commands/server_launch_make.hpp"
#include "commands/supervised_build_memory.hpp"
#include "commands/supervised_gradle.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "platform/process_instance_id.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
// Passed to the shared helpers as the label of this kind of Build.
constexpr std::string_view kLabel = "native Studio Build";

// The forwarding attempt: a report (dry run only here), or an unavailability reason.
struct ForwardingAttempt {
  // Each return of run_intellij_incremental_build that is not an error fills exactly one of these
  // two fields; the caller dereferences this one once the other is known to be empty.
  std::optional<std::string> dry_run_message;
  std::optional<std::string> unavailable;
};

Status ensure_native_pre_forward_admission_active(const std::optional<fs::path>& cancel_file,
                                                  std::optional<rt::Clock::time_point> deadline) {
  // Cancellation is tested before the deadline, so a Build that is both cancelled and late reports
  // the cancellation. A failure to read the marker is passed on as an error, not taken as `not
  // cancelled`.
  if (TRY(process::build_cancellation_requested(cancel_file))) {
    return VelmoraError(VelmoraError::BuildCancelled{"Native Studio Build was cancelled before request forwarding"});
  }
  // Reaching the deadline exactly counts as expired; without a deadline there is no time limit
  // here.
  if (deadline && rt::Clock::now() >= *deadline) {
    return VelmoraError::message("Native Studio Build foreground admission deadline expired before request forwarding");
  }
  return ok();
}

Result<std::string> require_current_native_studio_process_instance(std::uint32_t pid, const fs::path& root,
                                                                   const ide_runtime::IdeInstallation& installation) {
  // A PID alone can pass to another process at any moment. Reading the instance id before and
  // after the validation, and requiring the two to be equal, ties the validation to one single
  // process.
  const auto before = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!before) {
    return VelmoraError::message(
        fmt::format("native Studio Build requires the exact process identity for Studio PID {}", pid));
  }
  TRY(validate_existing_project_studio_pid(pid, root, &installation));
  const auto after = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!after) {
    return VelmoraError::message(
        fmt::format("native Studio Build lost the exact process identity for Studio PID {}", pid));
  }
  // Different ids mean that the validation may have looked at either process, so its success
  // proves nothing.
  if (*after != *before) {
    return VelmoraError::message(
        fmt::format("native Studio Build detected Studio PID {} reuse during exact identity validation", pid));
  }
  return *after;
}

Result<ForwardingAttempt> run_intellij_incremental_build(const NativeStudioBuildAttempt& attempt,
                                                         std::optional<rt::Clock::time_point> deadline,
                                                         std::uint64_t heap) {
  const fs::path root = TRY(validate_project_build_task_root(attempt.project_root));
  // A relative marker path would depend on the working directory of whoever reads it.
  if (attempt.cancel_file && !attempt.cancel_file->is_absolute()) {
    return VelmoraError::message("the native Studio Build cancellation marker must be an absolute path");
  }
  if (!attempt.dry_run) TRY(ensure_native_pre_forward_admission_active(attempt.cancel_file, deadline));
  const std::string application = attempt.application ? std::string(text::trim(*attempt.application)) : std::string();
  if (application.empty())
    return ForwardingAttempt{std::nullopt, "Native IntelliJ Build Project requires the exact selected Application."};
  // The caller returns early when ide_app is empty, which makes this dereference valid.
  const ide_runtime::IdeInstallation installation = TRY(ide_runtime::validate_ide_app(*attempt.ide_app));
  const auto pid = TRY(find_running_project_studio_pid_for_selected_ide(root, application, installation));
  if (!pid) {
    return ForwardingAttempt{
        std::nullopt,
        "No high-confidence running Studio process matches this exact project and selected IntelliJ app."};
  }
  TRY(ensure_native_studio_build_slot_for(root, application, "Build", true));
  TRY(validate_existing_project_studio_pid(*pid, root, &installation));
  // Only success matters here; the instance id it returns is not kept.
  TRY(require_current_native_studio_process_instance(*pid, root, installation));
  if (!attempt.dry_run) return ForwardingAttempt{std::nullopt, std::string(kNativeForwardingNotBuilt)};
  // No task id means that no before-launch provider was asked for, and the text then describes a
  // build of all modules instead.
  const auto task_id = native_before_launch_task_id(attempt.before_launch_provider);
  if (!task_id) {
    return ForwardingAttempt{
        fmt::format(
            "Dry run: exact Studio process {} would ensure a {} MiB build-process heap and run IntelliJ `{}` for "
            "Application `{}` through a bound incremental all-modules ProjectTask",
            *pid, heap, "CompileDirty", application),
        std::nullopt};
  }
  return ForwardingAttempt{
      fmt::format(
          "Dry run: exact Studio process {} would ensure a {} MiB build-process heap and execute enabled IntelliJ "
          "before-launch provider `{}` for Application `{}`",
          *pid, heap, *task_id, application),
      std::nullopt};
}

}  // namespace

Result<std::optional<process::ProcessOutput>> run_native_studio_build_if_running(
    const NativeStudioBuildAttempt& attempt) {
  // No value tells the caller that this route does not apply; it is not a failure.
  if (!attempt.application || !attempt.ide_app) return std::nullopt;
  const fs::path& root = attempt.project_root;
  const std::string application(text::trim(*attempt.application));
  // Looked up before a lease is taken, so a project without a running Studio returns with nothing
  // acquired or stopped.
  if (!TRY(find_running_project_studio_pid_for_selected_ide_app(root, application, *attempt.ide_app)))
    return std::nullopt;

  // Remembers whether this call filled the caller's lease, because a lease the caller brought
  // along must not be released here.
  bool took_lease = false;
  std::optional<rt::Clock::time_point> deadline = attempt.foreground_deadline;
  // Declared outside the block below so that the exclusion lasts until the function returns,
  // across planning and forwarding.
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  if (!attempt.dry_run) {
    TRY(ensure_build_cancellation_not_requested(attempt.cancel_file,
                                                "Build was cancelled before native Studio forwarding"));
    // A caller that claims to hold the boundary must also hand over its lease. Taking a new one
    // here would hide that the protection had been lost in between.
    if (attempt.boundary_held && !*attempt.operation_lease) {
      return VelmoraError::message("native Studio Build lost the protected project operation boundary");
    }
    if (!*attempt.operation_lease) {
      *attempt.operation_lease = TRY(
          build_accelerator::acquire_build_accelerator_operation_lease_with_cancellation(root, attempt.cancel_file));
      // An empty lease without an error is how the acquisition reports that it was cancelled while
      // waiting.
      if (!*attempt.operation_lease) {
        return VelmoraError(VelmoraError::BuildCancelled{
            "Build was cancelled while waiting for the native Studio project operation boundary"});
      }
      took_lease = true;
    }
    // Set after the wait for the lease, so when the caller gives no deadline that wait does not
    // use up the time allowed.
    if (!deadline) deadline = rt::Clock::now() + kForegroundBuildDeadline;
    // A caller that holds the boundary skips the broker stop, the exclusion lease and the preload
    // restore. Otherwise the broker is settled first and then kept out by the exclusion.
    if (!attempt.boundary_held) {
      TRY(stop_and_require_settled_headless_jps_for_build_before(*deadline, root, kLabel, attempt.cancel_file));
      exclusion.emplace(
          TRY(acquire_foreground_headless_jps_exclusion_lease(root, attempt.cancel_file, *deadline, kLabel)));
    }
  }
  if (!attempt.boundary_held) TRY(build_accelerator::restore_compiler_preload_after_broker(root, attempt.dry_run));
  const fs::path java_home = TRY(selected_application_java_home(root, application, kLabel));
  if (!attempt.dry_run) TRY(begin_build_authority(root, application, java_home));
  // An app bundle keeps its files under `Contents`: `/x/Studio.app` becomes
  // `/x/Studio.app/Contents` when that folder exists, and any other layout is used as given.
  const fs::path ide_home =
      fs::is_directory(*attempt.ide_app / "Contents") ? *attempt.ide_app / "Contents" : *attempt.ide_app;
  auto key = build_memory_tuning::BuildMemoryProfileKey::from_existing_project(root, application, ide_home, java_home);
  if (!key) return VelmoraError::message(key.error().text());
  // Opened only to fail early when the tuning store is unusable; the store itself is dropped at
  // the end of the statement.
  if (auto store = build_memory_tuning::BuildMemoryTuningRepository::at_default_path(); !store) {
    return VelmoraError::message(store.error().text());
  }
  const auto plan = TRY(build_memory_policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
      root, *key, attempt.block_build_on_low_memory));
  // The claim is not used further; the call is there for its error.
  TRY(plan.native_compiler_claim());
  const ForwardingAttempt forwarded =
      TRY(run_intellij_incremental_build(attempt, deadline, plan.effective_heap_mebibytes));
  if (forwarded.unavailable) {
    // Studio may have exited since the first lookup. If it still runs, returning no value would
    // wrongly tell the caller that there is none, so the reason becomes an error.
    if (TRY(find_running_project_studio_pid_for_selected_ide_app(root, application, *attempt.ide_app))) {
      return VelmoraError::message(fmt::format(
          "the exact selected Studio is running, but its native JPS route is unavailable: {}", *forwarded.unavailable));
    }
    // Studio is gone, so the caller gets back the state it came with: a lease taken here is
    // released, its own is left in place.
    if (took_lease) attempt.operation_lease->reset();
    return std::nullopt;
  }
  const auto task_id = native_before_launch_task_id(attempt.before_launch_provider);
  const std::string strategy = task_id ? fmt::format("Studio before-launch provider `{}`", *task_id)
                                       : std::string("native JPS Build Project in running Studio");
  return process::ProcessOutput{fmt::format("Build strategy: {} for IntelliJ Application `{}`\n{}\n", strategy,
                                            application, *forwarded.dry_run_message),
                                "", 0};
}

}  // namespace velmora::commands
