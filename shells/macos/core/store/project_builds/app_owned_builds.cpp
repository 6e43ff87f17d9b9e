// The record of a Build that a Start or Restart runs before launching the server: its owner's
// registration, the reaction to each execution event (remote intent window, post-Build
// eligibility, the first terminal phase and the Stops waiting for it) and the finish.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/project_builds/project_builds_support.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
constexpr std::int64_t kRemoteIntentWindowRetentionMs = 1'800'000;
constexpr std::size_t kRemoteIntentWindowLimit = 32;
constexpr std::string_view kUnconfirmedBuildCancellation = "Server Build cancellation was not confirmed.";

using project_builds::nowUnixMilliseconds;
using project_builds::trimmedText;
using project_builds::valueIn;

std::string lifecycleKeyOf(const AppOwnedBuildExecutionOwner& owner) {
  return OverviewProcessGrouping::lifecycleKey(owner.projectKey, owner.applicationName);
}
}  // namespace

OverviewServerActionDispatchResult appOwnedBuildCancellationSettlement(
    const std::optional<AppOwnedBuildExecutionPhase>& terminalPhase, bool wasCancelledBeforeLaunch,
    const std::string& unconfirmedMessage) {
  using Phase = AppOwnedBuildExecutionPhase;
  // The order of the tests decides. A cancel before launch is accepted whatever phase was seen,
  // and so is a stopped Build. A completed or not required Build had ended before the Stop could
  // act. An empty phase equals none of these and falls through to the caller's message, as does a
  // phase not named here.
  if (wasCancelledBeforeLaunch || terminalPhase == Phase::stopped)
    return OverviewServerActionDispatchResult::accepted();
  if (terminalPhase == Phase::notRequired || terminalPhase == Phase::completed)
    return OverviewServerActionDispatchResult::completedBeforeCancellation();
  if (terminalPhase == Phase::cancellationFailed)
    return OverviewServerActionDispatchResult::rejected("Build cancellation could not be completed safely.");
  return OverviewServerActionDispatchResult::rejected(unconfirmedMessage);
}

bool ProjectBuildsController::registerAppOwnedBuildExecutionOwner(const AppOwnedBuildExecutionOwner& owner) {
  auto coordinator = appOwnedBuildExecutionCoordinator();
  // The owner is registered on a copy of the coordinator, so a refusal leaves the published one
  // unchanged.
  if (!coordinator.registerOwner(owner)) return false;
  setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
  return true;
}

// ---- Remote intent windows ---------------------------------------------------------------------------

std::vector<AppOwnedBuildRemoteIntentWindow> ProjectBuildsController::pruneAppOwnedBuildRemoteIntentWindows(
    const std::string& lifecycleKey, std::int64_t nowUnixMs) {
  const auto found = appOwnedBuildRemoteIntentWindowsByLifecycleKey_.find(lifecycleKey);
  if (found == appOwnedBuildRemoteIntentWindowsByLifecycleKey_.end()) return {};
  // Age counts from the end of a window, so an open one is not dropped here however old it is.
  // With now at 2,000,000 the cutoff is 200,000: a window that ended at 199,999 goes, one that
  // ended at exactly 200,000 stays.
  std::erase_if(found->second, [nowUnixMs](const AppOwnedBuildRemoteIntentWindow& window) {
    return window.endedAtUnixMs && *window.endedAtUnixMs < nowUnixMs - kRemoteIntentWindowRetentionMs;
  });
  // Copied before the map entry may be erased, because erasing it destroys the vector that `found`
  // refers to.
  auto kept = found->second;
  if (kept.empty()) appOwnedBuildRemoteIntentWindowsByLifecycleKey_.erase(found);
  return kept;
}

