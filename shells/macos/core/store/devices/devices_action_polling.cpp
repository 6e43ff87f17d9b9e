// Actions other devices queue for this Mac: one polling task per service run asks the account
// service for the next one. A lifecycle action that speaks the progress protocol runs on the
// dispatch lane through the store's remote lifecycle handler, which reports its progress itself;
// the poll goes on once the handler has admitted it. Every other action is validated and run by the
// executor, and its result posted back as the action's completion.

#include "remote_control/device_action_endpoints.hpp"
#include "store/devices/device_service_errors.hpp"
#include "store/devices/devices_controller.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using device_services::cancellation;
using std::chrono::nanoseconds;

namespace {
constexpr nanoseconds kNotReadyInterval{3'000'000'000};
constexpr nanoseconds kStoppedInterval{30'000'000'000};
const std::string kActionCompleted = "Action completed.";
const std::string kActionUnavailable = "Device action is unavailable.";
const std::string kActionUnsupported = "Device action is not supported.";
const std::string kTargetUnavailable = "Device action target is unavailable.";

std::string laneKey(const std::string& actionID) { return "account-device:" + actionID; }

AccountDeviceActionExecutionResult failedResult(const std::string& message) {
  return {AccountDeviceActionCompletionStatus::failed, message};
}
}  // namespace

bool DevicesController::isCurrentActionPoll(const std::string& deviceID, std::uint64_t generation) const {
  const auto current = trimmedCurrentDeviceID();
  return generation == generation_ && isAuthenticated() && !current.empty() &&
         unicode::caseInsensitiveEqual(current, deviceID);
}

void DevicesController::startAccountDeviceActionPolling(const std::string& deviceID, std::uint64_t generation) {
  const std::string id(text::trim(deviceID));
  if (generation != generation_ || !isAuthenticated() || id.empty()) return;
  if (actionPollDeviceID_ == id && actionPollTask_) return;
  if (actionPollTask_) actionPollTask_->cancel();
  actionPollDeviceID_ = id;
  auto weak = weakSelf(this);
  actionPollTask_ = tasks_.start(
      [weak, id, generation](TaskHandle task) { return actionPollBody(weak, std::move(task), id, generation); });
}

Async<void> DevicesController::actionPollBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                              std::string deviceID, std::uint64_t generation) {
  while (true) {
    {
      const auto self = weak.lock();
      if (!self || task->isCancelled() || self->generation_ != generation) break;
    }
    auto polling = pollAndHandleNextAccountDeviceAction(weak, task, deviceID, generation);
    const auto wait = co_await polling;
    auto pause = sleepFor(task, wait);
    if (!co_await pause) break;
  }
  if (const auto self = weak.lock(); self && self->actionPollTask_ == task) self->actionPollTask_.reset();
}

std::chrono::nanoseconds DevicesController::classifyActionPollFailure(const AccountAuthError& error,
                                                                      const std::string& deviceID,
                                                                      std::uint64_t generation, bool cancelled) {
  const auto current = trimmedCurrentDeviceID();
  if (cancelled || generation != generation_ || current.empty() || !unicode::caseInsensitiveEqual(current, deviceID))
    return kStoppedInterval;
  if (AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return kStoppedInterval;
  }
  if (!isAuthenticated() || neighbours_.isAccountAuthBusy()) return kStoppedInterval;
  if (AccountAuthErrors::isNetworkUnavailable(error)) return RemoteActionPollingCadencePolicy::networkUnavailableInterval;
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly = call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  accountDevicesServiceError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  return RemoteActionPollingCadencePolicy::transientFailureInterval;
}

Async<std::chrono::nanoseconds> DevicesController::pollAndHandleNextAccountDeviceAction(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID, std::uint64_t generation) {
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrentActionPoll(deviceID, generation)) co_return kNotReadyInterval;
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  AccountResult<AccountDeviceNextActionResponse> polled = std::unexpected(AccountCallError(CancellationError{}));
  if (call) {
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<AccountResult<AccountDeviceNextActionResponse>> asking(
        task->actor(), task->stopToken(), [client, token, deviceID](std::stop_token stop) {
          return AccountDeviceActionEndpoints::pollNextDeviceAction(*client, deviceID, token, stop);
        });
    polled = co_await asking;
  }
  auto self = weak.lock();
  if (!self) co_return kStoppedInterval;
  const bool cancelled = task->isCancelled() || self->generation_ != generation;
  if (!call) co_return self->classifyActionPollFailure(call.error(), deviceID, generation, cancelled);
  if (!polled) co_return self->classifyActionPollFailure(AccountAuthError(polled.error()), deviceID, generation, cancelled);
  if (cancelled) co_return self->classifyActionPollFailure(cancellation(), deviceID, generation, true);
  if (!polled->action) co_return RemoteActionPollingCadencePolicy::idleInterval;
  const AccountDeviceAction action = *polled->action;
  if (!AccountDeviceActionID::isIDEScoped(action.actionType)) {
    self.reset();
    auto handling = handleAccountDeviceAction(weak, task, action, *call, deviceID, generation, nullptr);
    co_await handling;
    co_return RemoteActionPollingCadencePolicy::actionHandledInterval;
  }
  // A lifecycle action runs on its lane; one redelivered while it still runs is refused there.
  std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate;
  if (RemoteLifecycleProgressProtocol::isSupported(action.progressProtocol))
    gate = std::make_shared<RemoteLifecyclePollAdmissionGate>(task->actor());
  const bool accepted = self->neighbours_.remoteLifecyclePollDispatchLane().submit(
      laneKey(action.id), [weak, action, call = *call, deviceID, generation, gate](TaskHandle running) -> Async<void> {
        if (!weak.expired()) {
          auto handling = handleAccountDeviceAction(weak, running, action, call, deviceID, generation, gate);
          co_await handling;
        }
        if (gate) gate->settle();
      });
  self.reset();
  if (accepted && gate) co_await gate->wait();
  co_return RemoteActionPollingCadencePolicy::actionHandledInterval;
}

