#include "remote_control/post_terminal_snapshot_recovery.hpp"

#include <limits>

#include "remote_control/device_snapshot_builder.hpp"
#include "remote_control/device_snapshot_schedule.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

AccountDevicePostTerminalProjectionRequestCapture AccountDevicePostTerminalProjectionRequestClock::next(
    AccountDeviceSessionPublishRequest frozenRequest, AccountInstant now, std::optional<AccountInstant> after) {
  const auto capturedAt = AccountDeviceSnapshotCaptureClock::next(now, after);
  frozenRequest.capturedAt = AccountDeviceSnapshotBuilder::rfc3339String(capturedAt);
  return {std::move(frozenRequest), capturedAt};
}

bool AccountDevicePostTerminalCapabilityProjection::requiresAnotherPublish(AccountDeviceSessionWireMode previousMode,
                                                                           AccountDeviceSessionWireMode currentMode) {
  return (currentMode.rawValue & ~previousMode.rawValue) != 0;
}

Async<std::expected<int, std::string>> AccountDevicePostTerminalCapabilityProjection::publishUntilConverged(
    TaskHandle task, std::function<Async<PublishResult>(TaskHandle)> publish) {
  for (int rounds = 1;; ++rounds) {
    const auto round = co_await publish(task);
    if (!round) co_return std::unexpected(round.error());
    if (!requiresAnotherPublish(round->publishedMode, round->confirmedMode)) co_return rounds;
  }
}

AccountDevicePostTerminalSnapshotRecoveryState::AccountDevicePostTerminalSnapshotRecoveryState() { reset(); }

void AccountDevicePostTerminalSnapshotRecoveryState::reset() {
  epoch_ = makeUUID();
  requestSerial_ = 0;
  pendingToken_.reset();
}

AccountDevicePostTerminalSnapshotRecoveryToken AccountDevicePostTerminalSnapshotRecoveryState::requestRecovery() {
  // A new epoch once the serials run out, so an old token never equals a new one.
  if (requestSerial_ == std::numeric_limits<std::uint64_t>::max()) {
    epoch_ = makeUUID();
    requestSerial_ = 1;
  } else {
    ++requestSerial_;
  }
  pendingToken_ = Token{epoch_, requestSerial_};
  return *pendingToken_;
}

void AccountDevicePostTerminalSnapshotRecoveryState::markRecovered(const Token& token) {
  if (pendingToken_ == token) pendingToken_.reset();
}

bool AccountDevicePostTerminalSnapshotRecoveryState::shouldStart(bool isAuthenticated, bool monitoringDesired,
                                                                 bool monitoringActive, bool hasRunningTask) const {
  return isPending() && isAuthenticated && monitoringDesired && monitoringActive && !hasRunningTask;
}

std::uint64_t AccountDevicePostTerminalSnapshotRetryPolicy::delayNanoseconds(int afterFailureCount) {
  constexpr std::uint64_t millisecond = 1'000'000;
  if (afterFailureCount <= 0) return 250 * millisecond;
  if (afterFailureCount == 1) return 500 * millisecond;
  if (afterFailureCount == 2) return 1'000 * millisecond;
  if (afterFailureCount == 3) return 2'000 * millisecond;
  return 5'000 * millisecond;
}

Async<AccountDevicePostTerminalSnapshotRetryLoopOutcome> AccountDevicePostTerminalSnapshotRetryLoop::run(
    TaskHandle task, Effects effects) {
  using Outcome = AccountDevicePostTerminalSnapshotRetryLoopOutcome;
  if (!effects.shouldContinue()) co_return Outcome::stopped();
  auto token = effects.currentRequestToken();
  if (!token) co_return Outcome::stopped();
  int failures = 0;
  for (;;) {
    auto step = co_await effects.sleep(task, AccountDevicePostTerminalSnapshotRetryPolicy::delayNanoseconds(failures));
    if (step) {
      if (!effects.shouldContinue()) co_return Outcome::stopped();
      step = co_await effects.recover(task);
    }
    if (step) {
      const auto current = effects.currentRequestToken();
      if (current == token) co_return Outcome::recovered(*token);
      // A newer recovery was asked for meanwhile: it starts afresh.
      if (!effects.shouldContinue() || !current) co_return Outcome::stopped();
      token = current;
      failures = 0;
      continue;
    }
    if (!effects.shouldContinue() || !effects.shouldRetryAfterFailure(step.error()) || !effects.shouldContinue())
      co_return Outcome::stopped();
    ++failures;
    token = effects.currentRequestToken();
    if (!token) co_return Outcome::stopped();
  }
}

}  // namespace velmora::mac
