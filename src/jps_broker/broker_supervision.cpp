/*
 * Turns a finished preload into a compiler the broker holds, and keeps checking that compiler
 * while it serves. look_after_finished_preload collects the task's result and
 * handle_preload_completion decides whether to fail, stop, hold or validate. Both kinds of
 * validation use the state's one slot: the check after a preload is waited for, while
 * run_periodic_ready_check only starts its job and look_after_validation_slot picks up the answer
 * on a later turn. Verdicts are recorded in BrokerLoopState, as a failure, a stop or the ready
 * compiler.
 */
#include "jps_broker/broker_supervision.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "build_accelerator_commands/studio_scan.hpp"
#include "jps_broker/broker_request_loop.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_launch/selected_application.hpp"

namespace velmora::headless_jps {

namespace bv = broker_validation;

namespace {

// Pairs the pid with the process instance id, because a pid alone can be reused by another
// process.
OwnBuildMainIdentity own_builder(const PreparedJpsBuild& build) {
  return {build.builder_identity().pid, build.builder_identity().process_instance_id};
}

// The status handed to the validation wait. Ready stays false because the compiler is not accepted
// yet, and without a fence there is no ordinal to report, hence the nullopt.
HeadlessJpsStatus preload_validation_status(const BrokerLoopState& state, const PreparedJpsBuild& build) {
  LiveStatusFlags flags;
  flags.phase = state.preload_phase;
  flags.ready = false;
  flags.healthy = state.preload_restore_pending();
  flags.request_delivered = false;
  flags.fs_needs_rescan = state.fs_needs_rescan;
  std::vector<std::string> warnings{std::string(kPreloadValidatingWarning)};
  HeadlessJpsStatus status =
      state.fence
          ? broker_status_for_launch(state.launch, *state.fence, flags, build.identity(), std::move(warnings))
          : status_for_launch_with_ordinal(state.launch, flags, build.identity(), std::move(warnings), std::nullopt);
  return with_restart_state(std::move(status), state);
}

// A validated compiler's children must still run before Studio's compiler preload is handed to it.
void activate_validated_compiler(BrokerLoopState& state, PreparedJpsBuild& build,
                                 const BrokerSupervisionServices& services) {
  if (Status alive = build.validate_children_alive(); !alive) {
    state.fail(alive.error().text());
    return;
  }
  if (Status lease = services.activate_compiler_preload(state.launch.project_root); !lease) {
    state.fail(fmt::format("cannot activate health-bound compiler preload lease: {}", lease.error().text()));
    return;
  }
  // Set only after the lease is active, so a failed activation does not ask for a restore.
  if (state.cleanup) state.cleanup->set_preload_restore_pending(true);
}

void validate_prepared_compiler(BrokerLoopState& state, PreparedJpsBuild build,
                                const BrokerSupervisionServices& services) {
  // Status, identity and job are all taken from the build here, before it is moved into
  // state.ready at the end.
  bv::BrokerValidationWait wait{
      .deadline = rt::Deadline::after(services.validation_bound),
      .slot = state.validation_slot,
      .listener = state.listener,
      .token = state.token,
      .status = preload_validation_status(state, build),
      .identity = build.identity(),
      .job = services.generation_job(build),
      .wake = state.wake,
      .cancel_marker = std::nullopt,
      .connections = state.connections.get(),
  };
  bv::BrokerValidationOutcome outcome = bv::validate_with_broker_control(wait);
  if (std::holds_alternative<bv::Completed>(outcome)) {
    // This can still fail the state, for example when a child has died since the validation; the
    // build is held all the same.
    activate_validated_compiler(state, build, services);
  } else if (auto* failed = std::get_if<bv::Failed>(&outcome)) {
    state.fail(failed->reason);
  } else if (std::holds_alternative<bv::Cancelled>(outcome)) {
    state.fail("JPS preload validation was cancelled");
  } else {
    // The Stop that ended the wait is dispatched at the next turn, before any new connection.
    state.deferred_command = std::move(std::get<bv::Deferred>(outcome).command);
    // Set at once, so that no periodic check starts before the Stop is dispatched.
    state.stopping = true;
    state.clean_maintenance_at_stop = false;
  }
  // Validated or not, the compiler is held so that it is either used or settled at shutdown.
  state.ready = std::move(build);
}

}  // namespace

BrokerSupervisionServices engine_broker_supervision_services(ReadyJpsOwnershipInspection inspect_ownership) {
  BrokerSupervisionServices services;
  services.generation_job = [inspect_ownership](const PreparedJpsBuild& build) -> bv::ValidationJob {
    // The job copies launch, application and builder identity, so it holds no reference to the
    // build, which is moved later.
    return [launch = build.launch(), application = build.application(), own = own_builder(build),
            inspect_ownership](const std::atomic<bool>& cancel) -> bv::ValidationResult {
      // The result has two levels: an error means the check could not be made, a reason inside it
      // means the generation was refused. Both fail the validation, and only an empty reason is
      // ready.
      auto reason = validate_broker_generation_readonly(launch, application, own, inspect_ownership, cancel);
      if (!reason) return std::unexpected(reason.error().text());
      if (*reason) return std::unexpected(std::move(**reason));
      return bv::GenerationReady{};
    };
  };
  services.ownership_job = [inspect_ownership](const PreparedJpsBuild& build,
                                               ravuz_guard::Permit permit) -> bv::ValidationJob {
    // The permit is moved into the job, so it is held for as long as the job exists. The cancel
    // flag is not read here, so a started job runs through its checks.
    return [launch = build.launch(), application = build.application(), own = own_builder(build), inspect_ownership,
            permit = std::move(permit)](const std::atomic<bool>&) -> bv::ValidationResult {
      if (Status selected = validate_selected_application(launch, application); !selected) {
        return std::unexpected(selected.error().text());
      }
      auto reason = inspect_ownership(launch.project_root, own);
      if (!reason) return std::unexpected(reason.error().text());
      // Unlike in the generation job, a reason is evidence and not an error, which lets
      // look_after_validation_slot keep the compiler despite another owner.
      if (*reason) return bv::AdmissionBlocked{std::move(**reason)};
      return bv::GenerationReady{};
    };
  };
  services.inspect_ownership = inspect_ownership;
  services.activate_compiler_preload = [](const std::filesystem::path& root) -> Status {
    TRY(build_accelerator::activate_compiler_preload_for_healthy_broker(root, build_accelerator::engine_studio_scanner()));
    return ok();
  };
  return services;
}

void look_after_finished_preload(BrokerLoopState& state, const BrokerSupervisionServices& services) {
  if (!state.preload || !broker_task_completion_observed(*state.preload_done, state.preload->task.finished())) {
    return;
  }
  // Taken out of the state before the result is handled, so the result is handled once and the
  // validation wait that may follow sees no preload in the state.
  PreloadTask<PreparedJpsBuild> task = std::move(*state.preload);
  state.preload.reset();
  // The task sets its done flag just before it sends its result: the join is that short wait.
  const rt::Joined joined = task.task.join();
  std::optional<PreloadResult<PreparedJpsBuild>> result = task.result.try_take();
  if (!result) {
    // A task that left no result is turned into an ordinary worker failure, so it takes the same
    // path as the others.
    handle_preload_completion(
        state,
        std::unexpected(std::string(joined == rt::Joined::panicked ? "the preload task panicked"
                                                                   : "the preload task ended without a result")),
        services);
    return;
  }
  handle_preload_completion(state, std::move(*result), services);
}

void handle_preload_completion(BrokerLoopState& state, PreloadTaskResult result,
                               const BrokerSupervisionServices& services) {
  if (!result) {
    state.fail(fmt::format("JPS preload worker failed: {}", result.error()));
    return;
  }
  if (std::holds_alternative<PreloadStopped>(*result)) {
    // An accepted Stop made the task give up: that is no failure of the preload.
    if (!(state.stopping && state.stop_requested->load(std::memory_order_acquire))) {
      append_broker_shutdown_error(state.shutdown_error, "JPS preload ended without a worker or accepted Stop");
    }
    state.stopping = true;
    state.clean_maintenance_at_stop = false;
    return;
  }
  if (auto* failed = std::get_if<PreloadFailed>(&*result)) {
    state.fail(state.stopping ? fmt::format("JPS preload failed during shutdown: {}", failed->reason) : failed->reason);
    return;
  }
  PreparedJpsBuild build = std::move(std::get<PreparedJpsBuild>(*result));
  // A stop with clean_maintenance_at_stop set does not end here: its compiler is still validated
  // below. With the flag false, validation is skipped.
  if (state.stopping && !state.clean_maintenance_at_stop) {
    // Held unvalidated only so that the shutdown settles it.
    state.ready = std::move(build);
    return;
  }
  validate_prepared_compiler(state, std::move(build), services);
}

void look_after_validation_slot(BrokerLoopState& state) {
  std::optional<bv::ValidationCompletion> completion = state.validation_slot.poll();
  if (!completion) return;
  // The marker is cleared before the completion is judged, so one that is dropped below leaves no
  // marker behind.
  const std::optional<PeriodicValidationMarker> marker = std::exchange(state.periodic_validation, std::nullopt);
  // The answer has to match both the started id and the compiler held now. If that compiler was
  // replaced meanwhile, the old answer is dropped without failing the broker.
  if (!state.ready || !marker || !completion->accepts(marker->id, state.ready->identity())) return;
  if (!completion->result) {
    state.fail(completion->result.error());
    return;
  }
  const bv::BrokerValidationEvidence& evidence = *completion->result;
  if (std::holds_alternative<bv::GenerationReady>(evidence)) return;
  if (std::holds_alternative<bv::AdmissionBlocked>(evidence)) {
    // Another owner was seen: the compiler stays only while the fence still records exactly it.
    if (Status boundary = state.ready->validate_request_free_ready_boundary(); !boundary) {
      state.fail(boundary.error().text());
    }
    return;
  }
  // Reached when the evidence is neither of the two kinds the ownership job returns.
  state.fail("periodic validation returned unexpected evidence");
}

// An error is returned only for trouble with the RAvuz gate. Other failures go to state.fail and
// return ok, so the caller can tell the two apart.
Status run_periodic_ready_check(BrokerLoopState& state, const BrokerSupervisionServices& services) {
  const rt::Clock::time_point now = rt::Clock::now();
  // Returning here leaves the clock alone, so a check held back by a pending validation runs on
  // the first call after the slot is free, if the interval has passed.
  if (state.stopping || state.deferred_command || state.validation_slot.pending() ||
      now - state.periodic_clock < kPeriodicReadyCheckInterval) {
    return ok();
  }
  // Moved on before the checks, so a turn without a compiler or without a permit also waits a full
  // interval for the next try.
  state.periodic_clock = now;
  if (!state.ready) return ok();
  // Checked before a permit is asked for, so a dead child is reported even while a RAvuz run holds
  // the compiler.
  if (Status alive = state.ready->validate_children_alive(); !alive) {
    state.fail(alive.error().text());
    return ok();
  }
  if (!state.ravuz_gate) return VelmoraError::message("broker has no RAvuz compiler gate");
  auto permit = state.ravuz_gate->try_compiler();
  if (!permit) return std::unexpected(permit.error());
  if (!*permit) return ok();  // a RAvuz run owns the project's compiler: the next check tries again
  auto started = state.validation_slot.start(state.ready->identity(), state.wake,
                                             services.ownership_job(*state.ready, std::move(**permit)));
  if (!started) {
    state.fail(started.error().text());
    return ok();
  }
  // Keeps the id the slot gave this job; without it look_after_validation_slot would drop the
  // answer.
  state.periodic_validation = PeriodicValidationMarker{*started};
  return ok();
}

}  // namespace velmora::headless_jps
