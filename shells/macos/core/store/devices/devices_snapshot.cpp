// The devices controller's snapshot publication: the schedule, the heartbeat, the publish with its fallbacks and
// confirmation, and the publication request.

#include "store/devices/devices_controller.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "account/account_input_validation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "remote_control/device_action_endpoints.hpp"
#include "remote_control/device_list_merge.hpp"
#include "store/devices/device_service_errors.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using State = AccountDeviceConnectionState;

using device_services::cancellation;
using device_services::clientError;

// ---- The snapshot ---------------------------------------------------------------------------------

AccountInstant DevicesController::wallNow() const {
  // Whole milliseconds: the capture times on the wire carry no more, and must compare exactly.
  const auto seconds = std::chrono::duration<double>(context_.now());
  // Flooring rather than rounding keeps the stamp from running ahead of the clock: 12.3456 s
  // becomes 12.345 s.
  return AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds));
}

// A missing id and a blank one both come back as an empty string, so callers need only one test.
std::string DevicesController::trimmedCurrentDeviceID() const {
  const auto& id = currentAccountDeviceID();
  return id ? std::string(text::trim(*id)) : std::string();
}

// The pointer refers to an entry of the controller's device list, so it must not be kept across a
// change of that list or a suspension. It is null when there is no id or the list has no such
// device.
const AccountDevice* DevicesController::currentAccountDeviceRecord() const {
  const auto& id = currentAccountDeviceID();
  if (!id) return nullptr;
  for (const auto& device : accountDevices())
    if (unicode::caseInsensitiveEqual(device.id, *id)) return &device;
  return nullptr;
}

void DevicesController::scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds,
                                                             bool recordsProjectionMutation) {
  context_.noteHook("scheduleAccountDeviceSnapshotPublish");
  // The mutation is recorded before any of the returns below, so a change made behind a barrier,
  // while signed out or during a running publication is still counted.
  if (recordsProjectionMutation) eventState_.recordProjectionMutation();
  if (neighbours_.isPostTerminalProjectionBarrierOpen()) {
    publishDueAfterBarrier_ = true;
    return;
  }
  publishDueAfterBarrier_ = false;
  if (!isAuthenticated() || trimmedCurrentDeviceID().empty()) return;
  ensureAccountDeviceSnapshotHeartbeat(generation_);
  if (publishInFlight_) {
    // The running publication schedules the follow-up when it ends.
    publishQueue_.enqueue(0);
    return;
  }
  // Deadlines are counted in nanoseconds of uptime, not wall time, so setting the clock does not
  // move a waiting publication. An earlier deadline replaces the waiting task.
  const auto now = static_cast<std::uint64_t>(context_.actor().uptime().count());
  const auto deadline = pendingPublish_.schedule(debounceNanoseconds, now);
  if (!deadline) return;  // the waiting publication is due no later
  if (publishTask_) publishTask_->cancel();
  const auto generation = generation_;
  auto weak = weakSelf(this);
  publishTask_ = tasks_.start([weak, deadline = *deadline, generation](TaskHandle task) {
    return publishTaskBody(weak, std::move(task), deadline, generation);
  });
}

void DevicesController::holdScheduledAccountDeviceSnapshotPublish() {
  // Only a publication still waiting for its deadline is held and marked as due after the barrier.
  // One that has begun already gave up publishTask_ in publishTaskBody and runs on.
  if (publishTask_) {
    publishTask_->cancel();
    publishTask_.reset();
    publishDueAfterBarrier_ = true;
  }
  pendingPublish_.reset();
}

Async<void> DevicesController::publishTaskBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                               std::uint64_t deadline, std::uint64_t generation) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    const auto now = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
    // The controller is released before the sleep, so a waiting task does not keep it alive. With
    // a deadline at 10,500,000,000 and an uptime of 10,200,000,000 the task sleeps 300 ms; a
    // deadline already passed skips the sleep.
    self.reset();
    if (now < deadline) {
      auto slept = sleepFor(task, std::chrono::nanoseconds(deadline - now));
      if (!co_await slept) co_return;
    }
  }
  auto self = weak.lock();
  // While this task slept it may have been cancelled or replaced, or its deadline withdrawn. Only
  // the task still stored, with a deadline the pending state accepts, may go on.
  if (!self || task->isCancelled() || self->publishTask_ != task ||
      !self->pendingPublish_.beginScheduledPublish(deadline))
    co_return;
  // Clearing the handle before publishing means that a new schedule or a hold can no longer cancel
  // this task in the middle of its request.
  self->publishTask_.reset();
  self.reset();
  auto publishing = publishForGeneration(weak, task, generation);
  co_await publishing;
}

