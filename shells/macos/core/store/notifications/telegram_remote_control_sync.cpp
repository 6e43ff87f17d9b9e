// The Telegram remote-control session as the store publishes it: while the binding is connected,
// every change a Telegram user can see asks for one publication of the "telegram_control_session.v1"
// document. One publication runs at a time; requests meanwhile (or while a lifecycle projection
// fence or a post-terminal barrier holds) keep only their latest `active` and follow once it ends.
// Every document carries an observation time later than any before it, and a time the relay has
// already confirmed (or a later one) is never sent again. The two exact projections share the same
// busy flag: the Build-stop view before an app-owned Build launches, and the view captured after a
// remote action ended.

#include <cmath>
#include <limits>

#include "remote_control/device_snapshot_presentation.hpp"
#include "remote_control/telegram_remote_action_requests.hpp"
#include "store/notifications/notifications_controller.hpp"

namespace velmora::mac {

namespace {

using Phase = TelegramNotificationBindingPhase;
using Result = AppOwnedBuildControlProjectionPublicationResult;
using Decision = TelegramRemoteControlObservationPublicationDecision;

bool isConnectedAndEnabled(const TelegramNotificationBindingState& binding) {
  return binding.phase == Phase::connected && binding.enabled;
}

// What an attempt that must end early answers for this binding; `failedWhileConnected` for a
// connected, enabled binding whose attempt failed for another reason.
Result classification(const TelegramNotificationBindingState& binding, Result failedWhileConnected) {
  // Only the connected phase leaves the switch, so `failedWhileConnected` is returned in one case:
  // connected and enabled. An expired binding answers unavailable whatever went wrong, a pending
  // one answers retryableFailure, and a connected but disabled one answers unavailable.
  switch (binding.phase) {
    case Phase::disconnected:
    case Phase::expired:
    case Phase::notFound:
      return Result::unavailable;
    case Phase::cleanupPending:
    case Phase::pending:
      return Result::retryableFailure;
    case Phase::connected:
      break;
  }
  return binding.enabled ? failedWhileConnected : Result::unavailable;
}

}  // namespace

// ---- Scheduling --------------------------------------------------------------------------------

void NotificationsController::scheduleTelegramRemoteControlSync(bool active) {
  context_.noteHook("scheduleTelegramRemoteControlSync");
  scheduleTelegramRemoteControlSyncNow(active);
}

void NotificationsController::scheduleTelegramRemoteControlSyncNow(bool active) {
  reconcileTelegramRemoteActionPollingNow();
  // The fence is tested before the phase. A request made behind it is therefore kept even while
  // the binding is not connected, and the phase is tested once the request is replayed.
  if (neighbours_.hasExclusiveLifecycleProjectionFence()) {
    neighbours_.holdTelegramRemoteControlSync(active);
    return;
  }
  if (neighbours_.telegramBinding().phase != Phase::connected) return;
  const auto weak = weakSelf(this);
  tasks_.start([weak, active](TaskHandle task) { return syncTelegramRemoteControl(weak, std::move(task), active); });
}

void NotificationsController::endTelegramRemoteControlPublication() {
  // The flag has to drop before the held request is replayed, because the replayed task would
  // otherwise find the session busy and go back into the held slot. The replay passes the fence
  // test again, so it may be held once more.
  sessionBusy_ = false;
  if (const auto held = neighbours_.takeHeldTelegramRemoteControlSync()) scheduleTelegramRemoteControlSyncNow(*held);
}

// ---- Observation times and the document -----------------------------------------------------------

std::int64_t NotificationsController::nextTelegramRemoteControlObservedAtUnixMs() {
  // The clock value is scaled from seconds, so 12.3456 becomes 12345 ms with the fraction cut off.
  // Converting a double beyond the int64 range is undefined; the limit rounds up to 2 to the power
  // 63 as a double, so `>=` also catches the first value that no longer fits.
  const double milliseconds = std::trunc(context_.now() * 1000.0);
  const auto limit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t now = milliseconds >= limit ? std::numeric_limits<std::int64_t>::max()
                                                 : static_cast<std::int64_t>(milliseconds);
  return observationState_.next(now);
}

NotificationsController::TelegramRemoteControlProcessObservation
NotificationsController::telegramRemoteControlProcessObservation(bool active) const {
  const auto& snapshot = neighbours_.processSnapshot();
  return {snapshot, active && snapshot && neighbours_.isProcessTopologyAuthoritative()};
}

TelegramRemoteControlSessionPayload NotificationsController::makeTelegramRemoteControlSessionPayload(
    bool active, const std::optional<ProcessScanSnapshot>& processSnapshotOverride, bool processTopologyAuthoritative,
    std::optional<std::int64_t> observedAtUnixMs) {
  // Without a given time a fresh one is drawn, and the caller reads it back from the payload, as
  // the Build-stop projection does. The ordinary sync passes its own, because it needs the same
  // value for the decision and for the confirmation.
  const std::int64_t observedAt = observedAtUnixMs ? *observedAtUnixMs : nextTelegramRemoteControlObservedAtUnixMs();
  return neighbours_.telegramRemoteControlSessionPayload(neighbours_.telegramBinding().clientID, active,
                                                         processSnapshotOverride, processTopologyAuthoritative,
                                                         observedAt);
}

Async<std::expected<void, TelegramRelayError>> NotificationsController::sendTelegramRemoteControlSession(
    TaskHandle task, std::shared_ptr<AccountClient> client, std::string serverURL,
    TelegramRemoteControlSessionPayload payload, std::string token) {
  using Sent = std::expected<void, TelegramRelayError>;
  OffMainAwaiter<Sent> sending(task->actor(), task->stopToken(),
                               [client, serverURL, payload, token](std::stop_token stop) {
                                 return TelegramRemoteActionRequests::publishSession(*client, serverURL, payload,
                                                                                     token, stop);
                               });
  co_return co_await sending;
}

// ---- One publication ----------------------------------------------------------------------------

Async<void> NotificationsController::syncTelegramRemoteControl(std::weak_ptr<NotificationsController> weak,
                                                               TaskHandle task, bool active) {
  auto self = weak.lock();
  if (!self || self->neighbours_.telegramBinding().phase != Phase::connected) co_return;
  // This path must neither touch the flag nor call endTelegramRemoteControlPublication: a set flag
  // belongs to the publication already running, and clearing it would let two run at once.
  if (self->neighbours_.isPostTerminalProjectionBarrierOpen() || self->sessionBusy_) {
    self->neighbours_.holdTelegramRemoteControlSync(active);
    co_return;
  }
  // From here each exit with a live controller has to go through
  // endTelegramRemoteControlPublication. Otherwise the flag stays set, later requests stay in the
  // held slot and the exact projections keep waiting. When the controller itself is gone, so is
  // the flag, and a plain co_return is enough.
  self->sessionBusy_ = true;
  const std::string serverURL = self->neighbours_.telegramBinding().serverURL;
  const std::string clientID = self->neighbours_.telegramBinding().clientID;
  auto tokening = self->telegramRelayAccessTokenForSync(task, serverURL, clientID, false);
  self.reset();
  auto token = co_await tokening;
  if (!(self = weak.lock())) co_return;
  if (!token) {
    // The binding is read again after the await and only lastError is changed, so whatever else
    // changed in it meanwhile is kept.
    auto state = self->neighbours_.telegramBinding();
    state.lastError = token.error();
    self->neighbours_.publishTelegramBinding(std::move(state));
    self->context_.statusText.set("Telegram sync authorization failed");
    co_return self->endTelegramRemoteControlPublication();
  }
  // Snapshot and time are taken after the token has arrived, so a slow token request does not age
  // the document.
  const auto observation = self->telegramRemoteControlProcessObservation(active);
  const std::int64_t observedAt = self->nextTelegramRemoteControlObservedAtUnixMs();
  auto payload = self->makeTelegramRemoteControlSessionPayload(active, observation.snapshot,
                                                               observation.isTopologyAuthoritative, observedAt);
  auto client = self->neighbours_.accountDeviceProofClient(serverURL);
  if (!client) co_return self->endTelegramRemoteControlPublication();
  // The relay already holds this or a newer view.
  if (self->observationState_.publicationDecision(observedAt) != Decision::publish)
    co_return self->endTelegramRemoteControlPublication();
  auto sending = sendTelegramRemoteControlSession(task, *client, serverURL, std::move(payload), *token);
  self.reset();
  const auto sent = co_await sending;
  if (!(self = weak.lock())) co_return;
  // A failure is silent: the next change publishes again, with a fresh time.
  if (sent) self->observationState_.confirm(observedAt);
  // Reached on success and failure alike, and after the confirmation, so a replayed request is
  // judged against the newly confirmed time.
  self->endTelegramRemoteControlPublication();
}

// ---- The exact projections ------------------------------------------------------------------------

// They wait for an ordinary publication in 10 ms steps rather than in the held slot.
Async<NotificationsController::IdleWait> NotificationsController::awaitIdleTelegramRemoteControlSession(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, bool untilBindingEnds) {
  // An idle answer does not reserve the session; the caller sets `sessionBusy_` itself before its
  // next await. The inner block drops the strong reference before the pause, so sleeping does not
  // keep the controller alive.
  while (true) {
    {
      const auto self = weak.lock();
      if (!self) co_return IdleWait::cancelled;
      if (!self->sessionBusy_) co_return IdleWait::idle;
    }
    auto pause = sleepFor(task, sessionBusyWaitStep);
    if (!co_await pause) co_return IdleWait::cancelled;
    const auto self = weak.lock();
    if (!self) co_return IdleWait::cancelled;
    // Tested after each pause and before the next idle check, so a caller that asked for it is not
    // told idle when its binding ended during that pause. The post-terminal projection passes
    // false and compares the binding itself once the session is idle.
    if (untilBindingEnds && !isConnectedAndEnabled(self->neighbours_.telegramBinding()))
      co_return IdleWait::bindingEnded;
  }
}

Async<Result> NotificationsController::publishExactTelegramBuildStopProjectionBeforeLaunch(
    TaskHandle task, std::string projectRoot, std::string applicationName) {
  const auto weak = weakSelf(this);
  if (!isConnectedAndEnabled(neighbours_.telegramBinding()))
    co_return classification(neighbours_.telegramBinding(), Result::retryableFailure);
  auto waiting = awaitIdleTelegramRemoteControlSession(weak, task, true);
  const auto waited = co_await waiting;
  auto self = weak.lock();
  if (!self || waited == IdleWait::cancelled) co_return Result::retryableFailure;
  if (waited == IdleWait::bindingEnded)
    co_return classification(self->neighbours_.telegramBinding(), Result::retryableFailure);
  self->sessionBusy_ = true;
  const std::string serverURL = self->neighbours_.telegramBinding().serverURL;
  const std::string clientID = self->neighbours_.telegramBinding().clientID;
  // Unlike in the ordinary sync, the view is composed before the token is requested, because the
  // Stop-only check has to judge the very payload that is sent.
  const auto observation = self->telegramRemoteControlProcessObservation(true);
  auto payload =
      self->makeTelegramRemoteControlSessionPayload(true, observation.snapshot, observation.isTopologyAuthoritative);
  // The closure holds `self` by reference and uses whatever it points to when called. After each
  // `self.reset()` the controller must be locked again before this may run, since an empty `self`
  // would be dereferenced.
  const auto ending = [&](Result result) {
    self->endTelegramRemoteControlPublication();
    return result;
  };
  // Never a view that offers more than that Stop.
  const std::string ideID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(projectRoot, applicationName);
  if (!TelegramBuildStopProjectionPolicy::isExactStopOnly(payload, ideID, applicationName))
    co_return ending(Result::retryableFailure);
  auto tokening = self->telegramRelayAccessTokenForSync(task, serverURL, clientID, false);
  self.reset();
  auto token = co_await tokening;
  if (!(self = weak.lock())) co_return Result::retryableFailure;
  const auto current = [&] { return classification(self->neighbours_.telegramBinding(), Result::retryableFailure); };
  if (!token) co_return ending(current());
  // The binding this view was composed for, still.
  const auto& binding = self->neighbours_.telegramBinding();
  // A reconnect during the token wait can leave a connected binding with another clientID. Token
  // and view then belong to the old one, so nothing is sent; the answer is retryableFailure, which
  // leaves room for a view composed anew.
  if (!isConnectedAndEnabled(binding) || binding.serverURL != serverURL || binding.clientID != clientID)
    co_return ending(current());
  switch (self->observationState_.publicationDecision(payload.observedAtUnixMs)) {
    case Decision::alreadyConfirmed:
      co_return ending(Result::confirmed);
    case Decision::stale:
      co_return ending(Result::retryableFailure);
    case Decision::publish:
      break;
  }
  auto client = self->neighbours_.accountDeviceProofClient(serverURL);
  if (!client) co_return ending(current());
  const std::int64_t observedAt = payload.observedAtUnixMs;
  auto sending = sendTelegramRemoteControlSession(task, *client, serverURL, std::move(payload), *token);
  self.reset();
  const auto sent = co_await sending;
  if (!(self = weak.lock())) co_return Result::retryableFailure;
  if (!sent) co_return ending(current());
  self->observationState_.confirm(observedAt);
  co_return ending(Result::confirmed);
}

Async<Result> NotificationsController::publishPostTerminalTelegramSnapshot(
    TaskHandle task, std::string telegramServerURL, TelegramRemoteControlSessionPayload telegramPayload) {
  const auto weak = weakSelf(this);
  // The Build-stop projection passes retryableFailure here, this one unavailable. Its payload was
  // captured by the caller and is not composed again, so if the binding has moved to another
  // server or client, a retry with the same view could not fit it.
  if (!isConnectedAndEnabled(neighbours_.telegramBinding()))
    co_return classification(neighbours_.telegramBinding(), Result::unavailable);
  auto waiting = awaitIdleTelegramRemoteControlSession(weak, task, false);
  const auto waited = co_await waiting;
  auto self = weak.lock();
  if (!self || waited == IdleWait::cancelled) co_return Result::retryableFailure;
  // Only the binding the view was captured for.
  const auto& binding = self->neighbours_.telegramBinding();
  if (!isConnectedAndEnabled(binding) || binding.serverURL != telegramServerURL ||
      binding.clientID != telegramPayload.clientID)
    co_return classification(binding, Result::unavailable);
  // Decided before the flag is taken, so these returns need no `ending`. For a view captured at
  // 5000, a confirmed 5000 counts as success without a second send, while a confirmed 5200 makes
  // it stale: the relay then holds a later view, not this one.
  switch (self->observationState_.publicationDecision(telegramPayload.observedAtUnixMs)) {
    case Decision::alreadyConfirmed:
      co_return Result::confirmed;
    case Decision::stale:
      co_return Result::retryableFailure;
    case Decision::publish:
      break;
  }
  self->sessionBusy_ = true;
  const auto ending = [&](Result result) {
    self->endTelegramRemoteControlPublication();
    return result;
  };
  // `binding` refers into the controller's state, which can change or vanish during the await, so
  // the address is copied before `self` is released.
  const std::string serverURL = binding.serverURL;
  auto tokening = self->telegramRelayAccessTokenForSync(task, serverURL, telegramPayload.clientID, false);
  self.reset();
  auto token = co_await tokening;
  if (!(self = weak.lock())) co_return Result::retryableFailure;
  if (!token) co_return ending(Result::retryableFailure);
  auto client = self->neighbours_.accountDeviceProofClient(serverURL);
  if (!client) co_return ending(Result::retryableFailure);
  const std::int64_t observedAt = telegramPayload.observedAtUnixMs;
  auto sending = sendTelegramRemoteControlSession(task, *client, serverURL, std::move(telegramPayload), *token);
  self.reset();
  const auto sent = co_await sending;
  if (!(self = weak.lock())) co_return Result::retryableFailure;
  if (!sent) co_return ending(Result::retryableFailure);
  self->observationState_.confirm(observedAt);
  co_return ending(Result::confirmed);
}

}  // namespace velmora::mac
