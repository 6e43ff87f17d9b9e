// The fresh process observation a remote lifecycle action is judged and reported on, and the
// post-terminal barrier: while a finished action's reconciliation runs, ordinary snapshot
// publications and Telegram syncs wait, so what other devices see after the terminal report comes
// from an observation taken after the action ended.

#include <chrono>

#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
const std::string kObservationUnavailable = "A fresh process observation is unavailable.";
const std::string kMonitoringNotActivated = "Process monitoring could not be activated.";
const std::string kObservationTimedOut = "Timed out waiting for a fresh process observation.";
const std::string kProjectionAwaitingDelivery = "A post-terminal remote control projection is awaiting delivery.";
// With a 50 ms step, 7 seconds allows at most about 140 pauses, fewer when the scans themselves
// take time.
constexpr auto kObservationDeadline = std::chrono::seconds(7);
constexpr auto kObservationPollStep = std::chrono::milliseconds(50);
}  // namespace

// Starts a new barrier and replaces an older one. The caller must keep the returned id, because
// finishing works only with the id of the current barrier.
std::string AppStore::beginRemoteLifecyclePostTerminalProjectionBarrier() {
  // Confirmations still running for the older barrier are cancelled before their state is dropped.
  if (postTerminalProjectionConfirmationState_) {
    postTerminalProjectionConfirmationState_->cancelInFlight();
    postTerminalProjectionConfirmationState_.reset();
  }
  // An older barrier's retry can neither finish this one nor publish its capture under it.
  cancelPostTerminalAccountDeviceSnapshotRetryTask();
  postTerminalProjectionCapture_.reset();
  const std::string barrierID = makeUUID();
  // From this assignment on, a finish call that carries an older id returns without effect.
  remoteLifecyclePostTerminalProjectionBarrierID_ = barrierID;
  accountDeviceServices().holdScheduledAccountDeviceSnapshotPublish();
  return barrierID;
}

// Ends the barrier only for its current owner. The id, the capture and the confirmation state are
// cleared before the held work is scheduled, so that work starts with no barrier recorded.
void AppStore::finishRemoteLifecyclePostTerminalProjectionBarrier(const std::string& barrierID) {
  if (remoteLifecyclePostTerminalProjectionBarrierID_ != barrierID) return;
  remoteLifecyclePostTerminalProjectionBarrierID_.reset();
  postTerminalProjectionCapture_.reset();
  postTerminalProjectionConfirmationState_.reset();
  // What was held back goes out now.
  if (accountDeviceServices().snapshotEventPublicationState().hasPendingDirtyProjection() ||
      accountDeviceServices().hasAccountDeviceSnapshotPublishDueAfterBarrier())
    accountDeviceServices().scheduleAccountDeviceSnapshotPublish(0, false);
  // The test is whether a value was held, not whether it is true: a held false is still sent on.
  // The exchange empties the slot, so a held request goes out once.
  if (const auto held = std::exchange(pendingTelegramRemoteControlSyncActive_, std::nullopt))
    notificationHooks_->scheduleTelegramRemoteControlSync(*held);
}

// Takes the cheapest valid source. The caller's snapshot is reused only if monitoring is both
// wanted and active and the topology is authoritative; otherwise a new scan is made, after
// starting polling if needed.
Async<AppStore::RemoteLifecycleObservationResult> AppStore::authoritativeRemoteLifecycleProcessObservation(
    TaskHandle task, std::optional<ProcessScanSnapshot> initialSnapshot, bool processTopologyAuthoritative,
    std::string projectRoot, std::string applicationName) {
  const bool monitoring = monitoringDesiredActive_ && isProcessMonitoringActive();
  if (monitoring && processTopologyAuthoritative && initialSnapshot)
    co_return RemoteLifecycleAuthoritativeProcessObservation{std::move(*initialSnapshot), true};
  // Without permission for live workspace operations polling must not be started, so this check
  // comes before it.
  if (!allowsLiveWorkspaceOperations_) co_return std::unexpected(kMonitoringNotActivated);
  if (!monitoring) startProcessPolling(projectRoot, applicationName);
  co_return co_await refreshAuthoritativeRemoteLifecycleProcessObservation(std::move(task));
}