void DevicesController::ensureAccountDeviceSnapshotHeartbeat(std::uint64_t generation) {
  context_.noteHook("ensureAccountDeviceSnapshotHeartbeat");
  if (!heartbeatTask_) startAccountDeviceSnapshotHeartbeat(generation);
}

void DevicesController::startAccountDeviceSnapshotHeartbeat(std::uint64_t generation) {
  // The old heartbeat is stopped even when the guard below then refuses a new one, as after a
  // sign-out. ensureAccountDeviceSnapshotHeartbeat, by contrast, leaves an existing one alone.
  if (heartbeatTask_) heartbeatTask_->cancel();
  heartbeatTask_.reset();
  if (generation != generation_ || !isAuthenticated() || trimmedCurrentDeviceID().empty()) return;
  auto weak = weakSelf(this);
  heartbeatTask_ =
      tasks_.start([weak, generation](TaskHandle task) { return heartbeatBody(weak, std::move(task), generation); });
}

Async<void> DevicesController::heartbeatBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                             std::uint64_t generation) {
  const auto finish = [&] {
    // A replacement may already be stored here. Clearing the handle without the comparison would
    // drop that one, and the next ensure call would start a second heartbeat beside it.
    if (auto self = weak.lock(); self && self->heartbeatTask_ == task) self->heartbeatTask_.reset();
  };
  const auto wait = [&](const DevicesController& self) {
    return self.publishSchedule_.timeUntilHeartbeat(self.wallNow());
  };
  while (true) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) break;
    // The wait is worked out anew in each round, so a publication confirmed by another path pushes
    // the heartbeat back. Zero means that it is due now.
    const auto before = wait(*self);
    self.reset();
    if (before > std::chrono::microseconds::zero()) {
      auto slept = sleepFor(task, before);
      if (!co_await slept) break;
    }
    self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) break;
    self.reset();
    auto publishing = publishForGeneration(weak, task, generation);
    co_await publishing;
    self = weak.lock();
    if (!self) break;
    // Nothing confirmed within the last 15 s: try again in 3 s.
    if (wait(*self) == std::chrono::microseconds::zero()) {
      // publishForGeneration returns no outcome, so the remaining wait tells whether anything was
      // confirmed. Without this pause a publication that keeps failing would be repeated at once,
      // because the wait at the top of the loop would still be zero.
      self.reset();
      auto slept = sleepFor(task, AccountDeviceSnapshotPublishSchedule::heartbeatRetryInterval);
      if (!co_await slept) break;
    }
  }
  finish();
}

Async<void> DevicesController::publishForGeneration(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                    std::uint64_t generation) {
  std::string deviceID;
  {
    auto self = weak.lock();
    // Until this Mac's registration is confirmed the service would refuse its proofs, and a refused
    // proof reads as a failed sign-in.
    if (!self || self->generation_ != generation || !self->isAuthenticated() ||
        self->accountDeviceConnectionState() != State::ready)
      co_return;
    // The heartbeat too waits for a post-terminal barrier: what follows it carries the fresh state.
    if (self->neighbours_.isPostTerminalProjectionBarrierOpen()) {
      self->publishDueAfterBarrier_ = true;
      co_return;
    }
    // The id is copied out while the controller is held, because the calls below suspend without
    // holding it.
    deviceID = self->trimmedCurrentDeviceID();
    if (deviceID.empty()) co_return;
  }
  auto calling = deviceCall(weak, task);
  auto call = co_await calling;
  PublishResult result = std::unexpected(cancellation());
  if (call) {
    auto publishing = publishSnapshot(weak, task, call->client, call->accessToken, deviceID, false,
                                      AccountDeviceSnapshotPublicationFreshness::coalescible, generation);
    result = co_await publishing;
  } else {
    result = std::unexpected(call.error());
  }
  auto self = weak.lock();
  if (!self) co_return;
  // There are three outcomes: an error, nullopt when nothing was sent because the snapshot was
  // skipped or queued, and a confirmation. Only a confirmation merges the device and clears the
  // shown error; nullopt leaves both as they are.
  if (!result) {
    self->applyPublishError(result.error(), generation, task->isCancelled());
  } else if (*result) {
    self->mergeAccountDevice((*result)->response.device, generation);
    self->accountDevicesServiceError.set(std::nullopt);
  }
}

