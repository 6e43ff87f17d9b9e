#include "native_build_forwarding/native_build.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/transactions.hpp"
#include "build_memory_policy/plan.hpp"
#include "ide_runtime/native_build_logs.hpp"
#include "ide_runtime/native_build_script.hpp"
#include "ide_runtime/native_build_workspace.hpp"
#include "native_build_forwarding/compiler_proof.hpp"
#include "native_build_forwarding/settlement.hpp"
#include "paths/display.hpp"
#include "rt/task.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using build_memory_admission::BuildMemoryAdmission;
using build_memory_admission::BuildMemoryCompilerBinding;
using build_memory_admission::ProcessBinding;
using build_memory_admission::ReservationRecord;
using build_memory_admission::WorkloadClaim;
using ide_runtime::IdeProjectBuildWorkspace;

constexpr auto kPoll = 50ms;
constexpr std::size_t kDiagnosticBytes = 16'384;
// How long a proved Build waits for its BuildMain to end before leaving the record it paid for
// to the registry's reconciliation: JPS exits once it has reported its end, moments later.
constexpr auto kCompilerExitWait = 2s;

std::optional<BuildMemoryCompilerBinding> compiler_binding(const std::optional<NativeStudioJpsCompilerBinding>& b) {
  if (!b) return std::nullopt;
  return BuildMemoryCompilerBinding{b->max_heap_mebibytes, b->pid, b->instance_id};
}

// The registry's view of the native compiler claim: its peak stands for the physical and the
// commit claim.
WorkloadClaim candidate_claim(const build_memory_policy::BuildMemoryWorkloadClaim& claim, std::uint64_t host_memory) {
  WorkloadClaim candidate;
  candidate.host_total_mebibytes = host_memory;
  candidate.heap_mebibytes = claim.largest_heap_mebibytes;
  candidate.predicted_physical_claim_mebibytes = claim.predicted_peak_mebibytes;
  candidate.predicted_windows_commit_claim_mebibytes = claim.predicted_peak_mebibytes;
  return candidate;
}

// The delivery's outcome, published once by its task.
struct DeliveryOutcome {
  std::mutex mutex;
  std::optional<Result<IdeProjectBuildLauncherOutput>> result;
  std::atomic<bool> finished{false};
};

// What the compiler-binding observation needs of the run.
struct Observation {
  const PreparedIntellijIncrementalBuild& prepared;
  const IdeProjectBuildWorkspace& workspace;
  const BuildMemoryAdmission& admission;
  const WorkloadClaim& candidate;
  const std::optional<NativeStudioJpsCompilerBinding>& pre_forward;
  const DeliveryStartedFlag& delivery_started;
  const DeliveryOutcome& delivery;
  // The record bound to the exact compiler, once stage 4 bound it.
  std::optional<ReservationRecord>& bound;
};

// Sleeps until the earlier of now + 50 ms and `limit`; false when the delivery ended before it
// started delivering (the observation is then abandoned).
bool poll_sleep(const Observation& o, std::optional<rt::Clock::time_point> limit) {
  rt::Deadline until = rt::Deadline::after(kPoll);
  if (limit) until = until.earliest(rt::Deadline::at(*limit));
  // Woken early only by a delivery that ended without delivering: once delivered, the end of the
  // delivery changes nothing here, and the observation keeps its 50 ms pace.
  const rt::Interrupt interrupt{{},
                                [&o] {
                                  return o.delivery.finished.load(std::memory_order_acquire) &&
                                         !o.delivery_started->load(std::memory_order_acquire);
                                },
                                10ms};
  rt::sleep_until(until, interrupt);
  return !(o.delivery.finished.load(std::memory_order_acquire) && !o.delivery_started->load(std::memory_order_acquire));
}

