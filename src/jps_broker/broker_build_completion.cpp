// The completion of a broker Build: the worker's execution taken back, the source batch committed
// or restored, the fence returned to preload and the replacement compiler started.
#include "jps_broker/broker_build_path.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <variant>

#include "build_accelerator/fence.hpp"
#include "jps_broker/broker_control_requests.hpp"
#include "jps_broker/broker_request_loop.hpp"
#include "jps_state/fence_generation.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_watch/broker_source_watch.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"

namespace velmora::headless_jps {

using Kind = BrokerDispatchReply::Kind;
using Outcome = HeadlessJpsBuildOutcome;

namespace {

// The post-build failure of a delivered Build.
void post_build_failure(BrokerLoopState& state, Outcome& outcome, bool& delivered, std::string text) {
  // Starts from a fresh outcome so that nothing of the completed one survives except its standard
  // output; clean_success, for example, falls back to its default.
  Outcome failed;
  failed.kind = Outcome::Kind::Failed;
  failed.reason = text;
  failed.stdout_text = std::move(outcome.stdout_text);
  failed.request_delivered = true;
  outcome = std::move(failed);
  // This steers complete_build: with delivered false, the later steps skip the commit and the
  // replacement compiler and the broker shuts down.
  delivered = false;
  state.shutdown_error = std::move(text);
  state.stopping = true;
  state.clean_maintenance_at_stop = false;
}

WallInstant wall(std::chrono::system_clock::time_point instant) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(instant);
}

// Commits a clean Build's batch once the journal has been quiet long enough for the Build's own
// writes to be told from the user's.
Status commit_through_successful_window(SourceSnapshot& source, const BrokerBuildContext& context,
                                        std::optional<std::chrono::system_clock::time_point> delivery,
                                        std::optional<WallInstant> settlement) {
  // Delivery comes from the worker's cell and settlement from its execution. Without both there is
  // no window to sort journal entries by, so the batch is not committed.
  if (!delivery || !settlement) {
    return VelmoraError::message("successful JPS build lost its exact child-settlement source-journal window");
  }
  std::uint64_t revision = source.journal_revision();
  const auto start = std::chrono::steady_clock::now();
  auto last_change = start;
  for (;;) {
    // Sleeping before the first sample means that even a silent journal is watched for at least
    // one tick.
    std::this_thread::sleep_for(context.quiescence_tick);
    const std::uint64_t now_revision = source.journal_revision();
    const auto now = std::chrono::steady_clock::now();
    if (now_revision != revision) {
      revision = now_revision;
      // Each change restarts the quiet period. With a tick of 10 ms and a quiet time of 100 ms, a
      // change seen at 40 ms moves the earliest commit to about 140 ms.
      last_change = now;
    } else if (now - last_change >= context.quiescence_quiet) {
      // The window is built from delivery, settlement and the present moment, so it is taken only
      // now, after the quiet period.
      const SuccessfulBuildWindow window = TRY(successful_build_window_from_worker_samples(
          wall(*delivery), *settlement, wall(std::chrono::system_clock::now())));
      return source.commit_successful_build_batch(window);
    }
    // Tested after the quiet check, so a journal that has just become quiet still commits at the
    // limit, while one that keeps changing ends in an error instead of holding up the broker.
    if (now - start >= context.quiescence_limit) {
      return VelmoraError::message("JPS source watcher did not reach bounded post-build quiescence");
    }
  }
}

bool clean_delivered_completion(const Outcome& outcome) {
  // A delivered completion without clean_success fails this test: its batch takes the plain
  // commit, and its operating peak is invalidated rather than settled.
  return outcome.kind == Outcome::Kind::Completed && outcome.request_delivered && outcome.clean_success;
}

Status enter_replacement_preload(DurableBrokerFenceHandle& fence, const LaunchStatusInputs& launch,
                                 std::uint64_t ordinal, bool fs_needs_rescan) {
  return fence.update([&](DurableBrokerFence& copy) -> Status {
    // Validated before the first edit, so a fence of another generation is refused while the copy
    // is still unaltered.
    TRY(validate_durable_fence_generation(copy, launch));
    copy.phase = DurableBrokerPhase::ReplacementPreloading;
    copy.controller.reset();
    copy.builder.reset();
    copy.session_id.reset();
    copy.request_kind.reset();
    copy.scope_parameter_fingerprint.reset();
    copy.request_fingerprint.reset();
    // Reset along with the request's identity and fingerprints, so the fence does not describe a
    // write for a request it no longer names.
    copy.request_write_state = JpsRequestWriteState::NotAttempted;
    copy.fs_event_ordinal = ordinal;
    copy.fs_needs_rescan = fs_needs_rescan;
    // Runs last, on the copy with its new phase and with controller and builder already cleared.
    return refresh_durable_fence_ownership(copy);
  });
}

// The builder's attestation recorded no failure and no write it had to mark as another's; false
// when its lock is busy or poisoned.
bool incremental_continuity(const std::shared_ptr<GuardedBuildMainAttestation>& attestation) {
  // Missing or unavailable evidence counts as no continuity, so false does not prove that
  // something went wrong.
  if (!attestation) return false;
  std::unique_lock lock(attestation->lock, std::try_to_lock);
  if (!lock.owns_lock() || attestation->poisoned || !attestation->attestation) return false;
  const std::shared_ptr<SharedAttestation>& shared = attestation->attestation->shared();
  if (!shared) return false;
  // The second lock is taken while the first is held, and again without waiting, so the broker's
  // loop cannot stall here.
  std::unique_lock state_lock(shared->lock, std::try_to_lock);
  if (!state_lock.owns_lock()) return false;
  return !shared->state.failure && shared->state.mark_external_events.empty();
}

void complete_build(BrokerLoopState& state, BrokerBuildContext& context, BrokerBuildWorker worker,
                    std::optional<std::chrono::system_clock::time_point> delivery) {
  // 1. The worker's execution, or its failure.
  const rt::Joined joined = worker.task.join();
  // Taken after the join, when the worker can no longer be writing its result.
  std::optional<PreparedJpsBuildExecution> received = worker.result.try_take();
  PreparedJpsBuildExecution execution;
  if (received) {
    execution = std::move(*received);
  } else {
    // With no result, a failed outcome is made up and marked as delivered, because the request may
    // already have reached the compiler. It then takes the same restore and shutdown path as a
    // reported failure.
    execution.outcome.kind = Outcome::Kind::Failed;
    execution.outcome.reason = fmt::format(
        "JPS build worker failed after delivery: {}",
        joined == rt::Joined::panicked ? "the build task panicked" : "the build task ended without a result");
    execution.outcome.request_delivered = true;
  }
  // 2, 3, 4.
  const bool stop_accepted = state.build_stop && state.build_stop->load(std::memory_order_acquire);
  // Done before anything else looks at the outcome: a completed Build under an accepted stop
  // becomes Cancelled, so its batch is restored and not committed.
  Outcome outcome = reconcile_completed_outcome_after_accepted_stop(std::move(execution.outcome), stop_accepted);
  // A failure that carries a memory failure kind makes the remembered peak unusable. Later steps
  // can also set this flag, but none clears it.
  bool invalidate_peak = outcome.kind == Outcome::Kind::Failed && outcome.memory_failure_kind.has_value();
  // The stop flag was read above and may go now. The build's identity and memory owner go with it,
  // before the slower steps below.
  state.build_stop.reset();
  state.active_build_identity.reset();
  state.resident_memory_owner.reset();
  SourceSnapshot& source = *state.source;

  // 5, 6, 7. The watcher and the generation after the Build.
  bool delivered = outcome.kind == Outcome::Kind::Completed && outcome.request_delivered;
  // True only for a completed and delivered Build. The first post-build failure clears it, so the
  // checks that follow are skipped and only one failure is reported.
  if (delivered) {
    // The watcher comes first, because both the generation check and the commit below are
    // meaningful only for a source whose changes are still followed.
    if (auto recovered = recover_native_watcher_after_completed_build(source); !recovered) {
      post_build_failure(state, outcome, delivered,
                         fmt::format("JPS completed but replacement FSEvents continuity could not be established: {}",
                                     recovered.error().text()));
      invalidate_peak = true;
    }
  }
  if (delivered) {
    const ValidatedBuildMainLaunch& launch = *state.launch.validated;
    const std::string& application = state.application;
    // The context may supply its own rediscovery; otherwise the launch and application of this
    // broker are used.
    if (Status same = source.validate_generation_after_build([&] {
          return context.rediscover_generation ? context.rediscover_generation(launch, application)
                                               : rediscover_matching_generation(launch, application);
        });
        !same) {
      post_build_failure(
          state, outcome, delivered,
          fmt::format("JPS generation changed outside the proved settled build model: {}", same.error().text()));
      invalidate_peak = true;
    }
  }
  // 8. Commit the frozen batch.
  bool restored = false;
  if (delivered) {
    // Only a clean Build that had work waits for a quiet journal. A Build with nothing in its
    // batch, or without clean success, commits at once.
    Status committed = clean_delivered_completion(outcome) && worker.batch_has_work
                           ? commit_through_successful_window(source, context, delivery, execution.settlement_time)
                           : source.commit_build_batch();
    if (!committed) {
      std::string text = committed.error().text();
      // A failed commit is rolled back here, and a failing rollback adds its reason to the first
      // one.
      if (Status back = source.discard_build_batch(); !back) text = combine_reason(text, back.error().text());
      // Keeps step 9 from discarding the same batch again, since post_build_failure is about to
      // clear delivered.
      restored = true;
      post_build_failure(state, outcome, delivered,
                         fmt::format("source snapshot could not commit the completed JPS request: {}", text));
    }
  }
  // 9. Restore it otherwise.
  if (!delivered && !restored) {
    // Reached by cancelled, failed, unavailable and undelivered Builds, and by those that failed a
    // check above.
    if (Status back = source.discard_build_batch(); !back) {
      const std::string text =
          fmt::format("source journal could not restore the failed JPS batch: {}", back.error().text());
      if (outcome.kind == Outcome::Kind::Failed) {
        outcome.reason = combine_reason(outcome.reason, text);
      } else if (outcome.kind == Outcome::Kind::Unavailable) {
        // Unavailable and Cancelled are turned into Failed, because a batch that could not be
        // restored is worse news than either. The memory failure kind is dropped as it no longer
        // describes the result.
        outcome.kind = Outcome::Kind::Failed;
        outcome.reason = combine_reason(outcome.reason, text);
        outcome.stdout_text.clear();
        outcome.memory_failure_kind.reset();
      } else if (outcome.kind == Outcome::Kind::Cancelled) {
        outcome.kind = Outcome::Kind::Failed;
        // Replaces the reason instead of combining it, unlike the two branches above.
        outcome.reason = text;
        outcome.memory_failure_kind.reset();
      }
      // The journal no longer matches what was built, so the broker stops even where the outcome
      // itself was harmless.
      state.shutdown_error = text;
      state.stopping = true;
      state.clean_maintenance_at_stop = false;
    }
  }
  // 10. The operating peak.
  if (outcome.kind == Outcome::Kind::Completed && !outcome.clean_success && outcome.request_delivered) {
    // A delivered run without clean success does not stand for a full successful one, so its peak
    // must not be kept.
    invalidate_peak = true;
  }
  if (execution.operating_peak_key && context.history) {
    // Invalidation wins over settling. An outcome that is neither, such as a plain cancellation,
    // leaves the history as it was.
    if (invalidate_peak) {
      invalidate_build_operating_peak_history(*context.history, *execution.operating_peak_key);
    } else if (delivered && clean_delivered_completion(outcome)) {
      // The flag tells a missing peak from a measured one, because a missing value is passed as 0.
      settle_clean_build_operating_peak(*context.history, *execution.operating_peak_key,
                                        execution.request_peak_mebibytes.has_value(),
                                        execution.request_peak_mebibytes.value_or(0));
    }
  }
  // 11. The replacement preload.
  bool replaced = false;
  if (delivered && state.stopping) {
    replaced = true;  // a Stop during the Build: the broker ends without a new compiler
  } else if (delivered) {
    // Only a clean Build lets the next compiler go without a rescan.
    state.fs_needs_rescan = !outcome.clean_success;
    // Copied out now, because post_build_failure may replace the outcome further down.
    const std::uint64_t ordinal = outcome.fs_event_ordinal;
    // The fence moves before the compiler is started. If it cannot, no compiler is launched that
    // the fence does not describe.
    if (Status entered = enter_replacement_preload(*state.fence, state.launch, ordinal, state.fs_needs_rescan);
        !entered) {
      post_build_failure(
          state, outcome, delivered,
          fmt::format("durable broker fence could not enter replacement preload: {}", entered.error().text()));
    } else {
      // Phase 1 keeps no restart checkpoint: the next broker process always rescans.
      ReplacementPreloadFlags flags{
          .stop = std::make_shared<std::atomic<bool>>(false),
          .done = std::make_shared<std::atomic<bool>>(false),
          .published = std::make_shared<PublishedPreloadIdentity>(),
          .reuse_hint_mebibytes = outcome.clean_success ? execution.learned_operating_peak_mebibytes : std::nullopt,
      };
      // The guard is handed over only when a native watcher exists; otherwise the field stays
      // unset.
      if (state.source && state.source->native_watcher()) {
        flags.delivery_guard = state.source->generation_delivery_guard();
      }
      // The state keeps its own shares of the flags, and must take them before the struct is moved
      // into the start call.
      state.stop_requested = flags.stop;
      state.preload_done = flags.done;
      state.published_preload = flags.published;
      auto started =
          context.start_replacement_preload
              ? context.start_replacement_preload(std::move(flags))
              : Result<PreloadTask<PreparedJpsBuild>>(VelmoraError::message("the broker has no replacement preload"));
      if (!started) {
        // The batch was committed in step 8 and stays so; clearing delivered here no longer
        // triggers a restore, but step 12 still stops the broker.
        post_build_failure(state, outcome, delivered,
                           fmt::format("cannot start the replacement JPS preload: {}", started.error().text()));
      } else {
        state.preload.emplace(std::move(*started));
        state.preload_phase = HeadlessJpsPhase::ReplacementPreloading;
        // Set only once the task is stored, so an error on the way falls through to step 12.
        replaced = true;
      }
    }
  }
  // 12. No replacement.
  if (!replaced) {
    state.stopping = true;
    state.clean_maintenance_at_stop = false;
    // An error recorded by an earlier step is more specific and is kept.
    if (!state.shutdown_error) {
      if (outcome.kind == Outcome::Kind::Failed || outcome.kind == Outcome::Kind::Unavailable) {
        state.shutdown_error = outcome.reason;
      } else if (outcome.kind == Outcome::Kind::Completed) {
        // Only a completed Build that was never delivered gets here with this kind. A cancelled
        // one sets no error, so the broker ends without one.
        state.shutdown_error = "standalone JPS generation stopped";
      }
    }
  }
  // 13. The full-build assessment.
  if (execution.assessment) {
    // Consumes the assessment and must run before the outcome is moved into the reply. It sees the
    // final outcome, including failures found after the Build.
    std::move(*execution.assessment).append_after_full_compile(outcome, incremental_continuity(worker.attestation));
  }
  // 14. The reply.
  if (worker.reply) {
    // Sent last, so the client hears of success only after commit and replacement start. A failed
    // write is ignored, as the broker's state is already settled.
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Build{std::move(outcome)};
    (void)write_broker_dispatch_reply({Kind::build_outcome, std::move(response)}, worker.reply.get());
  }
}

}  // namespace

