// One request on a prepared compiler up to its durable delivery record: the request recorded in
// the fence before any byte is written, STAGE and its acknowledgement, the pre-commit checks,
// COMMIT inside the request's generation window, the delivery acknowledgement and its record.
// A failure before COMMIT could have run settles the children as never executed; one after it
// settles them as delivered and forbids any fallback.

#include "jps_compiler/build_cancellation.hpp"
#include "jps_records/build_transcript.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_compiler/prepared_build_supervision.hpp"
#include "jps_compiler/prepared_jps_build.hpp"

namespace velmora::headless_jps {
namespace {

std::string run_error_text(const VelmoraError& error) { return error.text(); }

// Also used when an early cancel cannot be settled, so the delivered mark can mean that
// non-execution was not proved, not only that COMMIT was written.
HeadlessJpsBuildOutcome delivered_run_failure(const PreparedJpsBuild& build, std::string reason) {
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  outcome.reason = std::move(reason);
  outcome.stdout_text = bounded_output(build.output_tails(), std::string());
  outcome.request_delivered = true;
  return outcome;
}

// A failure of the request record or of the window's opening: nothing was written yet, but the
// fence may already name the request, so only the retry-safety check may give it back.
HeadlessJpsBuildOutcome unrecorded_request_failure(PreparedJpsBuild& build, std::string reason) {
  // Passing true asks for the recorded request state to be reset together with the child
  // identities. The retry-safety check comes afterwards so that it judges the result of this
  // settlement.
  const ChildSettlement settlement = build.settle_children_for_recorded_stop(true);
  if (settlement.children_settled) build.mark_children_settled();
  const Status safety = build.validate_staged_only_retry_safety(settlement);
  // The last argument is the cancelled flag: this path does not look for a cancel and reports the
  // record or window error itself.
  return precommit_failure_outcome(build, safety, combine_reason(std::move(reason), settlement.error), false);
}

// Without a sampler no memory baseline is taken, so no request peak is reported.
class NoRequestPeakSampler final : public RequestPeakSampler {
 public:
  // An empty sample here leaves the commit's baseline empty without failing the commit.
  std::optional<ProcessPeakSample> exact_process(const DurableProcessIdentity&) override { return std::nullopt; }
  std::optional<ProcessPeakSample> process_group(const DurableProcessIdentity&) override { return std::nullopt; }
};

}  // namespace

// The kind of failure depends on how far the run got. Before the fence update it is
// unavailable_before_request; until the window is open, unrecorded_request_failure; until the
// staged-only authority is taken, precommit_failure; after that, postcommit_failure. A new step
// must use the handler of the stretch it is placed in, because each handler assumes what has
// already been written and opened.
HeadlessJpsBuildOutcome PreparedJpsBuild::run(PreparedJpsBuild build, FsDelta delta, bool rescan,
                                              std::optional<std::filesystem::path> cancel_marker,
                                              std::shared_ptr<const std::atomic<bool>> cancel,
                                              GenerationDeliveryGuard guard, RunSlots slots, RunServices services) {
  const rt::Clock::time_point started = rt::Clock::now();
  // The broker reads these after the run; a cell it did not give is made here.
  if (!slots.delivery_time) slots.delivery_time = RunSlots{}.delivery_time;
  if (!slots.request_peak_mebibytes) slots.request_peak_mebibytes = RunSlots{}.request_peak_mebibytes;
  if (!slots.settlement_time) slots.settlement_time = RunSlots{}.settlement_time;
  // Stands in for a missing flag, so that the code below can hold a plain reference. It has to
  // live as long as the run, since the commit boundary and the supervision receive that reference.
  const std::atomic<bool> never_cancelled{false};
  const std::atomic<bool>& cancel_flag = cancel ? *cancel : never_cancelled;
  const auto cancel_requested = [&] { return build_cancel_requested(cancel_flag, cancel_marker); };

  // A cancel is reported as Cancelled only once the idle children are proved settled; otherwise it
  // becomes a failure marked as delivered.
  if (cancel_requested()) {
    const std::optional<std::string> unsettled = build.settle_before_unexecuted_return();
    if (!unsettled) {
      HeadlessJpsBuildOutcome outcome;
      outcome.kind = HeadlessJpsBuildOutcome::Kind::Cancelled;
      return outcome;
    }
    return delivered_run_failure(
        build, combine_reason("cancelled pre-request JPS generation could not be durably settled", *unsettled));
  }

  // This check and the next two steps come before the fence is touched, so their failures can
  // still end as unavailable.
  if (Status healthy = build.validate_prewrite_health(services.probes); !healthy) {
    return build.unavailable_before_request(run_error_text(healthy.error()));
  }
  if (Status frozen = build.validate_frozen_request_identity(); !frozen) {
    return build.unavailable_before_request(run_error_text(frozen.error()));
  }
  Result<RequestStage> planned = build.plan_request_stage(delta, rescan);
  if (!planned) return build.unavailable_before_request(run_error_text(planned.error()));
  const RequestStage stage = std::move(*planned);

  // One update stores the phase, the uncertain state and the request's identity before any byte
  // goes out, so a process that stops right after the first write leaves a fence that already
  // names the request. The in-memory state is not changed here; stage_build_payload does that.
  const Status recorded = build.fence()->update([&](DurableBrokerFence& copy) -> Status {
    copy.phase = DurableBrokerPhase::Building;
    copy.request_write_state = JpsRequestWriteState::AttemptedUncertain;
    copy.fs_event_ordinal = stage.request_ordinal;
    copy.fs_needs_rescan = stage.rescan;
    copy.request_kind = build.scope().request_kind;
    copy.scope_parameter_fingerprint = build.scope().scope_parameter_fingerprint;
    copy.request_fingerprint = build.scope().request_fingerprint;
    // Ownership is refreshed last, on the copy that already carries the new request fields.
    return refresh_durable_fence_ownership(copy);
  });
  if (!recorded) {
    return unrecorded_request_failure(build,
                                      "cannot persist JPS request-delivery fence: " + run_error_text(recorded.error()));
  }
  Result<GenerationDeliveryWindow> opened = guard.begin(GenerationWindowPurpose::Active);
  if (!opened) {
    return unrecorded_request_failure(
        build, "cannot establish the final JPS generation-write boundary: " + run_error_text(opened.error()));
  }
  GenerationDeliveryWindow window = std::move(*opened);

  // Before COMMIT could have been written: CANCEL, the children settled as never executed, and
  // the retry-safety check decides whether the request may be treated as not run.
  const auto precommit_failure = [&](std::string step_error, bool look_for_cancel) {
    // Read before the teardown, so a cancel that arrives while the children are being settled does
    // not relabel a failure that had another cause.
    const bool cancelled = look_for_cancel && cancel_requested();
    // The settlement below sends no CANCEL of its own, so it is sent here. A failed send does not
    // stop the settlement; its text is added to the reason at the end.
    const Status sent = send_cancel(build.controller_stdin());
    ChildSettlement settlement = build.settle_children_before_request_write_with_generation_window(window);
    settlement = finalize_generation_window_after_settlement(std::move(settlement), window, build, 0);
    if (settlement.children_settled) build.mark_children_settled();
    const Status safety = build.validate_staged_only_retry_safety(settlement);
    std::string reason = std::move(step_error);
    if (!sent) reason = combine_reason(reason, sent.error().text());
    return precommit_failure_outcome(build, safety, combine_reason(std::move(reason), settlement.error), cancelled);
  };
  // Once COMMIT may have reached the controller: always a delivered failure.
  const auto postcommit_failure = [&](std::string step_text, bool prefix_cancel_error) {
    const Status sent = send_cancel(build.controller_stdin());
    ChildSettlement settlement = build.settle_children_with_generation_window(window);
    settlement = finalize_generation_window_after_settlement(std::move(settlement), window, build, 2);
    if (settlement.children_settled) build.mark_children_settled();
    std::string reason = std::move(step_text);
    if (!sent) {
      // The flag is true for the callers that fail after the commit step has returned success, and
      // false when the commit step itself failed.
      reason = prefix_cancel_error ? combine_post_commit_cancel_delivery_error(reason, sent.error().text())
                                   : combine_reason(reason, sent.error().text());
    }
    return delivered_run_failure(build, combine_reason(std::move(reason), settlement.error));
  };

  // A failed stage write is reported as such, without looking for a cancel.
  if (Status staged = build.stage_build_payload(stage.payload); !staged) {
    return precommit_failure(run_error_text(staged.error()), false);
  }
  if (Status acknowledged = build.wait_for_request_stage_ack(); !acknowledged) {
    return precommit_failure(
        "non-executable JPS request stage was not acknowledged: " + run_error_text(acknowledged.error()), true);
  }
  // Done while the request is still only staged, so a failure to arm can be settled as never
  // executed.
  if (Status armed = build.arm_buildmain_attestation(GenerationWindowPurpose::Active); !armed) {
    return precommit_failure("cannot arm same-JVM BuildMain writer attestation: " + run_error_text(armed.error()),
                             true);
  }

  // Repeats the health, identity and ordinal checks made before staging, because things may have
  // changed during the stage write, its acknowledgement and the arming. Gathering them in one
  // function gives all of them the same pre-commit failure path.
  const Result<std::uint64_t> revision = [&]() -> Result<std::uint64_t> {
    if (cancel_requested()) {
      return VelmoraError::message("standalone JPS build was cancelled after staging and before commit");
    }
    TRY(build.validate_prewrite_health(services.probes));
    TRY(build.validate_frozen_request_identity());
    TRY(build.validate_durable_precommit_fence(stage.request_ordinal, stage.rescan));
    const std::uint64_t now = TRY(fs_state_ordinal::read_fs_state_ordinal(build.launch().fs_state_path)).ordinal;
    // The request was numbered from the preload ordinal. If that was 41 and the file now says 42,
    // an incremental request numbered 42 is no longer the next one.
    if (now != stage.preload_ordinal) {
      return VelmoraError::message("JPS fs_state changed after request staging and before commit");
    }
    // Comes last so that the revision is taken after the other checks. The same revision is then
    // passed to authorize, to the boundary check and to the commit, which ties all three to one
    // observed generation.
    return guard.validate_stable_generation(
        [&] { return services.probes.rediscover_generation(build.launch(), build.application()); });
  }();
  if (!revision) return precommit_failure(run_error_text(revision.error()), true);
  if (Status authorized = window.authorize(*revision); !authorized) {
    return precommit_failure(run_error_text(authorized.error()), true);
  }
  if (Status bounded = window.validate_at_precommit_boundary(*revision); !bounded) {
    return precommit_failure(run_error_text(bounded.error()), true);
  }

  // Filled inside the commit callback, and only if commit_staged_request succeeds.
  std::optional<CommitMemoryBaseline> baseline;
  NoRequestPeakSampler no_sampler;
  RequestPeakSampler& sampler = services.sampler ? *services.sampler : no_sampler;
  // The delivery cell can be dereferenced because a missing one was created at the start of the
  // run.
  const CommitBoundary boundary{cancel_flag,  cancel_marker, stage.request_ordinal,
                                stage.rescan, sampler,       *slots.delivery_time};
  // COMMIT is written inside the window's own commit step, so the write and the activation of the
  // window are handled as one result.
  const Status committed = window.commit_and_activate(*revision, [&]() -> Status {
    baseline = TRY(build.commit_staged_request(boundary));
    return ok();
  });
  if (!committed) {
    // The authority decides, not the error. A cancel seen at the final boundary leaves it held, so
    // the request counts as never executed. A failed COMMIT write, or a window error after the
    // callback succeeded, finds it consumed and counts as delivered.
    if (build.holds_staged_only_authority()) return precommit_failure(run_error_text(committed.error()), true);
    return postcommit_failure(run_error_text(committed.error()), false);
  }
  // A completed write does not show that the controller read it. Without this line the failure is
  // still treated as delivered, since the build may be running.
  if (Status delivered = build.wait_for_request_delivery_ack(); !delivered) {
    return postcommit_failure("JPS request write completed but its exact controller delivery remained unproved: " +
                                  run_error_text(delivered.error()),
                              true);
  }
  if (Status confirmed = build.confirm_request_delivered(); !confirmed) {
    return postcommit_failure(
        "JPS request delivery could not be committed to the durable fence: " + run_error_text(confirmed.error()), true);
  }

  // On this path nothing has been settled and this function has not closed the window; both are
  // handed on along with the plan and the baseline.
  return supervise_delivered_request(
      {build, window, services, slots, cancel_flag, cancel_marker, delta, rescan, stage, baseline, sampler, started});
}

}  // namespace velmora::headless_jps