bool DevicesController::holdsAccountDeviceMembershipCondition() const {
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  if (facts.monitoringDesiredActive)
    return facts.hasCompleteLocalMembershipAuthority || hasFreshServerCompatibleAccountDeviceMembershipAuthority();
  return facts.hasRetainedInactiveIDEEntries;
}

Async<void> DevicesController::handleAccountDeviceAction(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                         AccountDeviceAction action, DeviceCall call,
                                                         std::string deviceID, std::uint64_t generation,
                                                         std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  const auto isCurrent = [&] {
    const auto self = weak.lock();
    return self && self->generation_ == generation && !task->isCancelled();
  };
  if (!isCurrent()) co_return;
  if (RemoteLifecycleProgressProtocol::isSupported(action.progressProtocol) &&
      AccountDeviceActionID::isIDEScoped(action.actionType)) {
    // The reporter has delivered the progress; nothing is posted here.
    auto running = handleAccountDeviceLifecycleAction(weak, task, action, deviceID, gate);
    (void)co_await running;
    if (isCurrent()) weak.lock()->accountDevicesActionError.set(std::nullopt);
    co_return;
  }
  AccountDeviceSessionPublishRequest snapshot;
  {
    const auto self = weak.lock();
    snapshot = self->neighbours_.currentAccountDeviceSessionPublishRequest(deviceID, self->wallNow());
  }
  auto refresh = [weak, call, deviceID, generation](TaskHandle refreshing)
      -> Async<std::expected<void, AccountDeviceActionExecutor::RefreshFailure>> {
    using Failure = AccountDeviceActionExecutor::RefreshFailure;
    const Failure refreshFailed(std::string("Snapshot refresh failed."));
    auto self = weak.lock();
    if (!self) co_return std::unexpected(refreshFailed);
    // What the snapshot names must come from a membership pass made for this request.
    auto membership = self->neighbours_.refreshIDEMembershipForDeviceSnapshotAction(refreshing);
    self.reset();
    const auto refreshed = co_await membership;
    if (!refreshed) co_return std::unexpected(Failure(refreshed.error()));
    self = weak.lock();
    if (!self) co_return std::unexpected(refreshFailed);
    if (!self->holdsAccountDeviceMembershipCondition()) co_return std::unexpected(Failure(membershipUnavailableMessage));
    self.reset();
    auto publishing = publishSnapshot(weak, refreshing, call.client, call.accessToken, deviceID, true,
                                      AccountDeviceSnapshotPublicationFreshness::coalescible, generation);
    auto published = co_await publishing;
    if (!published) co_return std::unexpected(Failure(AccountAuthErrors::safeMessage(published.error())));
    self = weak.lock();
    if (!self || !self->holdsAccountDeviceMembershipCondition())
      co_return std::unexpected(Failure(membershipUnavailableMessage));
    co_return std::expected<void, Failure>{};
  };
  auto lifecycle = [weak, deviceID](TaskHandle running,
                                    AccountDeviceAction lifecycleAction) -> Async<AccountDeviceActionExecutionResult> {
    if (weak.expired()) co_return failedResult(kActionUnavailable);
    co_return co_await handleAccountDeviceLifecycleAction(weak, running, lifecycleAction, deviceID, nullptr);
  };
  auto executing = AccountDeviceActionExecutor().execute(task, action, std::move(snapshot), refresh, lifecycle);
  const auto result = co_await executing;
  if (!isCurrent()) co_return;
  auto client = call.client;
  auto token = call.accessToken;
  OffMainAwaiter<AccountResult<AccountDeviceActionEnvelope>> posting(
      task->actor(), task->stopToken(), [client, token, id = action.id, deviceID, result](std::stop_token stop) {
        return AccountDeviceActionEndpoints::completeDeviceAction(*client, id, deviceID, result.status(),
                                                                  result.message(), token, stop);
      });
  const auto posted = co_await posting;
  const auto self = weak.lock();
  if (!self || self->generation_ != generation) co_return;
  if (posted) {
    if (task->isCancelled()) co_return;
    if (result.message())
      self->setAccountDeviceActionMessage(deviceID, *result.message());
    else if (result.status() == AccountDeviceActionCompletionStatus::completed)
      self->setAccountDeviceActionMessage(deviceID, kActionCompleted);
    self->accountDevicesActionError.set(std::nullopt);
    co_return;
  }
  const AccountAuthError error(posted.error());
  if (AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!self->neighbours_.isAccountDeviceSessionRecoveryDisabled()) self->neighbours_.startAccountSessionValidationRetry();
  } else if (!task->isCancelled()) {
    const auto friendly = AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(posted.error());
    self->accountDevicesActionError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  }
}

