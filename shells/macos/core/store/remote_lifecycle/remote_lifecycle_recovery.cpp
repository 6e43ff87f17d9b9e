// Getting a finished remote action's snapshot to the account service after its first publication
// failed: the barrier stays open and one retry task publishes the frozen capture again, with the
// loop's delays, until it is confirmed for the current recovery token or the retry becomes
// pointless (signed out, monitoring off, the device services replaced, the session refused).

#include "store/remote_lifecycle/remote_lifecycle_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
namespace RetryLoop = AccountDevicePostTerminalSnapshotRetryLoop;
using RetryError = AccountDevicePostTerminalSnapshotRecoveryError;
using RetryStep = RetryLoop::Step;

// The cancelled kind is what makes shouldRetryAfterFailure give up without another attempt, so it
// is used wherever the retry has lost its purpose.
RetryStep cancelledStep() { return std::unexpected(RetryError{RetryError::Kind::cancelled, "cancelled"}); }
}  // namespace

// Clearing the ID matters as much as the cancel: the cancelled body still runs to its end, and the
// ID comparison there keeps it from clearing the handle of a task started after it.
void RemoteLifecycleController::cancelPostTerminalAccountDeviceSnapshotRetryTask() {
  if (postTerminalAccountDeviceSnapshotRetryTask_) postTerminalAccountDeviceSnapshotRetryTask_->cancel();
  postTerminalAccountDeviceSnapshotRetryTask_.reset();
  postTerminalAccountDeviceSnapshotRetryTaskID_.reset();
}

void RemoteLifecycleController::schedulePostTerminalAccountDeviceSnapshotRecovery(
    const PostTerminalRecoveryToken& token, const std::string& barrierID) {
  // The hand-over counts only while the user is signed in, the same barrier is open and the token
  // is still the pending one. A late call from an overtaken reconciliation stops here.
  if (!neighbours_.accountAuthState().isAuthenticated() ||
      remoteLifecyclePostTerminalProjectionBarrierID_ != barrierID ||
      !postTerminalAccountDeviceSnapshotRecoveryState_.isCurrentPending(token))
    return;
  startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
}

void RemoteLifecycleController::completePostTerminalAccountDeviceSnapshotRecovery(
    const PostTerminalRecoveryToken& token) {
  // A stale token must not cancel the retry that is working for a newer one.
  if (!postTerminalAccountDeviceSnapshotRecoveryState_.isCurrentPending(token)) return;
  postTerminalAccountDeviceSnapshotRecoveryState_.markRecovered(token);
  postTerminalRecoveryAuthorizationStops_.reset();
  cancelPostTerminalAccountDeviceSnapshotRetryTask();
}

void RemoteLifecycleController::startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() {
  // Without an open barrier there is nothing for the retry to deliver under, and its body needs
  // the barrier's ID to know that it is still current.
  if (!remoteLifecyclePostTerminalProjectionBarrierID_) return;
  // The last argument tells whether a retry task is already held, which is why that handle has to
  // be cleared before a successor can be started.
  if (!postTerminalAccountDeviceSnapshotRecoveryState_.shouldStart(
          neighbours_.accountAuthState().isAuthenticated(), neighbours_.isMonitoringDesiredActive(),
          neighbours_.isProcessMonitoringActive(), postTerminalAccountDeviceSnapshotRetryTask_ != nullptr))
    return;
  const std::string taskID = makeUUID();
  const std::string barrierID = *remoteLifecyclePostTerminalProjectionBarrierID_;
  // The services' generation is fixed at the start, so the loop stops instead of publishing
  // through services that replaced these.
  const auto generation = neighbours_.accountDeviceServiceGeneration();
  // The ID is stored before the task is started, so the body finds it in place however early it
  // reaches its closing comparison.
  postTerminalAccountDeviceSnapshotRetryTaskID_ = taskID;
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  postTerminalAccountDeviceSnapshotRetryTask_ = tasks_.start([weak, taskID, barrierID, generation](TaskHandle task) {
    return postTerminalAccountDeviceSnapshotRetryBody(weak, std::move(task), taskID, barrierID, generation);
  });
}

