// The post-terminal barrier and the reconciliation behind it: while a finished action's
// reconciliation runs, ordinary snapshot publications and Telegram syncs wait; the reconciliation
// delivers the terminal progress only after any publication begun before it has ended, then
// publishes a capture taken after the action ended, and hands a capture the service did not
// receive to its recovery, which keeps the barrier open until it is delivered.

#include <chrono>

#include "store/devices/devices_controller.hpp"
#include "store/remote_lifecycle/remote_lifecycle_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
// This bounds the wait for a publication begun before the action's end. It is much shorter than
// the Build owner's limit below, because the terminal progress is held back during this wait.
constexpr auto kSettlementLimit = std::chrono::seconds(7);
constexpr auto kSettlementStep = std::chrono::milliseconds(50);
constexpr auto kBuildOwnerRetirementLimit = std::chrono::seconds(30);
constexpr auto kBuildOwnerRetirementStep = std::chrono::milliseconds(25);
}  // namespace

// ---- The barrier -----------------------------------------------------------------------------------

std::string RemoteLifecycleController::beginRemoteLifecyclePostTerminalProjectionBarrier() {
  // Work still in flight for an earlier barrier is cancelled before its state is dropped, since
  // nothing could reach that state through the controller afterwards.
  if (postTerminalProjectionConfirmationState_) {
    postTerminalProjectionConfirmationState_->cancelInFlight();
    postTerminalProjectionConfirmationState_.reset();
  }
  // An older barrier's retry can neither finish this one nor publish its capture under it.
  cancelPostTerminalAccountDeviceSnapshotRetryTask();
  // An older capture must not survive: the retry publishes whatever is stored here without
  // scanning again, so it would send the state after the previous action.
  postTerminalProjectionCapture_.reset();
  // A fresh ID for each barrier lets code that began under an earlier one find out, by comparing,
  // that it has been replaced.
  const std::string barrierID = makeUUID();
  remoteLifecyclePostTerminalProjectionBarrierID_ = barrierID;
  neighbours_.holdScheduledAccountDeviceSnapshotPublish();
  return barrierID;
}

void RemoteLifecycleController::finishRemoteLifecyclePostTerminalProjectionBarrier(const std::string& barrierID) {
  // Only the holder of the current ID can close the barrier. If reconciliation A is overtaken by
  // B, A's late call finds B's ID here and returns, and B's held work stays held.
  if (remoteLifecyclePostTerminalProjectionBarrierID_ != barrierID) return;
  // The ID is cleared before the held work is released, so that work already runs with the barrier
  // closed.
  remoteLifecyclePostTerminalProjectionBarrierID_.reset();
  postTerminalProjectionCapture_.reset();
  postTerminalProjectionConfirmationState_.reset();
  // What was held back goes out now.
  neighbours_.publishAccountDeviceSnapshotHeldByBarrier();
  // The held value is taken out before the sync is scheduled, so it is sent once, and a value held
  // later is not wiped by this call.
  if (const auto held = std::exchange(pendingTelegramRemoteControlSyncActive_, std::nullopt))
    neighbours_.scheduleTelegramRemoteControlSync(*held);
}

// ---- The reconciliation ----------------------------------------------------------------------------

Async<void> RemoteLifecycleController::submitRemoteLifecyclePostTerminalReconciliation(
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter, std::string actionID,
    std::optional<std::string> expectedAppOwnedBuildOwnerID, bool waitsForCompletion,
    TerminalProgressStep recordTerminalProgress) {
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  // The lane may run this operation long after the call returns, so it owns copies of its
  // arguments and refers to the controller only weakly.
  auto operation = [weak, reporter, actionID, expectedAppOwnedBuildOwnerID,
                    recordTerminalProgress](TaskHandle task) -> Async<void> {
    // If the controller has gone by the time the lane gets here, an empty coroutine is returned:
    // no barrier is opened and recordTerminalProgress is not called.
    if (weak.expired()) return []() -> Async<void> { co_return; }();
    return reconcileRemoteLifecyclePostTerminalSnapshot(weak, std::move(task), reporter, actionID,
                                                        expectedAppOwnedBuildOwnerID, recordTerminalProgress);
  };
  // Both branches queue the same operation under the action ID. The flag only decides whether the
  // caller is held until the operation has ended.
  if (waitsForCompletion) {
    auto waiting = postTerminalReconciliationLane_->submitAndWait(actionID, std::move(operation));
    (void)co_await waiting;
  } else {
    (void)postTerminalReconciliationLane_->submit(actionID, std::move(operation));
  }
}