Async<AccountDeviceActionExecutionResult> DevicesController::handleAccountDeviceLifecycleAction(
    std::weak_ptr<DevicesController> weak, TaskHandle task, AccountDeviceAction action, std::string deviceID,
    std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) {
  if (!AccountDeviceActionID::isIDEScoped(action.actionType)) co_return failedResult(kActionUnsupported);
  auto pending = telegramRemotePendingAction(action, deviceID);
  if (!pending) co_return failedResult(kTargetUnavailable);
  auto self = weak.lock();
  if (!self) co_return failedResult(kActionUnavailable);
  std::shared_ptr<RemoteLifecycleProgressReporter> reporter;
  if (RemoteLifecycleProgressProtocol::isSupported(action.progressProtocol)) {
    reporter = std::make_shared<RemoteLifecycleProgressReporter>(
        task->actor(), self->neighbours_.telegramRemoteActionJournal(), *pending, actionTitle(pending->action),
        [weak, id = action.id, deviceID](TaskHandle sending, RemoteLifecycleProgressEvent event) -> Async<bool> {
          if (weak.expired()) co_return false;
          co_return co_await updateAccountDeviceLifecycleProgressRecoveringAuthorization(weak, sending, id, deviceID,
                                                                                         std::move(event));
        });
  }
  auto handling =
      self->neighbours_.handleRemoteLifecycleControlAction(task, *pending, deviceID, std::move(reporter), gate);
  self.reset();
  const auto completion = co_await handling;
  const auto status = completion.status == TelegramRemoteActionCompletionStatus::accepted
                          ? AccountDeviceActionCompletionStatus::completed
                          : AccountDeviceActionCompletionStatus::failed;
  co_return AccountDeviceActionExecutionResult(status,
                                               AccountDeviceActionExecutor::sanitizedCompletionMessage(completion.message));
}

