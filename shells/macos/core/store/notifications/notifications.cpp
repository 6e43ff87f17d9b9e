// The notifications controller: the permission and switches, the native drain and the outbox
// drain (notifications_controller.hpp).

#include <algorithm>
#include <array>
#include <limits>

#include "platform/logger.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace std::chrono_literals;
using Status = SystemNotificationAuthorizationStatus;
using Ack = NativeMacOSLifecycleNotificationAcknowledgement;
using Reason = NativeMacOSLifecycleNotificationSuppressionReason;
using Disposition = NativeMacOSLifecycleNotificationDisposition;
using DrainOutcome = NativeMacOSLifecycleNotificationDrainOutcome;
using DeliveryOutcome = SystemLifecycleNotificationDeliveryOutcome;

// Waits between native drain retries, indexed by the number of retries already scheduled; from the
// fourth retry on the last entry, 120 s, is reused.
constexpr std::array<std::chrono::nanoseconds, 4> kRetrySchedule{1s, 5s, 30s, 120s};
// Read at attempt - 1 after each failed posting except the last, so the array needs at least
// postingAttempts - 1 entries.
constexpr std::array<std::chrono::nanoseconds, 2> kPostingPauses{250ms, 1s};

const Logger& lifecycleLog() {
  static const Logger log("LifecycleNotifications");
  return log;
}

const Logger& outboxLog() {
  static const Logger log("NotificationOutboxDrain");
  return log;
}

// Unknown and unavailable are not refusals: they say nothing about the user's choice, so they must
// not turn a switch off.
bool refuses(Status status) { return status == Status::notDetermined || status == Status::denied; }

}  // namespace

NotificationsController::NotificationsController(StoreContext& context, Neighbours& neighbours,
                                                 std::shared_ptr<SystemNotificationDelivering> delivery,
                                                 std::shared_ptr<ProcessScannerClient> scanner,
                                                 ListProvider listProvider,
                                                 AcknowledgementHandler acknowledgementHandler)
    : StoreController(context),
      neighbours_(neighbours),
      delivery_(std::move(delivery)),
      scanner_(std::move(scanner)),
      listProvider_(std::move(listProvider)),
      acknowledgementHandler_(std::move(acknowledgementHandler)) {}

// Loads both switches and reports whether one of them is on because a value was stored. Security
// falls back to on, so the separate check of the stored object keeps that default alone from
// counting as the user's choice.
bool NotificationsController::loadStoredSwitches() {
  using namespace NativeSystemNotificationPreference;
  auto& defaults = context_.userDefaults();
  systemLifecycleNotificationsEnabled.set(load(lifecycleAlertsKey, false, defaults));
  systemSecurityNotificationsEnabled.set(load(securityAlertsKey, true, defaults));
  return (defaults.object(lifecycleAlertsKey) && systemLifecycleNotificationsEnabled()) ||
         (defaults.object(securityAlertsKey) && systemSecurityNotificationsEnabled());
}

void NotificationsController::persistLifecycleSwitch(bool enabled) {
  NativeSystemNotificationPreference::persist(enabled, NativeSystemNotificationPreference::lifecycleAlertsKey,
                                              context_.userDefaults());
}

void NotificationsController::persistSecuritySwitch(bool enabled) {
  NativeSystemNotificationPreference::persist(enabled, NativeSystemNotificationPreference::securityAlertsKey,
                                              context_.userDefaults());
}

// ---- Permission and switches ------------------------------------------------------------------------

void NotificationsController::refreshSystemNotificationAuthorization() {
  context_.noteHook("refreshSystemNotificationAuthorization");
  if (isSystemNotificationAuthorizationBusy()) return;
  startAuthorizationTask(false, false);
}

void NotificationsController::requestSystemNotificationAuthorization(bool opensSettingsWhenDenied,
                                                                     bool allowingInitialPrompt) {
  context_.noteHook("requestSystemNotificationAuthorization");
  // Recorded even when a status task runs: its result may be the refusal that opens the pane.
  if (opensSettingsWhenDenied) opensSettingsWhenDenied_ = true;
  // With a task already running no second one starts, and allowingInitialPrompt has no effect. The
  // running task's answer then also settles the channels waiting in pendingChannelEnablements_.
  if (isSystemNotificationAuthorizationBusy()) return;
  startAuthorizationTask(true, allowingInitialPrompt);
}

