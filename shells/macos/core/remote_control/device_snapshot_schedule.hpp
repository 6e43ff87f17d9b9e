#pragma once
// When this Mac's session snapshot is published: whether a publish is due, when a publish counts
// as confirmed by the service, how changes made during a publish are kept, how failures back off,
// and how bursts and concurrent publishes are coalesced. Plain values; nothing here reads a clock
// (wall-clock instants and monotonic uptime nanoseconds are passed in). The store owns one of each
// on the main actor.

#include <cstdint>
#include <optional>
#include <string>

#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "remote_control/device_session_wire.hpp"

namespace velmora::mac {

struct AccountDeviceSnapshotPublishSchedule {
  static constexpr std::chrono::seconds heartbeatRetryInterval{3};
  static constexpr std::chrono::seconds forcedPublishSerializationTimeout{7};
  static constexpr std::chrono::seconds heartbeatAttemptInterval{15};

  std::optional<AccountDeviceSessionProjection> lastSuccessfulProjection;
  std::optional<AccountInstant> lastSuccessfulPublishAt;
  std::optional<AccountInstant> lastSuccessfulServerReceivedAt;
  bool operator==(const AccountDeviceSnapshotPublishSchedule&) const = default;

  void reset() { *this = {}; }
  // Due without a confirmation, for a changed projection, when the clock went back, or 15 s on.
  bool isPublishDue(const AccountDeviceSessionProjection& projection, AccountInstant now) const;
  std::chrono::microseconds timeUntilHeartbeat(AccountInstant now) const;
  void recordSuccessfulPublish(AccountDeviceSessionProjection projection, std::optional<AccountInstant> serverReceivedAt,
                               AccountInstant at);
  // Stores the confirmation when the response carries exactly this request with a new receipt.
  bool recordConfirmedPublish(const AccountDeviceSessionPublishRequest& request, const AccountDevice& responseDevice,
                              std::optional<AccountInstant> previousServerReceivedAt, AccountInstant responseObservedAt);
};

namespace AccountDeviceSnapshotPublishResponsePolicy {
// The receipt the response confirms: the request's own snapshot (same device ignoring case, same
// projection, same capture instant) received at most 5 s after the observation and newer than the
// previous receipt, or, with none, at most 90 s before the observation.
std::optional<AccountInstant> confirmedServerReceipt(const AccountDeviceSessionPublishRequest& request,
                                                     const AccountDevice& responseDevice,
                                                     std::optional<AccountInstant> previousServerReceivedAt,
                                                     AccountInstant responseObservedAt);
}  // namespace AccountDeviceSnapshotPublishResponsePolicy

struct AccountDeviceSnapshotFailureRetrySchedule {
  static constexpr double defaultInitialDelay = 1;
  static constexpr double defaultMaximumDelay = 15;
  double initialDelay = defaultInitialDelay;
  double maximumDelay = defaultMaximumDelay;
  int attemptCount = 0;
  bool operator==(const AccountDeviceSnapshotFailureRetrySchedule&) const = default;
  // The wait before the next attempt: doubling from the initial delay up to the maximum.
  std::uint64_t recordFailure();
  void reset() { attemptCount = 0; }
};

struct AccountDeviceSnapshotPublicationAttempt {
  std::string epoch;
  std::optional<std::uint64_t> dirtyRevision;
  bool operator==(const AccountDeviceSnapshotPublicationAttempt&) const = default;
};

// Counts projection changes so that a change made while a publish runs is not lost.
struct AccountDeviceSnapshotEventPublicationState {
  std::string epoch;
  std::uint64_t dirtyRevision = 0;
  std::uint64_t confirmedRevision = 0;
  AccountDeviceSnapshotFailureRetrySchedule failureRetrySchedule;
  bool operator==(const AccountDeviceSnapshotEventPublicationState&) const = default;