void ProjectBuildsController::beginAppOwnedBuildRemoteIntentWindow(const std::string& ownerID,
                                                                   const std::string& projectRoot,
                                                                   const std::string& applicationName,
                                                                   std::int64_t startedAtUnixMs) {
  const auto key = OverviewProcessGrouping::lifecycleKey(projectRoot, applicationName);
  auto windows = pruneAppOwnedBuildRemoteIntentWindows(key, startedAtUnixMs);
  // A repeated started event for the same owner opens no second window. Returning here loses
  // nothing, since pruning has already updated the map itself.
  if (std::ranges::any_of(windows, [&](const auto& window) { return window.ownerID == ownerID; })) return;
  // If 32 windows were kept, this makes 33 and the loop below erases the first ended one. If all
  // 33 are open, none gives way and the list stays above the limit.
  windows.push_back({ownerID, startedAtUnixMs, std::nullopt, std::nullopt});
  // Only ended windows give way, oldest first; an open one still maps a remote Stop to its Build.
  for (auto it = windows.begin(); windows.size() > kRemoteIntentWindowLimit && it != windows.end();)
    it = it->endedAtUnixMs ? windows.erase(it) : std::next(it);
  appOwnedBuildRemoteIntentWindowsByLifecycleKey_.insert_or_assign(key, std::move(windows));
}

void ProjectBuildsController::closeAppOwnedBuildRemoteIntentWindow(const AppOwnedBuildExecutionOwner& owner,
                                                                   std::optional<AppOwnedBuildExecutionPhase> phase,
                                                                   std::int64_t nowUnixMs) {
  const auto found = appOwnedBuildRemoteIntentWindowsByLifecycleKey_.find(lifecycleKeyOf(owner));
  if (found == appOwnedBuildRemoteIntentWindowsByLifecycleKey_.end()) return;
  auto& windows = found->second;
  const auto last = std::ranges::find_if(windows.rbegin(), windows.rend(),
                                         [&](const auto& window) { return window.ownerID == owner.id; });
  if (last == windows.rend()) return;
  // The first end time wins, so the finish does not move the one set by the terminal event. The
  // maximum covers a clock that was set back: started at 5000 and closed at 4900, the window ends
  // at 5000 rather than before its start.
  if (!last->endedAtUnixMs) last->endedAtUnixMs = std::max(nowUnixMs, last->startedAtUnixMs);
  // Filled in separately from the end time, so a window closed without a phase can still receive
  // one from a later call.
  if (!last->terminalPhase && phase) last->terminalPhase = phase;
}

std::vector<AppOwnedBuildRemoteIntentWindow> ProjectBuildsController::appOwnedBuildRemoteIntentWindows(
    const std::string& lifecycleKey) const {
  // Reads without pruning, so the result may still contain windows past their retention time.
  return valueIn(appOwnedBuildRemoteIntentWindowsByLifecycleKey_, lifecycleKey)
      .value_or(std::vector<AppOwnedBuildRemoteIntentWindow>{});
}

RemoteAppOwnedBuildCancellationIntent ProjectBuildsController::remoteAppOwnedBuildCancellationIntent(
    std::int64_t createdAtUnixMs, const std::string& projectRoot, const std::string& applicationName) {
  const auto key = OverviewProcessGrouping::lifecycleKey(projectRoot, trimmedText(applicationName));
  const std::int64_t now = nowUnixMilliseconds();
  // Expired windows are removed first, so a Stop created during one of them can no longer be
  // matched to that Build. An empty key looks up nothing and resolves against an empty list.
  const auto windows =
      key.empty() ? std::vector<AppOwnedBuildRemoteIntentWindow>{} : pruneAppOwnedBuildRemoteIntentWindows(key, now);
  return AppOwnedBuildRemoteIntentResolution::byTime(
      createdAtUnixMs, windows, {now, static_cast<std::int64_t>(appOwnedBuildRemoteIntentProcessStartedAtUnixMs_)},
      exactAppOwnedBuildOwnerID(projectRoot, applicationName).has_value());
}

RemoteAppOwnedBuildCancellationIntent ProjectBuildsController::remoteAppOwnedBuildCancellationIntent(
    const TelegramRemotePendingAction& action, const std::string& projectRoot, const std::string& applicationName) {
  return AppOwnedBuildRemoteIntentResolution::forStop(action, [&](std::int64_t observedAtUnixMs) {
    return remoteAppOwnedBuildCancellationIntent(observedAtUnixMs, projectRoot, applicationName);
  });
}

// ---- Execution events ----------------------------------------------------------------------------------

