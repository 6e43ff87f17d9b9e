// A remote Start, Stop or Restart from another device or a bound Telegram chat: admitted once,
// checked against what this Mac would publish now (after a fresh process observation), run through
// the store's own server actions on the execution lane, and handed to the post-terminal
// reconciliation once it ends.

#include <chrono>

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "server_ops/remote_lifecycle_admission.hpp"
#include "store/remote_lifecycle/remote_lifecycle_controller.hpp"
#include "support/main_coroutine.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Refusal = std::string;
namespace Refusals = TelegramRemoteActionRefusal;
using Ownership = RemoteLifecycleProgressJournalOwnership;

// An enumerator without its own case leaves the switch and comes back as restart, so a new remote
// action needs a case here before it can be admitted.
OverviewServerAction serverAction(TelegramRemoteServerAction action) {
  switch (action) {
    case TelegramRemoteServerAction::start:
      return OverviewServerAction::start;
    case TelegramRemoteServerAction::stop:
      return OverviewServerAction::stop;
    case TelegramRemoteServerAction::restart:
      break;
  }
  return OverviewServerAction::restart;
}

// Reverses the published action ids into remote actions. An id outside these three gives nullopt,
// which never equals a requested action, so other ids an instance offers cannot admit anything.
std::optional<TelegramRemoteServerAction> offeredAction(std::string_view id) {
  if (id == AccountDeviceActionID::ideStart) return TelegramRemoteServerAction::start;
  if (id == AccountDeviceActionID::ideStop) return TelegramRemoteServerAction::stop;
  if (id == AccountDeviceActionID::ideRestart) return TelegramRemoteServerAction::restart;
  return std::nullopt;
}

// A missing name and a blank one both become the empty string, so the handler needs only one
// emptiness check before it compares the name with the IDE's Application.
std::string trimmedApplication(const std::optional<std::string>& name) {
  return name ? std::string(text::trim(*name)) : std::string();
}

std::string presentation(const RemoteLifecycleProgressReporter& reporter,
                         const RemoteLifecycleActionProgress& progress) {
  return RemoteLifecycleProgressPresentation::message(reporter.actionTitle(), progress);
}

// A message stored with the event wins over freshly composed text, so the status line repeats what
// the record already says. Only an event without one is worded from its progress.
std::string statusLine(const RemoteLifecycleProgressReporter& reporter, const RemoteLifecycleProgressEvent& event) {
  return event.message ? *event.message : presentation(reporter, event.progress());
}

// Derives the closing step from the dispatch result, for runs whose machinery reported no terminal
// step itself. A rejected dispatch ends as failed here, while the rejected outcome is kept for
// refusals made before execution.
RemoteLifecycleActionProgress finalTerminal(const OverviewServerActionDispatchResult& result) {
  using Kind = OverviewServerActionDispatchResult::Kind;
  switch (result.kind()) {
    case Kind::accepted:
      return RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::succeeded);
    case Kind::completedBeforeCancellation:
      return RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::completedBeforeCancellation);
    case Kind::rejected:
      break;
  }
  return RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::failed);
}

bool isTerminal(const RemoteLifecycleProgressEvent& event) {
  return event.phase == RemoteLifecycleProgressPhase::terminal;
}

}  // namespace

// The session id is made anew for each controller, so progress claims carry an owner that differs
// from an earlier run's. All three lanes work on the context's actor.
RemoteLifecycleController::RemoteLifecycleController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context),
      neighbours_(neighbours),
      remoteLifecycleProgressOwnerSessionID_(*canonicalLowercaseUUID(makeUUID())),
      pollDispatchLane_(std::make_unique<RemoteLifecycleExecutionLane>(context.actor())),
      executionLane_(std::make_unique<RemoteLifecycleExecutionLane>(context.actor())),
      postTerminalReconciliationLane_(
          std::make_unique<RemoteLifecyclePostTerminalReconciliationLane>(context.actor())) {}

