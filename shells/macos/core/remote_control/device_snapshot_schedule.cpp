/*
 * Decides when a snapshot should go out and which responses count as its confirmation. An attempt
 * carries the epoch and the newest unconfirmed revision; once the response has proved to match the
 * request, the schedule keeps the projection and both times, and the event state moves its
 * confirmed revision forward. Failures only lengthen the retry wait until a confirmation or a
 * service replacement resets it. The types hold plain state without locks, so calls on one value
 * must not overlap.
 */
#include "remote_control/device_snapshot_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using Schedule = AccountDeviceSnapshotPublishSchedule;

bool Schedule::isPublishDue(const AccountDeviceSessionProjection& projection, AccountInstant now) const {
  if (!lastSuccessfulProjection || !lastSuccessfulPublishAt || projection != *lastSuccessfulProjection) return true;
  const auto elapsed = now - *lastSuccessfulPublishAt;
  // At exactly 15 s the publish is due, the same instant at which timeUntilHeartbeat reaches zero,
  // so a timer set from that wait does not wake too early.
  return elapsed < decltype(elapsed)::zero() || elapsed >= heartbeatAttemptInterval;
}

// Zero means due now: 4 s after a publish 11 s remain, and after 20 s the result of -5 s is raised
// to zero. The projection is not considered, so a changed one can be due while this still reports
// a wait.
std::chrono::microseconds Schedule::timeUntilHeartbeat(AccountInstant now) const {
  if (!lastSuccessfulPublishAt) return {};
  const auto elapsed = now - *lastSuccessfulPublishAt;
  if (elapsed < decltype(elapsed)::zero()) return {};
  return std::max(std::chrono::microseconds(heartbeatAttemptInterval) - elapsed, std::chrono::microseconds::zero());
}

void Schedule::recordSuccessfulPublish(AccountDeviceSessionProjection projection,
                                       std::optional<AccountInstant> serverReceivedAt, AccountInstant at) {
  lastSuccessfulProjection = std::move(projection);
  lastSuccessfulPublishAt = at;
  // Overwritten even when empty; the next confirmation then has no stored receipt to be compared
  // with.
  lastSuccessfulServerReceivedAt = serverReceivedAt;
}

std::optional<AccountInstant> AccountDeviceSnapshotPublishResponsePolicy::confirmedServerReceipt(
    const AccountDeviceSessionPublishRequest& request, const AccountDevice& responseDevice,
    std::optional<AccountInstant> previousServerReceivedAt, AccountInstant responseObservedAt) {
  if (!unicode::caseInsensitiveEqual(request.deviceID, responseDevice.id) || !responseDevice.session) return std::nullopt;
  const auto& session = *responseDevice.session;
  // Equal content is not enough: a response that repeats an earlier snapshot with another capture
  // time must not confirm this request.
  if (AccountDeviceSessionProjection::of(responseDevice.id, session) != AccountDeviceSessionProjection::of(request) ||
      !AccountDeviceServerTimestamp::sameInstant(session.capturedAt, request.capturedAt))
    return std::nullopt;
  const auto received = AccountDeviceServerTimestamp::date(session.receivedAt);
  if (!received || *received > responseObservedAt + AccountDeviceSessionFreshness::maximumFutureClockSkew)
    return std::nullopt;
  // A known receipt must be strictly exceeded, so the same response cannot confirm twice, and no
  // age limit applies. Without one, the only measure left is the receipt's age against the local
  // observation time.
  if (previousServerReceivedAt) {
    if (*received <= *previousServerReceivedAt) return std::nullopt;
  } else {
    const auto age = responseObservedAt - *received;
    if (age < -AccountDeviceSessionFreshness::maximumFutureClockSkew || age > AccountDeviceSessionFreshness::staleAfter)
      return std::nullopt;
  }
  return received;
}