// Starts a status reading or, with request set, a permission request. The fresh operation ID is
// what makes an earlier task's late answer stale, since cancelling a task does not by itself stop
// an answer that is already on its way.
void NotificationsController::startAuthorizationTask(bool request, bool allowingInitialPrompt) {
  authorizationOperationID_ = makeUUID();
  if (authorizationTask_) authorizationTask_->cancel();
  isSystemNotificationAuthorizationBusy.set(true);
  const auto weak = weakSelf(this);
  const auto operationID = authorizationOperationID_;
  authorizationTask_ = tasks_.start([weak, operationID, request, allowingInitialPrompt](TaskHandle task) {
    return authorizationBody(weak, task, operationID, request, allowingInitialPrompt);
  });
}

Async<void> NotificationsController::authorizationBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                                       std::string operationID, bool request,
                                                       bool allowingInitialPrompt) {
  std::shared_ptr<SystemNotificationDelivering> delivery;
  // The controller is locked only long enough to copy the delivery pointer, so waiting for the
  // system's answer, which may take as long as the user does, does not keep the controller alive.
  if (auto self = weak.lock()) delivery = self->delivery_;
  if (!delivery) co_return;
  auto reading = request ? delivery->requestAuthorizationIfNeeded(task, allowingInitialPrompt)
                         : delivery->authorizationStatus(task);
  const auto status = co_await reading;
  auto self = weak.lock();
  // A superseded task leaves without touching the task handle or the busy flag, because both now
  // belong to the newer operation.
  if (!self || self->authorizationOperationID_ != operationID) co_return;
  self->authorizationTask_.reset();
  // Must be cleared before the result is applied: applying it can request a drain, and the
  // disposition postpones events for as long as the busy flag is set.
  self->isSystemNotificationAuthorizationBusy.set(false);
  self->finishSystemNotificationAuthorization(status);
}

// Settles the switches that were waiting for this answer. Both pending values are taken and
// cleared first, so they apply to one answer only. An unknown or unavailable status also uses them
// up, but leaves the switches on.
void NotificationsController::finishSystemNotificationAuthorization(Status status) {
  const auto pending = std::exchange(pendingChannelEnablements_, {});
  const bool opensSettings = std::exchange(opensSettingsWhenDenied_, false);
  applySystemNotificationAuthorizationStatus(status);
  if (refuses(status)) {
    // Only the switches that waited for this answer fall back to off.
    for (const auto channel : pending) {
      if (channel == LocalSystemNotificationChannel::security) {
        if (systemSecurityNotificationsEnabled()) {
          systemSecurityNotificationsEnabled.set(false);
          persistSecuritySwitch(false);
        }
        // Runs even when the switch was already off, so polling has stopped whichever way the
        // switch got there.
        neighbours_.stopAccountSecurityNotificationPolling();
      } else {
        if (systemLifecycleNotificationsEnabled()) {
          systemLifecycleNotificationsEnabled.set(false);
          persistLifecycleSwitch(false);
        }
        requestNativeMacOSLifecycleNotificationDrain();
      }
    }
  }
  // Only a denial opens the settings; notDetermined turns the waiting switches off above but opens
  // nothing.
  if (status == Status::denied && opensSettings) delivery_->openSystemSettings();
}

// Publishes the status and brings the dependent work in line with it: security polling runs only
// while authorized, and the lifecycle queue is drained whenever the answer settles what happens to
// its events.
void NotificationsController::applySystemNotificationAuthorizationStatus(Status status) {
  systemNotificationAuthorizationStatus.set(status);
  systemNotificationsEnabled.set(status == Status::authorized);
  if (status != Status::authorized) {
    neighbours_.stopAccountSecurityNotificationPolling();
    // A refusal lets the drain acknowledge queued events as suppressed. No drain is requested for
    // unknown or unavailable, because the request would start another status reading, whose same
    // answer would lead straight back here without a pause.
    if (refuses(status)) requestNativeMacOSLifecycleNotificationDrain();
    return;
  }
  requestNativeMacOSLifecycleNotificationDrain();
  if (systemSecurityNotificationsEnabled()) neighbours_.startAccountSecurityNotificationPollingIfSignedIn();
}

