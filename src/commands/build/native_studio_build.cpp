/*
 * Sends a Build to the Studio already running for the project and turns its report into process
 * output, or returns an empty value when no such Studio runs. The outer function settles leases,
 * deadline, Java home and profile key once, then loops over plan, claim and forwarding. One pass
 * proves the Studio process again and delivers the request with the plan's heap. A confirmed
 * memory failure is recorded, and if that yields a larger heap the loop runs a second and last
 * time. Texts of the first failure travel along into later errors.
 */
#include "commands/build/native_studio_build.hpp"

#include <fmt/format.h>

#include "build_accelerator/fence.hpp"
#include "build_memory_policy/claim_recheck.hpp"
#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/heap_floors.hpp"
#include "commands/build/adaptive_retry.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/build_authority.hpp"
#include "commands/build/build_guards.hpp"
#include "commands/build/build_task_request.hpp"
#include "commands/build/foreground_admission.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/studio/running_studio.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/launch/server_launch_make.hpp"
#include "commands/build/supervised_build_memory.hpp"
#include "commands/build/supervised_gradle.hpp"
#include "ide_runtime/native_build_inspection.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "native_build_forwarding/native_build.hpp"
#include "native_build_forwarding/studio_proofs.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace nbf = native_build_forwarding;
using build_memory_tuning::BuildMemoryFailureKind;
using nbf::IntellijIncrementalBuildReport;
constexpr std::string_view kLabel = "native Studio Build";

// The forwarding attempt: a report, or an unavailability reason.
struct ForwardingAttempt {
  // One of the two is set. A missing route is kept apart from an error because the caller may
  // still answer it with an empty result, while an error ends the Build.
  std::optional<IntellijIncrementalBuildReport> report;
  std::optional<std::string> unavailable;
};

// Hands this layer's checks to the forwarding code as callbacks, so they can be run again there.
// The installation arrives by reference and is passed on as a pointer for the length of the call
// only.
nbf::StudioChecks studio_checks() {
  nbf::StudioChecks checks;
  checks.validate_existing_project_studio_pid = [](std::uint32_t pid, const fs::path& root,
                                                   const ide_runtime::IdeInstallation& installation) {
    return validate_existing_project_studio_pid(pid, root, &installation);
  };
  checks.ensure_native_studio_build_slot_for = [](const fs::path& root, const std::string& application,
                                                  std::string_view label, bool waiver) {
    return ensure_native_studio_build_slot_for(root, application, label, waiver);
  };
  return checks;
}

// What one attempt is given beyond the route's inputs.
struct AttemptInputs {
  // The pointers refer to locals of the retry loop and are valid only during one pass; anything
  // that must outlast it is copied.
  std::optional<rt::Clock::time_point> deadline;
  const build_memory_policy::BuildMemoryPlan* plan = nullptr;
  const build_memory_policy::BuildMemoryWorkloadClaim* claim = nullptr;
  const build_memory_tuning::BuildMemoryProfileKey* key = nullptr;
  std::optional<std::uint64_t> prior_heap;
};

ForwardingAttempt unavailable(std::string reason) { return ForwardingAttempt{std::nullopt, std::move(reason)}; }

