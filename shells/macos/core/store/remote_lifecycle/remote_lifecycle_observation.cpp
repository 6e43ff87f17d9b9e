// The fresh process observation a remote lifecycle action is judged and reported on, and the
// capture taken after it ended, published to the account service and the Telegram chat, so what
// other devices see after the terminal report comes from an observation taken after the action.

#include <chrono>

#include "store/remote_lifecycle/remote_lifecycle_controller.hpp"

namespace velmora::mac {

namespace {
const std::string kObservationUnavailable = "A fresh process observation is unavailable.";
const std::string kMonitoringNotActivated = "Process monitoring could not be activated.";
const std::string kObservationTimedOut = "Timed out waiting for a fresh process observation.";
const std::string kProjectionAwaitingDelivery = "A post-terminal remote control projection is awaiting delivery.";
// The deadline and the poll step together allow about 140 pauses in one refresh, fewer in
// practice, because the time each scan takes counts against the same seven seconds.
constexpr auto kObservationDeadline = std::chrono::seconds(7);
constexpr auto kObservationPollStep = std::chrono::milliseconds(50);
}  // namespace

Async<RemoteLifecycleController::ObservationResult>
RemoteLifecycleController::authoritativeRemoteLifecycleProcessObservation(
    TaskHandle task, std::optional<ProcessScanSnapshot> initialSnapshot, bool processTopologyAuthoritative,
    std::string projectRoot, std::string applicationName) {
  // Both halves matter: monitoring may be wanted but not yet running, or still running after it
  // was switched off. Either case counts as not monitoring here.
  const bool monitoring = neighbours_.isMonitoringDesiredActive() && neighbours_.isProcessMonitoringActive();
  // The caller's snapshot is reused without a new scan only while monitoring runs and the caller
  // vouches for the topology. With one of the three missing, the result has to come from a scan
  // made below.
  if (monitoring && processTopologyAuthoritative && initialSnapshot)
    co_return ProcessObservation{std::move(*initialSnapshot), true};
  // This gate comes before polling is started, so a refused workspace never has its monitoring
  // switched on as a side effect of a remote action.
  if (!neighbours_.allowsLiveWorkspaceOperations()) co_return std::unexpected(kMonitoringNotActivated);
  // The refresh tests monitoring before its first scan, so polling has to count as desired and
  // active by then, or the action ends with kObservationUnavailable.
  if (!monitoring) neighbours_.startProcessPolling(projectRoot, applicationName);
  co_return co_await refreshAuthoritativeRemoteLifecycleProcessObservation(std::move(task));
}

Async<RemoteLifecycleController::ObservationResult>
RemoteLifecycleController::refreshAuthoritativeRemoteLifecycleProcessObservation(TaskHandle task) {
  // The controller may go away while this coroutine is suspended, so its lifetime is checked
  // through this pointer after each wait. Members are reached directly only just after
  // monitoring() has found the controller alive, and through self after the scan.
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  const auto monitoring = [&weak] {
    const auto self = weak.lock();
    return self && self->neighbours_.isMonitoringDesiredActive() && self->neighbours_.isProcessMonitoringActive();
  };
  if (!monitoring()) co_return std::unexpected(kObservationUnavailable);
  const auto deadline = context_.actor().uptime() + kObservationDeadline;
  while (true) {
    // This is tested on each pass because the task can be cancelled, or monitoring switched off,
    // during the pause that ended the previous pass.
    if (task->isCancelled() || !monitoring()) co_return std::unexpected(kObservationUnavailable);
    auto fetching = neighbours_.fetchProcessSnapshot(task);
    const auto result = co_await fetching;
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(kObservationUnavailable);
    using Kind = DiscoveryController::ProcessScanRefreshResult::Kind;
    // A success without a snapshot matches neither branch, so it is handled like a busy scan:
    // pause, then ask again.
    if (result.kind == Kind::success && result.snapshot) {
      // Monitoring may have stopped while the scan ran. Leaving before the apply keeps a scan from
      // a stopped monitor out of the store.
      if (!monitoring()) co_return std::unexpected(kObservationUnavailable);
      // The token decides whether this scan may still be published. A refusal is not an error: the
      // loop goes round and fetches again, so the snapshot returned is one the store has accepted.
      if (self->neighbours_.applySuccessfulProcessScan(*result.snapshot, result.token)) {
        // This is asked after the apply, so the answer takes the scan just accepted into account.
        if (!self->neighbours_.isProcessTopologyAuthoritative()) co_return std::unexpected(kObservationUnavailable);
        co_return ProcessObservation{*result.snapshot, true};
      }
    } else if (result.kind == Kind::failure) {
      // A failed scan ends the wait only if its token is accepted. A failure that was refused is
      // dropped, and the next pass scans again.
      if (self->neighbours_.applyFailedProcessScan(result.message, result.token))
        co_return std::unexpected(result.message);
    }
    // Busy, superseded, or a newer scan owns the publication: look again shortly.
    const auto now = self->context_.actor().uptime();
    // The deadline is tested after a scan, never during one, so at least one scan is tried and a
    // slow one can end past the seven seconds and still succeed.
    if (now >= deadline) co_return std::unexpected(kObservationTimedOut);
    // The last pause is cut to what is left: with 20 ms to go it lasts 20 ms instead of 50. One
    // more scan follows, and if that settles nothing, the timeout is returned.
    const auto step = std::min<std::chrono::nanoseconds>(kObservationPollStep, deadline - now);
    auto pause = sleepFor(task, step);
    if (!co_await pause) co_return std::unexpected(kObservationUnavailable);
  }
}

Async<std::expected<RemoteLifecycleController::PostTerminalProjectionCapture, std::string>>
RemoteLifecycleController::refreshAuthoritativeProcessObservationForRemoteTerminal(TaskHandle task) {
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  auto refreshing = refreshAuthoritativeRemoteLifecycleProcessObservation(task);
  auto observation = co_await refreshing;
  const auto self = weak.lock();
  // The scan's own error is passed on when there is one. The general message covers the case where
  // the scan succeeded but the controller has gone.
  if (!self || !observation) co_return std::unexpected(observation ? kObservationUnavailable : observation.error());
  if (!observation->isTopologyAuthoritative) co_return std::unexpected(kObservationUnavailable);
  const auto seconds = std::chrono::duration<double>(self->context_.now());
  // The time is floored to whole milliseconds, the same unit as the bump below, so two captures
  // within one millisecond compare equal and the second is moved on.
  auto capturedAt = AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds));
  // Each capture is later than every snapshot captured before, by at least 1 ms.
  auto& neighbours = self->neighbours_;
  // For example, if the latest capture is at 12.250 s and the clock reads 12.2504 s, the floor
  // gives 12.250, which is not later, so this capture becomes 12.251. A clock set back is handled
  // the same way.
  if (const auto& latest = neighbours.latestAccountDeviceSnapshotCapturedAt(); latest && capturedAt <= *latest)
    capturedAt = *latest + std::chrono::milliseconds(1);
  // The time is noted at capture, not at delivery, so the next capture is placed after this one
  // even if this one is never published.
  neighbours.noteAccountDeviceSnapshotCapturedAt(capturedAt);
  // The payload is built here because the snapshot is moved away in the next statement. Payload
  // and server URL are frozen with the capture, so a retry sends the same state to the same
  // server.
  auto telegramPayload = neighbours.postTerminalTelegramRemoteControlSessionPayload(observation->snapshot);
  co_return PostTerminalProjectionCapture{std::move(observation->snapshot), true, capturedAt,
                                          neighbours.telegramBinding().serverURL, std::move(telegramPayload)};
}

