// Stop and Reload requests that arrive once a Start's or Restart's Build has completed while the
// same engine command goes on to launch the server. They do not run a command of their own: they
// wait behind the launching command, a Stop is passed into it through its cancel marker, and once
// the command has ended a launch that the Stop did end settles that Stop on the spot.

#include "overview/overview_process_grouping.hpp"
#include "server_ops/server_action_progress.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/project_builds/project_builds_support.hpp"

namespace velmora::mac {

namespace {

using project_builds::valueIn;

std::string trimmed(std::string_view text) { return project_builds::trimmedText(text); }

bool startsServer(OverviewServerAction action) {
  return action == OverviewServerAction::start || action == OverviewServerAction::restart;
}

}  // namespace

std::optional<std::string> ProjectBuildsController::currentPostBuildServerStopOwnerID(
    const std::string& lifecycleKey, const std::string& projectRoot, const std::string& applicationName) const {
  const auto& phases = neighbours_.serverLifecycle().serverLifecyclePhases();
  const auto phaseID = phases.phaseID(lifecycleKey);
  // The empty phase has to be ruled out first: without that test a missing phase and a missing
  // eligibility entry would compare as equal, and a key with no launch at all would pass.
  if (!phaseID || valueIn(phases.postBuildStopEligiblePhaseIDs, lifecycleKey) != phaseID) return std::nullopt;
  const auto ownerID = valueIn(phases.postBuildStopEligibleOwnerIDs, lifecycleKey);
  if (!ownerID) return std::nullopt;
  const auto record = appOwnedBuildLifecycleCommands().find(*ownerID);
  if (record == appOwnedBuildLifecycleCommands().end()) return std::nullopt;
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmed(applicationName);
  // The key is derived again from the cleaned path and name, so a caller cannot pair the key of
  // one server with the project of another.
  if (root.empty() || application.empty() || OverviewProcessGrouping::lifecycleKey(root, application) != lifecycleKey)
    return std::nullopt;
  const auto& command = record->second;
  const auto& owner = command.owner;
  if (owner.id != *ownerID || owner.projectKey != root || owner.applicationName != application ||
      !startsServer(owner.action) || command.lifecyclePhaseID != phaseID)
    return std::nullopt;
  // The eligibility entry alone is not enough; the record must also hold a successful terminal
  // phase. Before that a Stop still concerns the Build, not the server launch.
  if (!command.observedTerminalPhase || !completesPrelaunchSuccessfully(*command.observedTerminalPhase))
    return std::nullopt;
  return ownerID;
}

bool ProjectBuildsController::queuePostBuildServerActionIfNeeded(
    PendingStartingServerAction request, const std::string& lifecycleKey,
    const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity) {
  const auto action = request.action;
  const bool stop = action == OverviewServerAction::stop;
  // False means the request was not taken and nothing was changed, so the caller can handle it
  // another way. That is why each refusal stands ahead of the first call that alters the queue.
  // Restart is the action behind a Reload.
  if ((!stop && action != OverviewServerAction::restart) || request.dryRun) return false;
  const auto& phases = neighbours_.serverLifecycle().serverLifecyclePhases();
  const auto phaseID = phases.phaseID(lifecycleKey);
  if (!phaseID || valueIn(phases.postBuildStopEligiblePhaseIDs, lifecycleKey) != phaseID) return false;
  const auto ownerID =
      currentPostBuildServerStopOwnerID(lifecycleKey, request.ide.projectRoot(), request.applicationName);
  if (!ownerID) return false;
  // A waiting Stop refuses both kinds of request. A waiting Reload refuses another Reload but lets
  // a Stop through, which then replaces it.
  if (neighbours_.serverLifecycle().isQueuedServerStopPending(lifecycleKey) ||
      (!stop && neighbours_.serverLifecycle().isQueuedServerRestartPending(lifecycleKey)))
    return false;

  // Which launch the request waits behind: the replacement of a restarted server, or a first start.
  const bool restarting = neighbours_.serverLifecycle().restartingServerKeys().contains(lifecycleKey);
  std::optional<ServerActionSafetyTargetIdentity> source;
  if (restarting) {
    source = valueIn(phases.restartSourceIdentities, lifecycleKey);
    if (!source || source->lifecycleKey != lifecycleKey) return false;
    // During a restart the old server may still be visible. With source instance A, a Stop that
    // observed A or nothing waits here for the replacement; one that observed B already names a
    // different process and is left to the caller.
    if (stop && observedIdentity && observedIdentity->lifecycleKey == source->lifecycleKey &&
        observedIdentity->processInstanceID != source->processInstanceID)
      return false;
    request.processBinding = PendingServerActionProcessBinding::replacement(*source);
  } else if (neighbours_.serverLifecycle().startingServerKeys().contains(lifecycleKey)) {
    // A first start has no old server, so an observed process means the Stop already has an exact
    // target and need not wait for one.
    if (stop && observedIdentity) return false;
    request.processBinding = PendingServerActionProcessBinding::firstExactProcess();
  } else {
    return false;
  }

  request.dryRun = false;
  // A Stop keeps the intent it came with or gets an explicit none; a Reload carries no Build
  // cancellation at all.
  if (stop)
    request.remoteAppOwnedBuildCancellationIntent =
        request.remoteAppOwnedBuildCancellationIntent.value_or(RemoteAppOwnedBuildCancellationIntent::none());
  else
    request.remoteAppOwnedBuildCancellationIntent.reset();
  // completePostBuildServerStopAfterCommandTerminalIfNeeded later compares this ID, so a Stop
  // queued for one launch cannot settle another.
  request.sourceLifecyclePhaseID = phaseID;
  request.ownsRestartingPresentationMarker = false;
  // These copies are needed after the request itself has been moved into a queue.
  const auto projectRoot = request.ide.projectRoot();
  const auto applicationName = request.applicationName;
  const auto progress = request.lifecycleProgress;

  // Only a Reload can be queued here already (a Stop refuses above); the newer request replaces it.
  neighbours_.supersedeQueuedServerAction(lifecycleKey);

  // Only a Reload whose process is already known and current qualifies, and during a restart that
  // process must not be the one being replaced. `source` is set whenever `restarting` is true, so
  // it may be dereferenced here. Such a Reload waits for the running operation, not for a process
  // to appear.
  const bool bindsExactProcess = !stop && observedIdentity &&
                                 (!restarting || (observedIdentity->lifecycleKey == source->lifecycleKey &&
                                                  observedIdentity->processInstanceID != source->processInstanceID)) &&
                                 neighbours_.serverLifecycle().isCurrentServerIdentity(*observedIdentity);
  if (bindsExactProcess) {
    neighbours_.deferServerAction(lifecycleKey, DeferredServerAction{std::move(request), *observedIdentity,
                                                                     DeferredServerActionWaitReason::velmoraOperation});
    neighbours_.restartProcessPollingLoopForCadenceChange();
    context_.statusText.set("Reload queued — waiting for the current Velmora operation.");
    if (progress)
      progress(RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::velmoraOperation), std::nullopt);
    neighbours_.lifecycleProjectionChanged();
    return true;
  }

