// The Stop of a Build a server Start or Restart runs first: the request recorded, the private
// marker written and the command's task cancelled, so the engine ends the Build itself; the
// runner's settlement events while it does; and the Stop of a project's exact running Build, which
// tries the project Build before the server-start one.

#include "overview/overview_process_grouping.hpp"
#include "store/project_builds/project_builds_controller.hpp"

namespace velmora::mac {

namespace {
constexpr std::string_view kCancellingServerBuild = "Cancelling server Build";
// Shown on both paths where the marker could not be written; in each, the Build is left without a
// pending request, so a later Stop is not turned away as a duplicate.
constexpr std::string_view kRetrySafeServerStop = "Velmora is ready to retry the safe server Build stop";
}  // namespace

// Works on copies of the record map and the coordinator and publishes them only once the Stop can
// go through, so a refusal leaves the published state as it was. On false the completion is
// dropped uncalled, and the return value is the caller's only answer. A record takes one request
// at a time: a second Stop, or one after a terminal phase was observed, is refused.
bool ProjectBuildsController::requestAppOwnedLifecycleBuildCancellation(
    const AppOwnedBuildExecutionOwner& owner, const std::string& status,
    std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) {
  const auto found = appOwnedBuildLifecycleCommands().find(owner.id);
  if (found == appOwnedBuildLifecycleCommands().end() || !(found->second.owner == owner) ||
      found->second.isCancellationRequested || found->second.observedTerminalPhase)
    return false;
  auto commands = appOwnedBuildLifecycleCommands();
  auto& record = commands.at(owner.id);
  // 2: the launch is still held, so it never happens.
  if (record.controlProjectionFence && record.controlProjectionFence->isPending()) {
    // No marker is needed here, since the engine has not started. The coordinator is left alone
    // too; wasCancelledBeforeLaunch tells this ending apart from a Build that ran and was stopped.
    record.controlProjectionFence->cancel();
    record.isCancellationRequested = true;
    record.wasCancelledBeforeLaunch = true;
    if (settlementCompletion) record.cancellationSettlementCompletions.push_back(std::move(settlementCompletion));
    // Taken out before the map is moved away, because `record` refers into that map.
    const auto task = record.task;
    setAppOwnedBuildLifecycleCommands(std::move(commands));
    context_.statusText.set(status);
    if (task) task->cancel();
    return true;
  }
  // 3, 4.
  auto coordinator = appOwnedBuildExecutionCoordinator();
  // An active Build must have its request accepted by the coordinator. One that is registered but
  // not active goes on with the record's flag alone, and an owner the coordinator does not know is
  // refused.
  if (coordinator.isActive(owner.projectKey, owner.applicationName)) {
    if (!coordinator.requestCancellation(owner)) return false;
  } else if (!coordinator.isRegistered(owner)) {
    return false;
  }
  // The marker is written before anything is published or cancelled. If it fails, the
  // coordinator's accepted request exists only in the local copy and vanishes with it.
  if (!record.cancelFileURL || !writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*record.cancelFileURL)) {
    context_.statusText.set(std::string(kRetrySafeServerStop));
    return false;
  }
  // 5 to 7.
  record.isCancellationRequested = true;
  if (settlementCompletion) record.cancellationSettlementCompletions.push_back(std::move(settlementCompletion));
  const auto task = record.task;
  setAppOwnedBuildLifecycleCommands(std::move(commands));
  setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
  context_.statusText.set(status);
  // Cancelled last, so whatever reacts to the cancellation already finds the request in the record
  // and the coordinator.
  if (task) task->cancel();
  return true;
}