// The observation's result, or nothing when it was abandoned for a delivery that never started.
std::optional<Status> observe_compiler_binding(const Observation& o) {
  const auto delivery_timeout = std::chrono::seconds(kNativeDeliveryTimeoutSeconds);
  const auto binding_timeout = std::chrono::seconds(kNativeBindingTimeoutSeconds);
  std::optional<rt::Clock::time_point> delivery_deadline;
  std::optional<rt::Clock::time_point> binding_deadline;
  // Stage 1: the marker or the terminal result.
  for (;;) {
    if (!delivery_deadline && o.delivery_started->load(std::memory_order_acquire)) {
      delivery_deadline = rt::Clock::now() + delivery_timeout;
    }
    const auto marker = o.workspace.forwarding_marker_present();
    if (!marker) return Status(marker.error());
    if (*marker) {
      binding_deadline = std::min(delivery_deadline.value_or(rt::Clock::now() + delivery_timeout),
                                  rt::Clock::now() + binding_timeout);
      break;
    }
    const auto result = o.workspace.terminal_result_present();
    if (!result) return Status(result.error());
    if (*result) break;
    if (delivery_deadline && rt::Clock::now() >= *delivery_deadline) {
      return Status(VelmoraError::message(
          fmt::format("native Studio Build did not publish its exact forwarding marker or terminal result within {} "
                      "seconds after delivery started",
                      kNativeDeliveryTimeoutSeconds)));
    }
    if (!poll_sleep(o, delivery_deadline)) return std::nullopt;
  }
  // Stage 2: one exact BuildMain, once the marker is there.
  std::optional<NativeStudioJpsCompilerBinding> binding;
  if (binding_deadline) {
    const VelmoraError no_binding = VelmoraError::message(fmt::format(
        "native Studio Build did not expose one exact BuildMain process within {} seconds after forwarding",
        kNativeBindingTimeoutSeconds));
    const bool replacement =
        o.prepared.prior_heap_mib && *o.prepared.prior_heap_mib != o.prepared.build_process_heap_mib;
    for (;;) {
      if (rt::Clock::now() >= *binding_deadline) return Status(no_binding);
      auto probe = probe_exact_native_compiler_once(*binding_deadline, o.prepared.project_root,
                                                    o.prepared.ide_process_instance, o.prepared.ide_pid);
      if (!probe) return Status(probe.error());
      if (rt::Clock::now() >= *binding_deadline) return Status(no_binding);
      const auto result = o.workspace.terminal_result_present();
      if (!result) return Status(result.error());
      auto decision = native_compiler_binding_poll_decision(std::move(*probe), o.pre_forward,
                                                            o.prepared.build_process_heap_mib, replacement, *result);
      if (!decision) return Status(decision.error());
      if (auto* bound = std::get_if<NativeStudioJpsCompilerBinding>(&*decision)) {
        binding = std::move(*bound);
        break;
      }
      if (std::holds_alternative<NoCompilerBinding>(*decision)) break;
      rt::sleep_until(rt::Deadline::after(kPoll).earliest(rt::Deadline::at(*binding_deadline)), rt::Interrupt::none());
    }
  }
  if (!binding) {
    // Stage 3: a terminal result without a compiler of this build.
    const auto result = o.workspace.terminal_result_present();
    if (!result) return Status(result.error());
    if (!*result) {
      return Status(VelmoraError::message("native Studio Build lost its exact compiler binding before a proved terminal result"));
    }
    return settle_native_build_reservation(o.admission, o.prepared, o.pre_forward);
  }
  // Stage 4: the host's reservation is held for the exact compiler. Once forwarded, cancellation
  // belongs to the IDE script: the marker must not end the binding of a Build that runs.
  auto held = o.admission.acquire_or_reuse_for_supervisor_with_claim(
      o.candidate, ProcessBinding{o.prepared.ide_pid, o.prepared.ide_process_instance}, compiler_binding(binding),
      o.prepared.project_root, o.prepared.build_memory_profile_digest, std::nullopt, false);
  if (!held) return Status(held.error());
  o.bound = held->record();
  return ok();
}