void RemoteLifecycleController::resetPostTerminalAccountDeviceSnapshotRecovery() {
  // The whole recovery is dropped here: the pending token, the stop count, the task, the capture
  // and the confirmation state. A part left behind could let an old capture be sent under a later
  // barrier.
  postTerminalAccountDeviceSnapshotRecoveryState_.reset();
  postTerminalRecoveryAuthorizationStops_.reset();
  cancelPostTerminalAccountDeviceSnapshotRetryTask();
  postTerminalProjectionCapture_.reset();
  if (postTerminalProjectionConfirmationState_) {
    postTerminalProjectionConfirmationState_->cancelInFlight();
    postTerminalProjectionConfirmationState_.reset();
  }
  // Closed without sending what it held: the next run of the services publishes afresh.
  remoteLifecyclePostTerminalProjectionBarrierID_.reset();
}

Async<void> RemoteLifecycleController::postTerminalAccountDeviceSnapshotRetryBody(
    std::weak_ptr<RemoteLifecycleController> weak, TaskHandle task, std::string taskID, std::string barrierID,
    std::uint64_t generation) {
  // The effects hold the task weakly, and a task that can no longer be locked counts as stopped.
  std::weak_ptr<ActorTask> weakTask = task;
  auto stoppedForAuthorization = std::make_shared<bool>(false);
  // A retry resumed after refused sessions begins with the delay it had reached.
  auto resumedFailures = std::make_shared<int>(0);
  if (const auto self = weak.lock()) {
    const auto& stops = self->postTerminalRecoveryAuthorizationStops_;
    // The stop count applies only to the token it was recorded for. A newer token starts with the
    // loop's ordinary delays.
    if (stops && stops->first == self->postTerminalAccountDeviceSnapshotRecoveryState_.pendingToken())
      *resumedFailures = stops->second;
  }
  RetryLoop::Effects effects;
  effects.currentRequestToken = [weak]() -> std::optional<PostTerminalRecoveryToken> {
    const auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->postTerminalAccountDeviceSnapshotRecoveryState_.pendingToken();
  };
  // This is evaluated afresh at each call, so signing out, switching monitoring off or replacing
  // the services stops the loop without anyone having to cancel the task.
  effects.shouldContinue = [weak, weakTask, generation] {
    const auto self = weak.lock();
    const auto running = weakTask.lock();
    return self && running && !running->isCancelled() &&
           self->neighbours_.accountDeviceServiceGeneration() == generation &&
           self->neighbours_.accountAuthState().isAuthenticated() && self->neighbours_.isMonitoringDesiredActive() &&
           self->neighbours_.isProcessMonitoringActive();
  };
  effects.sleep = [resumedFailures](TaskHandle sleeping, std::uint64_t nanoseconds) -> Async<RetryStep> {
    // The exchange uses the resumed count up, so only the first sleep is lengthened. After two
    // refused sessions that sleep lasts at least delayNanoseconds(2), and later ones last as long
    // as the loop asks.
    if (const int failures = std::exchange(*resumedFailures, 0); failures > 0)
      nanoseconds = std::max(nanoseconds, AccountDevicePostTerminalSnapshotRetryPolicy::delayNanoseconds(failures));
    auto slept = sleepFor(std::move(sleeping), std::chrono::nanoseconds(nanoseconds));
    if (!co_await slept) co_return cancelledStep();
    co_return RetryStep{};
  };
  effects.recover = [weak, barrierID](TaskHandle attempt) -> Async<RetryStep> {
    auto self = weak.lock();
    // The barrier is compared as well as the cancel flag, because an attempt under a replaced
    // barrier would publish for an action that is no longer the latest.
    if (!self || attempt->isCancelled() || self->remoteLifecyclePostTerminalProjectionBarrierID_ != barrierID)
      co_return cancelledStep();
    // A stored capture is sent again unchanged. A new one is taken only if the first
    // reconciliation failed before it had any, and it is then stored so later attempts reuse it.
    if (!self->postTerminalProjectionCapture_) {
      auto refreshing = self->refreshAuthoritativeProcessObservationForRemoteTerminal(attempt);
      // The strong reference is released before the wait, so this attempt does not itself keep the
      // controller alive while it is suspended.
      self.reset();
      auto captured = co_await refreshing;
      self = weak.lock();
      // The checks are repeated because the barrier may have been replaced during the scan, and
      // storing this capture would then place it under the wrong one.
      if (!self || attempt->isCancelled() || self->remoteLifecyclePostTerminalProjectionBarrierID_ != barrierID)
        co_return cancelledStep();
      if (!captured) co_return std::unexpected(RetryError{RetryError::Kind::other, captured.error()});
      self->postTerminalProjectionCapture_ = *captured;
    }
    if (!self->postTerminalProjectionConfirmationState_)
      self->postTerminalProjectionConfirmationState_ =
          std::make_shared<RemoteLifecyclePostTerminalProjectionConfirmationState>(self->context_.actor());
    // This is cleared before each attempt, so that a refusal left over from an earlier one does
    // not turn an ordinary failure into an authorization stop.
    self->postTerminalPublicationAuthorizationFailed_ = false;
    auto publishing = self->publishPostTerminalProjectionAdapters(attempt, *self->postTerminalProjectionCapture_,
                                                                  self->postTerminalProjectionConfirmationState_);
    self.reset();
    const auto published = co_await publishing;
    if (published) co_return RetryStep{};
    self = weak.lock();
    // The controller is locked again to read the flag the publication may have set. If it has
    // gone, the failure is reported as an ordinary one.
    const bool refused = self && self->postTerminalPublicationAuthorizationFailed_;
    co_return std::unexpected(
        RetryError{refused ? RetryError::Kind::authorization : RetryError::Kind::other, published.error()});
  };
  effects.shouldRetryAfterFailure = [weak, weakTask, generation, stoppedForAuthorization](const RetryError& error) {
    const auto self = weak.lock();
    const auto running = weakTask.lock();
    if (!self || !running || running->isCancelled() || self->neighbours_.accountDeviceServiceGeneration() != generation)
      return false;
    if (error.kind == RetryError::Kind::cancelled) return false;
    // A refused session ends this loop instead of being retried with a delay, since the same
    // session would be refused again.
    if (error.kind == RetryError::Kind::authorization) {
      // Only a fresh session can mend this; the retry resumes when one is scheduled again.
      if (!self->neighbours_.isAccountDeviceSessionRecoveryDisabled())
        self->neighbours_.startAccountSessionValidationRetry();
      *stoppedForAuthorization = true;
      if (const auto& token = self->postTerminalAccountDeviceSnapshotRecoveryState_.pendingToken()) {
        auto& stops = self->postTerminalRecoveryAuthorizationStops_;
        // Stops are counted for each token: the first refusal for A stores {A, 1}, the next {A,
        // 2}, and a first refusal for B starts again at {B, 1}. The next retry body reads the
        // count to choose its first delay.
        stops = {*token, stops && stops->first == *token ? stops->second + 1 : 1};
      }
      return false;
    }
    return true;
  };
  auto running = RetryLoop::run(task, std::move(effects));
  const auto outcome = co_await running;
  const auto self = weak.lock();
  if (!self) co_return;
  if (outcome.kind == AccountDevicePostTerminalSnapshotRetryLoopOutcome::Kind::recovered && outcome.token) {
    // The token is settled before the barrier is closed, so the work that closing releases no
    // longer finds this recovery pending.
    self->postTerminalAccountDeviceSnapshotRecoveryState_.markRecovered(*outcome.token);
    self->postTerminalRecoveryAuthorizationStops_.reset();
    self->finishRemoteLifecyclePostTerminalProjectionBarrier(barrierID);
  }
  // A different ID means this task was cancelled or replaced, and the handles now belong to its
  // successor or are already empty, so they are left alone.
  if (self->postTerminalAccountDeviceSnapshotRetryTaskID_ != taskID) co_return;
  // The handle is cleared before the restart below, because a start is told whether a retry task
  // is held, and this finished one would still count.
  self->postTerminalAccountDeviceSnapshotRetryTask_.reset();
  self->postTerminalAccountDeviceSnapshotRetryTaskID_.reset();
  // A token requested meanwhile gets a loop of its own at once.
  if (!*stoppedForAuthorization) self->startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
}

}  // namespace velmora::mac
