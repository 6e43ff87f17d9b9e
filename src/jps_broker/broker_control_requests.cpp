/*
 * Answers the broker's status, stop, memory-yield and memory-probe requests from the shared
 * BrokerLoopState, and carries out the broker's end. A Stop or an accepted yield marks the state
 * as stopping, records that phase in the durable fence and signals the workers; a Stop's
 * connection is kept in deferred_stop_repliers instead of being answered. run_broker_end then
 * settles the compiler's children, gives back what they held, invalidates the restart checkpoint,
 * commits the shutdown and only then answers those connections. Failures along that path are
 * gathered as text rather than cutting it short.
 */
#include "jps_broker/broker_control_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "build_accelerator/fence.hpp"
#include "jps_broker/broker_request_loop.hpp"
#include "jps_watch/broker_source_watch.hpp"
#include "jps_watch/preload_capture.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_memory/memory_observation.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/stale_recovery.hpp"

namespace velmora::headless_jps {

namespace {

HeadlessJpsStatus status_of(const BrokerLoopState& state, const LiveStatusFlags& flags,
                            std::optional<HeadlessJpsIdentity> identity, std::vector<std::string> warnings) {
  HeadlessJpsStatus status =
      state.fence
          ? broker_status_for_launch(state.launch, *state.fence, flags, std::move(identity), std::move(warnings))
          : status_for_launch_with_ordinal(state.launch, flags, std::move(identity), std::move(warnings), std::nullopt);
  return with_restart_state(std::move(status), state);
}

std::vector<std::string> shutdown_warnings(const BrokerLoopState& state) {
  if (!state.shutdown_error) return {};
  return {*state.shutdown_error};
}

Status enter_stopping_phase(DurableBrokerFenceHandle& fence) {
  return fence.update([](DurableBrokerFence& recorded) -> Status {
    recorded.phase = DurableBrokerPhase::Stopping;
    return ok();
  });
}

std::string error_text(const Status& status) { return status.error().text(); }

// Shutdown steps 5 and 6: the fence's recorded children settled by exact identity and the fence
// proved to record none, with its directories still its own.
bool settle_recorded_children(BrokerLoopState& state, const BrokerEndServices& services,
                              std::optional<std::string>& settlement_error) {
  // Failures are kept apart from settlement_error at first, because clearing the record below
  // depends on this function's own failures, not on those of earlier shutdown steps.
  std::optional<std::string> failures;
  if (auto recorded = state.fence->snapshot(); !recorded) {
    append_broker_shutdown_error(failures, recorded.error().text());
  } else {
    if (recorded->controller) {
      if (Status settled = settle_exact_durable_process("JPS controller", *recorded->controller, services.bind);
          !settled) {
        append_broker_shutdown_error(failures, error_text(settled));
      }
    }
    if (recorded->builder) {
      if (Status settled = settle_exact_durable_process("BuildMain", *recorded->builder, services.bind); !settled) {
        append_broker_shutdown_error(failures, error_text(settled));
      }
    }
    // The fence forgets its children only after the recorded ones have settled. If the controller
    // settles and the builder fails, both stay recorded, the check below fails and the function
    // returns false.
    if (!failures) {
      if (Status cleared = state.fence->update(apply_live_broker_recorded_children_fence_change); !cleared) {
        append_broker_shutdown_error(failures, error_text(cleared));
      }
    }
  }
  if (failures) {
    append_broker_shutdown_error(settlement_error, fmt::format("durable JPS child settlement failed: {}", *failures));
  }

  // The fence is read again, and this result alone decides the return value: a failure noted above
  // still gives true if the fence now records no child and its ownership holds.
  auto verified = [&]() -> Status {
    const DurableBrokerFence fence = TRY(state.fence->snapshot());
    if (fence.controller || fence.builder) {
      return VelmoraError::message("durable broker fence still records a live child");
    }
    return verify_durable_fence_ownership(fence);
  }();
  if (!verified) {
    append_broker_shutdown_error(
        settlement_error, fmt::format("durable JPS child settlement could not be verified: {}", error_text(verified)));
    return false;
  }
  return true;
}

HeadlessJpsStatus final_status(BrokerLoopState& state, const Status& committed) {
  if (committed) {
    LiveStatusFlags flags;
    // A committed shutdown can still end as Failed: an error recorded before, such as a stopping
    // phase that a Stop could not persist, outranks Cold.
    flags.phase = state.shutdown_error ? HeadlessJpsPhase::Failed : HeadlessJpsPhase::Cold;
    flags.ready = false;
    flags.healthy = false;
    flags.request_delivered = false;
    flags.fs_needs_rescan = true;
    return with_restart_state(
        status_for_launch_with_ordinal(state.launch, flags, std::nullopt, shutdown_warnings(state), std::nullopt),
        state);
  }
  const std::string text = error_text(committed);
  // The commit's failure joins shutdown_error here, and run_broker_end reads that field after this
  // call to choose its own return value, so the order of the two matters.
  append_broker_shutdown_error(state.shutdown_error, fmt::format("recovery_pending: {}", text));
  auto fence = state.fence->snapshot();
  if (!fence) {
    return malformed_fence_recovery_pending_status(state.launch.project_root,
                                                   fmt::format("{}; {}", text, fence.error().text()));
  }
  return recovery_pending_status_from_fence(*fence, text);
}

BrokerWireResponse yield_refusal(std::string reason, bool request_delivered) {
  return BrokerWireResponse{
      .body = BrokerWireResponse::Error{.reason = std::move(reason), .request_delivered = request_delivered}};
}

constexpr std::string_view kYieldLostPreload = "broker memory yield lost its exact claim-bearing preload phase";

bool claim_bearing_preload(const DurableBrokerFence& fence) {
  return (fence.phase == DurableBrokerPhase::Preloading || fence.phase == DurableBrokerPhase::ReplacementPreloading) &&
         fence.request_write_state == JpsRequestWriteState::NotAttempted;
}

// The yield's answer, or the stopping status once it was accepted.
BrokerDispatchReply judge_memory_yield(BrokerLoopState& state) {
  // The flag given with a refusal is true when the phase or the build state rules the yield out,
  // and false when a failed read or write or an unavailable guard prevented it.
  const auto refused = [](std::string reason, bool delivered) {
    return BrokerDispatchReply{BrokerDispatchReply::Kind::response, yield_refusal(std::move(reason), delivered)};
  };
  auto recorded = state.fence->snapshot();
  if (!recorded) {
    return refused(fmt::format("broker memory yield cannot inspect its durable phase: {}", recorded.error().text()),
                   false);
  }
  if (state.build_worker_running || state.build_stop ||
      (recorded->phase != DurableBrokerPhase::Preloading &&
       recorded->phase != DurableBrokerPhase::ReplacementPreloading)) {
    return refused("broker memory yield was rejected because no exact claim-bearing preload is available", true);
  }
  std::optional<build_accelerator::BuildAcceleratorPreloadRestoreGuard> guard;
  if (state.preload_restore_pending()) {
    // The guard is taken before the phase changes: on an error or a busy boundary the yield is
    // refused while the fence and the loop state are still untouched.
    auto acquired = build_accelerator::try_acquire_compiler_preload_restore_guard(
        state.launch.project_root, state.cleanup ? state.cleanup->paths().account_home : std::nullopt);
    if (!acquired) {
      return refused(fmt::format("broker memory yield cannot reserve its exact preload-restore boundary: {}",
                                 acquired.error().text()),
                     false);
    }
    if (!*acquired) {
      return refused("broker memory yield retained the preload because its exact settings boundary is busy", false);
    }
    guard = std::move(*acquired);
  }
  // A lost preload and a failed write both come back as a failed update; this flag tells them
  // apart for the refusal's text and its delivered value.
  bool lost = false;
  const Status stopped = state.fence->update([&](DurableBrokerFence& fence) -> Status {
    // The check is repeated inside the update because the snapshot was taken earlier, and it adds
    // the request-write state, which the first check did not look at.
    if (!claim_bearing_preload(fence)) {
      lost = true;
      return VelmoraError::message(std::string(kYieldLostPreload));
    }
    fence.phase = DurableBrokerPhase::Stopping;
    return ok();
  });
  if (!stopped) {
    // The guard goes with the refusal.
    if (lost) return refused(std::string(kYieldLostPreload), true);
    return refused(
        fmt::format("broker memory yield cannot persist its durable stopping phase: {}", error_text(stopped)), false);
  }
  // Loop state changes only from here on, once the fence holds Stopping; the refusals above leave
  // the broker running as before.
  state.stop_disposition = RestartCheckpointDisposition::Invalidate;
  state.clean_maintenance_at_stop = false;
  state.stopping = true;
  // Stored even when it is empty, since run_broker_end tells three cases apart: a held guard does
  // the restore itself, an empty one means there is nothing to restore, and a field that was not
  // set leads to the ordinary restore.
  state.preload_restore_guard = std::move(guard);
  signal_broker_idle_memory_yield(*state.stop_requested);

  LiveStatusFlags flags;
  flags.phase = HeadlessJpsPhase::Stopping;
  flags.ready = false;
  flags.healthy = false;
  flags.request_delivered = false;
  flags.fs_needs_rescan = state.fs_needs_rescan;
  HeadlessJpsStatus status = status_of(state, flags, std::nullopt, shutdown_warnings(state));
  status.identity.reset();  // the preload it let go names nothing any more
  BrokerWireResponse accepted;
  accepted.body = BrokerWireResponse::Status{std::move(status)};
  return BrokerDispatchReply{BrokerDispatchReply::Kind::precomputed, std::move(accepted)};
}

}  // namespace

void handle_broker_memory_yield(BrokerLoopState& state, platform::UniqueFd connection) {
  // A yield the broker accepted ends it like a Stop, but nobody waits for its end: a failed
  // answer changes nothing.
  (void)write_broker_dispatch_reply(judge_memory_yield(state), connection.get());
}

void handle_broker_resident_memory_probe(BrokerLoopState& state, const BrokerWireRequest::ObserveResidentMemory& probe,
                                         platform::UniqueFd connection) {
  auto request = active_resident_memory::decode_request(probe.probe_json);
  if (!request) return;  // closed without an answer, like any probe nobody owns
  // The owner is passed only while the broker is not stopping. Request and connection both move
  // into the dispatch, so this function writes no answer itself.
  active_resident_memory::native::dispatch(state.stopping ? nullptr : state.resident_memory_owner, state.probe_permits,
                                           std::move(*request), std::move(connection));
}

// The tests run by precedence: stopping, running build, ready compiler, preload, nothing. A Stop
// during a build therefore reports Stopping rather than Building, with request_delivered true and
// the build's identity still shown.
HeadlessJpsStatus broker_loop_status(const BrokerLoopState& state) {
  LiveStatusFlags flags;
  flags.fs_needs_rescan = state.fs_needs_rescan;
  flags.ready = false;
  if (state.stopping) {
    flags.phase = HeadlessJpsPhase::Stopping;
    flags.healthy = false;
    flags.request_delivered = state.build_worker_running;
    return status_of(state, flags, state.active_build_identity, shutdown_warnings(state));
  }
  if (state.build_worker_running) {
    flags.phase = HeadlessJpsPhase::Building;
    flags.healthy = state.preload_restore_pending();
    flags.request_delivered = true;
    return status_of(state, flags, state.active_build_identity, {});
  }
  if (state.ready) {
    flags.phase = HeadlessJpsPhase::Ready;
    flags.ready = true;
    flags.healthy = true;
    flags.request_delivered = false;
    return status_of(state, flags, state.ready->identity(), {});
  }
  if (state.preload) {
    const bool replacement = state.preload_phase == HeadlessJpsPhase::ReplacementPreloading;
    flags.phase = state.preload_phase;
    flags.healthy = replacement && state.preload_restore_pending();
    flags.request_delivered = replacement;
    // Only a replacement preload shows the identity its preparation published.
    const auto published = state.published_preload->read();
    const auto identity = published ? visible_preload_identity(state.preload_phase, *published) : std::nullopt;
    return status_of(
        state, flags, identity,
        {replacement ? "replacement JPS process is still preloading" : "initial JPS process is still preloading"});
  }
  flags.phase = HeadlessJpsPhase::Failed;
  flags.healthy = false;
  flags.request_delivered = false;
  flags.fs_needs_rescan = true;
  return status_of(state, flags, std::nullopt, {std::string(kNoLivePreparedCompiler)});
}

void handle_broker_stop(BrokerLoopState& state, const BrokerWireRequest::Stop& stop, platform::UniqueFd connection) {
  RestartCheckpointDisposition requested = stop.checkpoint_disposition;
  if (state.validation_slot.pending()) {
    // A running proof would outlive the Stop's judgement of the compiler: it is retired, and
    // nothing is preserved on its account.
    state.validation_slot.retire();
    requested = RestartCheckpointDisposition::Invalidate;
  }
  // The disposition can only get stricter: Preserve followed by Invalidate becomes Invalidate,
  // while Preserve after an earlier Invalidate changes nothing.
  if (!state.stop_disposition) {
    state.stop_disposition = requested;
  } else if (requested != RestartCheckpointDisposition::PreserveAfterCleanRelease) {
    state.stop_disposition = RestartCheckpointDisposition::Invalidate;
  }
  state.stopping = true;
  // Clean maintenance preserves a trusted restart checkpoint, which the portable watcher never
  // holds: every Stop settles the compiler.
  state.clean_maintenance_at_stop = false;
  // A failed write does not refuse the Stop: the error is kept for the end of the shutdown and the
  // broker stops all the same.
  if (state.fence) {
    if (Status persisted = enter_stopping_phase(*state.fence); !persisted) {
      append_broker_shutdown_error(
          state.shutdown_error, fmt::format("cannot persist durable broker stopping phase: {}", error_text(persisted)));
      state.clean_maintenance_at_stop = false;
    }
  }
  signal_broker_stop_workers(state.clean_maintenance_at_stop, *state.stop_requested, state.build_stop.get());
  // The connection stays open until run_broker_end has its final status, so the client learns how
  // the shutdown ended and not merely that it began.
  state.deferred_stop_repliers.push_back(std::move(connection));
}

BrokerEndServices engine_broker_end_services(ExactProcessBinder bind) {
  BrokerEndServices services;
  services.bind = std::move(bind);
  // Settling the memory does no work here, but run_broker_end still calls it in its place, after
  // the children are proved settled.
  services.settle_memory_after_children_terminal = [] { return ok(); };
  services.restore_compiler_preload = [](const std::filesystem::path& root) {
    return build_accelerator::report_status(build_accelerator::restore_compiler_preload_after_broker(root, false));
  };
  return services;
}

// The fence, the source and the cleanup must be set, since they are dereferenced without a test. A
// failing step adds its text to settlement_error and later steps still run, except that memory and
// preload depend on the children being settled. That text is handed to the commit, not written to
// shutdown_error.
Status run_broker_end(BrokerLoopState& state, const BrokerEndServices& services) {
  std::optional<std::string> settlement_error;
  state.validation_slot.retire();
  state.periodic_validation.reset();

  if (Status persisted = enter_stopping_phase(*state.fence); !persisted) {
    append_broker_shutdown_error(settlement_error, error_text(persisted));
  }
  // The compiler leaves the state before it is settled, so no later step can find it READY. An
  // error here does not skip the fence's recorded children below.
  if (std::optional<PreparedJpsBuild> ready = std::exchange(state.ready, std::nullopt)) {
    const ChildSettlement settled = ready->settle_children_for_shutdown();
    if (settled.error) {
      append_broker_shutdown_error(settlement_error,
                                   fmt::format("prepared JPS child settlement failed: {}", *settled.error));
    }
  }
  // While a child may still be alive, its memory reservation and the IDE's compiler preload are
  // left as they are; giving them back early could let them be used alongside that child.
  if (settle_recorded_children(state, services, settlement_error)) {
    if (Status memory = services.settle_memory_after_children_terminal(); !memory) {
      append_broker_shutdown_error(
          settlement_error, fmt::format("cannot settle terminal JPS build-memory reservation: {}", error_text(memory)));
    }
    // A memory yield that found no preload to restore left nothing to give back.
    if (!state.preload_restore_guard || *state.preload_restore_guard) {
      const Status restored = state.preload_restore_guard
                                  ? build_accelerator::report_status((*state.preload_restore_guard)->restore())
                                  : services.restore_compiler_preload(state.launch.project_root);
      if (!restored) {
        append_broker_shutdown_error(
            settlement_error,
            fmt::format("cannot restore IDE compiler preload after child settlement: {}", error_text(restored)));
      } else if (state.cleanup) {
        // The flag is cleared only after a successful restore; after a failed one it stays as it
        // was.
        state.cleanup->set_preload_restore_pending(false);
      }
    }
  }
  // Without a clean maintenance nothing proves the checkpoint still describes the outputs.
  if (Status invalidated = invalidate_restart_checkpoint_for_shutdown(*state.source); !invalidated) {
    append_broker_shutdown_error(settlement_error,
                                 fmt::format("cannot settle durable restart checkpoint: {}", error_text(invalidated)));
  }

  LiveBrokerShutdownCommit commit(*state.source, *state.cleanup, state.fence);
  const Status committed = commit_broker_shutdown(commit, std::move(settlement_error), false);
  const HeadlessJpsStatus status = final_status(state, committed);
  // Waiting Stops all get the same status, whether or not the commit succeeded. A failed write is
  // ignored, and resetting the descriptor closes the connection right after its answer.
  for (platform::UniqueFd& replier : state.deferred_stop_repliers) {
    (void)write_broker_dispatch_reply({BrokerDispatchReply::Kind::final_stop_status, status}, replier.get());
    replier = platform::UniqueFd();
  }
  state.deferred_stop_repliers.clear();
  // shutdown_error can also hold errors recorded while a Stop was handled, so the result may be a
  // failure although the commit succeeded.
  if (state.shutdown_error) return VelmoraError::message(*state.shutdown_error);
  return ok();
}

}  // namespace velmora::headless_jps
