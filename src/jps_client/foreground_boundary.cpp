/*
 * Tells a waiting Build whether it may still go on, and turns a refusal into its final outcome.
 * foreground_jps_boundary looks at the marker and the clock and hands back a stop, which
 * foreground_jps_boundary_outcome maps to a result, running the exact broker stop for a
 * cancellation alone. The reason for a closed admission also goes to an optional slot, whose mutex
 * guards its one stored closure.
 */
#include "jps_client/foreground_boundary.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_client/fallback_authority.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

void AdmissionClosureSlot::record(ForegroundJpsAdmissionClosure closure) {
  const std::lock_guard lock(mutex_);
  closure_ = std::move(closure);
}

// Returns a copy made under the lock, so a later record or append does not change what the caller
// holds.
std::optional<ForegroundJpsAdmissionClosure> AdmissionClosureSlot::get() const {
  const std::lock_guard lock(mutex_);
  return closure_;
}

// Does nothing on an empty slot or another kind of closure, so the deadline closure must be
// recorded before this is called.
void AdmissionClosureSlot::append_to_deadline_message(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (closure_ && closure_->kind == ForegroundJpsAdmissionClosure::Kind::DeadlineExpired) closure_->message += text;
}

Result<bool> headless_jps_cancellation_requested(const std::optional<fs::path>& cancel_marker) {
  if (!cancel_marker) return false;
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink at the path counts as a cancellation.
  if (::lstat(cancel_marker->c_str(), &st) == 0) return true;
  // Only a missing entry means not cancelled. Another error, such as EACCES on a parent directory,
  // is reported instead of being read as permission to go on.
  if (errno == ENOENT) return false;
  return VelmoraError::message(fmt::format("cannot inspect standalone JPS cancellation marker `{}`: {}",
                                           paths::display(*cancel_marker), os_error_text(errno)));
}

// When the marker exists and the deadline has passed too, the result is Cancelled, which leads to
// a broker stop that DeadlineReached would not. The deadline instant itself already counts as
// reached.
std::optional<ForegroundJpsBoundaryStop> foreground_jps_boundary(const std::optional<fs::path>& cancel_marker,
                                                                 std::optional<rt::Clock::time_point> deadline) {
  const auto cancelled = headless_jps_cancellation_requested(cancel_marker);
  if (!cancelled) return ForegroundJpsBoundaryStop{ForegroundJpsBoundaryStop::Kind::Failed, cancelled.error().text()};
  if (*cancelled) return ForegroundJpsBoundaryStop{ForegroundJpsBoundaryStop::Kind::Cancelled, {}};
  if (deadline && rt::Clock::now() >= *deadline) {
    return ForegroundJpsBoundaryStop{ForegroundJpsBoundaryStop::Kind::DeadlineReached, {}};
  }
  return std::nullopt;
}

HeadlessJpsBuildOutcome foreground_jps_boundary_outcome(const ForegroundJpsBoundaryStop& stop,
                                                        std::optional<rt::Clock::time_point> deadline,
                                                        const fs::path& root, std::string_view cancel_text,
                                                        std::string_view deadline_context, AdmissionClosureSlot* slot,
                                                        const ExactStopContext& context) {
  using Closure = ForegroundJpsAdmissionClosure;
  // Shared by the two cases that return before any stop is tried, so both report an undelivered
  // failure.
  HeadlessJpsBuildOutcome closed;
  closed.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  closed.request_delivered = false;
  switch (stop.kind) {
    case ForegroundJpsBoundaryStop::Kind::DeadlineReached:
      closed.reason = fmt::format(
          "foreground Build admission deadline expired {}; no JPS request was delivered, and fallback authority was "
          "not issued",
          deadline_context);
      if (slot) slot->record({Closure::Kind::DeadlineExpired, closed.reason});
      return closed;
    case ForegroundJpsBoundaryStop::Kind::Failed:
      closed.reason = stop.text;
      if (slot) slot->record({Closure::Kind::BoundaryFailed, closed.reason});
      return closed;
    case ForegroundJpsBoundaryStop::Kind::Cancelled:
      break;
  }
  // The marker is already there: it must not cut this stop short.
  auto proof = deadline
                   ? stop_and_prove_exact_broker_settlement_before(root, *deadline, std::nullopt,
                                                                   RestartCheckpointDisposition::Invalidate, context)
                   : stop_and_prove_exact_broker_settlement(root, RestartCheckpointDisposition::Invalidate, context);
  HeadlessJpsBuildOutcome outcome = cancelled_after_exact_broker_stop(std::move(proof), cancel_text);
  // Failed together with delivered is how cancelled_after_exact_broker_stop marks a missing proof.
  // A proved cancellation leaves the slot as it was.
  if (slot && outcome.kind == HeadlessJpsBuildOutcome::Kind::Failed && outcome.request_delivered) {
    slot->record({Closure::Kind::CancelledUnsettled, outcome.reason});
  }
  return outcome;
}

}  // namespace velmora::headless_jps