void ProjectBuildsController::noteAppOwnedBuildPostBuildEligibility(const AppOwnedBuildExecutionEvent& event,
                                                                    const AppOwnedBuildExecutionOwner& owner) {
  const auto record = appOwnedBuildLifecycleCommands().find(owner.id);
  if (record == appOwnedBuildLifecycleCommands().end() || !(record->second.owner == owner) ||
      !record->second.lifecyclePhaseID)
    return;
  const auto phaseID = *record->second.lifecyclePhaseID;
  const auto key = lifecycleKeyOf(owner);
  bool launching = false;
  // A restart needs its key among the restarting servers and a recorded source identity for that
  // same key. A start must be among the starting servers and not also be restarting, so one launch
  // is not taken for the other.
  if (owner.action == OverviewServerAction::restart) {
    const auto& sources = neighbours_.serverLifecycle().serverLifecyclePhases().restartSourceIdentities;
    const auto source = sources.find(key);
    launching = neighbours_.serverLifecycle().restartingServerKeys().contains(key) && source != sources.end() &&
                source->second.lifecycleKey == key;
  } else if (owner.action == OverviewServerAction::start) {
    launching = neighbours_.serverLifecycle().startingServerKeys().contains(key) &&
                !neighbours_.serverLifecycle().restartingServerKeys().contains(key);
  }
  // The phase ID ties the event to one launch. A late event from an earlier launch with the same
  // key fails here, before it can raise the memory warning or mark the newer launch as stoppable.
  if (!launching || neighbours_.serverLifecycle().serverLifecyclePhases().phaseID(key) != phaseID) return;
  if (event.phase == AppOwnedBuildExecutionPhase::notRequired &&
      event.reason == AppOwnedBuildExecutionReason::lowMemory) {
    neighbours_.addServerStartMemoryWarning(ServerActionSafetyAlert{
        makeUUID(), "Starting with existing compiled output",
        "Before-launch Build for " + owner.applicationName + " in " + owner.projectKey +
            " was skipped because memory is insufficient. Server startup will use existing compiled output, which "
            "may be stale.",
        std::nullopt, false});
  }
  if (!neighbours_.markPostBuildStopEligible(key, phaseID, owner.id)) return;
  neighbours_.lifecycleProjectionChanged();
  neighbours_.restartProcessPollingLoopForCadenceChange();
}

void ProjectBuildsController::acceptAppOwnedBuildExecutionEvents(const std::vector<AppOwnedBuildExecutionEvent>& events,
                                                                 const AppOwnedBuildExecutionOwner& owner) {
  if (events.empty()) return;
  // The whole batch works on one local copy, published once after the loop. Events the coordinator
  // refuses are skipped without side effects, and if it refuses them all nothing is published.
  auto coordinator = appOwnedBuildExecutionCoordinator();
  std::vector<std::function<void()>> deferred;
  bool accepted = false;
  for (const auto& event : events) {
    if (!coordinator.accept(event, owner)) continue;
    accepted = true;
    const auto now = nowUnixMilliseconds();
    if (event.phase == AppOwnedBuildExecutionPhase::started) {
      beginBuildPresentationProcessEvidenceGeneration(owner.projectKey);
      beginAppOwnedBuildRemoteIntentWindow(owner.id, owner.projectKey, owner.applicationName, now);
      // A Stop accepted before the Build started also marks the new activity.
      const auto record = appOwnedBuildLifecycleCommands().find(owner.id);
      // The request goes to the local copy, because a change made to the published coordinator
      // here would be overwritten when the copy is stored after the loop.
      if (record != appOwnedBuildLifecycleCommands().end() && record->second.isCancellationRequested)
        (void)coordinator.requestCancellation(owner);
      continue;
    }
    closeAppOwnedBuildRemoteIntentWindow(owner, event.phase, now);
    fenceBuildPresentationProcessEvidenceAfterTerminal(owner.projectKey);
    if (completesPrelaunchSuccessfully(event.phase) &&
        (owner.action == OverviewServerAction::start || owner.action == OverviewServerAction::restart))
      noteAppOwnedBuildPostBuildEligibility(event, owner);
    const auto record = appOwnedBuildLifecycleCommands().find(owner.id);
    // The first terminal phase sticks. If completed is followed by another accepted terminal
    // event, the record keeps completed and the waiting Stops are not settled a second time.
    if (record == appOwnedBuildLifecycleCommands().end() || !(record->second.owner == owner) ||
        record->second.observedTerminalPhase)
      continue;
    auto commands = appOwnedBuildLifecycleCommands();
    auto& command = commands.at(owner.id);
    command.observedTerminalPhase = event.phase;
    const auto result =
        appOwnedBuildCancellationSettlement(event.phase, false, std::string(kUnconfirmedBuildCancellation));
    // Taking the completions out of the record hands them over exactly once:
    // finishAppOwnedBuildLifecycleCommand settles whatever is left there and finds none of these.
    auto completions = std::exchange(command.cancellationSettlementCompletions, {});
    auto gate = command.buildTerminalGate;
    setAppOwnedBuildLifecycleCommands(std::move(commands));
    // Opened after the commands are stored, so whoever waits at the gate finds the terminal phase
    // already recorded.
    if (gate) gate->open();
    for (auto& completion : completions)
      deferred.push_back([completion = std::move(completion), result] { completion(result); });
  }
  if (accepted) setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
  // Called only now, so a completion that reads the store sees the whole batch.
  for (const auto& call : deferred) call();
}

