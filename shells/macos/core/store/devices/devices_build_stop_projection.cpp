// Before an app-owned Build launches, the user's other devices and the Telegram chat are shown that
// Build with Stop as its only action, so a remote Stop can cancel it from its first moment. The
// launch waits for the service's confirmation of this Mac's snapshot and the relay's of the chat's
// view, at most 13 s; a surface that cannot show it does not hold the launch.

#include "store/devices/devices_controller.hpp"

#include "remote_control/device_snapshot_presentation.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

namespace {

using Result = AppOwnedBuildControlProjectionPublicationResult;
using Adapter = AppOwnedBuildControlProjectionConfirmationState::Adapter;
using Outcome = AppOwnedBuildControlProjectionLaunchFenceOutcome;

Async<Result> answer(Result result) { co_return result; }

Async<void> resolveInto(std::shared_ptr<AppOwnedBuildControlProjectionConfirmationState> state, Adapter adapter,
                        AppOwnedBuildControlProjectionConfirmationState::Operation operation,
                        std::shared_ptr<std::optional<Result>> out) {
  auto resolving = state->resolve(adapter, std::move(operation));
  *out = co_await resolving;
}

Async<Result> accountDeviceOperation(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string projectRoot,
                                     std::string applicationName, std::uint64_t requiredRevision) {
  auto self = weak.lock();
  if (!self) co_return Result::retryableFailure;
  auto publishing = self->publishExactAccountDeviceBuildStopProjectionBeforeLaunch(
      std::move(task), std::move(projectRoot), std::move(applicationName), requiredRevision);
  self.reset();
  co_return co_await publishing;
}

// One call of the fence: the result goes to `reply` (once).
Async<void> publishAttempt(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string projectRoot,
                           std::string applicationName, std::uint64_t requiredRevision,
                           std::shared_ptr<AppOwnedBuildControlProjectionConfirmationState> state,
                           std::function<void(Result)> reply) {
  auto self = weak.lock();
  if (!self) {
    reply(Result::retryableFailure);
    co_return;
  }
  auto publishing = self->publishExactBuildStopProjectionBeforeLaunch(std::move(task), std::move(projectRoot),
                                                                      std::move(applicationName), requiredRevision,
                                                                      std::move(state));
  self.reset();
  reply(co_await publishing);
}

}  // namespace

Async<Result> DevicesController::publishExactAccountDeviceBuildStopProjectionBeforeLaunch(
    TaskHandle task, std::string projectRoot, std::string applicationName, std::uint64_t requiredRevision) {
  if (!neighbours_.hasEnabledServerLifecycleChannel()) co_return Result::unavailable;
  const auto& state = neighbours_.accountAuthState();
  if (state.is<AccountAuthState::Checking>() || state.is<AccountAuthState::NetworkUnavailableWithCachedSession>())
    co_return Result::retryableFailure;
  if (!state.isAuthenticated()) co_return Result::unavailable;
  const std::string deviceID = trimmedCurrentDeviceID();
  if (deviceID.empty()) co_return Result::retryableFailure;
  const auto ideInstanceID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(projectRoot, applicationName);
  // Nothing goes out before this Mac's own view shows exactly that Stop.
  const auto local =
      AccountDeviceSessionProjection::of(neighbours_.currentAccountDeviceSessionPublishRequest(deviceID, wallNow()));
  if (!AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(local, ideInstanceID, applicationName))
    co_return Result::retryableFailure;
  const auto generation = generation_;
  auto weak = weakSelf(this);
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  if (!call) co_return Result::retryableFailure;
  auto publishing = publishSnapshot(weak, task, call->client, call->accessToken, deviceID, true,
                                    AccountDeviceSnapshotPublicationFreshness::coalescible, generation);
  const auto published = co_await publishing;
  if (!published) co_return Result::retryableFailure;
  const auto self = weak.lock();
  if (!self || task->isCancelled() || self->generation_ != generation) co_return Result::retryableFailure;
  // Judged by revision, not time: a snapshot confirmed before the Build was recorded does not count.
  if (self->eventState_.confirmedRevision < requiredRevision) co_return Result::retryableFailure;
  std::optional<AccountDeviceSessionProjection> confirmed;
  if (*published && (*published)->response.device.session) {
    confirmed = AccountDeviceSessionProjection::of(deviceID, *(*published)->response.device.session);
    self->mergeAccountDevice((*published)->response.device, generation);
  } else {
    confirmed = self->publishSchedule_.lastSuccessfulProjection;
  }
  if (!confirmed) co_return Result::retryableFailure;
  co_return AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(*confirmed, ideInstanceID, applicationName)
      ? Result::confirmed
      : Result::retryableFailure;
}

