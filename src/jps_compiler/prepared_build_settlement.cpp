// The settlement variants of a prepared compiler's pair: a recorded stop, shutdown, an
// unexecuted return, the three closes of a request's generation-write window at exact child
// settlement, and the record of a settlement in the durable fence.
#include <fmt/format.h>

#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_compiler/prepared_jps_build.hpp"

namespace velmora::headless_jps {
namespace {

// Selects which conditions a close must meet and which flags it passes on. AfterDelivery is the
// loosest: it requires only that the window is not yet closed.
enum class WindowClose { AfterDelivery, NonExecutable, RequestFreeMaintenance };

// How an optional raw wait status is shown in the unsuccessful-exit report.
std::string exit_debug_form(const std::optional<int>& status) {
  return status ? fmt::format("Some(ExitStatus(unix_wait_status({})))", *status) : "None";
}

// The checks of a close at exact child settlement, then the close. Only the portable fallback
// watcher exists here, whose close clears its generation-write flag.
Status close_window_at_child_settlement(const PreparedJpsBuild& build, GenerationDeliveryWindow& window,
                                        WindowClose kind) {
  const auto refuse = [](std::string_view text) { return VelmoraError::message(std::string(text)); };
  // Both conditions are needed to call a request non-executable: delivery was not confirmed, and
  // the authority that commit_staged_request takes just before writing COMMIT is still held.
  if (kind == WindowClose::NonExecutable && (build.request_write_state() == JpsRequestWriteState::ConfirmedDelivered ||
                                             !build.holds_staged_only_authority())) {
    return refuse("non-executable JPS settlement has no unconsumed staged-only authority");
  }
  // Stricter than the non-executable case: even a merely staged request, whose state is
  // AttemptedUncertain, rules out this close.
  if (kind == WindowClose::RequestFreeMaintenance &&
      build.request_write_state() != JpsRequestWriteState::NotAttempted) {
    return refuse("clean-maintenance child settlement lost its request-free JPS identity");
  }
  if (window.closed()) return refuse("JPS generation-write window was closed more than once");
  const bool maintenance_window = window.purpose() == GenerationWindowPurpose::Maintenance;
  // A non-executable close needs an active-build window and a request-free close needs a
  // maintenance window, and neither may be committed. AfterDelivery skips this block and accepts
  // either purpose, committed or not.
  if (kind == WindowClose::NonExecutable) {
    if (maintenance_window) return refuse("non-executable JPS settlement is restricted to an active-build window");
    if (window.committed())
      return refuse("non-executable JPS settlement cannot close an activated generation-write window");
  } else if (kind == WindowClose::RequestFreeMaintenance) {
    if (!maintenance_window)
      return refuse("request-free JPS maintenance settlement requires a clean-maintenance window");
    if (window.committed()) {
      return refuse("request-free JPS maintenance settlement cannot close an activated generation-write window");
    }
  }
  // At most one of the two flags is true; for AfterDelivery both are false.
  window.close_at_child_settlement(kind == WindowClose::NonExecutable, kind == WindowClose::RequestFreeMaintenance);
  return ok();
}

// Both children under one deadline; only when both were reaped is the window closed. A failed
// close leaves the window open and still counts the children settled.
ChildSettlement settle_closing_window(PreparedJpsBuild& build, GenerationDeliveryWindow& window, WindowClose kind) {
  ChildSettlement settlement = build.settle_children_inner(kind == WindowClose::AfterDelivery);
  // A child that was not reaped may still be writing, so the window has to stay open and the
  // caller gets the settlement errors alone.
  if (!settlement.children_settled) return settlement;
  if (const Status closed = close_window_at_child_settlement(build, window, kind); !closed) {
    settlement.push_error("cannot close the JPS generation-write window at exact child settlement: " +
                          closed.error().text());
  }
  return settlement;
}

}  // namespace

// Returns the same settlement with any new errors added. A failed fence write does not clear
// children_settled, so a caller must look at the error as well as at that flag.
ChildSettlement PreparedJpsBuild::record_settled_children_in_fence(ChildSettlement settlement,
                                                                   bool reset_request_write_state) {
  Parts& parts = state_->parts;
  // Without proof that both children ended, the fence keeps their identities.
  if (settlement.children_settled) {
    const SettledPairFenceRecord pair = settled_pair_record();
    const Status recorded = parts.fence->update([&](DurableBrokerFence& copy) {
      return apply_settled_children_fence_change(copy, pair, reset_request_write_state);
    });
    if (!recorded) {
      settlement.push_error("cannot clear settled JPS child identities from the durable fence: " +
                            recorded.error().text());
    }
  }
  // A missing status does not count as unsuccessful. Controller 0 with no builder status passes,
  // while a raw wait status of 256, which is exit code 1, or 9, which is death by SIGKILL, is
  // reported.
  const auto unsuccessful = [](const std::optional<int>& status) { return status && *status != 0; };
  if (settlement.require_successful_exit &&
      (unsuccessful(settlement.controller_exit) || unsuccessful(settlement.builder_exit))) {
    // The captured output goes into the error, so the reason for the exit is not lost with the
    // children.
    settlement.push_error(fmt::format("JPS child exit was not successful: controller={}, builder={}; {}{}{}",
                                      exit_debug_form(settlement.controller_exit),
                                      exit_debug_form(settlement.builder_exit), parts.controller_stderr.text(),
                                      parts.builder_stdout.text(), parts.builder_stderr.text()));
  }
  return settlement;
}

// The flag matters only for the fence record; the children are settled the same way either way.
ChildSettlement PreparedJpsBuild::settle_children_for_recorded_stop(bool reset_request_write_state) {
  // A controller that never received a request is told to cancel first, so it may end by itself.
  std::optional<std::string> cancel_error;
  // In any other state no CANCEL is sent from here. The in-memory state decides, so a request that
  // is recorded in the fence but not yet staged still gets one.
  if (state_->request_write_state == JpsRequestWriteState::NotAttempted) {
    if (const Status sent = send_cancel(controller_stdin()); !sent) cancel_error = sent.error().text();
  }
  ChildSettlement settlement = settle_children_inner(false);
  // Added after the settlement's own errors; a controller that could not be told to cancel is
  // settled all the same.
  if (cancel_error) settlement.push_error(*cancel_error);
  return record_settled_children_in_fence(std::move(settlement), reset_request_write_state);
}

// Passing false leaves the request write state in the fence alone, so a shutdown does not erase
// the trace of an uncertain or confirmed request.
ChildSettlement PreparedJpsBuild::settle_children_for_shutdown() { return settle_children_for_recorded_stop(false); }

// An empty result means that the children are settled and the request is proved unexecuted; any
// text means that the caller must not report the request as simply not run.
std::optional<std::string> PreparedJpsBuild::settle_before_unexecuted_return() {
  // Once staging has begun this branch returns a text even if the settlement went well, and it
  // keeps the recorded request state.
  if (state_->request_write_state != JpsRequestWriteState::NotAttempted) {
    const ChildSettlement settlement = settle_children_for_recorded_stop(false);
    if (settlement.children_settled) mark_children_settled();
    constexpr std::string_view kForbidden =
        "pre-request fallback is forbidden because the in-memory JPS request state is not NotAttempted";
    return settlement.error ? combine_reason(*settlement.error, kForbidden) : std::string(kForbidden);
  }
  const ChildSettlement settlement = settle_children_for_recorded_stop(true);
  if (settlement.children_settled) mark_children_settled();
  std::optional<std::string> reason = settlement.error;
  // Runs after the fence has been updated, because it has to judge the state that remains. Its
  // objection is joined to an earlier error instead of replacing it.
  if (const Status safe = validate_staged_only_retry_safety(settlement); !safe) {
    reason = reason ? combine_reason(*reason, safe.error().text()) : safe.error().text();
  }
  return reason;
}

// Neither sends CANCEL nor updates the fence. The caller sends CANCEL beforehand and passes the
// result to finalize_generation_window_after_settlement, which makes the durable record.
ChildSettlement PreparedJpsBuild::settle_children_with_generation_window(GenerationDeliveryWindow& window) {
  return settle_closing_window(*this, window, WindowClose::AfterDelivery);
}

// Valid only while the staged-only authority is held. If it is gone, the children are still
// settled, but the close is refused and reported as an error.
ChildSettlement PreparedJpsBuild::settle_children_before_request_write_with_generation_window(
    GenerationDeliveryWindow& window) {
  return settle_closing_window(*this, window, WindowClose::NonExecutable);
}

ChildSettlement PreparedJpsBuild::settle_request_free_clean_maintenance_children_with_generation_window(
    GenerationDeliveryWindow& window, bool cancel_already_written) {
  std::optional<std::string> cancel_error;
  // The caller's flag prevents a second CANCEL on the same input when one has already been
  // written.
  if (!cancel_already_written && state_->request_write_state == JpsRequestWriteState::NotAttempted) {
    if (const Status sent = send_cancel(controller_stdin()); !sent) cancel_error = sent.error().text();
  }
  ChildSettlement settlement = settle_closing_window(*this, window, WindowClose::RequestFreeMaintenance);
  if (cancel_error) settlement.push_error(*cancel_error);
  return settlement;
}

// Clears who was running but leaves the request fields and the request write state alone, so what
// is known about the last request survives the move to Stopping.
Status apply_live_broker_recorded_children_fence_change(DurableBrokerFence& fence) {
  fence.controller.reset();
  fence.builder.reset();
  fence.session_id.reset();
  fence.phase = DurableBrokerPhase::Stopping;
  return refresh_durable_fence_ownership(fence);
}

// Adapts a prepared build to the overload that works with a callback. That overload finalizes the
// window and hands its verdict to the callback, which writes the fence; the settlement returned is
// the one the callback stored, including any fence error.
ChildSettlement finalize_generation_window_after_settlement(ChildSettlement settlement,
                                                            GenerationDeliveryWindow& window, PreparedJpsBuild& build,
                                                            std::uint8_t stage) {
  GenerationWindowSettlement window_settlement{settlement.error, settlement.children_settled, settlement.builder_exit};
  // Delivery state and authority are read once, before finalization starts. The attestation is
  // passed as a plain pointer, so the build must stay alive through the call.
  const SettledBuildAttestation attested{build.attestation().get(),
                                         build.request_write_state() == JpsRequestWriteState::ConfirmedDelivered,
                                         build.holds_staged_only_authority()};
  ChildSettlement recorded;
  const auto record = [&](const GenerationWindowSettlement& finalized, bool before_request) {
    ChildSettlement with_finalization = settlement;
    // Only the error is replaced; the exits and the settled flag stay those of the original
    // settlement. The original error is not dropped unseen, since it was given to the finalization
    // as its starting reason.
    with_finalization.error = finalized.failure_reason;
    // A settlement before the request write also resets the recorded request, so that a
    // staged-only return can prove it was never executed.
    recorded = build.record_settled_children_in_fence(std::move(with_finalization), before_request);
  };
  finalize_generation_window_after_settlement(record, window_settlement, window, attested, stage);
  return recorded;
}

}  // namespace velmora::headless_jps
