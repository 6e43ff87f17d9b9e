/*
 * Decides what a broker Build that gave up, was cancelled or failed may report, by running the
 * exact stop first and letting its result choose the outcome. With a proof, the outcome keeps its
 * own kind and stays undelivered, or the proof itself makes the unavailable one. Without a proof,
 * the outcome becomes Kind::Failed with request_delivered set, and
 * authorize_broker_fallback_after_exact_stop returns such an outcome untouched, so a second pass
 * cannot reopen it.
 */
#include "jps_client/fallback_authority.hpp"

namespace velmora::headless_jps {

namespace {

using Kind = HeadlessJpsBuildOutcome::Kind;

// Joins the original reason and the stop's error, so one message tells both why the Build gave up
// and why the broker could not be proved stopped.
std::string refused(std::string_view reason, const VelmoraError& error) {
  return std::string(reason) +
         "; Gradle fallback is forbidden because exact broker settlement was not proved: " + error.text();
}

// Offers the stop no cancel marker, so the marker of a cancelled outcome is not a ground to end
// the stop early.
ExactStopResult settle(std::optional<rt::Clock::time_point> deadline, const std::filesystem::path& root,
                       const ExactStopContext& context) {
  if (!deadline) return stop_and_prove_exact_broker_settlement(root, RestartCheckpointDisposition::Invalidate, context);
  return stop_and_prove_exact_broker_settlement_before(root, *deadline, std::nullopt,
                                                       RestartCheckpointDisposition::Invalidate, context);
}

}  // namespace

// Runs no stop and takes no lock; the overload with dry_run uses it for dry runs.
HeadlessJpsBuildOutcome pre_request_unavailable(std::string reason) {
  return HeadlessJpsBuildOutcome::unavailable(std::move(reason), false);
}

HeadlessJpsBuildOutcome unavailable_after_exact_broker_stop_before(
    std::string reason, std::optional<rt::Clock::time_point> deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, AdmissionClosureSlot* slot,
    const ExactStopContext& context) {
  if (!deadline) {
    return complete_unavailable_after_exact_broker_stop(
        std::move(reason),
        stop_and_prove_exact_broker_settlement(project_root, RestartCheckpointDisposition::Invalidate, context));
  }
  // Asked before the stop starts. When the boundary has closed, its outcome replaces this one and
  // the reason passed in is dropped.
  if (auto stop = foreground_jps_boundary(cancel_marker, deadline)) {
    return foreground_jps_boundary_outcome(*stop, deadline, project_root, kCancelledBeforeSettlement,
                                           "before exact standalone JPS settlement", slot, context);
  }
  // The marker goes along here, unlike in settle, because the boundary has just found no
  // cancellation and one may still arrive during the stop.
  return complete_unavailable_after_exact_broker_stop(
      std::move(reason),
      stop_and_prove_exact_broker_settlement_before(project_root, *deadline, cancel_marker,
                                                    RestartCheckpointDisposition::Invalidate, context));
}

HeadlessJpsBuildOutcome pre_request_unavailable(std::string reason, bool dry_run,
                                                std::optional<rt::Clock::time_point> deadline,
                                                const std::filesystem::path& project_root,
                                                const std::optional<std::filesystem::path>& cancel_marker,
                                                AdmissionClosureSlot* slot, const ExactStopContext& context) {
  if (dry_run) return pre_request_unavailable(std::move(reason));
  return unavailable_after_exact_broker_stop_before(std::move(reason), deadline, project_root, cancel_marker, slot,
                                                    context);
}

HeadlessJpsBuildOutcome cancelled_after_exact_broker_stop(ExactStopResult stop, std::string_view cancel_text) {
  HeadlessJpsBuildOutcome outcome;
  outcome.stdout_text = std::string(cancel_text);
  // Spending the proof through into_status ends both locks, so a cancelled Build keeps no
  // exclusion.
  if (stop) {
    (void)std::move(*stop).into_status();
    outcome.kind = Kind::Cancelled;
    outcome.request_delivered = false;
    return outcome;
  }
  outcome.kind = Kind::Failed;
  outcome.reason =
      "cancelled pre-COMMIT JPS generation cannot authorize fallback because exact broker settlement was not proved: " +
      stop.error().text();
  // Set although no delivery is known here: the flag is what bars a fallback while the broker's
  // state is unproved.
  outcome.request_delivered = true;
  return outcome;
}

HeadlessJpsBuildOutcome complete_unavailable_after_exact_broker_stop(std::string reason, ExactStopResult stop) {
  if (stop) return std::move(*stop).unavailable(std::move(reason));
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = Kind::Failed;
  outcome.reason = refused(reason, stop.error());
  outcome.request_delivered = true;
  return outcome;
}

HeadlessJpsBuildOutcome authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome outcome,
                                                                   std::optional<rt::Clock::time_point> deadline,
                                                                   const std::filesystem::path& project_root,
                                                                   const ExactStopContext& context) {
  // These outcomes run no stop at all, so calling this twice on an unproved failure is harmless.
  if (outcome.kind == Kind::Completed || outcome.request_delivered) return outcome;
  ExactStopResult stop = settle(deadline, project_root, context);
  switch (outcome.kind) {
    case Kind::Unavailable:
      return complete_unavailable_after_exact_broker_stop(std::move(outcome.reason), std::move(stop));
    case Kind::Cancelled:
      return cancelled_after_exact_broker_stop(std::move(stop), outcome.stdout_text);
    case Kind::Failed:
      // A failure with a proof keeps its own reason and stays undelivered; the proof's locks end
      // when it goes out of scope on return.
      if (!stop) {
        outcome.reason = refused(outcome.reason, stop.error());
        outcome.request_delivered = true;
      }
      return outcome;
    // Already returned above; the case keeps the switch complete over the kinds.
    case Kind::Completed:
      break;
  }
  return outcome;
}

}  // namespace velmora::headless_jps
