#pragma once
// Getting the snapshot that shows a remote lifecycle action's result to the account service: a
// frozen request re-stamped with a capture time newer than every earlier one, publishing again
// while the service's capabilities show the published wire mode was short, which recovery is the
// current one, and the retry loop with its delays. Values and static operations; the store keeps
// one recovery state and at most one retry task on the main actor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "remote_control/device_session_wire.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

struct AccountDevicePostTerminalProjectionRequestCapture {
  AccountDeviceSessionPublishRequest request;
  AccountInstant capturedAt = {};
  bool operator==(const AccountDevicePostTerminalProjectionRequestCapture&) const = default;
};

namespace AccountDevicePostTerminalProjectionRequestClock {
// `frozenRequest` stamped 1 ms after `after` when that is not earlier than `now`, else at `now`.
AccountDevicePostTerminalProjectionRequestCapture next(AccountDeviceSessionPublishRequest frozenRequest,
                                                       AccountInstant now, std::optional<AccountInstant> after);
}  // namespace AccountDevicePostTerminalProjectionRequestClock

namespace AccountDevicePostTerminalCapabilityProjection {
struct PublishRound {
  AccountDeviceSessionWireMode publishedMode;
  AccountDeviceSessionWireMode confirmedMode;
  bool operator==(const PublishRound&) const = default;
};
// True when `currentMode` has a member `previousMode` lacks.
bool requiresAnotherPublish(AccountDeviceSessionWireMode previousMode, AccountDeviceSessionWireMode currentMode);
// Publishes until a round's confirmed mode adds nothing to its published one; the number of rounds,
// or the first round's failure.
using PublishResult = std::expected<PublishRound, std::string>;
Async<std::expected<int, std::string>> publishUntilConverged(TaskHandle task,
                                                             std::function<Async<PublishResult>(TaskHandle)> publish);
}  // namespace AccountDevicePostTerminalCapabilityProjection

struct AccountDevicePostTerminalSnapshotRecoveryToken {
  std::string epoch;
  std::uint64_t serial = 0;
  bool operator==(const AccountDevicePostTerminalSnapshotRecoveryToken&) const = default;
};

class AccountDevicePostTerminalSnapshotRecoveryState {
 public:
  using Token = AccountDevicePostTerminalSnapshotRecoveryToken;
  AccountDevicePostTerminalSnapshotRecoveryState();
  void reset();
  Token requestRecovery();
  bool isPending() const { return pendingToken_.has_value(); }
  const std::optional<Token>& pendingToken() const { return pendingToken_; }
  bool isCurrentPending(const Token& token) const { return pendingToken_ == token; }
  void markRecovered(const Token& token);
  bool shouldStart(bool isAuthenticated, bool monitoringDesired, bool monitoringActive, bool hasRunningTask) const;
  const std::string& epoch() const { return epoch_; }
  std::uint64_t requestSerial() const { return requestSerial_; }
  bool operator==(const AccountDevicePostTerminalSnapshotRecoveryState&) const = default;

 private:
  std::string epoch_;
  std::uint64_t requestSerial_ = 0;
  std::optional<Token> pendingToken_;
};

namespace AccountDevicePostTerminalSnapshotRetryPolicy {
// 250 ms for none (or a negative count), then 500 ms, 1 s, 2 s, and 5 s from four failures on.
std::uint64_t delayNanoseconds(int afterFailureCount);
}  // namespace AccountDevicePostTerminalSnapshotRetryPolicy

struct AccountDevicePostTerminalSnapshotRetryLoopOutcome {
  enum class Kind { recovered, stopped };
  Kind kind = Kind::stopped;
  std::optional<AccountDevicePostTerminalSnapshotRecoveryToken> token;  // recovered only
  static AccountDevicePostTerminalSnapshotRetryLoopOutcome recovered(AccountDevicePostTerminalSnapshotRecoveryToken t) {
    return {Kind::recovered, std::move(t)};
  }
  static AccountDevicePostTerminalSnapshotRetryLoopOutcome stopped() { return {}; }
  bool operator==(const AccountDevicePostTerminalSnapshotRetryLoopOutcome&) const = default;
};

// How a recovery attempt or a pause failed, for the store's judgement of whether to go on.
struct AccountDevicePostTerminalSnapshotRecoveryError {
  enum class Kind { cancelled, authorization, other };
  Kind kind = Kind::other;
  std::string message;
  bool operator==(const AccountDevicePostTerminalSnapshotRecoveryError&) const = default;
};

namespace AccountDevicePostTerminalSnapshotRetryLoop {
using Token = AccountDevicePostTerminalSnapshotRecoveryToken;
using Error = AccountDevicePostTerminalSnapshotRecoveryError;
using Step = std::expected<void, Error>;
// Every effect of the loop, each run on the caller's actor.
struct Effects {
  std::function<std::optional<Token>()> currentRequestToken;
  std::function<bool()> shouldContinue;
  std::function<Async<Step>(TaskHandle, std::uint64_t nanoseconds)> sleep;
  std::function<Async<Step>(TaskHandle)> recover;
  std::function<bool(const Error&)> shouldRetryAfterFailure;
};
// Attempts the current token's recovery after the policy's delay until one succeeds while its token
// is still current, or it should not go on. Never fails.
Async<AccountDevicePostTerminalSnapshotRetryLoopOutcome> run(TaskHandle task, Effects effects);
}  // namespace AccountDevicePostTerminalSnapshotRetryLoop

}  // namespace velmora::mac