bool Schedule::recordConfirmedPublish(const AccountDeviceSessionPublishRequest& request,
                                      const AccountDevice& responseDevice,
                                      std::optional<AccountInstant> previousServerReceivedAt,
                                      AccountInstant responseObservedAt) {
  std::optional<AccountInstant> previous = lastSuccessfulServerReceivedAt;
  // The later of the stored and the given receipt counts. With 12:00:09 stored and 12:00:05 given,
  // the response needs a receipt after 12:00:09.
  if (previousServerReceivedAt && (!previous || *previousServerReceivedAt > *previous)) previous = previousServerReceivedAt;
  const auto receipt = AccountDeviceSnapshotPublishResponsePolicy::confirmedServerReceipt(request, responseDevice,
                                                                                        previous, responseObservedAt);
  // A refused response leaves the schedule untouched, so whatever was due stays due.
  if (!receipt) return false;
  recordSuccessfulPublish(AccountDeviceSessionProjection::of(request), receipt, responseObservedAt);
  return true;
}

std::uint64_t AccountDeviceSnapshotFailureRetrySchedule::recordFailure() {
  // `k` counts the failures before this one, so the defaults give waits of 1, 2, 4, 8, 15 and
  // again 15 seconds. Both caps keep the exponent and the counter bounded however long the
  // failures go on.
  const int k = std::min(attemptCount, 30);
  attemptCount = std::min(attemptCount + 1, 31);
  const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  // A zero, negative or non-finite delay means no wait at all, though the failure has already been
  // counted.
  if (!positive(initialDelay) || !positive(maximumDelay)) return 0;
  const double nanoseconds = std::min(maximumDelay, initialDelay * std::ldexp(1.0, k)) * 1e9;
  if (!positive(nanoseconds)) return 0;
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  // Converting a double beyond the integer's range is undefined in C++, so the clamp must come
  // before the cast. `largest` rounds up to 2^64 as a double, which is why equality is clamped
  // too.
  if (nanoseconds >= static_cast<double>(largest)) return largest;
  return static_cast<std::uint64_t>(nanoseconds);
}

AccountDeviceSnapshotEventPublicationState AccountDeviceSnapshotEventPublicationState::make(double retryInitialDelay,
                                                                                           double retryMaximumDelay) {
  AccountDeviceSnapshotEventPublicationState state;
  state.epoch = makeUUID();
  state.failureRetrySchedule = {retryInitialDelay, retryMaximumDelay, 0};
  return state;
}

std::optional<std::uint64_t> AccountDeviceSnapshotEventPublicationState::pendingDirtyRevision() const {
  if (!hasPendingDirtyProjection()) return std::nullopt;
  return dirtyRevision;
}

std::uint64_t AccountDeviceSnapshotEventPublicationState::recordProjectionMutation() {
  // The counter stops at its maximum; wrapping to 0 would put it below the confirmed revision and
  // hide pending changes.
  if (dirtyRevision < std::numeric_limits<std::uint64_t>::max()) ++dirtyRevision;
  return dirtyRevision;
}

bool AccountDeviceSnapshotEventPublicationState::recordConfirmedPublish(
    const AccountDeviceSnapshotPublicationAttempt& attempt) {
  // Revisions restart at zero with each epoch, so a number from an earlier epoch says nothing
  // about the changes counted now.
  if (attempt.epoch != epoch) return false;
  // If an attempt captured revision 3 and a change made it 4 meanwhile, only 3 is confirmed and 4
  // stays pending. The bounds keep the confirmed revision from moving back or passing the dirty
  // one. An attempt without a revision still ends the backoff.
  if (attempt.dirtyRevision && *attempt.dirtyRevision > confirmedRevision && *attempt.dirtyRevision <= dirtyRevision)
    confirmedRevision = *attempt.dirtyRevision;
  failureRetrySchedule.reset();
  return true;
}

void AccountDeviceSnapshotEventPublicationState::resetForServiceReplacement() {
  // Without a new epoch, an attempt still running for the old service with revision 2 could
  // confirm the first two changes of the new series.
  epoch = makeUUID();
  dirtyRevision = 0;
  confirmedRevision = 0;
  failureRetrySchedule.reset();
}