Async<bool> DevicesController::updateAccountDeviceLifecycleProgressRecoveringAuthorization(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::string actionID, std::string deviceID,
    RemoteLifecycleProgressEvent event) {
  using Sent = std::expected<AccountDeviceActionEnvelope, AccountDeviceActionEndpoints::ProgressFailure>;
  std::optional<std::string> rejected;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto calling = deviceCall(weak, task, rejected);
    auto call = co_await calling;
    if (!call) co_return false;
    auto client = call->client;
    auto token = call->accessToken;
    OffMainAwaiter<Sent> sending(task->actor(), task->stopToken(),
                                 [client, token, actionID, deviceID, event](std::stop_token stop) {
                                   return AccountDeviceActionEndpoints::updateDeviceActionProgress(
                                       *client, actionID, deviceID, event, token, stop);
                                 });
    const auto sent = co_await sending;
    if (sent) co_return true;
    const auto* failedCall = std::get_if<AccountCallError>(&sent.error());
    // One fresh session after a refused token; anything else is the reporter's to retry.
    if (!failedCall || !AccountAuthErrors::isAuthorizationFailure(AccountAuthError(*failedCall))) co_return false;
    rejected = token;
  }
  co_return false;
}

Async<AppOwnedBuildControlProjectionPublicationResult> DevicesController::publishPostTerminalSnapshot(
    TaskHandle task, ProcessScanSnapshot processSnapshot, AccountInstant capturedAt,
    std::function<void()> authorizationRefused) {
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  namespace Convergence = AccountDevicePostTerminalCapabilityProjection;
  const auto generation = generation_;
  const std::string deviceID = trimmedCurrentDeviceID();
  if (deviceID.empty()) co_return Result::retryableFailure;
  const auto frozen = accountDeviceSessionPublicationRequest(deviceID, capturedAt, processSnapshot);
  if (!frozen) co_return Result::retryableFailure;
  auto weak = weakSelf(this);
  auto refused = std::make_shared<bool>(false);
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  if (!call) {
    *refused = AccountAuthErrors::isAuthorizationFailure(call.error());
  } else {
    auto round = [weak, call = *call, deviceID, frozen = *frozen, capturedAt, generation,
                  refused](TaskHandle publishing) -> Async<Convergence::PublishResult> {
      auto self = weak.lock();
      if (!self || self->generation_ != generation) co_return std::unexpected(std::string("cancelled"));
      // Each round is a new capture of the same frozen state, later than every one before.
      const auto& latest = self->latestCapturedAt_;
      const auto after = latest && *latest > capturedAt ? *latest : capturedAt;
      auto stamped = AccountDevicePostTerminalProjectionRequestClock::next(frozen, self->wallNow(), after);
      self->latestCapturedAt_ = stamped.capturedAt;
      self.reset();
      auto sending = publishSnapshot(weak, publishing, call.client, call.accessToken, deviceID, true,
                                     AccountDeviceSnapshotPublicationFreshness::postTerminalCapture, generation,
                                     std::move(stamped.request));
      auto published = co_await sending;
      if (!published) {
        *refused = AccountAuthErrors::isAuthorizationFailure(published.error());
        co_return std::unexpected(AccountAuthErrors::safeMessage(published.error()));
      }
      if (!*published) co_return std::unexpected(postTerminalSnapshotUnavailableMessage);
      self = weak.lock();
      if (!self || self->generation_ != generation) co_return std::unexpected(std::string("cancelled"));
      self->mergeAccountDevice((*published)->response.device, generation);
      self->accountDevicesServiceError.set(std::nullopt);
      co_return Convergence::PublishRound{(*published)->publishedWireMode, self->wireState_.mode};
    };
    auto converging = Convergence::publishUntilConverged(task, std::move(round));
    if (auto converged = co_await converging; converged) co_return Result::confirmed;
  }
  if (*refused && authorizationRefused) authorizationRefused();
  co_return Result::retryableFailure;
}

}  // namespace velmora::mac