void ProjectBuildsController::finishAppOwnedBuildLifecycleCommand(const AppOwnedBuildExecutionOwner& owner) {
  if (auto coordinator = appOwnedBuildExecutionCoordinator(); coordinator.finish(owner))
    setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
  // A second finish for the same owner finds no record and stops here, so completions and cleanup
  // do not run twice.
  const auto found = appOwnedBuildLifecycleCommands().find(owner.id);
  if (found == appOwnedBuildLifecycleCommands().end() || !(found->second.owner == owner)) return;
  auto record = found->second;
  auto effective = record.observedTerminalPhase;
  // This substitute is meant for the window only: a Build cancelled before launch reported no
  // phase, yet its window should read stopped. The settlement below gets the observed phase and
  // the flag separately and reaches accepted by itself.
  if (!effective && record.wasCancelledBeforeLaunch) effective = AppOwnedBuildExecutionPhase::stopped;
  closeAppOwnedBuildRemoteIntentWindow(owner, effective, nowUnixMilliseconds());
  const auto result = appOwnedBuildCancellationSettlement(record.observedTerminalPhase, record.wasCancelledBeforeLaunch,
                                                          std::string(kUnconfirmedBuildCancellation));
  auto completions = std::exchange(record.cancellationSettlementCompletions, {});
  if (delayedAppOwnedBuildSettlementOwnerIDs().contains(owner.id)) {
    auto delayed = delayedAppOwnedBuildSettlementOwnerIDs();
    delayed.erase(owner.id);
    delayedAppOwnedBuildSettlementOwnerIDs.set(std::move(delayed));
  }
  if (record.controlProjectionFence) record.controlProjectionFence->cancel();
  // The record leaves the store before the gate opens, so a waiter that resumes does not find a
  // command that has already ended. The local copy keeps the gate and the cancel file path usable
  // until the end.
  auto commands = appOwnedBuildLifecycleCommands();
  commands.erase(owner.id);
  setAppOwnedBuildLifecycleCommands(std::move(commands));
  if (record.buildTerminalGate) record.buildTerminalGate->open();
  if (record.lifecyclePhaseID) {
    const auto key = lifecycleKeyOf(owner);
    const auto& phases = neighbours_.serverLifecycle().serverLifecyclePhases();
    // Both owner and phase must still match. A newer launch with the same key may have set its own
    // eligibility by now, and clearing that would take away its Stop.
    if (valueIn(phases.postBuildStopEligibleOwnerIDs, key) == owner.id &&
        valueIn(phases.postBuildStopEligiblePhaseIDs, key) == record.lifecyclePhaseID) {
      neighbours_.clearPostBuildStopEligibility(key);
      neighbours_.lifecycleProjectionChanged();
    }
  }
  // A post-Build Stop takes the marker path from the stored record, which is gone by now, so no
  // marker can be requested in the directory being removed.
  removeCancelFileDirectory(record.cancelFileURL);
  for (auto& completion : completions) completion(result);
}

}  // namespace velmora::mac