void DevicesController::applyPublishError(const AccountAuthError& error, std::uint64_t generation, bool cancelled) {
  if (generation != generation_) return;
  // An authorization failure is neither shown nor rescheduled here. It is left to the session
  // validation, unless recovery is disabled.
  if (AccountAuthErrors::isAuthorizationFailure(error)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  if (cancelled || AccountAuthErrors::isCancellation(error)) return;
  const auto* call = std::get_if<AccountCallError>(&error);
  const auto friendly =
      call ? AccountDeviceSessionWireCompatibility::friendlySchemaMismatchMessage(*call) : std::nullopt;
  accountDevicesServiceError.set(friendly ? *friendly : AccountAuthErrors::safeMessage(error));
  // The failure record supplies the delay before the next try. The flag is false because a failed
  // send is not a change of the projection.
  scheduleAccountDeviceSnapshotPublish(eventState_.recordFailure(), false);
}

Async<DevicesController::PublishResult> DevicesController::publishSnapshot(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
    std::string accessToken, std::string deviceID, bool force, AccountDeviceSnapshotPublicationFreshness freshness,
    std::uint64_t generation, std::optional<AccountDeviceSessionPublishRequest> capturedRequest) {
  auto self = weak.lock();
  if (!self || self->generation_ != generation || task->isCancelled()) co_return std::unexpected(cancellation());
  // This is taken before any waiting, so that a confirmation arriving during the wait counts as
  // newer than the call. If a forced, coalescible call starts at 10.0 s and the running
  // publication confirms an equal snapshot at 10.4 s, the call ends below without sending,
  // provided nothing is dirty.
  const auto start = self->wallNow();
  if (self->publishInFlight_) {
    if (!force) {
      self->publishQueue_.enqueue(0);
      co_return std::nullopt;
    }
    // A forced publication waits for the running one, at most 7 s.
    const auto begin = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
    const auto deadline =
        begin +
        static_cast<std::uint64_t>(
            std::chrono::nanoseconds(AccountDeviceSnapshotPublishSchedule::forcedPublishSerializationTimeout).count());
    while (self->publishInFlight_) {
      if (task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
      const auto now = static_cast<std::uint64_t>(self->context_.actor().uptime().count());
      if (now >= deadline)
        co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishWaitTimedOutMessage}));
      self.reset();
      // The flag is polled at least every 50 ms, and the last sleep is cut to the time left: with
      // 20 ms to go it sleeps 20 ms. The controller is released meanwhile and every condition is
      // checked again afterwards.
      auto slept = sleepFor(task, std::chrono::nanoseconds(std::min<std::uint64_t>(deadline - now, 50'000'000)));
      if (!co_await slept) co_return std::unexpected(cancellation());
      self = weak.lock();
      if (!self) co_return std::unexpected(cancellation());
    }
  }
  // The attempt is captured before the request is built, so a mutation recorded while the request
  // is on the wire is not taken as covered by its confirmation.
  const auto attempt = self->eventState_.capturePublicationAttempt();
  const bool dirty = self->eventState_.hasPendingDirtyProjection();
  // A captured request was stamped by its caller; any other is captured now.
  auto request = std::move(capturedRequest);
  if (!request) {
    const auto capturedAt = AccountDeviceSnapshotCaptureClock::next(self->wallNow(), self->latestCapturedAt_);
    request = self->accountDeviceSessionPublicationRequest(deviceID, capturedAt);
    if (!request) co_return std::nullopt;
    // The stamp is remembered only once a request exists, so a capture that yields none does not
    // advance it.
    self->latestCapturedAt_ = capturedAt;
  }
  // The request is shaped for the current wire mode before it is projected, so the comparisons
  // below are about what would really be sent.
  const auto wireRequest = AccountDeviceSessionWireCompatibility::request(*request, self->wireState_.mode);
  const auto projection = AccountDeviceSessionProjection::of(wireRequest);
  const auto& schedule = self->publishSchedule_;
  // An equal snapshot was confirmed after this call began.
  if (schedule.lastSuccessfulProjection == projection && schedule.lastSuccessfulPublishAt &&
      *schedule.lastSuccessfulPublishAt >= start && !dirty &&
      freshness == AccountDeviceSnapshotPublicationFreshness::coalescible)
    co_return std::nullopt;
  if (!force && !dirty && !schedule.isPublishDue(projection, self->wallNow())) co_return std::nullopt;
  // Nothing suspends between the last look at this flag and setting it here, which keeps a second
  // publication from slipping in between. The schedule reference above points into the controller
  // and must not be used once self is released.
  self->publishInFlight_ = true;
  self.reset();
  auto sending = sendAndConfirm(weak, task, std::move(client), std::move(accessToken), wireRequest, attempt, freshness,
                                generation);
  auto result = co_await sending;
  // Every sending publication ends here; a replaced generation already reset these.
  self = weak.lock();
  // Without the generation check, a late result from an old session could clear the flag of a
  // publication the new one has running. The queued follow-up is scheduled after failures too.
  if (self && self->generation_ == generation) {
    self->publishInFlight_ = false;
    if (const auto next = self->publishQueue_.takeNext()) self->scheduleAccountDeviceSnapshotPublish(*next, false);
  }
  co_return result;
}

