#include "remote_control/remote_lifecycle_progress_reporter.hpp"

namespace velmora::mac {

namespace {

// Suspends a drain's caller until the running drain ends.
struct DrainEndAwaiter {
  std::vector<std::coroutine_handle<>>& waiters;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) { waiters.push_back(awaiting); }
  void await_resume() const noexcept {}
};

}  // namespace

RemoteLifecycleProgressReporter::RemoteLifecycleProgressReporter(MainActor& actor,
                                                                 std::shared_ptr<const TelegramRemoteActionJournal> journal,
                                                                 TelegramRemotePendingAction pending,
                                                                 std::string actionTitle, Submit submit)
    : actor_(actor),
      pending_(std::move(pending)),
      actionTitle_(std::move(actionTitle)),
      journal_(std::move(journal)),
      gate_(std::make_shared<Gate>()),
      delivery_(std::make_shared<Delivery>(Delivery{actor, journal_, pending_, std::move(submit), gate_})) {}

TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalClaim> RemoteLifecycleProgressReporter::claim(
    std::string_view ownerSessionID) const {
  return journal_->claimProgress(pending_, ownerSessionID, actionTitle_, TelegramRemoteActionJournal::systemNowUnixMs());
}

TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalAppend> RemoteLifecycleProgressReporter::record(
    const RemoteLifecycleActionProgress& progress, const std::optional<std::string>& message, bool scheduleDelivery) {
  if (scheduleDelivery) {
    auto appended = journal_->appendProgress(pending_, progress, actionTitle_, message);
    if (!appended) return appended;
    startTask(actor_, [delivery = delivery_](TaskHandle task) { return drainIn(delivery, std::move(task)); });
    return appended;
  }
  // Paused while appending: a drain cannot send the event before it is marked held back.
  {
    std::lock_guard lock(gate_->lock);
    ++gate_->pauseCount;
  }
  auto appended = journal_->appendProgress(pending_, progress, actionTitle_, message);
  std::lock_guard lock(gate_->lock);
  if (appended) gate_->deferredEventIDs.insert(appended->event.eventID);
  --gate_->pauseCount;
  return appended;
}

Async<void> RemoteLifecycleProgressReporter::drain(TaskHandle task) { return drainIn(delivery_, std::move(task)); }

Async<bool> RemoteLifecycleProgressReporter::drainAndConfirm(TaskHandle task, RemoteLifecycleProgressEvent event) {
  if (event.phase != RemoteLifecycleProgressPhase::terminal) co_return false;
  {
    std::lock_guard lock(gate_->lock);
    gate_->deferredEventIDs.erase(event.eventID);
  }
  co_await drainIn(delivery_, task);
  const auto undelivered = journal_->undeliveredProgress(pending_);
  if (!undelivered) co_return false;
  for (const auto& left : *undelivered)
    if (left.sequence <= event.sequence) co_return false;
  co_return true;
}

Async<void> RemoteLifecycleProgressReporter::drainIn(std::shared_ptr<Delivery> delivery, TaskHandle task) {
  while (delivery->isDraining) {
    delivery->drainAgain = true;
    DrainEndAwaiter ended{delivery->waiters};
    co_await ended;
  }
  delivery->isDraining = true;
  delivery->drainAgain = false;
  std::size_t attempt = 0;
  bool passAgain = true;
  while (passAgain) {
    passAgain = false;
    // A missing directory reads as nothing to deliver; a failed read ends the drain.
    const auto events = delivery->journal->undeliveredProgress(delivery->pending);
    if (!events) break;
    bool failed = false;
    bool held = false;
    for (const auto& event : *events) {
      {
        std::lock_guard lock(delivery->gate->lock);
        held = delivery->gate->pauseCount > 0 || delivery->gate->deferredEventIDs.contains(event.eventID);
      }
      if (held) break;
      const bool sent = co_await delivery->submit(task, event);
      if (sent && delivery->journal->acknowledgeProgress(delivery->pending, event)) continue;
      failed = true;
      break;
    }
    if (held) break;
    if (failed) {
      if (attempt >= retryDelays.size()) break;
      auto slept = sleepFor(task, retryDelays[attempt]);
      if (!co_await slept) break;
      ++attempt;
      delivery->drainAgain = false;
      passAgain = true;
      continue;
    }
    if (delivery->drainAgain) {
      delivery->drainAgain = false;
      attempt = 0;
      passAgain = true;
    }
  }
  delivery->isDraining = false;
  auto waiters = std::move(delivery->waiters);
  delivery->waiters.clear();
  for (const auto waiter : waiters) delivery->actor.post([waiter] { waiter.resume(); });
}

}  // namespace velmora::mac