// Repeats fetch and apply until a scan is accepted, a failure is accepted, monitoring stops, the
// task is cancelled or the deadline passes. Fetching alone is not enough: the discovery controller
// must accept the result for its token.
Async<AppStore::RemoteLifecycleObservationResult> AppStore::refreshAuthoritativeRemoteLifecycleProcessObservation(
    TaskHandle task) {
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Locks the store on each call, so it can also be asked after a wait during which the store may
  // have gone.
  const auto monitoring = [&weak] {
    const auto self = weak.lock();
    return self && self->monitoringDesiredActive_ && self->isProcessMonitoringActive();
  };
  if (!monitoring()) co_return std::unexpected(kObservationUnavailable);
  const auto deadline = actor_.uptime() + kObservationDeadline;
  while (true) {
    if (task->isCancelled() || !monitoring()) co_return std::unexpected(kObservationUnavailable);
    auto fetching = discovery_->fetchProcessSnapshot(task);
    const auto result = co_await fetching;
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(kObservationUnavailable);
    using Kind = DiscoveryController::ProcessScanRefreshResult::Kind;
    if (result.kind == Kind::success && result.snapshot) {
      // Monitoring may have been switched off while the fetch was under way, and such a result
      // must not be applied.
      if (!monitoring()) co_return std::unexpected(kObservationUnavailable);
      // A refusal falls through to the pause and another try. Once the scan is accepted, the
      // topology must also be authoritative, or the observation is reported as unavailable.
      if (self->discovery_->applySuccessfulProcessScan(*result.snapshot, result.token)) {
        if (!self->isProcessTopologyAuthoritative()) co_return std::unexpected(kObservationUnavailable);
        co_return RemoteLifecycleAuthoritativeProcessObservation{*result.snapshot, true};
      }
    } else if (result.kind == Kind::failure) {
      // Only a failure accepted for its token ends the wait; one that is refused leads to another
      // try.
      if (self->discovery_->applyFailedProcessScan(result.message, result.token))
        co_return std::unexpected(result.message);
    }
    // Busy, superseded, or a newer scan owns the publication: look again shortly.
    const auto now = self->actor_.uptime();
    // Tested after the fetch, so at least one attempt is made before a timeout. It does not
    // interrupt a fetch that is running, so the total wait can exceed 7 seconds.
    if (now >= deadline) co_return std::unexpected(kObservationTimedOut);
    // The last pause is shortened to the time left: with 20 ms remaining it lasts 20 ms, not 50.
    const auto step = std::min<std::chrono::nanoseconds>(kObservationPollStep, deadline - now);
    auto pause = sleepFor(task, step);
    if (!co_await pause) co_return std::unexpected(kObservationUnavailable);
  }
}

// Turns one fresh observation into a fixed capture for both adapters, holding the process
// snapshot, its time, the Telegram address and the ready payload. Later retries can send this same
// state without observing again.
Async<std::expected<AppStore::RemoteLifecyclePostTerminalProjectionCapture, std::string>>
AppStore::refreshAuthoritativeProcessObservationForRemoteTerminal(TaskHandle task) {
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto refreshing = refreshAuthoritativeRemoteLifecycleProcessObservation(task);
  auto observation = co_await refreshing;
  const auto self = weak.lock();
  // A missing store takes the general message, while a failed observation passes on its own
  // reason.
  if (!self || !observation) co_return std::unexpected(observation ? kObservationUnavailable : observation.error());
  if (!observation->isTopologyAuthoritative) co_return std::unexpected(kObservationUnavailable);
  const auto seconds = std::chrono::duration<double>(self->wallClock_());
  auto capturedAt = AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds));
  // Each capture is later than every snapshot captured before, by at least 1 ms.
  auto& devices = self->accountDeviceServices();
  // If the latest capture was at 1000 ms and the clock gives 1000 or 990, the new one becomes
  // 1001; a clock reading of 1005 is kept.
  if (const auto& latest = devices.latestAccountDeviceSnapshotCapturedAt(); latest && capturedAt <= *latest)
    capturedAt = *latest + std::chrono::milliseconds(1);
  devices.noteAccountDeviceSnapshotCapturedAt(capturedAt);
  // Built before the snapshot is moved into the capture below, because it reads the same snapshot.
  auto telegramPayload = self->notifications_->makeTelegramRemoteControlSessionPayload(
      true, observation->snapshot, true, self->notifications_->nextTelegramRemoteControlObservedAtUnixMs());
  co_return RemoteLifecyclePostTerminalProjectionCapture{std::move(observation->snapshot), true, capturedAt,
                                                         self->telegramBinding().serverURL,
                                                         std::move(telegramPayload)};
}