  // The Stop must be queued before the launching command is cancelled, because the completion
  // looks for a pending Stop once that command has ended.
  neighbours_.queueStartingServerAction(lifecycleKey, std::move(request));
  if (stop)
    (void)requestPostBuildServerStopCancellationIfNeeded(*ownerID, projectRoot, applicationName, lifecycleKey,
                                                         *phaseID);
  context_.statusText.set(std::string(stop ? "Stop" : "Reload") +
                          (restarting ? " queued for restarted server" : " queued for starting server"));
  if (progress)
    progress(RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::safetyVerification), std::nullopt);
  neighbours_.lifecycleProjectionChanged();
  neighbours_.restartProcessPollingLoopForCadenceChange();
  return true;
}

bool ProjectBuildsController::requestPostBuildServerStopCancellationIfNeeded(const std::string& ownerID,
                                                                             const std::string& projectRoot,
                                                                             const std::string& applicationName,
                                                                             const std::string& lifecycleKey,
                                                                             const std::string& lifecyclePhaseID) {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmed(applicationName);
  if (root.empty() || application.empty()) return false;
  const auto& phases = neighbours_.serverLifecycle().serverLifecyclePhases();
  if (phases.phaseID(lifecycleKey) != lifecyclePhaseID ||
      valueIn(phases.postBuildStopEligiblePhaseIDs, lifecycleKey) != lifecyclePhaseID ||
      valueIn(phases.postBuildStopEligibleOwnerIDs, lifecycleKey) != ownerID)
    return false;
  const auto found = appOwnedBuildLifecycleCommands().find(ownerID);
  if (found == appOwnedBuildLifecycleCommands().end()) return false;
  auto record = found->second;
  const auto& owner = record.owner;
  if (owner.id != ownerID || owner.projectKey != root || owner.applicationName != application ||
      !startsServer(owner.action) || record.lifecyclePhaseID != lifecyclePhaseID)
    return false;
  // The flag makes a repeated Stop a no-op: the marker is written and the task cancelled once,
  // until the completion resets the flag.
  if (!record.observedTerminalPhase || !completesPrelaunchSuccessfully(*record.observedTerminalPhase) ||
      record.isPostBuildServerStopRequested)
    return false;

  record.isPostBuildServerStopRequested = true;
  // Without a written marker the engine would finish the launch: the completion then refuses and
  // the queued Stop runs on its own once the server shows.
  record.isPostBuildServerStopCancellationMarkerConfirmed =
      record.cancelFileURL && writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*record.cancelFileURL).has_value();
  // Taken out before the record is moved. The cancel comes last, so code that reacts to it finds
  // both flags stored and the marker already attempted.
  const auto task = record.task;
  auto commands = appOwnedBuildLifecycleCommands();
  commands.insert_or_assign(ownerID, std::move(record));
  setAppOwnedBuildLifecycleCommands(std::move(commands));
  if (task) task->cancel();
  // True says that the Stop was recorded, not that the marker was written; the confirmed flag in
  // the record tells that.
  return true;
}