// The supervised handle is borrowed, so dropping it leaves the record bound to the BuildMain in
// the registry, where every reader that does not reconcile first (a preparation's capacity
// probe) counts it until the next admission drops it. Once the Build has ended, the record is
// released by its exact copy as soon as the bound process is proven gone, within `until`; a
// compiler still running keeps its record, and a refused release keeps it as the handle's own
// release would: neither changes the Build's outcome.
void release_ended_compiler_reservation(const BuildMemoryAdmission& admission, const ReservationRecord& record,
                                        rt::Deadline until) {
  if (!record.compiler) return;
  while (build_memory_admission::exact_binding_state(*admission.identity(), *record.compiler) ==
         build_memory_admission::ExactBindingState::Current) {
    if (until.passed()) return;
    rt::sleep_until(rt::Deadline::after(kPoll).earliest(until), rt::Interrupt::none());
  }
  (void)build_memory_admission::release(*admission.store(), record, *admission.identity());
}

// The run's state; dropped in reverse order: the delivery task (stopped and joined) first, the
// workspace directory last.
struct NativeBuildRun {
  PreparedIntellijIncrementalBuild prepared;
  const StudioChecks& checks;
  NativePreForwardCheck pre_forward_check;
  NativePreForwardAdmission admission() const { return {prepared.cancel_file, prepared.foreground_deadline}; }

  // Steps 3 to 5 of a re-check: the Studio, its profile and the build slot.
  Status prove_studio_profile_and_slot() const {
    TRY(checks.validate_existing_project_studio_pid(prepared.ide_pid, prepared.project_root, prepared.ide));
    const auto profile = TRY(
        validate_ide_script_profile_for_running_studio(checks, prepared.ide_pid, prepared.project_root, prepared.ide));
    TRY(ensure_prepared_ide_script_profile_unchanged(prepared, profile));
    return checks.ensure_native_studio_build_slot_for(prepared.project_root, prepared.application_name, "Build",
                                                      prepared.wait_for_active_build);
  }
};

}  // namespace

std::string bounded_ide_launcher_diagnostic(const IdeProjectBuildLauncherOutput& output) {
  std::string joined = output.stderr_text;
  if (!output.stderr_text.empty() && !output.stdout_text.empty()) joined += '\n';
  joined += output.stdout_text;
  if (joined.size() > kDiagnosticBytes) joined.erase(0, joined.size() - kDiagnosticBytes);
  const std::string text(text::trim(text::lossy_utf8(joined)));
  return text.empty() ? output.status : text;
}

Result<IdeProjectBuildLauncherOutput> complete_native_forwarding_with_compiler_binding(
    Result<IdeProjectBuildLauncherOutput> delivery, Status observation) {
  if (!delivery) return delivery;
  if (!observation) return observation.error();
  return delivery;
}