// Sends one capture through both adapters and fails only if the combined result can be retried.
// Going through the confirmation state lets it keep a result for each adapter separately.
Async<std::expected<void, std::string>> AppStore::publishPostTerminalProjectionAdapters(
    TaskHandle task, RemoteLifecyclePostTerminalProjectionCapture capture,
    std::shared_ptr<RemoteLifecyclePostTerminalProjectionConfirmationState> confirmationState) {
  using Adapter = RemoteLifecyclePostTerminalProjectionAdapter;
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto accountDevice = confirmationState->resolve(Adapter::accountDevice, [weak, capture](TaskHandle publishing) {
    // The inner lambda is the coroutine and receives everything as parameters, which are copied
    // into its frame. Captures would live in the temporary closure and be gone after the first
    // suspension.
    return [](std::weak_ptr<AppStore> weak, TaskHandle publishing,
              RemoteLifecyclePostTerminalProjectionCapture capture) -> Async<Result> {
      const auto self = weak.lock();
      if (!self) co_return Result::retryableFailure;
      co_return co_await self->publishPostTerminalAccountDeviceSnapshot(std::move(publishing), std::move(capture));
    }(weak, std::move(publishing), capture);
  });
  auto telegram = confirmationState->resolve(Adapter::telegram, [weak, capture](TaskHandle publishing) {
    return [](std::weak_ptr<AppStore> weak, TaskHandle publishing,
              RemoteLifecyclePostTerminalProjectionCapture capture) -> Async<Result> {
      const auto self = weak.lock();
      if (!self) co_return Result::retryableFailure;
      co_return co_await self->notifications_->publishPostTerminalTelegramSnapshot(
          std::move(publishing), std::move(capture.telegramServerURL), std::move(capture.telegramPayload));
    }(weak, std::move(publishing), capture);
  });
  // Both results are awaited before either is judged, so a failure of the first does not skip the
  // second.
  const auto accountDeviceResult = co_await accountDevice;
  const auto telegramResult = co_await telegram;
  (void)task;
  if (RemoteLifecyclePostTerminalProjectionConfirmationState::combined(accountDeviceResult, telegramResult) ==
      Result::retryableFailure)
    co_return std::unexpected(kProjectionAwaitingDelivery);
  co_return std::expected<void, std::string>{};
}

// The two negative results differ in effect: unavailable means there is nothing to confirm and
// does not hold up the caller, while a retryable failure makes the combined publication report
// that delivery is still awaited.
Async<AppOwnedBuildControlProjectionPublicationResult> AppStore::publishPostTerminalAccountDeviceSnapshot(
    TaskHandle task, RemoteLifecyclePostTerminalProjectionCapture capture) {
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  // Only a Mac with a lifecycle channel on needs its post-terminal state confirmed.
  if (!telegramBinding().hasEnabledServerLifecycleChannel()) co_return Result::unavailable;
  // These two states may still turn into a signed-in session, so they are answered as retryable
  // before the general authentication test would call them unavailable.
  const auto& state = accountAuthState();
  if (state.is<AccountAuthState::Checking>() || state.is<AccountAuthState::NetworkUnavailableWithCachedSession>())
    co_return Result::retryableFailure;
  if (!state.isAuthenticated()) co_return Result::unavailable;
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto publishing = accountDeviceServices().publishPostTerminalSnapshot(
      std::move(task), std::move(capture.processSnapshot), capture.accountDeviceCapturedAt, [weak] {
        // The callback may run after the store is gone, so it locks the weak pointer and otherwise
        // does nothing.
        if (const auto self = weak.lock()) self->postTerminalPublicationAuthorizationFailed_ = true;
      });
  co_return co_await publishing;
}

// An owner counts as retained while either a build task or a lifecycle command still refers to it.
// The tasks are searched one by one because their owner is held in the value, whereas the commands
// are looked up by owner directly.
bool AppStore::isAppOwnedBuildOwnerRetained(const std::string& ownerID) const {
  for (const auto& [key, command] : projectBuilds_->ideProjectBuildTasks())
    if (command.ownerID == ownerID) return true;
  return projectBuilds_->appOwnedBuildLifecycleCommands().contains(ownerID);
}

}  // namespace velmora::mac