Async<Result> DevicesController::publishExactBuildStopProjectionBeforeLaunch(
    TaskHandle task, std::string projectRoot, std::string applicationName, std::uint64_t requiredRevision,
    std::shared_ptr<BuildStopConfirmationState> confirmationState) {
  auto weak = weakSelf(this);
  auto accountDeviceResult = std::make_shared<std::optional<Result>>();
  auto telegramResult = std::make_shared<std::optional<Result>>();
  // Both surfaces publish at the same time, each in a task of its own.
  auto accountDevice = tasks_.start([=](TaskHandle) {
    return resolveInto(confirmationState, Adapter::accountDevice,
                       [=](TaskHandle publishing) {
                         return accountDeviceOperation(weak, std::move(publishing), projectRoot, applicationName,
                                                       requiredRevision);
                       },
                       accountDeviceResult);
  });
  auto telegram = tasks_.start([=](TaskHandle) {
    return resolveInto(confirmationState, Adapter::telegram,
                       [weak, projectRoot, applicationName](TaskHandle publishing) -> Async<Result> {
                         const auto self = weak.lock();
                         if (!self) return answer(Result::retryableFailure);
                         return self->neighbours_.publishExactTelegramBuildStopProjectionBeforeLaunch(
                             std::move(publishing), projectRoot, applicationName);
                       },
                       telegramResult);
  });
  std::stop_callback<std::function<void()>> onCancel(task->stopToken(), std::function<void()>([accountDevice, telegram] {
                                                       accountDevice->cancel();
                                                       telegram->cancel();
                                                     }));
  TaskEndAwaiter accountDeviceEnded(accountDevice);
  co_await accountDeviceEnded;
  TaskEndAwaiter telegramEnded(telegram);
  co_await telegramEnded;
  co_return RemoteLifecyclePostTerminalProjectionConfirmationState::combined(
      accountDeviceResult->value_or(Result::retryableFailure), telegramResult->value_or(Result::retryableFailure));
}

TaskHandle DevicesController::startAppOwnedBuildControlProjectionFence(
    std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, std::string projectRoot, std::string applicationName,
    std::function<void()> settle) {
  auto weak = weakSelf(this);
  // Read right after the launcher recorded the Build: a snapshot confirmed at this revision has it.
  const std::uint64_t requiredRevision = eventState_.dirtyRevision;
  const std::uint64_t projectionRevisionAtLaunch = neighbours_.lifecycleActionProjectionRevision();
  return tasks_.start([=](TaskHandle task) {
    return buildStopProjectionFenceBody(weak, std::move(task), gate, projectRoot, applicationName, requiredRevision,
                                        projectionRevisionAtLaunch, settle);
  });
}

Async<void> DevicesController::buildStopProjectionFenceBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                            std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                            std::string projectRoot, std::string applicationName,
                                                            std::uint64_t requiredRevision,
                                                            std::uint64_t projectionRevisionAtLaunch,
                                                            std::function<void()> settle) {
  auto self = weak.lock();
  if (!self) {
    gate->cancel();
    co_return;
  }
  auto confirmationState = std::make_shared<BuildStopConfirmationState>(self->context_.actor());
  MainActor& actor = self->context_.actor();
  self.reset();
  AppOwnedBuildControlProjectionLaunchFence::PublishAndConfirm publishAndConfirm =
      [weak, &actor, projectRoot, applicationName, requiredRevision, confirmationState](
          std::stop_token stop, std::function<void(Result)> reply) {
        auto attempt = startTask(actor, [=](TaskHandle attemptTask) {
          return publishAttempt(weak, std::move(attemptTask), projectRoot, applicationName, requiredRevision,
                                confirmationState, reply);
        });
        using OnStop = std::optional<std::stop_callback<std::function<void()>>>;
        auto onStop = std::make_shared<OnStop>();
        onStop->emplace(stop, std::function<void()>([attempt] { attempt->cancel(); }));
        attempt->whenFinished([onStop] { onStop->reset(); });
      };
  CallbackAwaiter<Outcome> deciding(actor, [gate, &actor, stop = task->stopToken(),
                                            publishAndConfirm](std::function<void(Outcome)> done) {
    AppOwnedBuildControlProjectionLaunchFence::open(gate, actor, stop, publishAndConfirm, std::move(done));
  });
  const Outcome outcome = co_await deciding;
  confirmationState->cancelInFlight();
  self = weak.lock();
  if (!self) co_return;
  settle();
  // What the fence held back goes out now, unless another launch still holds it.
  if (self->neighbours_.hasPendingAppOwnedBuildControlProjectionFence()) co_return;
  if (outcome != Outcome::timedOut &&
      self->neighbours_.lifecycleActionProjectionRevision() == projectionRevisionAtLaunch)
    co_return;
  if (self->eventState_.confirmedRevision < self->eventState_.dirtyRevision)
    self->scheduleAccountDeviceSnapshotPublish(0, false);
  self->neighbours_.scheduleTelegramRemoteControlSync(self->neighbours_.isProcessMonitoringActive());
}

}  // namespace velmora::mac
