/*
 * Polls the account service for security events and shows them as system notifications, going on
 * from a stored cursor. Starting checks the conditions and either stops polling or launches a loop
 * task; the loop awaits one cycle after another and sleeps for the wait that the cycle returned. A
 * cycle fetches pages, passes them to the page processor and reports the cursor to continue from.
 * The generation and identity members tell a running loop whether it is still the current one, so
 * starting and stopping replace them. The coroutines hold the poller weakly across their waits, so
 * it can be destroyed while a request or sleep is pending.
 */
#include "store/account/account_security_notification_polling.hpp"

#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// A page that breaks the feed's rules takes the same route as a failed request: the cursor stays
// and the longer wait follows.
const AccountOperationFailure invalidPage{AccountCallError(AccountClientError(AccountClientError::Kind::invalidServerResponse))};

}  // namespace

AccountSecurityNotificationPolling::AccountSecurityNotificationPolling(
    StoreContext& context, Neighbours& neighbours, std::shared_ptr<AccountSecurityNotificationCursorStore> cursors)
    : StoreController(context), neighbours_(neighbours), cursors_(std::move(cursors)), generation_(makeUUID()) {}

void AccountSecurityNotificationPolling::stopAccountSecurityNotificationPolling() {
  // A new generation makes isCurrent false for the old loop, even if that loop has not yet noticed
  // the cancellation.
  generation_ = makeUUID();
  identity_.reset();
  if (task_) task_->cancel();
  task_.reset();
}

void AccountSecurityNotificationPolling::startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile) {
  const auto origin = AccountClient::normalizedBaseURL(profile.serverURL);
  const std::string accountID(text::trim(profile.user.id));
  // A single unmet condition also stops a loop that is already running, so calling this after a
  // settings or connection change is enough to end polling.
  if (!neighbours_.systemNotificationsEnabled() || !neighbours_.systemSecurityNotificationsEnabled() ||
      !neighbours_.accountAuthState().isAuthenticated() ||
      neighbours_.accountDeviceConnectionState() != AccountDeviceConnectionState::ready || !origin ||
      accountID.empty()) {
    stopAccountSecurityNotificationPolling();
    return;
  }
  ServiceIdentity identity{origin->absoluteString, accountID};
  // Repeated calls for the same origin and account keep the running loop; a restart would read the
  // stored cursor again and poll at once.
  if (identity_ == identity && task_) return;
  if (task_) task_->cancel();
  generation_ = makeUUID();
  identity_ = identity;
  std::optional<std::int64_t> cursor;
  // The flag is spent when a new loop starts. The cursor then stays empty, which makes the first
  // cycle ask for the feed's position instead of its events.
  if (requireFreshBaseline_) {
    requireFreshBaseline_ = false;
  } else {
    cursor = cursors_->cursor(identity.serverOrigin, identity.accountID);
  }
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, identity, generation = generation_, cursor](TaskHandle task) {
    return loop(weak, std::move(task), identity, generation, cursor);
  });
}

bool AccountSecurityNotificationPolling::isCurrent(const ServiceIdentity& identity, const std::string& generation) const {
  // The settings are read afresh, so switching alerts off ends a loop even before stop is called.
  return neighbours_.systemNotificationsEnabled() && neighbours_.systemSecurityNotificationsEnabled() &&
         generation_ == generation && identity_ == identity;
}

Async<void> AccountSecurityNotificationPolling::loop(std::weak_ptr<AccountSecurityNotificationPolling> weak,
                                                     TaskHandle task, ServiceIdentity identity, std::string generation,
                                                     std::optional<std::int64_t> cursor) {
  for (;;) {
    {
      auto self = weak.lock();
      if (task->isCancelled() || !self || !self->isCurrent(identity, generation)) co_return;
    }
    auto polled = cycle(weak, task, identity, generation, cursor);
    const Cycle result = co_await polled;
    // Kept after failures too: the cycle returns the cursor it last reached, so the next one does
    // not repeat pages that were already processed.
    cursor = result.cursor;
    auto slept = sleepFor(task, result.retry);
    if (!co_await slept) co_return;
  }
}