void look_after_finished_build(BrokerLoopState& state, BrokerBuildContext& context) {
  // Returns at once while the worker is still running, so the loop can call this on each pass.
  if (!state.build_worker ||
      !broker_task_completion_observed(*state.build_worker->done, state.build_worker->task.finished())) {
    return;
  }
  // Read before the worker is moved away. If the cell cannot be read, the result is no delivery
  // time, which makes a clean commit with work fail instead of guessing a window.
  const std::optional<std::chrono::system_clock::time_point> delivery =
      state.build_worker->delivery_time->with([](auto& cell) { return cell; }).value_or(std::nullopt);
  BrokerBuildWorker worker = std::move(*state.build_worker);
  // The slot is cleared before completion starts, so the state already shows no running worker and
  // the same Build cannot be completed twice.
  state.build_worker.reset();
  state.build_worker_running = false;
  complete_build(state, context, std::move(worker), delivery);
}

Outcome reconcile_completed_outcome_after_accepted_stop(Outcome outcome, bool stop_accepted) {
  // Failures, unavailability and earlier cancellations pass unchanged, so a stop does not hide the
  // reason a Build failed.
  if (!stop_accepted || outcome.kind != Outcome::Kind::Completed) return outcome;
  Outcome cancelled;
  cancelled.kind = Outcome::Kind::Cancelled;
  cancelled.stdout_text = std::move(outcome.stdout_text);
  // Set to true because the request did reach the compiler, even though its result is given up.
  cancelled.request_delivered = true;
  return cancelled;
}

}  // namespace velmora::headless_jps
