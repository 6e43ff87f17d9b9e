#pragma once
// Reports one remote lifecycle action's progress to its sender: each step is stored in the remote
// action journal first and sent second, in order, each sent event acknowledged in the journal, so
// events recorded and not yet confirmed survive a restart and go out with the next reporter of the
// action. A terminal step is recorded held back and released only by `drainAndConfirm`, once the
// published snapshots show the new state; events recorded after it wait too.
//
// Main actor only: sending runs as tasks, the journal's calls run on the actor (they block on the
// journal's lock and file). One drain runs at a time; a drain asked for meanwhile waits and then
// reads the journal again, so it sends everything recorded before it was asked for. A failed send
// or acknowledgement is tried again after 0.25 s, 0.75 s and 1.5 s within one pass; what is left
// waits in the journal for the next drain.

#include <array>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/telegram_remote_action_journal.hpp"
#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

class RemoteLifecycleProgressReporter {
 public:
  // Sends one event; true once the sender accepted it.
  using Submit = std::function<Async<bool>(TaskHandle, RemoteLifecycleProgressEvent)>;
  static constexpr std::array<std::chrono::nanoseconds, 3> retryDelays{std::chrono::milliseconds(250),
                                                                       std::chrono::milliseconds(750),
                                                                       std::chrono::milliseconds(1500)};

  // Reads and sends nothing yet.
  RemoteLifecycleProgressReporter(MainActor& actor, std::shared_ptr<const TelegramRemoteActionJournal> journal,
                                  TelegramRemotePendingAction pending, std::string actionTitle, Submit submit);

  const TelegramRemotePendingAction& pending() const { return pending_; }
  const std::string& actionTitle() const { return actionTitle_; }

  // The action's stream in the journal for this owner (the journal's claim, with its errors).
  TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalClaim> claim(std::string_view ownerSessionID) const;
  // Appends the step (its text when `message` is none); with `scheduleDelivery` a drain starts
  // without being waited for, else the event is held back until `drainAndConfirm`.
  TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalAppend> record(
      const RemoteLifecycleActionProgress& progress, const std::optional<std::string>& message, bool scheduleDelivery);
  // Sends what is undelivered and not held back; from a task.
  Async<void> drain(TaskHandle task);
  // Releases a held-back terminal event, drains, and answers whether every event up to it is
  // acknowledged; false for an event that is not terminal.
  Async<bool> drainAndConfirm(TaskHandle task, RemoteLifecycleProgressEvent event);

 private:
  struct Gate {
    std::mutex lock;
    int pauseCount = 0;
    std::set<std::string> deferredEventIDs;
  };
  struct Delivery {
    MainActor& actor;
    std::shared_ptr<const TelegramRemoteActionJournal> journal;
    TelegramRemotePendingAction pending;
    Submit submit;
    std::shared_ptr<Gate> gate;
    bool isDraining = false;
    bool drainAgain = false;
    std::vector<std::coroutine_handle<>> waiters = {};
  };
  static Async<void> drainIn(std::shared_ptr<Delivery> delivery, TaskHandle task);

  MainActor& actor_;
  TelegramRemotePendingAction pending_;
  std::string actionTitle_;
  std::shared_ptr<const TelegramRemoteActionJournal> journal_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Delivery> delivery_;
};

}  // namespace velmora::mac