// Keys the groups by the redacted id that remote senders use, because a pending action never
// carries the project root. If two groups share an id, emplace keeps the first in the given order
// and drops the later one.
std::map<std::string, OverviewIDEGroup> RemoteLifecycleController::remoteIDEGroupsByRedactedID(
    const std::vector<OverviewIDEGroup>& groups) {
  std::map<std::string, OverviewIDEGroup> byID;
  for (const auto& group : groups)
    byID.emplace(
        AccountDeviceSnapshotBuilder::redactedIDEInstanceID(group.ide.projectRoot(), group.ide.applicationName()),
        group);
  return byID;
}

// Every refusal after admission goes through here, so that it is stored before it is answered.
// Without a reporter the journal stores the given reason; with one, the progress record gets a
// terminal rejected step.
TelegramRemoteActionCompletionPayload RemoteLifecycleController::rejectRemoteLifecycleAction(
    const TelegramRemotePendingAction& pending, const std::shared_ptr<RemoteLifecycleProgressReporter>& reporter,
    const std::string& reason) {
  const auto failed = [&](std::string message) {
    return TelegramRemoteActionCompletionPayload{pending.clientID, TelegramRemoteActionCompletionStatus::failed,
                                                 std::move(message)};
  };
  if (!reporter) {
    // The callable is empty because there is nothing to run: the journal is used only to fix the
    // failed answer for this action. The answer returned is the one the journal gives back, and an
    // empty result turns into the not-stored refusal.
    const auto stored = neighbours_.telegramRemoteActionJournal()->performOnce(pending, failed(reason), [] {});
    return stored ? *stored : failed(Refusals::safetyClaimNotStored);
  }
  // The sender hears the rejected step, never the reason behind it.
  const auto rejected = RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::rejected);
  const std::string text = presentation(*reporter, rejected);
  context_.statusText.set(text);
  // In this code the last argument is false for terminal steps and true for all earlier ones. If
  // the step cannot be stored, no reconciliation is started, as there is no event to deliver.
  const auto recorded = reporter->record(rejected, text, false);
  if (!recorded) return failed(Refusals::progressNotStored);
  auto event = recorded->event;
  // The event is already recorded, so the step handed over merely returns it. No Build owner is
  // expected, and the sender's answer does not wait for the reconciliation.
  launch(submitRemoteLifecyclePostTerminalReconciliation(
      reporter, pending.actionID, std::nullopt, false,
      [event]() -> std::expected<RemoteLifecycleProgressEvent, std::string> { return event; }));
  return failed(text);
}