void NotificationsController::setSystemLifecycleNotificationsEnabled(bool enabled) {
  context_.noteHook("setSystemLifecycleNotificationsEnabled");
  const bool changed = enabled != systemLifecycleNotificationsEnabled();
  if (changed) {
    systemLifecycleNotificationsEnabled.set(enabled);
    persistLifecycleSwitch(enabled);
  }
  if (!enabled) {
    pendingChannelEnablements_.erase(LocalSystemNotificationChannel::lifecycle);
    // The settings flag is shared by both channels, so it is dropped only when no other channel
    // still waits for an answer.
    if (pendingChannelEnablements_.empty()) opensSettingsWhenDenied_ = false;
    // What is queued is acknowledged as suppressed by preference.
    requestNativeMacOSLifecycleNotificationDrain();
    return;
  }
  if (systemNotificationsEnabled()) requestNativeMacOSLifecycleNotificationDrain();
  // Switching on again while authorized needs nothing more. Switching on again without permission
  // goes on and asks once more, which gives the user a way to retry after a refusal.
  if (!changed && systemNotificationsEnabled()) return;
  // Inserted before the request so the answer finds this channel and can turn its switch back off
  // on a refusal.
  pendingChannelEnablements_.insert(LocalSystemNotificationChannel::lifecycle);
  requestSystemNotificationAuthorization(systemNotificationAuthorizationStatus() == Status::denied, true);
}

void NotificationsController::setSystemSecurityNotificationsEnabled(bool enabled) {
  const bool changed = enabled != systemSecurityNotificationsEnabled();
  if (changed) {
    systemSecurityNotificationsEnabled.set(enabled);
    persistSecuritySwitch(enabled);
  }
  if (enabled) {
    // Only a real change from off to on resets the baseline; repeating the same setting leaves it
    // as it is.
    if (changed) neighbours_.resetAccountSecurityNotificationBaseline();
    if (!changed && systemNotificationsEnabled()) return;
    pendingChannelEnablements_.insert(LocalSystemNotificationChannel::security);
    requestSystemNotificationAuthorization(systemNotificationAuthorizationStatus() == Status::denied, true);
    return;
  }
  pendingChannelEnablements_.erase(LocalSystemNotificationChannel::security);
  if (pendingChannelEnablements_.empty()) opensSettingsWhenDenied_ = false;
  neighbours_.stopAccountSecurityNotificationPolling();
}

// Reads the status again, without asking for permission, while it is unknown or unavailable and
// the lifecycle switch is on. Both the drain loop and each drain request come through here, so a
// passing failure to read the status does not postpone events for good.
void NotificationsController::reconcileTransientSystemLifecycleNotificationAuthorizationIfNeeded() {
  const auto status = systemNotificationAuthorizationStatus();
  if (systemLifecycleNotificationsEnabled() && !isSystemNotificationAuthorizationBusy() &&
      (status == Status::unknown || status == Status::unavailable))
    refreshSystemNotificationAuthorization();
}

// ---- The native drain -------------------------------------------------------------------------------

void NotificationsController::startNativeMacOSLifecycleNotificationDrainLoopIfNeeded() {
  context_.noteHook("startNativeMacOSLifecycleNotificationDrainLoopIfNeeded");
  // The held handle marks the loop as started, so repeated calls do not add a second loop.
  if (nativeDrainLoopTask_) return;
  const auto weak = weakSelf(this);
  nativeDrainLoopTask_ = tasks_.start([weak](TaskHandle task) { return nativeDrainLoopBody(weak, task); });
}