Async<DevicesController::PublishResult> DevicesController::sendAndConfirm(
    std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
    std::string accessToken, AccountDeviceSessionPublishRequest wireRequest,
    AccountDeviceSnapshotPublicationAttempt attempt, AccountDeviceSnapshotPublicationFreshness freshness,
    std::uint64_t generation) {
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> previous;
  AccountDeviceSessionWireMode mode;
  {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(cancellation());
    // Both values are read before sending, since the device list and the wire state may move on
    // during the call. The earlier receipt is what the confirmation is later judged against.
    previous = self->latestKnownAccountDeviceServerReceipt(wireRequest.deviceID);
    mode = self->wireState_.mode;
  }
  bool fellBack = false;
  std::optional<AccountDeviceResponseEnvelope> response;
  // The first send does not count against the limit: if the limit were 2, there could be three
  // sends, each fallback starting from the shape and mode the one before it used.
  for (int remaining = AccountDeviceSessionWireCompatibility::maximumFallbackAttempts;;) {
    OffMainAwaiter<AccountResult<AccountDeviceResponseEnvelope>> sending(
        task->actor(), task->stopToken(), [client, wireRequest, accessToken](std::stop_token stop) {
          return AccountDeviceEndpoints::publishDeviceSession(*client, wireRequest, accessToken, stop);
        });
    auto sent = co_await sending;
    if (sent) {
      response = std::move(*sent);
      break;
    }
    // The service refused a field only a newer wire mode carries: send the smaller shape.
    const auto fallback = remaining > 0
                              ? AccountDeviceSessionWireCompatibility::fallbackRequest(wireRequest, mode, sent.error())
                              : std::nullopt;
    // An error that no smaller shape can answer, or one that comes after the last fallback, is
    // returned as the service gave it.
    if (!fallback) co_return std::unexpected(AccountAuthError(sent.error()));
    auto self = weak.lock();
    if (!self || task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
    wireRequest = fallback->request;
    mode = fallback->mode;
    fellBack = true;
    --remaining;
  }
  if (!response) co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishResponseUnavailableMessage}));
  auto self = weak.lock();
  if (!self || task->isCancelled() || self->generation_ != generation) co_return std::unexpected(cancellation());
  // A successful answer is not enough; the returned device must also confirm the request. By now
  // wireRequest is the shape that was accepted, which after a fallback is not the one passed in.
  if (!self->publishSchedule_.recordConfirmedPublish(wireRequest, response->device, previous, self->wallNow()))
    co_return std::unexpected(AccountAuthError(AccountAuthUnavailable{publishNotConfirmedMessage}));
  // If the epoch changed during the call, the attempt no longer describes the current state. It is
  // not recorded, and applyPublishError drops the cancellation without showing a message.
  if (self->eventState_.epoch != attempt.epoch) co_return std::unexpected(cancellation());
  self->eventState_.recordConfirmedPublish(attempt);
  // A change made while this one was on the wire goes out right after it.
  if (self->eventState_.hasPendingDirtyProjection()) self->publishQueue_.enqueue(0);
  std::set<std::string> local;
  for (const auto& instance :
       self->neighbours_.currentAccountDeviceSessionPublishRequest(wireRequest.deviceID, self->wallNow()).ideInstances)
    local.insert(instance.id);
  // The absence markers are checked against the instances present now, not those in the request,
  // and saved only if the set changed.
  const auto& markers = self->locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  if (auto remaining = AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(markers, local);
      remaining != markers)
    self->saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(remaining));
  // A mode reached by fallback is kept, so the next publication starts with the smaller shape, and
  // the capabilities in that answer are not observed. Otherwise an observation that reports a
  // change queues another publication, except after a post-terminal capture.
  if (fellBack) {
    self->wireState_.useFallback(mode);
  } else if (self->wireState_.observe(response->capabilities) &&
             freshness != AccountDeviceSnapshotPublicationFreshness::postTerminalCapture) {
    self->publishQueue_.enqueue(0);
  }
  self->neighbours_.scheduleTelegramRemoteControlSync(self->neighbours_.isProcessMonitoringActive());
  co_return AccountDeviceSnapshotPublicationConfirmation{std::move(*response), mode};
}