Async<TelegramRemoteActionCompletionPayload> RemoteLifecycleController::handleRemoteLifecycleControlAction(
    TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID, std::string configPath,
    std::optional<ProcessScanSnapshot> processSnapshotOverride, bool processTopologyAuthoritative,
    std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
    std::shared_ptr<RemoteLifecyclePollAdmissionGate> pollAdmissionGate) {
  // The gate is optional. Each path through admission settles it exactly once, either right after
  // the claim or at once when there is no reporter, and always before the first suspension.
  const auto settleGate = [&pollAdmissionGate] {
    if (pollAdmissionGate) pollAdmissionGate->settle();
  };
  const auto failed = [&pending](std::string message) {
    return TelegramRemoteActionCompletionPayload{pending.clientID, TelegramRemoteActionCompletionStatus::failed,
                                                 std::move(message)};
  };

  // Admission: the durable claim first, so a replay is answered from its record and never runs.
  std::optional<RemoteLifecycleProgressJournalClaim> claim;
  if (reporter) {
    auto claimed = reporter->claim(remoteLifecycleProgressOwnerSessionID_);
    // Settled before the claim's result is examined, so that a failed claim also releases whoever
    // waits on the gate.
    settleGate();
    if (!claimed) co_return failed(Refusals::progressClaimNotStored);
    claim = std::move(*claimed);
    // A replay of a finished action does not run again, but its reconciliation is submitted once
    // more with the stored event. The Build owner remembered for this action id goes along when
    // there is one; an action that never had an exact intent passes nullopt.
    if (isTerminal(claim->latestEvent)) {
      const auto found = remoteLifecycleBuildOwnerIDsByActionID_.find(pending.actionID);
      const std::optional<std::string> owner =
          found == remoteLifecycleBuildOwnerIDsByActionID_.end() ? std::nullopt : std::optional(found->second);
      auto event = claim->latestEvent;
      launch(submitRemoteLifecyclePostTerminalReconciliation(
          reporter, pending.actionID, owner, false,
          [event]() -> std::expected<RemoteLifecycleProgressEvent, std::string> { return event; }));
    } else {
      startTask(context_.actor(), [reporter](TaskHandle draining) { return reporter->drain(std::move(draining)); });
    }
    // Only a fresh owner goes on. This return has to come before validation: a repeated request
    // could otherwise fail a check, such as an IDE that has since gone, and write a rejection into
    // the record of an action that is already running.
    if (claim->ownership != Ownership::freshOwner)
      co_return remoteLifecycleCompletion(pending.clientID, claim->latestEvent, reporter->actionTitle());
  } else {
    settleGate();
  }

  // Validation against the caller's view, then again against a fresh observation.
  if (pending.clientID != expectedClientID)
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::differentClient);
  // A stop intent has meaning only for Stop, so a Start or Restart that carries one is refused
  // rather than run with the intent ignored.
  if (pending.stopIntent && pending.action != TelegramRemoteServerAction::stop)
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::invalidStopIntent);
  const auto entries = neighbours_.accountDeviceProjectedIDEEntries();
  // This first pass uses the caller's snapshot and refuses cheaply, before a scan is spent. It
  // also yields the project root and Application that the observation below needs.
  auto groups =
      remoteIDEGroupsByRedactedID(OverviewProcessGrouping(processSnapshotOverride, entries).orderedIDEGroups());
  auto group = groups.find(pending.ideID);
  if (group == groups.end()) co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::ideUnavailable);
  const std::string application = trimmedApplication(pending.applicationName);
  if (application.empty()) co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::missingApplicationTarget);
  if (!pending.matchesApplicationTarget(pending.ideID, group->second.ide.applicationName()))
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::applicationChanged);

  std::weak_ptr<RemoteLifecycleController> weak = weakSelf(this);
  auto observing = authoritativeRemoteLifecycleProcessObservation(
      task, processSnapshotOverride, processTopologyAuthoritative, group->second.ide.projectRoot(), application);
  auto observation = co_await observing;
  // The store may have gone during the scan. In that case nothing can be recorded through its
  // members, so the plain failure is returned; otherwise this strong reference keeps the store
  // alive for the rest of the handler.
  const auto self = weak.lock();
  if (!self) co_return failed(Refusals::processMonitoringUnverified);
  if (!observation) co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::processMonitoringUnverified);

  // Assigning the map invalidates the earlier iterator, so the group is looked up again. The same
  // entries are regrouped with the fresh processes, and the IDE may no longer be among them.
  groups = remoteIDEGroupsByRedactedID(OverviewProcessGrouping(observation->snapshot, entries).orderedIDEGroups());
  group = groups.find(pending.ideID);
  if (group == groups.end()) co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::ideUnavailable);
  // Copied out of the map because the operation below outlives this coroutine's locals.
  const IdeDiscoveryEntry ide = group->second.ide;
  // This Mac's snapshot exactly as it would be published now, under the polled client's id.
  const auto seconds = std::chrono::duration<double>(context_.now());
  // The capture time is floored to whole milliseconds, so 12.3456 s becomes 12345 ms and is not
  // rounded up past the clock.
  const auto request = neighbours_.currentAccountDeviceSessionPublishRequest(
      expectedClientID, AccountInstant(std::chrono::floor<std::chrono::milliseconds>(seconds)), observation->snapshot,
      observation->isTopologyAuthoritative);
  const AccountDeviceIDEInstance* instance = nullptr;
  for (const auto& candidate : request.ideInstances)
    if (candidate.id == pending.ideID) {
      instance = &candidate;
      break;
    }
  if (!instance) co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::ideUnavailable);
  if (!pending.matchesApplicationTarget(pending.ideID, instance->applicationName))
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::applicationChanged);

  std::optional<RemoteAppOwnedBuildCancellationIntent> intent;
  // Only Stop can target a Build the app itself runs. The intent is resolved against the freshly
  // observed IDE and the requested Application.
  if (pending.action == TelegramRemoteServerAction::stop)
    intent = neighbours_.remoteAppOwnedBuildCancellationIntent(pending, ide.projectRoot(), application);
  const bool exactIntent = intent && intent->kind() == RemoteAppOwnedBuildCancellationIntent::Kind::exact;
  bool offered = false;
  // An instance without an action list counts as offering nothing.
  for (const auto& id : instance->availableActionIDs.value_or(std::vector<std::string>{}))
    if (offeredAction(id) == pending.action) offered = true;
  // A Stop with an exact intent passes even when the instance does not offer Stop, since it names
  // a particular Build to cancel. Start, Restart and a Stop without an exact intent must be
  // offered.
  if (!offered && !(pending.action == TelegramRemoteServerAction::stop && exactIntent))
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::actionNotAvailable);
  // Kept so that a later replay of the finished action can hand the same owner to its
  // reconciliation. It is stored before the operation is submitted.
  if (reporter && exactIntent) remoteLifecycleBuildOwnerIDsByActionID_[pending.actionID] = intent->ownerID();

  const OverviewServerAction action = serverAction(pending.action);
  OverviewServerActionRequest base;
  base.configPath = configPath;
  base.applicationNameOverride = application;
  base.authorizesNativeAppLifecycleNotifications = true;
  base.remoteAppOwnedBuildCancellationIntent = intent;
  // The server action gets the very observation that passed validation, so it does not judge the
  // request by a different process picture.
  base.processSnapshotOverride = observation->snapshot;
  base.processTopologyAuthoritativeOverride = observation->isTopologyAuthoritative;

  if (!reporter) {
    // Without progress reporting the journal runs the dispatch at most once per action.
    auto dispatch = [weak, action, ide, application, base, task]() -> Async<OverviewServerActionDispatchResult> {
      const auto store = weak.lock();
      if (!store) co_return OverviewServerActionDispatchResult::rejected(Refusals::executionOwnershipUnavailable);
      if (store->remoteLifecycleActionTerminalExecutor)
        co_return co_await store->remoteLifecycleActionTerminalExecutor(task, action, ide, application);
      co_return co_await store->neighbours_.awaitOverviewServerActionTerminal(action, ide, base);
    };
    co_return co_await durablyResolveRemoteLifecycleAdmission(neighbours_.telegramRemoteActionJournal(), pending,
                                                              action, std::move(dispatch));
  }

  // With progress reporting: the execution runs on its lane; the answer is the record's now.
  const std::optional<std::string> expectedOwner = exactIntent ? std::optional(intent->ownerID()) : std::nullopt;
  // Everything is captured by value because the handler answers and ends while this may still be
  // running. The store is held weakly and locked again after the action's suspension.
  auto operation = [weak, reporter, action, ide, application, base, expectedOwner,
                    actionID = pending.actionID](TaskHandle running) -> Async<void> {
    auto store = weak.lock();
    // Returning here leaves the record without a terminal step from this run.
    if (!store) co_return;
    // The machinery's own terminal step, when it reports one.
    auto terminal = std::make_shared<std::optional<RemoteLifecycleActionProgress>>();
    std::optional<OverviewServerActionDispatchResult> result;
    if (store->remoteLifecycleActionTerminalExecutor) {
      const auto started = RemoteLifecycleActionProgress::dispatchStarted();
      store->context_.statusText.set(presentation(*reporter, started));
      (void)reporter->record(started, presentation(*reporter, started), true);
      auto executing = store->remoteLifecycleActionTerminalExecutor(running, action, ide, application);
      // The strong reference is dropped before waiting, so a long server action does not keep the
      // store alive by itself.
      store.reset();
      result = co_await executing;
    } else {
      auto request = base;
      // Each step reported by the machinery updates the status text and the record. A terminal
      // step is also kept in the shared slot, which stays valid for as long as the request holds
      // this callback.
      request.lifecycleProgress = [weak, reporter, terminal](const RemoteLifecycleActionProgress& progress,
                                                             const std::optional<std::string>&) {
        const auto live = weak.lock();
        if (!live) return;
        const std::string text = presentation(*reporter, progress);
        live->context_.statusText.set(text);
        const bool isTerminalProgress = progress.kind() == RemoteLifecycleActionProgress::Kind::terminal;
        if (isTerminalProgress) *terminal = progress;
        (void)reporter->record(progress, text, !isTerminalProgress);
      };
      auto awaiting = store->neighbours_.awaitOverviewServerActionTerminal(action, ide, std::move(request));
      store.reset();
      result = co_await awaiting;
    }
    store = weak.lock();
    if (!store) co_return;
    // The machinery's own terminal step takes precedence over the dispatch result. If it reported
    // failed while the dispatch came back accepted, the action ends as failed; with no such step,
    // accepted gives succeeded.
    const auto final = *terminal ? **terminal : finalTerminal(*result);
    const std::string finalText = presentation(*reporter, final);
    // Only the executor path records here, because on the other path the progress callback has
    // already recorded any terminal step it received.
    if (store->remoteLifecycleActionTerminalExecutor) (void)reporter->record(final, finalText, false);
    store->context_.statusText.set(finalText);
    // Waits for completion, so this operation ends only after the reconciliation has. The step it
    // hands over makes sure that a terminal event is in the record before anything is delivered.
    auto reconciling = store->submitRemoteLifecyclePostTerminalReconciliation(
        reporter, actionID, expectedOwner, true,
        [weak, reporter, final, finalText]() -> std::expected<RemoteLifecycleProgressEvent, std::string> {
          const auto live = weak.lock();
          if (!live) return std::unexpected(std::string("Action progress could not be stored."));
          const auto owner = live->remoteLifecycleProgressOwnerSessionID_;
          // Claiming again under the same session id reads the record's latest event. If it is
          // already terminal, that event is used and nothing is recorded twice.
          auto again = reporter->claim(owner);
          if (!again) return std::unexpected(description(again.error()));
          if (isTerminal(again->latestEvent)) return again->latestEvent;
          if (const auto recorded = reporter->record(final, finalText, false); !recorded)
            return std::unexpected(description(recorded.error()));
          // Reads the record back after writing, so that the delivered event is the stored one. If
          // the record still does not end in a terminal event, the step fails with invalidState.
          again = reporter->claim(owner);
          if (again && isTerminal(again->latestEvent)) return again->latestEvent;
          return std::unexpected(description(TelegramRemoteActionJournalError::invalidState));
        });
    store.reset();
    co_await reconciling;
  };
  // If the lane does not take the operation, the claimed record must still be closed, so the
  // refusal is recorded as a terminal rejection.
  if (!claim || !executionLane_->submit(pending.actionID, std::move(operation)))
    co_return rejectRemoteLifecycleAction(pending, reporter, Refusals::executionOwnershipUnavailable);
  context_.statusText.set(statusLine(*reporter, claim->latestEvent));
  // The answer reflects the record as it stood at admission, not the outcome of the action. Later
  // steps reach the record through the reporter.
  co_return remoteLifecycleCompletion(pending.clientID, claim->latestEvent, reporter->actionTitle());
}

}  // namespace velmora::mac