Async<void> NotificationsController::nativeDrainLoopBody(std::weak_ptr<NotificationsController> weak,
                                                         TaskHandle task) {
  while (!task->isCancelled()) {
    {
      // The strong reference lives only in this block. Holding it across the drain or the sleep
      // would keep the controller alive for as long as the loop runs.
      auto self = weak.lock();
      if (!self) co_return;
      self->reconcileTransientSystemLifecycleNotificationAuthorizationIfNeeded();
      // Set before the drain call: if another drain is already running, the call returns at once
      // and the running one sees the flag and makes another pass.
      self->nativeDrainRequested_ = true;
    }
    auto drain = drainNativeMacOSLifecycleNotificationsIfNeeded(weak, task);
    co_await drain;
    auto slept = sleepFor(task, drainLoopPeriod);
    if (!co_await slept) co_return;
  }
}

// Can be called at any time and as often as needed. The flag is raised before the task starts, so
// a request made during a running drain becomes one more pass of that drain, and several such
// requests share that pass.
void NotificationsController::requestNativeMacOSLifecycleNotificationDrain() {
  reconcileTransientSystemLifecycleNotificationAuthorizationIfNeeded();
  nativeDrainRequested_ = true;
  const auto weak = weakSelf(this);
  tasks_.start([weak](TaskHandle task) { return drainNativeMacOSLifecycleNotificationsIfNeeded(weak, task); });
}

// Lets one native drain run at a time and repeats it while requests keep arriving. A pass that
// ends in retryLater hands over to the timed retry instead of repeating at once.
Async<void> NotificationsController::drainNativeMacOSLifecycleNotificationsIfNeeded(
    std::weak_ptr<NotificationsController> weak, TaskHandle task) {
  {
    auto self = weak.lock();
    if (!self || self->nativeDrainInProgress_) co_return;
    // Every exit below that still has a controller must clear this flag again; if one left it set,
    // each later drain would return at the check above.
    self->nativeDrainInProgress_ = true;
  }
  while (true) {
    // Cleared before the pass, not after it, so a request that arrives while the pass is suspended
    // survives and causes another one.
    if (auto self = weak.lock())
      self->nativeDrainRequested_ = false;
    else
      co_return;
    auto drain = drainNativeMacOSLifecycleNotificationBatches(weak, task);
    const auto outcome = co_await drain;
    auto self = weak.lock();
    if (!self) co_return;
    if (outcome == DrainOutcome::retryLater) {
      self->scheduleNativeMacOSLifecycleNotificationRetry();
      self->nativeDrainInProgress_ = false;
      co_return;
    }
    // Both drained and deferred count as a pass without failure: the pending retry is dropped and
    // the next failure starts again at the shortest delay.
    if (self->retryTask_) self->retryTask_->cancel();
    self->retryTask_.reset();
    self->retryAttempt_ = 0;
    if (!self->nativeDrainRequested_ || task->isCancelled()) {
      self->nativeDrainInProgress_ = false;
      co_return;
    }
  }
}