// Does one delivery, or describes it for a dry run. The caller must have checked that `ide_app` is
// set, as it is dereferenced here without a test.
Result<ForwardingAttempt> run_intellij_incremental_build(const NativeStudioBuildAttempt& attempt,
                                                         const AttemptInputs& in) {
  const fs::path root = TRY(validate_project_build_task_root(attempt.project_root));
  if (attempt.cancel_file && !attempt.cancel_file->is_absolute()) {
    return VelmoraError::message("the native Studio Build cancellation marker must be an absolute path");
  }
  if (!attempt.dry_run) TRY(nbf::ensure_native_pre_forward_admission_active(attempt.cancel_file, in.deadline));
  const std::string application = attempt.application ? std::string(text::trim(*attempt.application)) : std::string();
  if (application.empty()) return unavailable("Native IntelliJ Build Project requires the exact selected Application.");
  const ide_runtime::IdeInstallation installation = TRY(ide_runtime::validate_ide_app(*attempt.ide_app));
  const auto pid = TRY(find_running_project_studio_pid_for_selected_ide(root, application, installation));
  if (!pid) {
    return unavailable("No high-confidence running Studio process matches this exact project and selected IntelliJ app.");
  }
  const nbf::StudioChecks checks = studio_checks();
  // The slot and the process are checked before the instance text is read. That text later goes
  // into the request beside the pid, since a pid alone can be reused by another process.
  TRY(ensure_native_studio_build_slot_for(root, application, "Build", true));
  TRY(validate_existing_project_studio_pid(*pid, root, &installation));
  std::string instance = TRY(nbf::require_current_native_studio_process_instance(checks, *pid, root, installation));
  const auto executable = TRY(ide_runtime::inspect_ide_script_executable(installation));
  if (const auto* reason = std::get_if<ide_runtime::UnavailableNativeRoute>(&executable)) return unavailable(reason->reason);
  auto profile = TRY(nbf::inspect_ide_script_profile_for_running_studio(checks, *pid, root, installation));
  if (const auto* reason = std::get_if<ide_runtime::UnavailableNativeRoute>(&profile)) return unavailable(reason->reason);
  // Refers into `profile`, which must stay alive and unmoved until the three paths have been
  // copied into the request below.
  const auto& validated = std::get<ide_runtime::ValidatedIdeScriptProfile>(profile);
  auto forwarder = nbf::inspect_ide_script_forwarder(*pid, validated);
  if (auto* refusal = std::get_if<std::string>(&forwarder)) return unavailable(std::move(*refusal));

  const auto task_id = native_before_launch_task_id(attempt.before_launch_provider);
  const std::uint64_t heap = in.plan->effective_heap_mebibytes;
  // A dry run leaves here, after the same Studio, profile and forwarder inspections as a real
  // Build, so a route that is unavailable shows up in it too. Nothing is delivered.
  if (attempt.dry_run) {
    IntellijIncrementalBuildReport report;
    report.dry_run = true;
    if (task_id) report.before_launch_task_id = std::string(*task_id);
    report.message =
        task_id ? fmt::format("Dry run: exact Studio process {} would ensure a {} MiB build-process heap and execute "
                              "enabled IntelliJ before-launch provider `{}` for Application `{}`",
                              *pid, heap, *task_id, application)
                : fmt::format("Dry run: exact Studio process {} would ensure a {} MiB build-process heap and run IntelliJ "
                              "`{}` for Application `{}` through a bound incremental all-modules ProjectTask",
                              *pid, heap, "CompileDirty", application);
    return ForwardingAttempt{std::move(report), std::nullopt};
  }
  nbf::PreparedIntellijIncrementalBuild prepared;
  prepared.project_root = root;
  prepared.application_name = application;
  prepared.ide = installation;
  prepared.ide_pid = *pid;
  prepared.ide_process_instance = std::move(instance);
  prepared.forwarder = std::get<nbf::PreparedIdeScriptForwarder>(std::move(forwarder));
  prepared.idea_properties_path = validated.properties_path;
  prepared.idea_config_path = validated.config_path;
  prepared.idea_system_path = validated.system_path;
  prepared.build_memory_profile_digest = in.key->digest();
  prepared.cancel_file = attempt.cancel_file;
  prepared.foreground_deadline = in.deadline;
  prepared.build_process_heap_mib = heap;
  prepared.host_memory_mib = in.plan->physical_memory_mebibytes;
  prepared.safe_heap_ceiling_mib = in.plan->safe_host_ceiling_mebibytes;
  // A ceiling of 0 means that the plan gave none; the flag says so explicitly, so that 0 need not
  // be read as a limit.
  prepared.safe_heap_ceiling_set = in.plan->safe_host_ceiling_mebibytes != 0;
  prepared.prior_heap_mib = in.prior_heap;
  prepared.wait_for_active_build = true;
  if (task_id) prepared.before_launch_task = std::string(*task_id);
  prepared.capacity_enforcement = attempt.block_build_on_low_memory;
  // Immediately before delivery: the same Studio, and the claim the admission relied on.
  const auto pre_forward_check = [&attempt, root, application, claim = *in.claim,
                                  ceiling = in.plan->safe_host_ceiling_mebibytes,
                                  key = *in.key](std::uint32_t ide_pid) -> Status {
    const auto current = TRY(find_running_project_studio_pid_for_selected_ide_app(root, application, *attempt.ide_app));
    // `current` is optional, so a Studio that has exited compares unequal as well and is refused
    // like one with another pid.
    if (current != ide_pid) {
      return VelmoraError::message("exact selected Studio process changed immediately before native Build forwarding");
    }
    // The claim was computed when the plan was made. Checking it again with the same key and
    // ceiling stops a delivery whose memory admission no longer holds.
    if (auto unchanged = build_memory_policy::require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
            root, key, claim, ceiling, attempt.block_build_on_low_memory);
        !unchanged) {
      return VelmoraError::message(unchanged.error().text());
    }
    return ok();
  };
  auto report = TRY(nbf::execute_intellij_incremental_build(std::move(prepared), checks, pre_forward_check));
  return ForwardingAttempt{std::move(report), std::nullopt};
}

std::string attempt_label(const IntellijIncrementalBuildReport& report) {
  return report.before_launch_task_id ? fmt::format("IntelliJ native before-launch `{}`", *report.before_launch_task_id)
                                      : std::string("IntelliJ native Build Project");
}

}  // namespace

