#pragma once
// The durable record that makes each remote lifecycle action run at most once on this Mac, across
// re-deliveries, restarts of the app and concurrent handlers, answer the same completion every time
// it is asked, and keep its progress events until the sender confirmed them.
//
// One file, "telegram-remote-action-journal.json", in an owner-only private state directory (the
// Telegram binding store's), read and rewritten whole (atomically, 0600) under the directory's
// exclusive flock, which also orders it against the binding store and other processes of the user.
// Nothing is kept in memory between calls. A file that fails to load is never repaired: every
// operation keeps failing (invalidState) until it is removed. At most 1,024 entries of at most 16
// events each and 1 MiB in all; an entry goes 7 days after it was last recorded. A full journal
// refuses every new action (capacityExceeded) until entries age out: it fails closed.
//
// Every call blocks on the flock (at most 30 s) and on the file; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "private_state/private_local_state.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "remote_control/telegram_remote_control.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

enum class TelegramRemoteActionJournalError { invalidAction, invalidState, conflictingAction, capacityExceeded };
std::string description(TelegramRemoteActionJournalError error);

// The journal's own failures, a progress rule an event broke, or the private state's.
using TelegramRemoteActionJournalFailure =
    std::variant<TelegramRemoteActionJournalError, RemoteLifecycleProgressValidationError, PrivateLocalStateError>;
std::string description(const TelegramRemoteActionJournalFailure& failure);

template <class T>
using TelegramRemoteActionJournalResult = std::expected<T, TelegramRemoteActionJournalFailure>;

struct TelegramRemoteActionJournalClaim {
  TelegramRemoteActionCompletionPayload completion;
  bool shouldExecute = false;
  bool operator==(const TelegramRemoteActionJournalClaim&) const = default;
};

enum class RemoteLifecycleProgressJournalOwnership { freshOwner, sameOwner, interruptedPreviousOwner, terminalReplay };

struct RemoteLifecycleProgressJournalClaim {
  RemoteLifecycleProgressJournalOwnership ownership = RemoteLifecycleProgressJournalOwnership::freshOwner;
  std::vector<RemoteLifecycleProgressEvent> undeliveredEvents;
  RemoteLifecycleProgressEvent latestEvent;
  bool operator==(const RemoteLifecycleProgressJournalClaim&) const = default;
  bool shouldExecute() const { return ownership == RemoteLifecycleProgressJournalOwnership::freshOwner; }
};

struct RemoteLifecycleProgressJournalAppend {
  RemoteLifecycleProgressEvent event;  // now last in the stream
  bool isNew = false;
  bool operator==(const RemoteLifecycleProgressJournalAppend&) const = default;
};

class TelegramRemoteActionJournal {
 public:
  inline static const std::string fileName = "telegram-remote-action-journal.json";
  inline static const std::string schemaVersion = "telegram_remote_action_journal.v1";
  static constexpr std::size_t maximumEntries = 1024;
  static constexpr std::size_t maximumBytes = 1'048'576;
  static constexpr std::int64_t retentionMilliseconds = 604'800'000;
  static constexpr std::size_t maximumEventsPerAction = 16;

  // Touches no file.
  explicit TelegramRemoteActionJournal(std::string rootDirectory);
  const std::string& rootDirectory() const { return rootDirectory_; }

  // Records the action with `completion` unless it is known: then its stored completion, not to
  // be executed again. Creates the directory.
  TelegramRemoteActionJournalResult<TelegramRemoteActionJournalClaim> claim(
      const TelegramRemotePendingAction& action, const TelegramRemoteActionCompletionPayload& completion) const;
  TelegramRemoteActionJournalResult<TelegramRemoteActionJournalClaim> claim(
      const TelegramRemotePendingAction& action, const TelegramRemoteActionCompletionPayload& completion,
      std::int64_t nowUnixMs) const;

  // Runs `operation` only for the first claim; the claim's completion.
  TelegramRemoteActionJournalResult<TelegramRemoteActionCompletionPayload> performOnce(
      const TelegramRemotePendingAction& action, const TelegramRemoteActionCompletionPayload& completion,
      const std::function<void()>& operation) const;

  // Claims with the fallback, runs `operation` (lock released) only for the first claim, then stores
  // its completion in place of the fallback unless another caller changed it meanwhile (then that
  // one is answered). A crash in between leaves the fallback: the action never runs again.
  TelegramRemoteActionJournalResult<TelegramRemoteActionCompletionPayload> performOnceResolving(
      const TelegramRemotePendingAction& action, const TelegramRemoteActionCompletionPayload& fallbackCompletion,
      const std::function<TelegramRemoteActionCompletionPayload()>& operation) const;
  // The same with an operation on the main actor; the journal's steps run on the awaiting thread.
  Async<TelegramRemoteActionJournalResult<TelegramRemoteActionCompletionPayload>> performOnceResolving(
      TelegramRemotePendingAction action, TelegramRemoteActionCompletionPayload fallbackCompletion,
      std::function<Async<TelegramRemoteActionCompletionPayload>()> operation) const;

  // The stored completion, advanced to what the progress proves (dispatched, ended); none for an
  // unknown action or a missing directory.
  TelegramRemoteActionJournalResult<std::optional<TelegramRemoteActionCompletionPayload>> completion(
      const TelegramRemotePendingAction& action) const;
  TelegramRemoteActionJournalResult<std::optional<TelegramRemoteActionCompletionPayload>> completion(
      const TelegramRemotePendingAction& action, std::int64_t nowUnixMs) const;

  // Takes the action's progress stream for `ownerSessionID`: a new stream (requested), the same
  // owner's, a terminal replay, or a previous owner's interrupted stream, which is ended cancelled.
  // Creates the directory.
  TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalClaim> claimProgress(
      const TelegramRemotePendingAction& action, std::string_view ownerSessionID, std::string_view actionTitle) const;
  TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalClaim> claimProgress(
      const TelegramRemotePendingAction& action, std::string_view ownerSessionID, std::string_view actionTitle,
      std::int64_t nowUnixMs) const;

  // Appends one step (the step's text when `message` is none); the same step with the same text
  // again records nothing. The sixteenth place is kept for a terminal step.
  TelegramRemoteActionJournalResult<RemoteLifecycleProgressJournalAppend> appendProgress(
      const TelegramRemotePendingAction& action, const RemoteLifecycleActionProgress& progress,
      std::string_view actionTitle, const std::optional<std::string>& message = std::nullopt) const;

  // The events the sender has not confirmed, in order; none for a missing directory.
  TelegramRemoteActionJournalResult<std::vector<RemoteLifecycleProgressEvent>> undeliveredProgress(
      const TelegramRemotePendingAction& action) const;

  // Marks `event` confirmed: the next unconfirmed one moves the mark, an earlier one changes
  // nothing, one further ahead is refused.
  TelegramRemoteActionJournalResult<void> acknowledgeProgress(const TelegramRemotePendingAction& action,
                                                             const RemoteLifecycleProgressEvent& event) const;

  static std::int64_t systemNowUnixMs();

 private:
  TelegramRemoteActionJournalResult<TelegramRemoteActionCompletionPayload> replaceCompletion(
      const TelegramRemotePendingAction& action, const TelegramRemoteActionCompletionPayload& expected,
      const TelegramRemoteActionCompletionPayload& replacement, std::int64_t nowUnixMs) const;

  std::string rootDirectory_;
  PrivateLocalStateDirectory privateState_;
};

}  // namespace velmora::mac