// Lists events in batches and settles each in order: decide, post if allowed, then acknowledge.
// The first failure ends the pass with retryLater, so later events wait behind the failed one.
// Deferred means that the permission is not settled yet, and it schedules no retry.
Async<DrainOutcome> NotificationsController::drainNativeMacOSLifecycleNotificationBatches(
    std::weak_ptr<NotificationsController> weak, TaskHandle task) {
  int listCalls = 0;
  while (true) {
    auto listing = listNativeEvents(weak, task);
    const auto listed = co_await listing;
    if (!listed) {
      lifecycleLog().error("Unable to list the durable native lifecycle outbox: " + listed.error());
      co_return DrainOutcome::retryLater;
    }
    for (const auto& event : *listed) {
      std::optional<Ack> acknowledgement;
      {
        auto self = weak.lock();
        if (!self) co_return DrainOutcome::retryLater;
        // An event acknowledged earlier may still be listed; skipping it keeps it from being
        // posted a second time.
        if (self->completedIDs_.contains(event.eventID)) continue;
        // Asked anew for each event, because the switch or the permission may have changed while
        // the previous one was being posted or acknowledged.
        const auto disposition = self->nativeMacOSLifecycleNotificationDisposition();
        // The disposition depends on the controller's state and not on the event, so postponing
        // one event postpones the rest of the batch as well.
        if (disposition.kind == Disposition::Kind::postpone) co_return DrainOutcome::deferred;
        if (disposition.kind == Disposition::Kind::suppress) acknowledgement = Ack::suppressed(disposition.reason);
      }
      if (!acknowledgement) {
        auto posting = deliverSystemLifecycleNotificationWithRetry(weak, task, event);
        if (co_await posting == DeliveryOutcome::notDelivered) co_return DrainOutcome::retryLater;
        acknowledgement = Ack::delivered();
      }
      auto acknowledging = acknowledgeNativeEvent(weak, task, event.eventID, *acknowledgement);
      const auto acknowledged = co_await acknowledging;
      if (!acknowledged) {
        lifecycleLog().error("Unable to acknowledge native lifecycle event " + event.eventID + ": " +
                             acknowledged.error());
        co_return DrainOutcome::retryLater;
      }
      auto self = weak.lock();
      if (!self) co_return DrainOutcome::retryLater;
      // Reached only after the acknowledgement succeeded, so an event whose acknowledgement failed
      // is taken up again on a later pass.
      self->rememberCompletedEventID(event.eventID);
    }
    // A short batch means the list is exhausted. A full one may have more behind it, so the list
    // is read again; a queue of exactly fullBatch events therefore takes a second, empty listing
    // to end as drained.
    if (listed->size() < fullBatch) co_return DrainOutcome::drained;
    // Bounds one pass. A queue that still fills batches at the limit goes on after the retry delay
    // instead of holding this drain indefinitely.
    if (++listCalls >= listCallsPerDrain) co_return DrainOutcome::retryLater;
  }
}

// The order of the checks matters. A switch that is off suppresses even while the permission is
// being read, since no answer could change the result. After that an unsettled permission
// postpones, which leaves the event queued, while a refusal suppresses, which acknowledges it
// without posting.
NativeMacOSLifecycleNotificationDisposition NotificationsController::nativeMacOSLifecycleNotificationDisposition()
    const {
  if (!systemLifecycleNotificationsEnabled()) return {Disposition::Kind::suppress, Reason::preferenceDisabled};
  if (isSystemNotificationAuthorizationBusy()) return {Disposition::Kind::postpone};
  switch (systemNotificationAuthorizationStatus()) {
    case Status::unknown:
    case Status::unavailable: return {Disposition::Kind::postpone};
    case Status::notDetermined: return {Disposition::Kind::suppress, Reason::authorizationNotDetermined};
    case Status::denied: return {Disposition::Kind::suppress, Reason::authorizationDenied};
    case Status::authorized:
      // Authorized alone is not enough: the published enabled flag must agree, and until it does
      // the event stays queued.
      return {systemNotificationsEnabled() ? Disposition::Kind::deliver : Disposition::Kind::postpone};
  }
  return {Disposition::Kind::postpone};
}

// The event's id becomes the notification's identifier, so repeated attempts for one event carry
// the same identifier. An id that is not canonical yields no message, and the caller posts
// nothing.
std::optional<SystemNotificationMessage> NotificationsController::systemLifecycleNotificationMessage(
    const VelmoraLifecycleEvent& event) {
  if (!SystemNotificationMessage::isCanonicalEventIdentifier(event.eventID)) return std::nullopt;
  return SystemNotificationMessage{event.eventID, "Velmora", event.body,
                                   SystemNotificationInterruptionLevel::timeSensitive};
}