// Gives a text only for failures that more heap can help; the caller takes an empty result as no
// reason to retry. Other memory failures still fail the Build later.
std::optional<std::string> confirmed_native_studio_oom_context(const IntellijIncrementalBuildReport& report) {
  if (!report.memory_failure_kind || !build_memory_tuning::is_responsive_to_heap_growth(*report.memory_failure_kind)) {
    return std::nullopt;
  }
  return fmt::format("{} failed with confirmed build-process memory exhaustion ({}): {}", attempt_label(report),
                     build_memory_tuning::display_name(*report.memory_failure_kind), report.message);
}

Result<std::optional<process::ProcessOutput>> run_native_studio_build_if_running(
    const NativeStudioBuildAttempt& attempt) {
  // Without an Application and a selected app there is no Studio to match, and without a running
  // one there is nothing to forward to. Both return empty before any lease is taken or broker
  // stopped.
  if (!attempt.application || !attempt.ide_app) return std::nullopt;
  const fs::path& root = attempt.project_root;
  const std::string application(text::trim(*attempt.application));
  if (!TRY(find_running_project_studio_pid_for_selected_ide_app(root, application, *attempt.ide_app)))
    return std::nullopt;

  bool took_lease = false;
  std::optional<rt::Clock::time_point> deadline = attempt.foreground_deadline;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  if (!attempt.dry_run) {
    TRY(ensure_build_cancellation_not_requested(attempt.cancel_file,
                                                "Build was cancelled before native Studio forwarding"));
    // With `boundary_held` the caller vouches for the lease, so an empty one is an error and is
    // not quietly acquired anew. In a real run `operation_lease` itself must not be null.
    if (attempt.boundary_held && !*attempt.operation_lease) {
      return VelmoraError::message("native Studio Build lost the protected project operation boundary");
    }
    if (!*attempt.operation_lease) {
      *attempt.operation_lease =
          TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, attempt.cancel_file));
      if (!*attempt.operation_lease) {
        return VelmoraError(VelmoraError::BuildCancelled{
            "Build was cancelled while waiting for the native Studio project operation boundary"});
      }
      // Remembers that the lease was taken here, so that only such a lease is given back when the
      // Studio turns out to be gone. On a result or an error it stays in the caller's slot.
      took_lease = true;
    }
    // Set once, before the loop, so both attempts share one time budget and a retry does not
    // extend it.
    if (!deadline) deadline = rt::Clock::now() + kForegroundBuildDeadline;
    // The broker must settle before its exclusion lease is taken. The lease lives in a local of
    // this function and so spans both attempts; a caller that holds the boundary skips this step.
    if (!attempt.boundary_held) {
      TRY(stop_and_require_settled_headless_jps_for_build_before(*deadline, root, kLabel, attempt.cancel_file));
      exclusion.emplace(
          TRY(acquire_foreground_headless_jps_exclusion_lease(root, attempt.cancel_file, *deadline, kLabel)));
    }
  }
  if (!attempt.boundary_held) TRY(build_accelerator::restore_compiler_preload_after_broker(root, attempt.dry_run));
  const fs::path java_home = TRY(selected_application_java_home(root, application, kLabel));
  std::optional<ravuz_build_authority::BuildAuthorityIdentity> authority;
  // Begun before forwarding and recorded only after a Build without errors; a dry run leaves it
  // empty.
  if (!attempt.dry_run) authority = TRY(begin_build_authority(root, application, java_home));
  // An app bundle keeps its files under "Contents"; for another layout the selected path itself is
  // the home. The profile key is built from this path.
  const fs::path ide_home =
      fs::is_directory(*attempt.ide_app / "Contents") ? *attempt.ide_app / "Contents" : *attempt.ide_app;
  auto key = build_memory_tuning::BuildMemoryProfileKey::from_existing_project(root, application, ide_home, java_home);
  if (!key) return VelmoraError::message(key.error().text());
  auto store = build_memory_tuning::BuildMemoryTuningRepository::at_default_path();
  if (!store) return VelmoraError::message(store.error().text());

  std::optional<std::string> prior;
  std::optional<std::uint64_t> prior_heap;
  // At most two passes: `retried` is false on the first and true on the second, and the only
  // `continue` demands that it is false.
  for (bool retried = false;; retried = true) {
    // Adds the first attempt's failure to errors that come before the second one gets going.
    // `prior` is captured by reference, and on the first pass it is empty.
    const auto wrap = [&](VelmoraError error) { return adaptive_retry_prestart_error(kLabel, prior, std::move(error)); };
    // Plan and claim are made anew on each pass, so the second does not run on the figures of the
    // attempt that failed.
    auto plan = build_memory_policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
        root, *key, attempt.block_build_on_low_memory);
    if (!plan) return wrap(VelmoraError::message(plan.error().text()));
    auto claim = plan->native_compiler_claim();
    if (!claim) return wrap(VelmoraError::message(claim.error().text()));
    auto forwarded = run_intellij_incremental_build(attempt, {deadline, &*plan, &*claim, &*key, prior_heap});
    if (!forwarded) return wrap(std::move(forwarded).error());
    if (forwarded->unavailable) {
      // An unavailable route has two meanings, so the Studio is looked up again. If it still runs,
      // the Build fails; if it has gone, the first pass may return empty.
      auto running = find_running_project_studio_pid_for_selected_ide_app(root, application, *attempt.ide_app);
      if (!running) return wrap(std::move(running).error());
      // After a delivered attempt the empty result is no longer allowed, even if the Studio has
      // exited: it would hide that a compile was started and failed.
      if (retried) {
        const std::string text =
            *running ? fmt::format("the exact selected Studio is running, but its native JPS adaptive retry route is "
                                   "unavailable: {}",
                                   *forwarded->unavailable)
                     : fmt::format("the exact selected Studio exited before its native JPS adaptive retry could start: {}",
                                   *forwarded->unavailable);
        return VelmoraError::message(append_attempt_failure_context(text, prior).value_or(text));
      }
      if (*running) {
        return VelmoraError::message(fmt::format(
            "the exact selected Studio is running, but its native JPS route is unavailable: {}", *forwarded->unavailable));
      }
      if (took_lease) attempt.operation_lease->reset();
      return std::nullopt;
    }
    IntellijIncrementalBuildReport& report = *forwarded->report;
    if (!report.dry_run) {
      if (const auto context = confirmed_native_studio_oom_context(report)) {
        // The heap the report says was applied takes precedence over the planned one. With 2048
        // planned but 3072 applied, 3072 is recorded as too small; a learned 4096 then permits a
        // retry, whereas a learned 3072 does not.
        const std::uint64_t attempted = report.applied_build_process_heap_mib.value_or(plan->effective_heap_mebibytes);
        const auto learned =
            store->record_heap_oom(*key, attempted, plan->safe_host_ceiling_mebibytes, *report.memory_failure_kind);
        const auto cancelled = process::build_cancellation_requested(attempt.cancel_file);
        // Uses `context`, because `prior` does not yet hold the failure just seen.
        if (!cancelled) return adaptive_retry_prestart_error(kLabel, context, cancelled.error());
        // A failed record or a heap that did not grow only rules out the retry. Control then falls
        // through to the report checks, where the memory failure ends the Build.
        if (!retried && !*cancelled && !report.aborted && !report.cancellation_settled && learned &&
            *learned > attempted) {
          // Admission is checked once more, as the first attempt has used up part of the deadline
          // and a cancellation may have arrived meanwhile.
          if (auto admitted = ensure_foreground_build_admission_can_continue(
                  attempt.cancel_file, *deadline, "native Studio Build adaptive retry");
              !admitted) {
            return adaptive_retry_prestart_error(kLabel, context, admitted.error());
          }
          prior = context;
          prior_heap = attempted;
          continue;
        }
      }
    }
    // From report to result.
    const std::string label = attempt_label(report);
    // Accepts plain compiler errors only: an abort, a memory failure or a before-launch provider's
    // failure still blocks. A waived Build returns exit code 0 with a note in its strategy line.
    const bool waiver = !report.before_launch_task_id && !report.dry_run && !report.aborted && report.has_errors &&
                        !report.memory_failure_kind && attempt.accept_compiler_errors;
    if (!report.dry_run) {
      // Tested before failure, so a settled cancellation keeps its own error kind and is not
      // reported as a blocked launch.
      if (report.cancellation_settled) {
        return VelmoraError(VelmoraError::BuildCancelled{fmt::format("{} was cancelled: {}", label, report.message)});
      }
      if (report.memory_failure_kind || !(report.success || waiver)) {
        const std::string text = fmt::format("{} blocked server launch: {}", label, report.message);
        return VelmoraError::message(append_attempt_failure_context(text, prior).value_or(text));
      }
      // Stricter than the test above: a waived Build gets this far, but its errors keep it from
      // being recorded as a success.
      if (report.success && !report.aborted && !report.has_errors) {
        record_build_authority_success(authority, ravuz_build_authority::BuildProducer::Jps);
      }
    }
    const std::string strategy = report.before_launch_task_id
                                     ? fmt::format("Studio before-launch provider `{}`", *report.before_launch_task_id)
                                     : std::string("native JPS Build Project in running Studio");
    return process::ProcessOutput{
        fmt::format("Build strategy: {} for IntelliJ Application `{}`{}\n{}\n", strategy, application,
                    waiver ? " (compiler errors accepted by the selected no-error-check Make)" : "", report.message),
        "", 0};
  }
}

}  // namespace velmora::commands