  static AccountDeviceSnapshotEventPublicationState make(
      double retryInitialDelay = AccountDeviceSnapshotFailureRetrySchedule::defaultInitialDelay,
      double retryMaximumDelay = AccountDeviceSnapshotFailureRetrySchedule::defaultMaximumDelay);
  bool hasPendingDirtyProjection() const { return confirmedRevision < dirtyRevision; }
  std::optional<std::uint64_t> pendingDirtyRevision() const;
  int failureAttemptCount() const { return failureRetrySchedule.attemptCount; }
  std::uint64_t recordProjectionMutation();
  AccountDeviceSnapshotPublicationAttempt capturePublicationAttempt() const { return {epoch, pendingDirtyRevision()}; }
  bool recordConfirmedPublish(const AccountDeviceSnapshotPublicationAttempt& attempt);
  std::uint64_t recordFailure() { return failureRetrySchedule.recordFailure(); }
  void resetForServiceReplacement();
};

// Who the device services publish for; a new server or user starts a new publication series.
struct AccountDeviceServiceIdentity {
  std::string serverURL;
  std::string userID;
  std::string sessionExpiresAt;
  bool operator==(const AccountDeviceServiceIdentity&) const = default;
};
namespace AccountDeviceSnapshotServiceEpochPolicy {
bool requiresReplacement(const std::optional<AccountDeviceServiceIdentity>& previous,
                         const AccountDeviceServiceIdentity& current);
}  // namespace AccountDeviceSnapshotServiceEpochPolicy

// The one scheduled publish: only an earlier deadline replaces it.
struct AccountDevicePendingPublishSchedule {
  std::optional<std::uint64_t> deadlineUptimeNanoseconds;
  bool operator==(const AccountDevicePendingPublishSchedule&) const = default;
  std::optional<std::uint64_t> schedule(std::uint64_t debounceNanoseconds, std::uint64_t nowUptimeNanoseconds);
  bool beginScheduledPublish(std::uint64_t deadline);
  void reset() { deadlineUptimeNanoseconds.reset(); }
};

// A follow-up asked for while a publish was in flight: the smallest debounce wins.
struct AccountDeviceSnapshotPublishQueue {
  std::optional<std::uint64_t> pendingDebounceNanoseconds;
  bool operator==(const AccountDeviceSnapshotPublishQueue&) const = default;
  void enqueue(std::uint64_t debounceNanoseconds);
  std::optional<std::uint64_t> takeNext();
  void reset() { pendingDebounceNanoseconds.reset(); }
};

enum class AccountDeviceSnapshotInFlightPublishDecision { coalesceImmediateFollowUp, waitForForcedPublish };
namespace AccountDeviceSnapshotPublishAdmission {
std::optional<AccountDeviceSnapshotInFlightPublishDecision> decision(bool whenRequestIsInFlight, bool force);
}  // namespace AccountDeviceSnapshotPublishAdmission

enum class AccountDeviceSnapshotPublicationFreshness { coalescible, postTerminalCapture };
inline bool acceptsPublishCompletedWhileWaiting(AccountDeviceSnapshotPublicationFreshness freshness) {
  return freshness == AccountDeviceSnapshotPublicationFreshness::coalescible;
}

// Capture times that strictly increase even when the wall clock steps back.
namespace AccountDeviceSnapshotCaptureClock {
inline constexpr std::chrono::milliseconds minimumAdvance{1};
AccountInstant next(AccountInstant now, std::optional<AccountInstant> after);
}  // namespace AccountDeviceSnapshotCaptureClock

namespace AccountDeviceBuildStopProjectionPolicy {
// The projection offers exactly one thing for that instance and Application: a Stop that cancels
// the app-owned Build.
bool isExactStopOnly(const AccountDeviceSessionProjection& projection, std::string_view ideInstanceID,
                     std::string_view applicationName);
}  // namespace AccountDeviceBuildStopProjectionPolicy

}  // namespace velmora::mac