bool AccountDeviceSnapshotServiceEpochPolicy::requiresReplacement(
    const std::optional<AccountDeviceServiceIdentity>& previous, const AccountDeviceServiceIdentity& current) {
  // The session's expiry is left out on purpose of this comparison: a change in it alone keeps the
  // epoch and its pending changes.
  return !previous || previous->serverURL != current.serverURL || previous->userID != current.userID;
}

std::optional<std::uint64_t> AccountDevicePendingPublishSchedule::schedule(std::uint64_t debounceNanoseconds,
                                                                           std::uint64_t nowUptimeNanoseconds) {
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  // Testing against the remaining room avoids overflow in the sum; a deadline that would pass the
  // maximum becomes the maximum.
  const std::uint64_t candidate =
      debounceNanoseconds > largest - nowUptimeNanoseconds ? largest : nowUptimeNanoseconds + debounceNanoseconds;
  // Nothing means that the caller keeps its present timer. With 100 pending, a candidate of 150 or
  // 100 is ignored, while 80 replaces it and is returned.
  if (deadlineUptimeNanoseconds && candidate >= *deadlineUptimeNanoseconds) return std::nullopt;
  deadlineUptimeNanoseconds = candidate;
  return candidate;
}

bool AccountDevicePendingPublishSchedule::beginScheduledPublish(std::uint64_t deadline) {
  // The deadline serves as a ticket: a timer armed for 100 gets false once 80 has replaced it.
  // Clearing it below lets each scheduled deadline start one publish only.
  if (!deadlineUptimeNanoseconds || *deadlineUptimeNanoseconds != deadline) return false;
  deadlineUptimeNanoseconds.reset();
  return true;
}

void AccountDeviceSnapshotPublishQueue::enqueue(std::uint64_t debounceNanoseconds) {
  pendingDebounceNanoseconds =
      pendingDebounceNanoseconds ? std::min(*pendingDebounceNanoseconds, debounceNanoseconds) : debounceNanoseconds;
}

std::optional<std::uint64_t> AccountDeviceSnapshotPublishQueue::takeNext() {
  // Taking empties the slot in the same step, so a follow-up is handed out once.
  return std::exchange(pendingDebounceNanoseconds, std::nullopt);
}

std::optional<AccountDeviceSnapshotInFlightPublishDecision> AccountDeviceSnapshotPublishAdmission::decision(
    bool whenRequestIsInFlight, bool force) {
  // Nothing means that no request is in the way and the caller needs neither to wait nor to merge.
  if (!whenRequestIsInFlight) return std::nullopt;
  return force ? AccountDeviceSnapshotInFlightPublishDecision::waitForForcedPublish
               : AccountDeviceSnapshotInFlightPublishDecision::coalesceImmediateFollowUp;
}

AccountInstant AccountDeviceSnapshotCaptureClock::next(AccountInstant now, std::optional<AccountInstant> after) {
  if (!after) return now;
  const AccountInstant advanced = *after + minimumAdvance;
  // After a capture at 10.000 s, a clock reading 9.500 s gives 10.001 s, and one reading 12 s is
  // used as it is.
  return now > advanced ? now : advanced;
}

bool AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(const AccountDeviceSessionProjection& projection,
                                                             std::string_view ideInstanceID,
                                                             std::string_view applicationName) {
  if (!projection.active) return false;
  if (std::find(projection.allowedActionIDs.begin(), projection.allowedActionIDs.end(), "ide.stop") ==
      projection.allowedActionIDs.end())
    return false;
  const AccountDeviceIDEInstance* match = nullptr;
  for (const auto& instance : projection.ideInstances) {
    if (instance.id != ideInstanceID || instance.applicationName != applicationName) continue;
    // Two instances with the same id and Application name are ambiguous, so the answer is no
    // rather than the first match.
    if (match != nullptr) return false;
    match = &instance;
  }
  // The projection may allow other actions too, but the instance's own list must hold this single
  // entry and nothing else.
  return match != nullptr && match->availableActionIDs == std::vector<std::string>{"ide.stop"} &&
         match->stopIntent == RemoteLifecycleStopIntent::cancelAppOwnedBuild;
}

}  // namespace velmora::mac