// The event is taken by value so the coroutine keeps its own copy across its suspensions. A result
// of notDelivered covers failed attempts, cancellation and a changed disposition alike; the caller
// ends its pass, and the next pass decides about the event anew.
Async<DeliveryOutcome> NotificationsController::deliverSystemLifecycleNotificationWithRetry(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, VelmoraLifecycleEvent event) {
  const auto message = systemLifecycleNotificationMessage(event);
  if (!message) {
    lifecycleLog().error("Rejected lifecycle event with a non-canonical id: " + event.eventID);
    co_return DeliveryOutcome::notDelivered;
  }
  // A first failure waits 250 ms and a second one 1 s, where attempts remain; the last attempt
  // returns without a pause.
  for (int attempt = 1; attempt <= postingAttempts; ++attempt) {
    std::shared_ptr<SystemNotificationDelivering> delivery;
    {
      auto self = weak.lock();
      // The switch or the permission may change between attempts.
      if (!self || task->isCancelled() ||
          self->nativeMacOSLifecycleNotificationDisposition().kind != Disposition::Kind::deliver)
        co_return DeliveryOutcome::notDelivered;
      delivery = self->delivery_;
    }
    auto posting = delivery->deliver(task, *message);
    const auto posted = co_await posting;
    if (posted) co_return DeliveryOutcome::delivered;
    lifecycleLog().error("Lifecycle adapter attempt " + std::to_string(attempt) + " failed for " + message->identifier +
                         ": " + describe(posted.error()));
    if (attempt == postingAttempts) break;
    auto slept = sleepFor(task, kPostingPauses[static_cast<std::size_t>(attempt - 1)]);
    // A sleep that did not run to its end stops the attempts at once.
    if (!co_await slept) co_return DeliveryOutcome::notDelivered;
  }
  co_return DeliveryOutcome::notDelivered;
}

// Takes the events from the injected provider if there is one, otherwise from the engine through
// the scanner. Either way a failure comes back as text for the caller to log.
Async<NotificationsController::ListedEvents> NotificationsController::listNativeEvents(
    std::weak_ptr<NotificationsController> weak, TaskHandle task) {
  ListProvider provider;
  std::shared_ptr<ProcessScannerClient> scanner;
  std::string executable;
  {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(std::string("The store is gone."));
    provider = self->listProvider_;
    if (!provider) {
      // Located here, while the controller is held, because the engine call below runs without it.
      auto located = self->context_.locateEngine();
      if (!located) co_return std::unexpected(describe(EngineCallError(located.error())));
      executable = std::move(*located);
      scanner = self->scanner_;
    }
  }
  if (provider) {
    auto listing = provider(task);
    co_return co_await listing;
  }
  // The engine call runs off the main actor and captures only its own copies of the scanner and
  // path, so it neither touches controller state nor depends on the controller's lifetime. The
  // stop token carries the task's cancellation into the call.
  OffMainAwaiter<ListedEvents> listing(task->actor(), task->stopToken(),
                                       [scanner, executable](std::stop_token stop) -> ListedEvents {
                                         auto listed = scanner->listNativeMacOSLifecycleNotifications(
                                             executable, nativeEngineTimeoutSeconds, stop);
                                         if (!listed) return std::unexpected(describe(listed.error()));
                                         return std::move(*listed);
                                       });
  co_return co_await listing;
}

// Mirrors listNativeEvents: an injected handler takes precedence, and otherwise the engine is
// called off the main actor with copied values. The caller must not treat the event as completed
// unless this succeeds.
Async<std::expected<void, std::string>> NotificationsController::acknowledgeNativeEvent(
    std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string eventID, Ack acknowledgement) {
  AcknowledgementHandler handler;
  std::shared_ptr<ProcessScannerClient> scanner;
  std::string executable;
  {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(std::string("The store is gone."));
    handler = self->acknowledgementHandler_;
    if (!handler) {
      auto located = self->context_.locateEngine();
      if (!located) co_return std::unexpected(describe(EngineCallError(located.error())));
      executable = std::move(*located);
      scanner = self->scanner_;
    }
  }
  if (handler) {
    auto acknowledging = handler(task, eventID, acknowledgement);
    co_return co_await acknowledging;
  }
  OffMainAwaiter<std::expected<void, std::string>> acknowledging(
      task->actor(), task->stopToken(),
      [scanner, executable, eventID, acknowledgement](std::stop_token stop) -> std::expected<void, std::string> {
        auto acknowledged = scanner->acknowledgeNativeMacOSLifecycleNotification(
            executable, eventID, acknowledgement, nativeEngineTimeoutSeconds, stop);
        if (!acknowledged) return std::unexpected(describe(acknowledged.error()));
        return {};
      });
  co_return co_await acknowledging;
}