Result<IntellijIncrementalBuildReport> execute_intellij_incremental_build(PreparedIntellijIncrementalBuild prepared,
                                                                          const StudioChecks& checks,
                                                                          NativePreForwardCheck pre_forward_check) {
  const NativeBuildRun run{std::move(prepared), checks, std::move(pre_forward_check)};
  const PreparedIntellijIncrementalBuild& p = run.prepared;
  const NativePreForwardAdmission admission = run.admission();
  // Preparing: nothing is reserved and nothing has left the engine.
  TRY(ensure_native_pre_forward_admission_active(admission));
  TRY(require_prepared_native_studio_process_instance(checks, p));
  TRY(run.prove_studio_profile_and_slot());
  TRY(require_prepared_native_studio_process_instance(checks, p));
  const IdeProjectBuildWorkspace workspace = TRY(IdeProjectBuildWorkspace::create(p.project_root));
  const std::uint64_t ceiling = p.effective_heap_ceiling_mib();
  TRY(workspace.write_script(ide_runtime::render_ide_project_build_script(
      {workspace.request_id(), p.project_root, p.application_name, workspace.result_path(), p.ide_pid,
       p.idea_properties_path, p.idea_config_path, p.idea_system_path, p.build_process_heap_mib, ceiling, p.cancel_file,
       p.before_launch_task, p.wait_for_active_build})));
  TRY(run.prove_studio_profile_and_slot());
  const std::optional<NativeStudioJpsCompilerBinding> pre_admission =
      TRY(probe_exact_native_compiler_once(p.foreground_deadline, p.project_root, p.ide_process_instance, p.ide_pid))
          .binding;
  const BuildMemoryAdmission memory = TRY(BuildMemoryAdmission::app_local(p.capacity_enforcement));
  const auto claim = build_memory_policy::calculate_native_compiler_claim(p.build_process_heap_mib);
  if (!claim) return VelmoraError::message(claim.error().text());
  const WorkloadClaim candidate = candidate_claim(*claim, p.host_memory_mib);
  const ProcessBinding owner{p.ide_pid, p.ide_process_instance};
  std::optional<build_memory_admission::BuildMemoryReservation> reservation;
  if (p.foreground_deadline) {
    TRY(build_memory_admission::validate_candidate_claim_with_capacity_enforcement(candidate,
                                                                                   memory.capacity_enforcement()));
    reservation.emplace(TRY(memory.acquire_or_reuse_for_supervisor_with_optional_claim(
        candidate.heap_mebibytes, memory.claim_accounting_budget(candidate), owner, compiler_binding(pre_admission),
        p.project_root, p.build_memory_profile_digest, p.cancel_file, p.foreground_deadline, false, candidate)));
  } else {
    reservation.emplace(TRY(memory.acquire_or_reuse_for_supervisor_with_claim(
        candidate, owner, compiler_binding(pre_admission), p.project_root, p.build_memory_profile_digest, p.cancel_file,
        false)));
  }
  // Reserved: a failure is settled as not forwarded before it is returned.
  const auto settle = [&](const std::optional<NativeStudioJpsCompilerBinding>& observation, VelmoraError error) {
    return settle_unforwarded_native_build_memory_error(memory, p, observation, std::move(error));
  };
  if (auto checked = [&]() -> Status {
        TRY(ensure_native_pre_forward_admission_active(admission));
        TRY(require_prepared_native_studio_process_instance(checks, p));
        return run.prove_studio_profile_and_slot();
      }();
      !checked) {
    return settle(pre_admission, std::move(checked).error());
  }
  auto pre_forward_probe =
      probe_exact_native_compiler_once(p.foreground_deadline, p.project_root, p.ide_process_instance, p.ide_pid);
  if (!pre_forward_probe) return settle(pre_admission, std::move(pre_forward_probe).error());
  const std::optional<NativeStudioJpsCompilerBinding> pre_forward = pre_forward_probe->binding;
  const auto cursors = ide_runtime::capture_native_build_log_cursors(p.project_root);
  if (auto bounded = run_native_pre_forward_boundary(admission, [&] { return run.pre_forward_check(p.ide_pid); });
      !bounded) {
    return settle(pre_forward, std::move(bounded).error());
  }
  // Delivering: the delivery runs beside the observation, which is polled here.
  const DeliveryStartedFlag delivery_started = std::make_shared<std::atomic<bool>>(false);
  const bool owner_cancellation = p.cancel_file.has_value();
  auto outcome = std::make_shared<DeliveryOutcome>();
  auto task = rt::Task::spawn("ide-forwarder", [&p, &workspace, delivery_started, outcome](std::stop_token stop) {
    auto result = run_ide_project_build_forwarder(p, workspace, delivery_started, std::move(stop));
    {
      const std::lock_guard lock(outcome->mutex);
      outcome->result.emplace(std::move(result));
    }
    outcome->finished.store(true, std::memory_order_release);
  });
  if (!task) return settle(pre_forward, std::move(task).error());
  std::optional<ReservationRecord> bound;
  const Observation observation{p, workspace, memory, candidate, pre_forward, delivery_started, *outcome, bound};
  const std::optional<Status> observed = observe_compiler_binding(observation);
  const auto delivery_result = [&]() -> Result<IdeProjectBuildLauncherOutput> {
    task->join();
    const std::lock_guard lock(outcome->mutex);
    return std::move(*outcome->result);
  };
  Result<IdeProjectBuildLauncherOutput> forwarded = VelmoraError::message("");
  if (!observed) {
    forwarded = delivery_result();
    if (forwarded) forwarded = VelmoraError::message("native Studio forwarder completed without starting request delivery");
  } else if (delivery_started->load(std::memory_order_acquire) || *observed) {
    forwarded = complete_native_forwarding_with_compiler_binding(delivery_result(), *observed);
  } else {
    // Nothing was delivered: the delivery is stopped and dropped.
    task->request_stop();
    forwarded = observed->error();
  }
  task->join();
  if (!forwarded) {
    if (bound) release_ended_compiler_reservation(memory, *bound, rt::Deadline::after(0s));
    return resolve_native_ide_script_forwarding_error(delivery_started, owner_cancellation,
                                                      std::move(forwarded).error(), memory, p, pre_forward);
  }
  // Forwarded: every failure is the forwarded build's, and nothing else is started.
  std::optional<ide_runtime::NativeBuildLogAppend> logs;
  auto proved = [&]() -> Result<ide_runtime::IdeProjectBuildScriptResult> {
    if (!forwarded->success) {
      return VelmoraError::message(fmt::format(
          "IntelliJ ideScript command failed after native Build Project forwarding: {}",
          bounded_ide_launcher_diagnostic(*forwarded)));
    }
    auto record = TRY(workspace.read_result());
    if (cursors) logs = ide_runtime::read_native_build_log_append(*cursors);
    TRY(checks.validate_existing_project_studio_pid(p.ide_pid, p.project_root, p.ide));
    TRY(require_prepared_native_studio_process_instance(checks, p));
    const auto profile = TRY(validate_ide_script_profile_for_running_studio(checks, p.ide_pid, p.project_root, p.ide));
    TRY(ensure_prepared_ide_script_profile_unchanged(p, profile));
    TRY(ide_runtime::validate_ide_project_build_script_result(record, workspace.request_id(), p.project_root, p.ide_pid,
                                                              p.before_launch_task, owner_cancellation,
                                                              p.build_process_heap_mib, ceiling));
    return record;
  }();
  // A proved Build has ended: its BuildMain is given a moment to exit; after a failure, whatever
  // the IDE still runs keeps its record.
  if (bound) release_ended_compiler_reservation(memory, *bound, rt::Deadline::after(proved ? kCompilerExitWait : 0s));
  if (!proved) return fence_post_forward_native_build_error(owner_cancellation, std::move(proved).error());
  const ide_runtime::IdeProjectBuildScriptResult& r = *proved;
  IntellijIncrementalBuildReport report;
  report.applied_build_process_heap_mib = r.applied_build_process_heap_mib;
  report.project_root = paths::display(p.project_root);
  report.ide_app_path = p.ide.app_path;
  report.message = ide_runtime::native_build_result_message(r);
  report.before_launch_task_id = r.before_launch_task_id;
  report.requested_build_process_heap_mib = r.requested_build_process_heap_mib;
  report.ide_pid = p.ide_pid;
  report.build_memory_configuration_changed = r.build_memory_configuration_changed;
  report.preloaded_build_retirement_required = r.preloaded_build_retirement_required;
  report.preloaded_build_retirement_requested = r.preloaded_build_retirement_requested;
  report.preloaded_build_retirement_completed = r.preloaded_build_retirement_completed;
  report.forwarded = true;
  report.success = r.success;
  report.aborted = r.aborted;
  report.cancellation_settled = r.cancellation_settled;
  report.has_errors = r.has_errors;
  report.memory_failure_kind =
      classify_terminal_native_build_memory_failure(r, workspace.script_path().native(), logs);
  return report;
}

}  // namespace velmora::native_build_forwarding