std::optional<AccountInstant> DevicesController::latestKnownAccountDeviceServerReceipt(
    const std::string& deviceID) const {
  std::optional<AccountInstant> listed;
  for (const auto& device : accountDevices()) {
    if (!unicode::caseInsensitiveEqual(device.id, deviceID)) continue;
    // The first entry with this id settles the search, even if it has no session and so no
    // receipt.
    if (device.session) listed = AccountDeviceServerTimestamp::date(device.session->receivedAt);
    break;
  }
  const auto& scheduled = publishSchedule_.lastSuccessfulServerReceivedAt;
  // The later of the two receipts wins: with 10:00:05 in the list and 10:00:07 from the last
  // publication, the result is 10:00:07. If only one is known it is used, and if neither is, the
  // result is empty.
  if (listed && scheduled) return *listed >= *scheduled ? listed : scheduled;
  return listed ? listed : scheduled;
}

std::optional<AccountDeviceSessionPublishRequest> DevicesController::accountDeviceSessionPublicationRequest(
    const std::string& deviceID, AccountInstant capturedAt,
    const std::optional<ProcessScanSnapshot>& processSnapshotOverride) const {
  auto request = processSnapshotOverride
                     ? neighbours_.capturedAccountDeviceSessionPublishRequest(deviceID, capturedAt, *processSnapshotOverride)
                     : neighbours_.currentAccountDeviceSessionPublishRequest(deviceID, capturedAt);
  // The service's own membership record is consulted only while monitoring is wanted; otherwise
  // that argument is false whatever the record says.
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  const auto decision = AccountDeviceMembershipPublicationPolicy::decision(
      facts.monitoringDesiredActive, facts.hasCompleteLocalMembershipAuthority,
      facts.monitoringDesiredActive && hasFreshServerCompatibleAccountDeviceMembershipAuthority(),
      facts.hasRetainedInactiveIDEEntries);
  if (decision == AccountDeviceMembershipPublicationDecision::publish) return request;
  // The local list may be incomplete: what the service holds for this Mac stays, as stopped.
  std::optional<AccountDeviceSession> retained;
  for (const auto& device : accountDevices()) {
    if (!unicode::caseInsensitiveEqual(device.id, deviceID)) continue;
    retained = device.session;
    break;
  }
  // The retained session is empty if the device is not listed or has none. The absence markers
  // passed here are the ones sendAndConfirm prunes after each confirmed publication.
  return AccountDeviceLeaseFallbackPolicy::request(request, retained,
                                                   locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
                                                   supersededAccountDeviceApplicationAliasIDs());
}

}  // namespace velmora::mac