// Keeps the most recent rememberedEventIDs ids: the set answers lookups and the deque gives the
// order of removal, so both must change together. A known id returns early; queued twice, its
// older entry would later erase it from the set while the newer one was still waiting.
void NotificationsController::rememberCompletedEventID(const std::string& eventID) {
  if (!completedIDs_.insert(eventID).second) return;
  completedOrder_.push_back(eventID);
  while (completedOrder_.size() > rememberedEventIDs) {
    completedIDs_.erase(completedOrder_.front());
    completedOrder_.pop_front();
  }
}

// At most one retry waits at a time, and failures during the wait do not advance the schedule.
// Consecutive retries with retryAttempt_ at 0, 1, 2, 3 and 4 wait 1, 5, 30, 120 and 120 s.
void NotificationsController::scheduleNativeMacOSLifecycleNotificationRetry() {
  if (retryTask_) return;
  const auto delay = kRetrySchedule[std::min<std::size_t>(static_cast<std::size_t>(retryAttempt_), 3)];
  // Stops at the largest int, since overflowing a signed counter is undefined behaviour.
  if (retryAttempt_ < std::numeric_limits<int>::max()) ++retryAttempt_;
  const auto weak = weakSelf(this);
  retryTask_ = tasks_.start([weak, delay](TaskHandle task) { return retryBody(weak, task, delay); });
}

Async<void> NotificationsController::retryBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                               std::chrono::nanoseconds delay) {
  auto slept = sleepFor(task, delay);
  if (!co_await slept) co_return;
  if (auto self = weak.lock()) {
    // The handle is released before the drain is requested. Otherwise a drain that failed again
    // would find a retry still registered and schedule none.
    self->retryTask_.reset();
    self->requestNativeMacOSLifecycleNotificationDrain();
  }
}

// The events serve only as a signal that something is queued. Their contents are not posted from
// here; both drains read their own queues, so an event passed in twice does not cause two posts by
// itself.
void NotificationsController::acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) {
  context_.noteHook("acceptSystemLifecycleEvents");
  if (events.empty()) return;
  requestLifecycleNotificationOutboxDrain();
  requestNativeMacOSLifecycleNotificationDrain();
}

// ---- The outbox drain -------------------------------------------------------------------------------

void NotificationsController::startLifecycleNotificationOutboxDrainLoopIfNeeded() {
  context_.noteHook("startLifecycleNotificationOutboxDrainLoopIfNeeded");
  if (outboxDrainLoopTask_) return;
  const auto weak = weakSelf(this);
  outboxDrainLoopTask_ = tasks_.start([weak](TaskHandle task) { return outboxDrainLoopBody(weak, task); });
}

Async<void> NotificationsController::outboxDrainLoopBody(std::weak_ptr<NotificationsController> weak,
                                                         TaskHandle task) {
  while (!task->isCancelled()) {
    // As in the native loop, the flag is raised first so that a drain already in progress makes
    // another pass, and the controller is not held during the sleep.
    if (auto self = weak.lock())
      self->outboxDrainRequested_ = true;
    else
      co_return;
    auto drain = drainLifecycleNotificationOutboxIfNeeded(weak, task);
    co_await drain;
    auto slept = sleepFor(task, drainLoopPeriod);
    if (!co_await slept) co_return;
  }
}

void NotificationsController::requestLifecycleNotificationOutboxDrain() {
  outboxDrainRequested_ = true;
  const auto weak = weakSelf(this);
  tasks_.start([weak](TaskHandle task) { return drainLifecycleNotificationOutboxIfNeeded(weak, task); });
}