Async<std::expected<void, std::string>> RemoteLifecycleController::awaitExactAppOwnedBuildOwnerRetirement(
    std::weak_ptr<RemoteLifecycleController> weak, TaskHandle task, std::string ownerID,
    std::chrono::nanoseconds timeout) {
  // With the controller gone the start value is a plain zero, which is never used: the first pass
  // of the loop finds the same thing and returns cancelled.
  const auto start = [&] {
    const auto self = weak.lock();
    return self ? self->context_.actor().uptime() : std::chrono::nanoseconds(0);
  }();
  while (true) {
    const auto self = weak.lock();
    if (!self || task->isCancelled()) co_return std::unexpected(std::string("cancelled"));
    // Retention is tested before the timeout, so an owner already released succeeds at once, even
    // with a zero timeout, and one released during the last pause still counts.
    if (!self->neighbours_.isAppOwnedBuildOwnerRetained(ownerID)) co_return std::expected<void, std::string>{};
    const auto elapsed = self->context_.actor().uptime() - start;
    if (elapsed >= timeout)
      co_return std::unexpected(std::string("Timed out waiting for the exact Build owner to finish settling."));
    // The pause never runs past the limit: with 10 ms of the timeout left it lasts 10 ms instead
    // of 25.
    auto pause = sleepFor(task, std::min<std::chrono::nanoseconds>(kBuildOwnerRetirementStep, timeout - elapsed));
    if (!co_await pause) co_return std::unexpected(std::string("cancelled"));
  }
}

