// The Telegram chat's Start, Stop and Restart requests as the store runs them: while the binding
// is connected one loop asks the relay for the next pending action (0.75 s when nothing is
// pending, 0.25 s after one was handed on, 1.5 s or 2 s after failures), hands each to the remote
// lifecycle handler on the dispatch lane (so an action fetched again while it runs is not run
// twice), and reports back: progress events through the action's reporter when it speaks the
// progress protocol, else one completion. A 401 or 403 has the relay reissue its token once. Each
// loop carries a generation; a newer one, or the binding leaving connected, ends it.

#include "account_session/account_auth_error.hpp"
#include "remote_control/telegram_remote_action_requests.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using Phase = TelegramNotificationBindingPhase;
using std::chrono::nanoseconds;
namespace Cadence = RemoteActionPollingCadencePolicy;

const std::string kLaneKeyPrefix = "telegram:";

nanoseconds failureDelay(const TelegramRelayError& error) {
  const auto* call = std::get_if<AccountCallError>(&error);
  return call && AccountAuthErrors::isNetworkUnavailable(AccountAuthError(*call)) ? Cadence::networkUnavailableInterval
                                                                                  : Cadence::transientFailureInterval;
}

// The relay refused the token (or the account service the session): worth one fresh token.
bool needsTokenRecovery(const TelegramRelayError& error) {
  if (const auto* refused = std::get_if<TelegramBindingRequestError>(&error))
    return refused->statusCode == 401 || refused->statusCode == 403;
  const auto* call = std::get_if<AccountCallError>(&error);
  return call && AccountAuthErrors::isAuthorizationFailure(AccountAuthError(*call));
}

TelegramRelayError tokenFailure(std::string message) {
  return TelegramRelayError(AccountCallError(AccountClientError::requestFailed(std::move(message))));
}

template <class T>
Async<std::expected<T, TelegramRelayError>> offMain(TaskHandle task,
                                                    std::function<std::expected<T, TelegramRelayError>(std::stop_token)> work) {
  OffMainAwaiter<std::expected<T, TelegramRelayError>> running(task->actor(), task->stopToken(), std::move(work));
  co_return co_await running;
}

Async<std::expected<TelegramRemotePendingActionResponse, TelegramRelayError>> fetchNext(
    TaskHandle task, std::shared_ptr<AccountClient> client, std::string serverURL, std::string clientID,
    std::string token) {
  return offMain<TelegramRemotePendingActionResponse>(task, [=](std::stop_token stop) {
    return TelegramRemoteActionRequests::fetchNextPendingAction(*client, serverURL, clientID, token, stop);
  });
}

}  // namespace

// ---- The loop ---------------------------------------------------------------------------------

void NotificationsController::reconcileTelegramRemoteActionPolling() {
  context_.noteHook("reconcileTelegramRemoteActionPolling");
  reconcileTelegramRemoteActionPollingNow();
}

void NotificationsController::reconcileTelegramRemoteActionPollingNow() {
  if (neighbours_.telegramBinding().phase == Phase::connected) {
    if (actionPollTask_) return;
    const std::string generation = makeUUID();
    actionPollGeneration_ = generation;
    const auto weak = weakSelf(this);
    actionPollTask_ = tasks_.start(
        [weak, generation](TaskHandle task) { return telegramRemoteActionPollLoop(weak, std::move(task), generation); });
    return;
  }
  actionPollGeneration_ = makeUUID();
  if (actionPollTask_) actionPollTask_->cancel();
  actionPollTask_.reset();
}

Async<void> NotificationsController::telegramRemoteActionPollLoop(std::weak_ptr<NotificationsController> weak,
                                                                  TaskHandle task, std::string generation) {
  while (!task->isCancelled()) {
    {
      const auto self = weak.lock();
      if (!self || self->actionPollGeneration_ != generation ||
          self->neighbours_.telegramBinding().phase != Phase::connected)
        break;
    }
    auto polling = pollAndHandleNextTelegramRemoteAction(weak, task, generation);
    const auto delay = co_await polling;
    auto pause = sleepFor(task, delay);
    if (!co_await pause) break;
  }
  const auto self = weak.lock();
  if (!self || self->actionPollGeneration_ != generation) co_return;
  self->actionPollTask_.reset();
  if (self->neighbours_.telegramBinding().phase == Phase::connected) self->reconcileTelegramRemoteActionPollingNow();
}