Async<AccountSecurityNotificationPolling::Cycle> AccountSecurityNotificationPolling::cycle(
    std::weak_ptr<AccountSecurityNotificationPolling> weak, TaskHandle task, ServiceIdentity identity,
    std::string generation, std::optional<std::int64_t> cursor) {
  std::optional<std::int64_t> requestCursor = cursor;
  for (int fullPages = 0;;) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || !self->isCurrent(identity, generation)) co_return Cycle{requestCursor, completedWait};
    auto obtained = self->neighbours_.accountOperationClientAndSession(task);
    self.reset();
    auto access = co_await obtained;
    self = weak.lock();
    if (!self) co_return Cycle{requestCursor, completedWait};
    std::optional<AccountOperationFailure> failure;
    if (!access) {
      failure = access.error();
    } else if (access->client->normalizedServerURL() != identity.serverOrigin) {
      co_return Cycle{requestCursor, completedWait};
    }
    std::optional<AccountSecurityNotificationEventListResponse> page;
    if (!failure) {
      self.reset();
      OffMainAwaiter<AccountResult<AccountSecurityNotificationEventListResponse>> fetched(
          task->actor(), task->stopToken(), [access = *access, requestCursor](std::stop_token stop) {
            return access.client->listSecurityNotificationEvents(requestCursor, access.session.accessToken, stop);
          });
      auto answer = co_await fetched;
      self = weak.lock();
      if (!self) co_return Cycle{requestCursor, completedWait};
      if (!answer) {
        failure = AccountOperationFailure(std::move(answer).error());
      } else {
        page = std::move(*answer);
      }
    }
    std::optional<std::int64_t> next;
    if (page) {
      if (page->events.size() > AccountSecurityNotificationPageProcessor::maximumPageEvents) {
        failure = invalidPage;
      } else if (!requestCursor) {
        // Without a cursor the answer may carry a position but no events. With no events and
        // nextCursor 120, 120 is stored and the next cycle asks from there; with one event the
        // page is refused and the baseline is asked for again after 30 s.
        if (!page->events.empty() || page->nextCursor < 0) {
          failure = invalidPage;
        } else {
          self->cursors_->persist(page->nextCursor, identity.serverOrigin, identity.accountID);
          co_return Cycle{page->nextCursor, completedWait};
        }
      } else {
        // The shared pointer keeps the cursor store alive for the persist callback even if the
        // poller goes away during processing.
        auto cursors = self->cursors_;
        auto& delivery = self->neighbours_.systemNotificationDelivery();
        // Must be read before the page is moved into the processor below.
        const bool full = page->events.size() == AccountSecurityNotificationPageProcessor::maximumPageEvents;
        self.reset();
        auto processed = AccountSecurityNotificationPageProcessor::process(
            std::move(*page), *requestCursor, task,
            [weak, identity, generation] {
              auto poller = weak.lock();
              return poller && poller->isCurrent(identity, generation);
            },
            [&delivery, task](SystemNotificationMessage message) { return delivery.deliver(task, std::move(message)); },
            [cursors, identity](std::int64_t value) { cursors->persist(value, identity.serverOrigin, identity.accountID); });
        auto result = co_await processed;
        self = weak.lock();
        if (!self) co_return Cycle{requestCursor, completedWait};
        if (!result) {
          if (std::holds_alternative<AccountSecurityNotificationPollCancelled>(result.error())) {
            co_return Cycle{requestCursor, completedWait};
          }
          if (const auto* client = std::get_if<AccountClientError>(&result.error())) {
            failure = AccountOperationFailure(AccountCallError(*client));
          } else {
            failure = AccountOperationFailure(std::string("The security notification could not be shown."));
          }
        } else {
          next = *result;
          // A page below the maximum size means the feed is caught up for now.
          if (!full) co_return Cycle{next, completedWait};
          requestCursor = next;
          // The tenth full page ends the cycle; the rest of a long backlog continues from this
          // cursor after the normal wait.
          if (++fullPages >= maximumFullPagesPerCycle) co_return Cycle{requestCursor, completedWait};
          continue;
        }
      }
    }
    // A failure: the request cursor again after the longer wait.
    if (const auto* call = std::get_if<AccountCallError>(&*failure); call && isCancellation(*call)) {
      co_return Cycle{requestCursor, completedWait};
    }
    if (isUnauthorized(*failure) && !self->neighbours_.isAccountDeviceSessionRecoveryDisabled()) {
      self->neighbours_.startAccountSessionValidationRetry();
    }
    co_return Cycle{requestCursor, failedWait};
  }
}

}  // namespace velmora::mac