Async<void> RemoteLifecycleController::reconcileRemoteLifecyclePostTerminalSnapshot(
    std::weak_ptr<RemoteLifecycleController> weak, TaskHandle task,
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter, std::string actionID,
    std::optional<std::string> expectedAppOwnedBuildOwnerID, TerminalProgressStep recordTerminalProgress) {
  using Fence = RemoteLifecyclePostTerminalSnapshotFenceOutcome;
  using StepResult = RemoteLifecyclePostTerminalSnapshotFence::StepResult;
  std::string barrierID;
  std::uint64_t generation = 0;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    // The generation is read before the first suspension, so the settlement wait can tell when the
    // device services were replaced after this reconciliation began.
    generation = self->neighbours_.accountDeviceServiceGeneration();
    barrierID = self->beginRemoteLifecyclePostTerminalProjectionBarrier();
  }
  // These three cells carry results between the steps: the event from recording to confirming, the
  // capture from refreshing to publishing, and the token from refreshing to the outcome handling
  // below. They are shared because the steps are moved into the fence while this body still needs
  // the token.
  auto terminalEvent = std::make_shared<std::optional<RemoteLifecycleProgressEvent>>();
  auto capture = std::make_shared<std::optional<PostTerminalProjectionCapture>>();
  auto recoveryToken = std::make_shared<std::optional<PostTerminalRecoveryToken>>();
  RemoteLifecyclePostTerminalSnapshotFence::Steps steps;
  // The event is kept on its way through because confirming needs exactly the one that was
  // recorded. If none came back, the cell stays empty and confirmTerminalProgress answers false.
  steps.recordTerminalProgress = [recordTerminalProgress, terminalEvent] {
    auto event = recordTerminalProgress();
    if (event) *terminalEvent = *event;
    return event;
  };
  // This polls until no account snapshot publication is in flight. An older publication that ended
  // after the terminal progress could otherwise put the state from before the action back in front
  // of other devices.
  steps.awaitPreTerminalSnapshotSettlement = [weak, generation](TaskHandle step) -> Async<StepResult> {
    const auto begun = [&] {
      const auto self = weak.lock();
      return self ? self->context_.actor().uptime() : std::chrono::nanoseconds(0);
    }();
    while (true) {
      const auto self = weak.lock();
      // A changed generation ends the wait as cancelled, because the in-flight flag would then
      // speak for other services than those this reconciliation started with.
      if (!self || step->isCancelled() || self->neighbours_.accountDeviceServiceGeneration() != generation)
        co_return std::unexpected(std::string("cancelled"));
      if (!self->neighbours_.isAccountDeviceSnapshotPublishInFlight()) co_return StepResult{};
      const auto elapsed = self->context_.actor().uptime() - begun;
      if (elapsed >= kSettlementLimit) co_return std::unexpected(DevicesController::publishWaitTimedOutMessage);
      auto pause = sleepFor(step, std::min<std::chrono::nanoseconds>(kSettlementStep, kSettlementLimit - elapsed));
      if (!co_await pause) co_return std::unexpected(std::string("cancelled"));
    }
  };
  steps.confirmTerminalProgress = [reporter, terminalEvent](TaskHandle step) -> Async<bool> {
    if (!*terminalEvent) co_return false;
    co_return co_await reporter->drainAndConfirm(std::move(step), **terminalEvent);
  };
  steps.refreshAuthoritativeProcessObservation = [weak, expectedAppOwnedBuildOwnerID, capture,
                                                  recoveryToken](TaskHandle step) -> Async<StepResult> {
    // A scan taken while the action's own Build is still settling could show it as running, so its
    // owner has to be released first. A failure here comes before a token is requested, so
    // recover() finds nothing to hand over and the barrier is closed.
    if (expectedAppOwnedBuildOwnerID) {
      auto retiring =
          awaitExactAppOwnedBuildOwnerRetirement(weak, step, *expectedAppOwnedBuildOwnerID, kBuildOwnerRetirementLimit);
      if (auto retired = co_await retiring; !retired) co_return std::unexpected(retired.error());
    }
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(std::string("cancelled"));
    // From here on a failure leaves this snapshot owed: the recovery retries it.
    *recoveryToken = self->requestPostTerminalAccountDeviceSnapshotRecovery();
    // The confirmation state is set up before the capture, so it is already in place for the retry
    // if the capture fails.
    self->postTerminalProjectionConfirmationState_ =
        std::make_shared<RemoteLifecyclePostTerminalProjectionConfirmationState>(self->context_.actor());
    auto refreshing = self->refreshAuthoritativeProcessObservationForRemoteTerminal(step);
    auto captured = co_await refreshing;
    const auto live = weak.lock();
    if (!live || !captured) co_return std::unexpected(captured ? std::string("cancelled") : captured.error());
    // The copy on the controller is for the retry, which sends this same capture again instead of
    // scanning anew. The shared cell serves the publish step that follows.
    live->postTerminalProjectionCapture_ = *captured;
    *capture = *captured;
    co_return StepResult{};
  };
  steps.publishFreshSnapshot = [weak, capture](TaskHandle step) -> Async<StepResult> {
    const auto self = weak.lock();
    // A reset of the recovery or a newer barrier drops the confirmation state, and without it this
    // step must not publish.
    if (!self || !*capture || !self->postTerminalProjectionConfirmationState_)
      co_return std::unexpected(std::string("cancelled"));
    auto publishing =
        self->publishPostTerminalProjectionAdapters(step, **capture, self->postTerminalProjectionConfirmationState_);
    co_return co_await publishing;
  };
  auto reconciling = RemoteLifecyclePostTerminalSnapshotFence::reconcile(task, std::move(steps));
  const Fence outcome = co_await reconciling;
  const auto self = weak.lock();
  if (!self) co_return;
  // A snapshot still owed keeps the barrier open for its recovery, which closes it.
  bool handedToRecovery = false;
  // The token exists only once the refresh step has got past the Build owner's retirement. Without
  // it no snapshot is owed, so the flag stays false and the barrier is closed below.
  const auto recover = [&] {
    if (!*recoveryToken) return;
    self->schedulePostTerminalAccountDeviceSnapshotRecovery(**recoveryToken, barrierID);
    handedToRecovery = true;
  };
  switch (outcome) {
    case Fence::preTerminalSnapshotSettlementFailed:
      self->context_.statusText.set("Action finished, but snapshot serialization did not settle");
      break;
    case Fence::terminalProgressRecordFailed:
      self->context_.statusText.set("Action finished, but terminal progress could not be stored");
      break;
    case Fence::authoritativeProcessObservationFailed:
      self->context_.statusText.set("Action finished; waiting for a fresh process observation");
      recover();
      break;
    case Fence::snapshotPublished:
      // The pending token is settled here, so that no later start finds it and sends the snapshot
      // again.
      if (*recoveryToken) self->completePostTerminalAccountDeviceSnapshotRecovery(**recoveryToken);
      break;
    case Fence::snapshotPublicationFailed:
      recover();
      break;
    case Fence::ignoredNonTerminalEvent:
    case Fence::terminalProgressUnconfirmed:
      break;
  }
  // This is harmless if a newer barrier has opened in the meantime, since closing compares the ID.
  if (!handedToRecovery) self->finishRemoteLifecyclePostTerminalProjectionBarrier(barrierID);
  // The action's entry is dropped only when its owner has been released and the entry still names
  // that owner. If the action was mapped to another owner since, that newer entry stays.
  if (!actionID.empty() && expectedAppOwnedBuildOwnerID &&
      !self->neighbours_.isAppOwnedBuildOwnerRetained(*expectedAppOwnedBuildOwnerID)) {
    const auto found = self->remoteLifecycleBuildOwnerIDsByActionID_.find(actionID);
    if (found != self->remoteLifecycleBuildOwnerIDsByActionID_.end() && found->second == *expectedAppOwnedBuildOwnerID)
      self->remoteLifecycleBuildOwnerIDsByActionID_.erase(found);
  }
}

}  // namespace velmora::mac