// ---- One poll ---------------------------------------------------------------------------------

Async<nanoseconds> NotificationsController::pollAndHandleNextTelegramRemoteAction(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string generation) {
  auto self = weak.lock();
  if (!self || self->actionPollGeneration_ != generation ||
      self->neighbours_.telegramBinding().phase != Phase::connected || self->actionPollBusy_)
    co_return Cadence::idleInterval;
  self->actionPollBusy_ = true;
  const std::string serverURL = self->neighbours_.telegramBinding().serverURL;
  const std::string clientID = self->neighbours_.telegramBinding().clientID;
  // Every return from here clears busy first.
  const auto done = [&weak](nanoseconds delay) {
    if (const auto live = weak.lock()) live->actionPollBusy_ = false;
    return delay;
  };
  const auto current = [&weak, &generation] {
    const auto live = weak.lock();
    return live && live->actionPollGeneration_ == generation;
  };

  auto tokening = self->telegramRelayAccessTokenForSync(task, serverURL, clientID, false);
  self.reset();
  auto token = co_await tokening;
  // The token's failure is told as text only: never a network unavailability.
  if (!token) co_return done(Cadence::transientFailureInterval);
  if (!current()) co_return done(Cadence::idleInterval);
  auto client = weak.lock()->neighbours_.accountDeviceProofClient(serverURL);
  if (!client) co_return done(Cadence::transientFailureInterval);
  auto fetching = fetchNext(task, *client, serverURL, clientID, *token);
  auto fetched = co_await fetching;
  if (!fetched && needsTokenRecovery(fetched.error())) {
    if (!(self = weak.lock())) co_return Cadence::idleInterval;
    auto recovering = self->telegramRelayAccessTokenForSync(task, serverURL, clientID, true);
    self.reset();
    token = co_await recovering;
    if (!token) co_return done(Cadence::transientFailureInterval);
    if (!current()) co_return done(Cadence::idleInterval);
    client = weak.lock()->neighbours_.accountDeviceProofClient(serverURL);
    if (!client) co_return done(Cadence::transientFailureInterval);
    auto again = fetchNext(task, *client, serverURL, clientID, *token);
    fetched = co_await again;
  }
  if (!fetched) co_return done(failureDelay(fetched.error()));
  if (!current() || !fetched->action) co_return done(Cadence::idleInterval);

  self = weak.lock();
  const TelegramRemotePendingAction pending = *fetched->action;
  const auto observation = self->telegramRemoteControlProcessObservation(self->neighbours_.isProcessMonitoringActive());
  std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate;
  if (RemoteLifecycleProgressProtocol::isSupported(pending.progressProtocol))
    gate = std::make_shared<RemoteLifecyclePollAdmissionGate>(task->actor());
  const bool accepted = self->neighbours_.remoteLifecyclePollDispatchLane().submit(
      kLaneKeyPrefix + pending.actionID, [weak, pending, serverURL, observation, token = *token, client = *client,
                                          gate](TaskHandle running) {
        return runTelegramRemoteAction(weak, std::move(running), pending, serverURL, observation.snapshot,
                                       observation.isTopologyAuthoritative, token, client, gate);
      });
  self.reset();
  // With progress reporting the next action waits until this one is admitted.
  if (accepted && gate) co_await gate->wait();
  co_return done(Cadence::actionHandledInterval);
}

// ---- Running one action -------------------------------------------------------------------------