// Has the engine deliver to the external channels, one run at a time. It follows the native
// drain's pattern of progress and request flags, but schedules no timed retry: after a failure the
// next attempt comes from the periodic loop or from a new request.
Async<void> NotificationsController::drainLifecycleNotificationOutboxIfNeeded(
    std::weak_ptr<NotificationsController> weak, TaskHandle task) {
  {
    auto self = weak.lock();
    if (!self || self->outboxDrainInProgress_) co_return;
    self->outboxDrainInProgress_ = true;
  }
  while (true) {
    std::string configPath;
    std::shared_ptr<ProcessScannerClient> scanner;
    std::expected<std::string, EngineCommandError> executable;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Cleared before the engine runs, so a request made during the run leads to another pass.
      self->outboxDrainRequested_ = false;
      configPath = std::string(text::trim(self->effectiveConfigPath("")));
      // No external channel is on: nothing for the engine to deliver.
      if (configPath.empty()) {
        self->outboxDrainInProgress_ = false;
        co_return;
      }
      executable = self->context_.locateEngine();
      scanner = self->scanner_;
    }
    // Collects a failure to locate the engine and a failure of the run itself, so both are
    // classified and logged in one place.
    std::optional<EngineCallError> failure;
    if (!executable) {
      failure = EngineCallError(executable.error());
    } else {
      OffMainAwaiter<EngineResult<LifecycleNotificationDrainReport>> draining(
          task->actor(), task->stopToken(), [scanner, path = *executable, configPath](std::stop_token stop) {
            return scanner->drainLifecycleNotifications(path, configPath, outboxEngineTimeoutSeconds, stop);
          });
      auto report = co_await draining;
      if (report)
        recordLifecycleNotificationOutboxDrain(*report);
      else
        failure = report.error();
    }
    if (failure) {
      // Only the failure's category is logged, not its text. Cancellation is expected when tasks
      // are stopped, so it stays at debug level.
      const auto kind = classify(*failure);
      if (kind == LifecycleNotificationDrainFailureKind::cancelled)
        outboxLog().log(LogLevel::debug,
                        "Notification outbox drain was cancelled; pending durable records remain retryable.");
      else
        outboxLog().error("Notification outbox drain failed before a valid report; category=" +
                          std::string(rawValue(kind)) + ". Pending durable records remain retryable.");
    }
    auto self = weak.lock();
    if (!self) co_return;
    // Repeats only for a request that arrived during the run, and not once the task is cancelled.
    // The progress flag is cleared on this exit so that the next drain can start.
    if (!self->outboxDrainRequested_ || task->isCancelled()) {
      self->outboxDrainInProgress_ = false;
      co_return;
    }
  }
}

void NotificationsController::recordLifecycleNotificationOutboxDrain(const LifecycleNotificationDrainReport& report) {
  if (!report.hasActivity()) {
    outboxLog().log(LogLevel::debug, "Notification outbox drain completed with no due external adapter records.");
    return;
  }
  // Writes one line for each adapter that did something, at error level as soon as it counts one
  // failure.
  for (const auto& adapter : report.adapters) {
    if (!adapter.hasActivity()) continue;
    const auto counts = adapter.allCounts();
    // The indexes below rely on the order of allCounts(): 0 to 3 are the lifecycle counts and 4 to
    // 8 the generic ones, where busy is the extra count at 7. A change to that order has to be
    // made here as well, or the numbers appear under the wrong labels.
    const auto count = [&](std::size_t index) { return std::to_string(counts[index]); };
    outboxLog().log(adapter.failureCount() < 1 ? LogLevel::info : LogLevel::error,
                    "Notification outbox drain adapter=" + std::string(rawValue(adapter.adapter)) +
                        " lifecycle inspected=" + count(0) + " delivered=" + count(1) + " suppressed=" + count(2) +
                        " failed=" + count(3) + "; generic inspected=" + count(4) + " delivered=" + count(5) +
                        " suppressed=" + count(6) + " busy=" + count(7) + " failed=" + count(8) + ".");
  }
  // Failures that belong to no adapter would be missing from the lines above, so they get a line
  // of their own.
  const auto lifecycle = report.unattributedLifecycleFailures();
  const auto generic = report.unattributedGenericFailures();
  if (lifecycle >= 1 || generic >= 1)
    outboxLog().error("Notification outbox drain reported unscoped durable-state failures: lifecycle=" +
                      std::to_string(lifecycle) + " generic=" + std::to_string(generic) + ".");
}

// ---- The store's cross-concern events ---------------------------------------------------------------

void NotificationsController::cancelForRelease() {
  // Cancellation is cooperative: the drain loops end at their isCancelled checks or when a sleep
  // is cut short, not at the moment of this call.
  if (authorizationTask_) authorizationTask_->cancel();
  cancelTelegramBindingPolling();
  cancelAllTasks();
}

}  // namespace velmora::mac
