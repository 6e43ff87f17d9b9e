/*
 * Bridges a dispatch callback and the journal's perform-once call, and turns the outcome into the
 * completion payload for the sender. The pending action and a failure fallback go to the journal
 * together with a deferred operation. When that operation is invoked, it calls the dispatch,
 * awaits it and maps the result kind to a status and a text. An answer from the journal is passed
 * on unchanged.
 */
#include "server_ops/remote_lifecycle_admission.hpp"

namespace velmora::mac {

namespace {

std::string serverActionTitle(OverviewServerAction action) {
  switch (action) {
    case OverviewServerAction::start:
      return "Start";
    case OverviewServerAction::stop:
      return "Stop";
    case OverviewServerAction::forceStop:
      return "Force Stop";
    case OverviewServerAction::restart:
      break;
  }
  return "Restart";
}

// Takes its arguments by value so that the coroutine frame owns them across the suspension;
// references into the caller's closure could dangle by the time the dispatch finishes.
Async<TelegramRemoteActionCompletionPayload> dispatchedCompletion(
    std::function<Async<OverviewServerActionDispatchResult>()> dispatch, std::string clientID,
    OverviewServerAction action) {
  auto running = dispatch();
  const OverviewServerActionDispatchResult result = co_await std::move(running);
  co_return telegramRemoteCompletion(std::move(clientID), action, result);
}

}  // namespace

TelegramRemoteActionCompletionPayload telegramRemoteCompletion(std::string clientID, OverviewServerAction action,
                                                               const OverviewServerActionDispatchResult& result) {
  using Kind = OverviewServerActionDispatchResult::Kind;
  using Status = TelegramRemoteActionCompletionStatus;
  switch (result.kind()) {
    case Kind::accepted:
      return {std::move(clientID), Status::accepted, serverActionTitle(action) + " accepted by Velmora."};
    // This kind shares the accepted status and differs only in its text, so a receiver that looks
    // at the status alone sees acceptance.
    case Kind::completedBeforeCancellation:
      return {std::move(clientID), Status::accepted,
              RemoteLifecycleProgressPresentation::completedBeforeCancellationMessage};
    case Kind::rejected:
      break;
  }
  return {std::move(clientID), Status::failed, serverActionTitle(action) + " failed in Velmora."};
}

Async<TelegramRemoteActionCompletionPayload> durablyResolveRemoteLifecycleAdmission(
    std::shared_ptr<const TelegramRemoteActionJournal> journal, TelegramRemotePendingAction pending,
    OverviewServerAction action, std::function<Async<OverviewServerActionDispatchResult>()> dispatch) {
  const TelegramRemoteActionCompletionPayload fallback{pending.clientID, TelegramRemoteActionCompletionStatus::failed,
                                                       "Action dispatch was not confirmed."};
  const std::string clientID = pending.clientID;
  // Building this closure dispatches nothing; the server action starts only when the operation is
  // invoked.
  std::function<Async<TelegramRemoteActionCompletionPayload>()> operation = [dispatch, clientID, action] {
    return dispatchedCompletion(dispatch, clientID, action);
  };
  auto resolving = journal->performOnceResolving(pending, fallback, std::move(operation));
  const auto resolved = co_await std::move(resolving);
  // No answer gets its own failure text, distinct from the fallback's "not confirmed" wording.
  if (!resolved)
    co_return TelegramRemoteActionCompletionPayload{clientID, TelegramRemoteActionCompletionStatus::failed,
                                                    TelegramRemoteActionRefusal::safetyClaimNotStored};
  co_return *resolved;
}

}  // namespace velmora::mac