bool ProjectBuildsController::cancelAppOwnedLifecycleBuild(
    const std::string& projectRoot, const std::optional<std::string>& applicationName,
    const std::optional<std::string>& expectedOwnerID,
    std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) {
  auto owner = appOwnedBuildExecutionCoordinator().cancellableOwner(projectRoot, applicationName);
  // The projected owner is sought only while records exist; with none, the record lookup below
  // would fail anyway.
  if (!owner && !appOwnedBuildLifecycleCommands().empty())
    owner =
        exactProjectedAppOwnedBuildOwner(OverviewProcessGrouping::normalizedProjectPath(projectRoot), applicationName);
  // An expected owner id guards against a Stop meant for one Build reaching a later Build of the
  // same project and Application.
  if (!owner || (expectedOwnerID && *expectedOwnerID != owner->id)) return false;
  const auto found = appOwnedBuildLifecycleCommands().find(owner->id);
  if (found == appOwnedBuildLifecycleCommands().end() || !(found->second.owner == *owner)) return false;
  return requestAppOwnedLifecycleBuildCancellation(*owner, std::string(kCancellingServerBuild),
                                                   std::move(settlementCompletion));
}

ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult ProjectBuildsController::cancelExactAppOwnedBuild(
    const std::string& projectRoot, const std::string& applicationName,
    const std::optional<std::string>& expectedOwnerID,
    std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) {
  using Kind = ExactAppOwnedBuildCancellationDispatchResult::Kind;
  // A project Build that has not ended decides the answer alone: if it refuses, the server-start
  // Build is not tried. One with an observed terminal phase is passed over.
  if (const auto exact = exactIDEProjectBuildCommand(projectRoot, applicationName);
      exact && !exact->second.observedTerminalPhase) {
    if (expectedOwnerID && *expectedOwnerID != exact->second.ownerID)
      return {Kind::rejected, "Build ownership changed before its Stop request could be applied."};
    if (requestIDEProjectBuildCancellation(exact->first, exact->second, "Cancelling Build Project",
                                           std::move(settlementCompletion)))
      return {Kind::accepted, ""};
    return {Kind::rejected, "Project Build could not accept another Stop request."};
  }
  // notFound means that neither the coordinator nor the records show a Build. Once one is shown, a
  // failed Stop becomes rejected, as when its record already carries a request.
  if (!appOwnedBuildExecutionCoordinator().isActive(projectRoot, applicationName) &&
      (appOwnedBuildLifecycleCommands().empty() ||
       !exactProjectedAppOwnedBuildOwner(OverviewProcessGrouping::normalizedProjectPath(projectRoot), applicationName)))
    return {Kind::notFound, ""};
  if (cancelAppOwnedLifecycleBuild(projectRoot, applicationName, expectedOwnerID, std::move(settlementCompletion)))
    return {Kind::accepted, ""};
  return {Kind::rejected, "Server Build could not accept another Stop request."};
}

// Events without an owner, for a replaced record or after a terminal phase are ignored, so a late
// one cannot reopen a finished Build's state.
void ProjectBuildsController::acceptAppOwnedBuildCooperativeSettlementEvent(
    const EngineCommandCooperativeSettlementEvent& event, const std::optional<AppOwnedBuildExecutionOwner>& owner) {
  if (!owner) return;
  const auto found = appOwnedBuildLifecycleCommands().find(owner->id);
  if (found == appOwnedBuildLifecycleCommands().end() || !(found->second.owner == *owner) ||
      found->second.observedTerminalPhase)
    return;
  // Both halves of a taken request: the coordinator's mark and the record's flag.
  const auto markRequested = [this, &owner]() {
    // Each half is checked before it is set, so repeated events publish nothing new. If the
    // coordinator refuses, the record's flag stays as it was.
    if (!appOwnedBuildExecutionCoordinator().isCancellationRequested(*owner)) {
      auto coordinator = appOwnedBuildExecutionCoordinator();
      if (!coordinator.requestCancellation(*owner)) return false;
      setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
    }
    if (!appOwnedBuildLifecycleCommands().at(owner->id).isCancellationRequested) {
      auto commands = appOwnedBuildLifecycleCommands();
      commands.at(owner->id).isCancellationRequested = true;
      setAppOwnedBuildLifecycleCommands(std::move(commands));
    }
    return true;
  };
  using EventKind = EngineCommandCooperativeSettlementEvent::Kind;
  switch (event.kind) {
    case EventKind::markerRequested:
      (void)markRequested();
      return;
    case EventKind::markerWriteFailed: {
      // Copied, because `found` points into the published map, which markRequested may replace.
      const auto marker = found->second.cancelFileURL;
      if (marker && writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*marker)) {
        if (markRequested()) context_.statusText.set(std::string(kCancellingServerBuild));
        return;
      }
      // The second write failed as well, so both halves of the request and any delayed mark are
      // withdrawn; a flag left set would make the next Stop be refused.
      auto commands = appOwnedBuildLifecycleCommands();
      commands.at(owner->id).isCancellationRequested = false;
      setAppOwnedBuildLifecycleCommands(std::move(commands));
      if (auto coordinator = appOwnedBuildExecutionCoordinator(); coordinator.clearCancellationRequest(*owner))
        setAppOwnedBuildExecutionCoordinator(std::move(coordinator));
      if (delayedAppOwnedBuildSettlementOwnerIDs().contains(owner->id)) {
        auto delayed = delayedAppOwnedBuildSettlementOwnerIDs();
        delayed.erase(owner->id);
        delayedAppOwnedBuildSettlementOwnerIDs.set(std::move(delayed));
      }
      context_.statusText.set(std::string(kRetrySafeServerStop));
      return;
    }
    case EventKind::settlementDelayed:
      // A delay counts only while a Stop is pending; after a withdrawn request it would mark a
      // Build nobody is stopping.
      if (!found->second.isCancellationRequested) return;
      if (!delayedAppOwnedBuildSettlementOwnerIDs().contains(owner->id)) {
        auto delayed = delayedAppOwnedBuildSettlementOwnerIDs();
        delayed.insert(owner->id);
        delayedAppOwnedBuildSettlementOwnerIDs.set(std::move(delayed));
      }
      context_.statusText.set("Velmora is still checking the safe server Build stop");
      return;
  }
}

}  // namespace velmora::mac