Async<std::expected<void, std::string>> RemoteLifecycleController::publishPostTerminalProjectionAdapters(
    TaskHandle task, PostTerminalProjectionCapture capture,
    std::shared_ptr<RemoteLifecyclePostTerminalProjectionConfirmationState> confirmationState) {
  using Adapter = RemoteLifecyclePostTerminalProjectionAdapter;
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  auto accountDevice = confirmationState->resolve(Adapter::accountDevice, [weak, capture](TaskHandle publishing) {
    // The inner lambda captures nothing and takes its values as parameters, which are copied into
    // the coroutine's frame. A coroutine lambda with captures would read them from the lambda
    // object, which may be destroyed before the coroutine resumes.
    return [](std::weak_ptr<RemoteLifecycleController> weak, TaskHandle publishing,
              PostTerminalProjectionCapture capture) -> Async<Result> {
      const auto self = weak.lock();
      if (!self) co_return Result::retryableFailure;
      co_return co_await self->publishPostTerminalAccountDeviceSnapshot(std::move(publishing), std::move(capture));
    }(weak, std::move(publishing), capture);
  });
  auto telegram = confirmationState->resolve(Adapter::telegram, [weak, capture](TaskHandle publishing) {
    // This has the same shape as the account adapter, for the same lifetime reason. Here the
    // capture belongs to this coroutine, so its URL and payload can be moved out without touching
    // the other adapter's copy.
    return [](std::weak_ptr<RemoteLifecycleController> weak, TaskHandle publishing,
              PostTerminalProjectionCapture capture) -> Async<Result> {
      const auto self = weak.lock();
      if (!self) co_return Result::retryableFailure;
      co_return co_await self->neighbours_.publishPostTerminalTelegramSnapshot(
          std::move(publishing), std::move(capture.telegramServerURL), std::move(capture.telegramPayload));
    }(weak, std::move(publishing), capture);
  });
  // Both results are awaited before either is judged, so a failure at the account service does not
  // cut the Telegram delivery short.
  const auto accountDeviceResult = co_await accountDevice;
  const auto telegramResult = co_await telegram;
  (void)task;
  // Only a combined retryableFailure is reported as an error and so leads to another attempt. An
  // adapter that has nothing to deliver to answers unavailable, which is not a failure in itself.
  if (RemoteLifecyclePostTerminalProjectionConfirmationState::combined(accountDeviceResult, telegramResult) ==
      Result::retryableFailure)
    co_return std::unexpected(kProjectionAwaitingDelivery);
  co_return std::expected<void, std::string>{};
}