bool ProjectBuildsController::completePostBuildServerStopAfterCommandTerminalIfNeeded(
    const AppOwnedBuildExecutionOwner& owner, const std::string& lifecycleKey) {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(owner.projectKey);
  const auto application = trimmed(owner.applicationName);
  if (root.empty() || application.empty() || !startsServer(owner.action) ||
      OverviewProcessGrouping::lifecycleKey(root, application) != lifecycleKey)
    return false;
  // This has to run before finishAppOwnedBuildLifecycleCommand for the same owner. The finish
  // erases the record and clears the matching eligibility, after which this method could only
  // return false and the Stop would remain queued.
  const auto found = appOwnedBuildLifecycleCommands().find(owner.id);
  if (found == appOwnedBuildLifecycleCommands().end() || !(found->second.owner == owner)) return false;
  const auto& record = found->second;
  if (!record.observedTerminalPhase || !completesPrelaunchSuccessfully(*record.observedTerminalPhase) ||
      !record.isPostBuildServerStopRequested || !record.isPostBuildServerStopCancellationMarkerConfirmed ||
      !record.task || !record.task->isCancelled() || !record.lifecyclePhaseID)
    return false;
  // Copied, because `record` refers into the stored commands, which are replaced further down.
  const auto phaseID = *record.lifecyclePhaseID;
  const auto& phases = neighbours_.serverLifecycle().serverLifecyclePhases();
  if (phases.phaseID(lifecycleKey) != phaseID ||
      valueIn(phases.postBuildStopEligiblePhaseIDs, lifecycleKey) != phaseID ||
      valueIn(phases.postBuildStopEligibleOwnerIDs, lifecycleKey) != owner.id)
    return false;
  // The queued request must still be a Stop for this launch, project and application. If it has
  // been taken from the queue or replaced, there is nothing to settle here.
  const auto* pending = neighbours_.serverLifecycle().pendingStartingServerAction(lifecycleKey);
  if (!pending || pending->action != OverviewServerAction::stop || pending->sourceLifecyclePhaseID != phaseID ||
      OverviewProcessGrouping::normalizedProjectPath(pending->ide.projectRoot()) != owner.projectKey ||
      trimmed(pending->applicationName) != owner.applicationName)
    return false;

  auto commands = appOwnedBuildLifecycleCommands();
  auto& updated = commands.at(owner.id);
  // Both flags are cleared and stored before the Stop is settled, so a second call for the same
  // owner is refused above and the launch is settled once.
  updated.isPostBuildServerStopRequested = false;
  updated.isPostBuildServerStopCancellationMarkerConfirmed = false;
  setAppOwnedBuildLifecycleCommands(std::move(commands));
  neighbours_.settleServerLaunchStoppedAfterBuild(lifecycleKey);
  return true;
}

}  // namespace velmora::mac