Async<void> NotificationsController::runTelegramRemoteAction(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, TelegramRemotePendingAction pending,
    std::string serverURL, std::optional<ProcessScanSnapshot> snapshot, bool authoritative, std::string token,
    std::shared_ptr<AccountClient> client, std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  if (weak.expired()) {
    if (gate) gate->settle();
    co_return;
  }
  auto handling = handleTelegramRemoteControlAction(weak, task, pending, serverURL, std::move(snapshot), authoritative,
                                                    gate);
  const auto completion = co_await handling;
  // The reporter's terminal event carries the outcome.
  if (gate) {
    gate->settle();
    co_return;
  }
  if (weak.expired()) co_return;
  // Sent once; a failure is not retried.
  auto completing = offMain<std::monostate>(task, [=](std::stop_token stop)
                                                      -> std::expected<std::monostate, TelegramRelayError> {
    auto sent = TelegramRemoteActionRequests::complete(*client, serverURL, pending.actionID, completion, token, stop);
    if (!sent) return std::unexpected(sent.error());
    return std::monostate{};
  });
  (void)co_await completing;
}

Async<TelegramRemoteActionCompletionPayload> NotificationsController::handleTelegramRemoteControlAction(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, TelegramRemotePendingAction pending,
    std::string serverURL, std::optional<ProcessScanSnapshot> snapshot, bool authoritative,
    std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  auto self = weak.lock();
  if (!self) {
    if (gate) gate->settle();
    co_return TelegramRemoteActionCompletionPayload{pending.clientID, TelegramRemoteActionCompletionStatus::failed,
                                                    TelegramRemoteActionRefusal::executionOwnershipUnavailable};
  }
  std::shared_ptr<RemoteLifecycleProgressReporter> reporter;
  if (RemoteLifecycleProgressProtocol::isSupported(pending.progressProtocol)) {
    reporter = std::make_shared<RemoteLifecycleProgressReporter>(
        task->actor(), self->neighbours_.telegramRemoteActionJournal(), pending, actionTitle(pending.action),
        [weak, serverURL, actionID = pending.actionID, clientID = pending.clientID](
            TaskHandle sending, RemoteLifecycleProgressEvent event) -> Async<bool> {
          if (weak.expired()) co_return false;
          auto posting = postTelegramRemoteActionProgressRecoveringAuthorization(weak, std::move(sending), serverURL,
                                                                                 actionID, clientID, std::move(event));
          co_return (co_await posting).has_value();
        });
  }
  const auto& binding = self->neighbours_.telegramBinding();
  auto handling = self->neighbours_.handleRemoteLifecycleControlAction(task, std::move(pending), binding.clientID,
                                                                       binding.configPath, std::move(snapshot),
                                                                       authoritative, std::move(reporter), gate);
  self.reset();
  co_return co_await handling;
}

Async<std::expected<void, TelegramRelayError>>
NotificationsController::postTelegramRemoteActionProgressRecoveringAuthorization(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string serverURL, std::string actionID,
    std::string clientID, RemoteLifecycleProgressEvent event) {
  const TelegramRemoteLifecycleProgressRequest request{clientID, std::move(event)};
  std::optional<TelegramRelayError> failure;
  for (const bool forceRecovery : {false, true}) {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(TelegramRelayError(AccountCallError(CancellationError{})));
    auto tokening = self->telegramRelayAccessTokenForSync(task, serverURL, clientID, forceRecovery);
    self.reset();
    auto token = co_await tokening;
    if (!token) co_return std::unexpected(tokenFailure(token.error()));
    if (!(self = weak.lock())) co_return std::unexpected(TelegramRelayError(AccountCallError(CancellationError{})));
    auto client = self->neighbours_.accountDeviceProofClient(serverURL);
    if (!client) co_return std::unexpected(tokenFailure(client.error()));
    self.reset();
    auto sending = offMain<std::monostate>(
        task, [client = *client, serverURL, actionID, request, token = *token](
                  std::stop_token stop) -> std::expected<std::monostate, TelegramRelayError> {
          auto sent = TelegramRemoteActionRequests::reportProgress(*client, serverURL, actionID, request, token, stop);
          if (!sent) return std::unexpected(sent.error());
          return std::monostate{};
        });
    auto sent = co_await sending;
    if (sent) co_return std::expected<void, TelegramRelayError>{};
    // One fresh token after a refusal; anything else is the reporter's to retry.
    if (!needsTokenRecovery(sent.error())) co_return std::unexpected(sent.error());
    failure = sent.error();
  }
  co_return std::unexpected(*failure);
}

}  // namespace velmora::mac