Async<AppOwnedBuildControlProjectionPublicationResult>
RemoteLifecycleController::publishPostTerminalAccountDeviceSnapshot(TaskHandle task,
                                                                    PostTerminalProjectionCapture capture) {
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  // Only a Mac with a lifecycle channel on needs its post-terminal state confirmed.
  if (!neighbours_.telegramBinding().hasEnabledServerLifecycleChannel()) co_return Result::unavailable;
  const auto& state = neighbours_.accountAuthState();
  // While the session is being checked, or is cached without a network, it may still become
  // authenticated, so the snapshot stays owed. Other unauthenticated states end as unavailable on
  // the next test, with no retry asked for.
  if (state.is<AccountAuthState::Checking>() || state.is<AccountAuthState::NetworkUnavailableWithCachedSession>())
    co_return Result::retryableFailure;
  if (!state.isAuthenticated()) co_return Result::unavailable;
  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  auto publishing = neighbours_.publishPostTerminalAccountDeviceSnapshot(
      std::move(task), std::move(capture.processSnapshot), capture.accountDeviceCapturedAt, [weak] {
        // The publication result alone does not tell a refused session from other failures. The
        // retry's recover step clears this flag before an attempt and reads it afterwards to
        // choose the error kind.
        if (const auto self = weak.lock()) self->postTerminalPublicationAuthorizationFailed_ = true;
      });
  co_return co_await publishing;
}

}  // namespace velmora::mac
