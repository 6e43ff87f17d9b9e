// The store's server lifecycle phases and the requests queued behind a starting server or bound to
// one exact server process: opening and undoing a phase, which action its markers let run, and
// how a queued request ends (superseded or cancelled), always told to its caller exactly once.

#include <algorithm>

#include "runner/output_retention.hpp"
#include "server_ops/server_action_progress.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "store/failure_alerts.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Only the local caller gets this text. The remote requester of a displaced request receives the
// superseded outcome with no message beside it.
const std::string kSupersededMessage = "Queued action was superseded by a newer request.";

// Ends a request already taken out of its queue: its restarting marker first, then the remote
// requester, then the local caller.
void endQueuedRequest(const PendingStartingServerAction& request, const std::string& lifecycleKey,
                      const std::optional<std::string>& cancelMessage,
                      Published<std::set<std::string>>& restartingKeys) {
  // The marker is removed only if this request owns it, so ending a queued stop leaves alone a
  // restarting marker that belongs to something else. Removal here does not call
  // lifecycleProjectionChanged; a caller that needs the projection refreshed has to do that
  // itself.
  if (request.ownsRestartingPresentationMarker && restartingKeys().contains(lifecycleKey)) {
    auto keys = restartingKeys();
    keys.erase(lifecycleKey);
    restartingKeys.set(std::move(keys));
  }
  // The presence of cancelMessage selects the ending. With a message, both listeners hear of a
  // cancellation and get that text; without one, the request counts as superseded. The early
  // return keeps the two endings exclusive, so one call never runs a callback twice. Either
  // callback may be empty, and an empty std::function throws when called, hence the checks.
  if (cancelMessage) {
    if (request.lifecycleProgress)
      request.lifecycleProgress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled),
                                cancelMessage);
    if (request.executionCompletion)
      request.executionCompletion(OverviewServerActionDispatchResult::rejected(*cancelMessage));
    return;
  }
  if (request.lifecycleProgress)
    request.lifecycleProgress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::superseded),
                              std::nullopt);
  if (request.executionCompletion)
    request.executionCompletion(OverviewServerActionDispatchResult::rejected(kSupersededMessage));
}

// The result tells the caller whether the set really differed, and callers use it to decide
// whether the lifecycle projection has to be refreshed. An equal value is not published again.
bool publishIfChanged(Published<std::set<std::string>>& published, std::set<std::string> value) {
  if (published() == value) return false;
  published.set(std::move(value));
  return true;
}

// Works on a copy and publishes the whole set. With {a} published, switching b on publishes {a, b}
// and returns true; doing it again returns false and publishes nothing. Switching off a key that
// is absent is likewise a no-op.
bool setPublishedMarker(Published<std::set<std::string>>& published, const std::string& key, bool on) {
  auto keys = published();
  if (on)
    keys.insert(key);
  else
    keys.erase(key);
  return publishIfChanged(published, std::move(keys));
}

}  // namespace

// Opens a phase by handing copies of the three marker sets to the phase store, which edits them,
// and then publishing whatever differs. The returned phase ID is what
// cancelOverviewServerLifecycleBeforeCommand later takes to undo the phase. A dry run gets no ID
// and touches no marker.
std::optional<std::string> ServerLifecycleController::startOverviewServerLifecyclePhase(
    OverviewServerAction action, const std::string& lifecycleKey, bool dryRun,
    const std::optional<ServerActionSafetyTargetIdentity>& stopSourceIdentity,
    const std::optional<ServerActionSafetyTargetIdentity>& restartSourceIdentity) {
  if (dryRun) return std::nullopt;
  OverviewServerLifecycleMarkers markers{overviewStartingServerKeys(), overviewStoppingServerKeys(),
                                         overviewRestartingServerKeys()};
  auto phaseID = overviewServerLifecyclePhases_.start(action, lifecycleKey, false, stopSourceIdentity,
                                                      restartSourceIdentity, makeUUID(), markers);
  // Starting and restarting changes feed the projection refresh below. A change to the stopping
  // set is published, but its result is dropped and does not trigger the refresh by itself.
  bool changed = publishIfChanged(overviewStartingServerKeys, std::move(markers.startingKeys));
  publishIfChanged(overviewStoppingServerKeys, std::move(markers.stoppingKeys));
  // The publish call stands to the left of the || on purpose: with the operands swapped, an
  // earlier change to the starting set would short-circuit the expression and the restarting set
  // would never be published.
  changed = publishIfChanged(overviewRestartingServerKeys, std::move(markers.restartingKeys)) || changed;
  if (changed) neighbours_.lifecycleProjectionChanged();
  return phaseID;
}

// Undoes a phase whose command has not been issued. The phase store decides whether the undo
// applies to this action and phase ID; if it declines, the edited marker copies are thrown away
// and the published sets and the lifecycle target stay as they are.
void ServerLifecycleController::cancelOverviewServerLifecycleBeforeCommand(
    OverviewServerAction action, const std::string& lifecycleKey, bool dryRun,
    const std::optional<std::string>& lifecyclePhaseID) {
  OverviewServerLifecycleMarkers markers{overviewStartingServerKeys(), overviewStoppingServerKeys(),
                                         overviewRestartingServerKeys()};
  if (!overviewServerLifecyclePhases_.cancelBeforeCommand(action, lifecycleKey, dryRun, lifecyclePhaseID, markers))
    return;
  bool changed = publishIfChanged(overviewStartingServerKeys, std::move(markers.startingKeys));
  publishIfChanged(overviewStoppingServerKeys, std::move(markers.stoppingKeys));
  changed = publishIfChanged(overviewRestartingServerKeys, std::move(markers.restartingKeys)) || changed;
  if (changed) neighbours_.lifecycleProjectionChanged();
  // The target goes last and only after an accepted undo. While it exists, overviewServerGroups
  // resolves this key through it instead of through the general list of IDEs.
  overviewServerLifecycleTargets_.erase(lifecycleKey);
}

// Busy means that one of the three published marker sets holds the key. Requests that are merely
// queued do not count here; canRunOverviewServerAction passes a pending stop separately.
bool ServerLifecycleController::isOverviewServerLifecycleBusy(const std::string& lifecycleKey) const {
  return overviewStartingServerKeys().contains(lifecycleKey) || overviewStoppingServerKeys().contains(lifecycleKey) ||
         overviewRestartingServerKeys().contains(lifecycleKey);
}

// Collects the current state for the phase store, which makes the decision: the markers, the
// combined busy flag, and whether a stop is already queued for this key. Nothing is changed by
// asking.
bool ServerLifecycleController::canRunOverviewServerAction(OverviewServerAction action,
                                                           const std::string& lifecycleKey) const {
  const OverviewServerLifecycleMarkers markers{overviewStartingServerKeys(), overviewStoppingServerKeys(),
                                               overviewRestartingServerKeys()};
  return overviewServerLifecyclePhases_.canRun(action, lifecycleKey, markers,
                                               isOverviewServerLifecycleBusy(lifecycleKey),
                                               isQueuedServerStopPending(lifecycleKey));
}

// Parks a stop or restart that arrives while the server is still starting and its safety check is
// unfinished. Returns true when the request was taken over, and its end is then reported through
// its own callbacks. On false, nothing was stored or reported and the caller still has to deal
// with the request.
bool ServerLifecycleController::queueStartingServerActionIfNeeded(
    PendingStartingServerAction request, const std::string& lifecycleKey,
    const ServerActionSafetyAvailability& safetyAvailability,
    const std::optional<ServerActionSafetyTargetIdentity>& expectedIdentity) {
  const bool stopOrRestart =
      request.action == OverviewServerAction::stop || request.action == OverviewServerAction::restart;
  // All four conditions must hold. A caller that already names an expected identity is turned
  // away, because this queue is for requests that do not yet know their exact process.
  if (!stopOrRestart || !overviewStartingServerKeys().contains(lifecycleKey) ||
      safetyAvailability.kind() != ServerActionSafetyAvailability::Kind::checking || expectedIdentity)
    return false;
  const bool restart = request.action == OverviewServerAction::restart;
  // The request is bound to the first exact process to appear and remembers the phase it was
  // queued in. Promotion and release later compare that phase ID with the current one, so a
  // request from an earlier phase cannot act on a later start.
  request.processBinding = PendingServerActionProcessBinding::firstExactProcess();
  request.sourceLifecyclePhaseID = overviewServerLifecyclePhases_.phaseID(lifecycleKey);
  request.ownsRestartingPresentationMarker = restart;
  // Both values are copied out now because the request is moved into the map below, after which
  // its fields must not be read.
  const bool dryRun = request.dryRun;
  auto progress = request.lifecycleProgress;

  // A key keeps at most one queued request across both queues, so an older retained one is ended
  // as superseded before the new one is stored.
  if (auto deferred = deferredServerActions_.actionsByLifecycleKey.extract(lifecycleKey))
    endQueuedRequest(deferred.mapped().request, lifecycleKey, std::nullopt, overviewRestartingServerKeys);
  // The old entry is taken out first and ended only after the new one is in place. Its callbacks
  // therefore already see the newer request as the queued one.
  auto replaced = pendingStartingServerActions_.extract(lifecycleKey);
  pendingStartingServerActions_.insert_or_assign(lifecycleKey, std::move(request));
  if (replaced) endQueuedRequest(replaced.mapped(), lifecycleKey, std::nullopt, overviewRestartingServerKeys);

  // This has to follow the endings above, since ending an older restart erases the shared marker.
  // Setting it here puts it back for a new restart. For a new stop it is cleared, so a restart
  // followed by a stop no longer shows as restarting. A dry run skips this step.
  if (!dryRun && setPublishedMarker(overviewRestartingServerKeys, lifecycleKey, restart))
    neighbours_.lifecycleProjectionChanged();
  context_.statusText.set(RemoteLifecycleProgressPresentation::message(
      restart ? "Restart" : "Stop",
      RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::safetyVerification)));
  if (progress)
    progress(RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::safetyVerification), std::nullopt);
  return true;
}

// Finds the application name that lifecycle work implies for a project. A target counts if its key
// has a marker or a queued request and its normalized root matches. Names are trimmed and gathered
// in a set, so " web " and "web" give "web", while "web" and "api" are ambiguous and give nothing,
// as does having no name at all.
std::optional<std::string> ServerLifecycleController::projectedActiveLifecycleApplicationName(
    const std::string& projectRoot) const {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (overviewServerLifecycleTargets_.empty() || root.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [key, target] : overviewServerLifecycleTargets_) {
    const bool active = overviewStartingServerKeys().contains(key) || overviewStoppingServerKeys().contains(key) ||
                        overviewRestartingServerKeys().contains(key) || pendingStartingServerActions_.contains(key) ||
                        deferredServerActions_.actionsByLifecycleKey.contains(key);
    if (!active || OverviewProcessGrouping::normalizedProjectPath(target.projectRoot()) != root) continue;
    if (auto name = std::string(velmora::text::trim(target.applicationName())); !name.empty())
      names.insert(std::move(name));
  }
  if (names.size() != 1) return std::nullopt;
  return *names.begin();
}

// Empties both queues for the key and reports each request found as superseded. Extracting before
// ending means a callback that looks at the queue no longer finds the request being ended.
void ServerLifecycleController::supersedeQueuedServerAction(const std::string& lifecycleKey) {
  if (auto pending = pendingStartingServerActions_.extract(lifecycleKey))
    endQueuedRequest(pending.mapped(), lifecycleKey, std::nullopt, overviewRestartingServerKeys);
  if (auto deferred = deferredServerActions_.actionsByLifecycleKey.extract(lifecycleKey))
    endQueuedRequest(deferred.mapped().request, lifecycleKey, std::nullopt, overviewRestartingServerKeys);
}

// Moves a request from the starting queue to the retained queue once the exact process is known.
// From then on it is tied to that identity, and runDeferredServerActionIfNeeded will run it
// against no other. Returns false and leaves the request queued when a check fails.
bool ServerLifecycleController::promotePendingStartingServerActionToExactRetentionIfNeeded(
    const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
    DeferredServerActionWaitReason waitReason) {
  // The identity must belong to this key and still be current under the fence. Otherwise the
  // request would be tied to a process that has already been replaced.
  if (expectedIdentity.lifecycleKey != lifecycleKey || !serverActionSafetyIdentityFence().isCurrent(expectedIdentity))
    return false;
  const auto pending = pendingStartingServerActions_.find(lifecycleKey);
  if (pending == pendingStartingServerActions_.end()) return false;
  const auto& request = pending->second;
  if (!PendingServerActionLifecyclePhasePolicy::accepts(request.sourceLifecyclePhaseID,
                                                        overviewServerLifecyclePhases_.phaseID(lifecycleKey)))
    return false;
  // Only a new instance replaces the old one; a reused pid does not matter.
  if (const auto& replaced = request.processBinding.replacedIdentity();
      replaced && (replaced->lifecycleKey != expectedIdentity.lifecycleKey ||
                   replaced->processInstanceID == expectedIdentity.processInstanceID))
    return false;

  // The request is moved out before its map entry is erased, which ends the life of the reference
  // used above. The marker flags are read from the moved copy before it is moved on into the
  // retained queue.
  auto promoted = std::move(pending->second);
  pendingStartingServerActions_.erase(pending);
  const bool ownsMarker = promoted.ownsRestartingPresentationMarker;
  const bool restart = promoted.action == OverviewServerAction::restart;
  auto replacedDeferred = deferredServerActions_.actionsByLifecycleKey.extract(lifecycleKey);
  deferredServerActions_.actionsByLifecycleKey.insert_or_assign(
      lifecycleKey, DeferredServerAction{std::move(promoted), expectedIdentity, waitReason});
  if (replacedDeferred)
    endQueuedRequest(replacedDeferred.mapped().request, lifecycleKey, std::nullopt, overviewRestartingServerKeys);
  // Ending a displaced restart may just have cleared the marker that this request also relies on,
  // so the marker is set again afterwards. The step is skipped when the promoted request does not
  // own the marker.
  if (ownsMarker && setPublishedMarker(overviewRestartingServerKeys, lifecycleKey, restart))
    neighbours_.lifecycleProjectionChanged();
  // A retained request now waits on process observations, so the polling loop is restarted to pick
  // up the changed cadence.
  neighbours_.restartProcessPollingLoopForCadenceChange();
  return true;
}

// Ends the starting presentation once a server is seen running and a retained request waits for
// it. The request stays in its queue; only the start watch, the starting and restarting markers
// and some phase records are dropped. Does nothing if the request came from another phase.
void ServerLifecycleController::releaseStartingPhaseForExactRetainedActionIfNeeded(const std::string& lifecycleKey) {
  const auto found = deferredServerActions_.actionsByLifecycleKey.find(lifecycleKey);
  if (found == deferredServerActions_.actionsByLifecycleKey.end() || !isOverviewServerLifecycleRunning(lifecycleKey))
    return;
  const auto& request = found->second.request;
  if (!PendingServerActionLifecyclePhasePolicy::accepts(request.sourceLifecyclePhaseID,
                                                        overviewServerLifecyclePhases_.phaseID(lifecycleKey)))
    return;
  // A restart keeps its phase while an operation still owns the project root. A stop is not held
  // back by this check.
  if (request.action == OverviewServerAction::restart &&
      overviewServerLifecycleOperationOwnership_.contains(request.ide.projectRoot()))
    return;
  // Here the request was waiting for a replacement, and that replacement now runs. The record of
  // the restart's source process and the eligibility to stop after a build belong to the earlier
  // process, so they are removed.
  if (request.processBinding.replacedIdentity()) {
    overviewServerLifecyclePhases_.restartSourceIdentities.erase(lifecycleKey);
    overviewServerLifecyclePhases_.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
    overviewServerLifecyclePhases_.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
  }
  stopOverviewServerStartWatch(lifecycleKey);
  const bool starting = setPublishedMarker(overviewStartingServerKeys, lifecycleKey, false);
  // The marker call comes first in the condition so that it runs even when the starting marker has
  // already changed. With the operands reversed, the restarting marker could be left behind.
  if (setPublishedMarker(overviewRestartingServerKeys, lifecycleKey, false) || starting)
    neighbours_.lifecycleProjectionChanged();
}

// Cancels the retained request for the key with the given text, which reaches both the remote
// requester and the local caller. Does nothing if none is retained, so it can be called without
// checking first.
void ServerLifecycleController::failDeferredServerAction(const std::string& lifecycleKey, const std::string& message) {
  if (auto deferred = deferredServerActions_.actionsByLifecycleKey.extract(lifecycleKey))
    endQueuedRequest(deferred.mapped().request, lifecycleKey, message, overviewRestartingServerKeys);
}

void ServerLifecycleController::failPendingStartingServerAction(const std::string& lifecycleKey,
                                                                const std::string& message) {
  if (auto pending = pendingStartingServerActions_.extract(lifecycleKey))
    endQueuedRequest(pending.mapped(), lifecycleKey, message, overviewRestartingServerKeys);
}

// The task is cancelled before its handle is dropped, and its ID is removed along with it. Calling
// this for a key without a watch is harmless, as both erasures then find nothing.
void ServerLifecycleController::stopOverviewServerStartWatch(const std::string& lifecycleKey) {
  if (const auto found = overviewServerStartWatchTasks_.find(lifecycleKey);
      found != overviewServerStartWatchTasks_.end())
    found->second->cancel();
  overviewServerStartWatchTasks_.erase(lifecycleKey);
  overviewServerStartWatchIDs_.erase(lifecycleKey);
}

void ServerLifecycleController::failAllPendingStartingServerActions(const std::string& message) {
  // The map is emptied first, so a callback that queues anew finds no stale request.
  auto pending = std::exchange(pendingStartingServerActions_, {});
  for (const auto& [key, request] : pending) endQueuedRequest(request, key, message, overviewRestartingServerKeys);
}

void ServerLifecycleController::failAllDeferredServerActions(const std::string& message) {
  // As with the pending queue, the map is emptied before any callback runs. Iterating over a local
  // copy also means that a callback which changes the live map cannot invalidate this loop.
  auto deferred = std::exchange(deferredServerActions_.actionsByLifecycleKey, {});
  for (const auto& [key, action] : deferred)
    endQueuedRequest(action.request, key, message, overviewRestartingServerKeys);
}

namespace {
// The starting queue is looked at first, so its action wins if both queues hold the key. The two
// pending queries compare the result with one action; an empty result equals neither and gives
// false.
std::optional<OverviewServerAction> queuedAction(const std::map<std::string, PendingStartingServerAction>& pending,
                                                 const DeferredServerActionQueue& deferred, const std::string& key) {
  if (const auto found = pending.find(key); found != pending.end()) return found->second.action;
  if (const auto found = deferred.actionsByLifecycleKey.find(key); found != deferred.actionsByLifecycleKey.end())
    return found->second.request.action;
  return std::nullopt;
}
}  // namespace

// An admitted target takes precedence over discovery: when one is recorded, grouping is done for
// it alone. Otherwise the discovered IDEs are grouped and filtered by the key built from project
// root and application name. The running and ready queries below both rest on this choice.
std::vector<OverviewIDEGroup> ServerLifecycleController::overviewServerGroups(const std::string& lifecycleKey) const {
  const auto& snapshot = neighbours_.processPresentation().snapshot;
  if (const auto target = overviewServerLifecycleTargets_.find(lifecycleKey);
      target != overviewServerLifecycleTargets_.end())
    return OverviewProcessGrouping(snapshot, std::vector{target->second}).ideGroups;
  std::vector<OverviewIDEGroup> groups;
  for (auto& group : OverviewProcessGrouping(snapshot, neighbours_.overviewIDEs()).ideGroups) {
    if (OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), group.ide.applicationName()) == lifecycleKey)
      groups.push_back(std::move(group));
  }
  return groups;
}

// Running needs only one listed server process, whatever its status. Ready, below, also requires a
// server whose status is present and says ready.
bool ServerLifecycleController::isOverviewServerLifecycleRunning(const std::string& lifecycleKey) const {
  return std::ranges::any_of(overviewServerGroups(lifecycleKey),
                             [](const OverviewIDEGroup& group) { return !group.servers.empty(); });
}

bool ServerLifecycleController::isOverviewServerLifecycleReady(const std::string& lifecycleKey) const {
  return std::ranges::any_of(overviewServerGroups(lifecycleKey), [](const OverviewIDEGroup& group) {
    return std::ranges::any_of(group.servers, [](const ProcessScanEntry& server) {
      return server.serverStatus && server.serverStatus->kind() == ServerProcessStatus::Case::ready;
    });
  });
}

// A failure is not recorded while a ready server is visible, so a late failure report cannot mark
// a server that is working. Passing false always clears. Nothing is published when the state comes
// out the same.
void ServerLifecycleController::setOverviewFailed(bool failed, const std::string& lifecycleKey) {
  auto state = overviewServerFailureState();
  state.setFailed(failed && !isOverviewServerLifecycleReady(lifecycleKey), lifecycleKey);
  if (state == overviewServerFailureState()) return;
  overviewServerFailureState.set(std::move(state));
  neighbours_.lifecycleProjectionChanged();
}

// Tells whether the process a stop was aimed at is still the one on display. It returns false when
// no source was recorded, no server is shown, or another instance has taken its place.
bool ServerLifecycleController::isOverviewStopSourceServerStillRunning(const std::string& lifecycleKey) const {
  const auto& sources = overviewServerLifecyclePhases_.stopSourceIdentities;
  const auto source = sources.find(lifecycleKey);
  if (source == sources.end() || source->second.lifecycleKey != lifecycleKey) return false;
  const auto groups = overviewServerGroups(lifecycleKey);
  if (groups.empty()) return false;
  const auto displayed = OverviewProcessGrouping::displayServer(groups.front().servers);
  if (!displayed) return false;
  std::optional<ServerActionSafetyTargetIdentity> observed;
  if (const auto instance = displayed->processInstanceID())
    observed = ServerActionSafetyTargetIdentity::make(lifecycleKey, displayed->pid, *instance);
  // A scan entry may lack an instance ID. In that case the identity retained for the same key and
  // pid stands in for it, so a gap in one scan does not make the process look gone.
  if (!observed) observed = serverActionSafetyIdentityContinuity().retainedIdentity(lifecycleKey, displayed->pid);
  // Matching the source is not enough; the fence must also still hold that identity as current.
  return observed && *observed == source->second && serverActionSafetyIdentityFence().isCurrent(source->second);
}

// The operation ID guards against a late finish. If operation A was replaced by B for the same
// key, A's finish finds B recorded and returns, leaving B's progress on show.
void ServerLifecycleController::finishServerRuntimeInstallProgress(const std::string& lifecycleKey,
                                                                   const std::string& operationID) {
  const auto found = serverRuntimeInstallProgressOperationIDs_.find(lifecycleKey);
  if (found == serverRuntimeInstallProgressOperationIDs_.end() || found->second != operationID) return;
  serverRuntimeInstallProgressOperationIDs_.erase(found);
  if (serverRuntimeInstallProgress().contains(lifecycleKey)) {
    auto progress = serverRuntimeInstallProgress();
    progress.erase(lifecycleKey);
    serverRuntimeInstallProgress.set(std::move(progress));
  }
}

bool ServerLifecycleController::isQueuedServerStopPending(const std::string& lifecycleKey) const {
  return queuedAction(pendingStartingServerActions_, deferredServerActions_, lifecycleKey) ==
         OverviewServerAction::stop;
}

bool ServerLifecycleController::isQueuedServerRestartPending(const std::string& lifecycleKey) const {
  return queuedAction(pendingStartingServerActions_, deferredServerActions_, lifecycleKey) ==
         OverviewServerAction::restart;
}

}  // namespace velmora::mac

namespace velmora::mac {

void ServerLifecycleController::blockOverviewServerAction(const std::string& title, const std::string& message,
                                                          const std::optional<CommandFailureDetails>& details) {
  blockOverviewServerAction(ServerActionSafetyAlert{makeUUID(), title, message, details, false});
}

// The alert is moved into the context last because the title, message and details are read from it
// before that. The output shows the full command output when there are details and the plain
// message otherwise, bounded in both cases.
void ServerLifecycleController::blockOverviewServerAction(ServerActionSafetyAlert alert) {
  context_.statusText.set(alert.title);
  context_.output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
  context_.serverActionSafetyAlert.set(std::move(alert));
}

// Turns an engine error into the alert for the action that failed. Stop and force stop use the
// general wording. Start and restart first look for a command that ran and exited with a non-zero
// status, since its status and error output allow a more detailed alert; other errors fall through
// to the general wording.
ServerActionSafetyAlert ServerLifecycleController::overviewServerActionFailureAlert(OverviewServerAction action,
                                                                                    const EngineCallError& error) {
  switch (action) {
    case OverviewServerAction::stop:
      return commandExecutionFailureAlert(error, "Stop failed", "stop-server command");
    case OverviewServerAction::forceStop:
      return commandExecutionFailureAlert(error, "Force Stop failed", "force-stop-server command");
    case OverviewServerAction::start:
    case OverviewServerAction::restart:
      break;
  }
  const bool start = action == OverviewServerAction::start;
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
      auto details = start ? CommandFailureDetails::startFailure(exit->status, exit->stderr)
                           : CommandFailureDetails::commandFailure("Restart failed", "restart command", exit->status,
                                                                   exit->stderr);
      return alertFromFailureDetails(std::move(details), exit->stderr);
    }
  }
  return start ? commandExecutionFailureAlert(error, "Start failed", "start-server command")
               : commandExecutionFailureAlert(error, "Restart failed", "restart-server command");
}

}  // namespace velmora::mac

namespace velmora::mac {

// Tries to run the retained request once its exact process has been cleared for action. True means
// it was removed from the queue and submitted; how that run went is reported through the request's
// callbacks, not here. False covers two cases: the request was cancelled, or it stays queued for a
// later attempt.
bool ServerLifecycleController::runDeferredServerActionIfNeeded(
    const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& allowedIdentity) {
  auto& queue = deferredServerActions_.actionsByLifecycleKey;
  const auto found = queue.find(lifecycleKey);
  if (found == queue.end() || found->second.expectedIdentity != allowedIdentity) return false;
  if (!PendingServerActionLifecyclePhasePolicy::accepts(found->second.request.sourceLifecyclePhaseID,
                                                        overviewServerLifecyclePhases_.phaseID(lifecycleKey))) {
    failDeferredServerAction(lifecycleKey,
                             "Queued action was cancelled because a newer server lifecycle phase started.");
    return false;
  }
  const auto& request = found->second.request;
  const auto target = request.ide.withApplicationName(request.applicationName);
  std::vector<ProcessScanEntry> servers;
  if (const auto& snapshot = neighbours_.processPresentation().snapshot) {
    const auto groups = OverviewProcessGrouping(*snapshot, std::vector{target}).ideGroups;
    if (!groups.empty()) servers = groups.front().servers;
  }
  // The identity is worked out again from the current snapshot, for this request's own target.
  // Unlike isOverviewStopSourceServerStillRunning, there is no fallback to a retained identity: a
  // displayed server without an instance ID counts as changed.
  std::optional<ServerActionSafetyTargetIdentity> observed;
  if (const auto displayed = OverviewProcessGrouping::displayServer(servers))
    if (const auto instance = displayed->processInstanceID())
      observed = ServerActionSafetyTargetIdentity::make(lifecycleKey, displayed->pid, *instance);
  if (!observed || *observed != allowedIdentity) {
    failDeferredServerAction(lifecycleKey, "Queued action was cancelled because the server process changed.");
    return false;
  }
  // These failures are treated as temporary: the request stays queued and its caller is not told.
  // Cancelling is reserved for a changed phase or a changed process.
  if (!neighbours_.isProcessTopologyAuthoritative() || servers.empty() ||
      !isOverviewServerLifecycleRunning(lifecycleKey) || !serverActionSafetyIdentityFence().isCurrent(allowedIdentity))
    return false;
  const bool operationActive = overviewServerLifecycleOperationOwnership_.contains(request.ide.projectRoot());
  // While an operation owns the project root, the starting phase is left in place; otherwise it is
  // released so that its markers do not outlast the start.
  if (!operationActive) releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
  // The proof is used up by this attempt.
  invalidateServerActionSafetyAvailability(lifecycleKey);
  const auto controls = overviewServerLifecycleControlsState(target, true, observed, true, std::nullopt, std::nullopt,
                                                             false, std::nullopt);
  const auto action = request.action;
  // Three things make the request wait: an app-owned build for this target, a restart while an
  // operation owns the project, or controls that do not permit the action. A stop is not held back
  // by the operation itself, only by the other two.
  if (neighbours_.isAppOwnedBuildActive(target.projectRoot(), request.applicationName) ||
      (operationActive && action == OverviewServerAction::restart) || !controls.isEnabled(action)) {
    // The entry is looked up again rather than reusing the earlier iterator, because the calls
    // made since then may have altered the queue.
    auto stored = queue.find(lifecycleKey);
    if (stored == queue.end() || stored->second.expectedIdentity != allowedIdentity) return false;
    // The requester hears of the wait only when the reason changes. If three attempts in a row are
    // blocked, the first may report it and the next two only renew the status text.
    const bool changed = stored->second.waitReason != DeferredServerActionWaitReason::velmoraOperation;
    stored->second.waitReason = DeferredServerActionWaitReason::velmoraOperation;
    const auto queued = RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::velmoraOperation);
    context_.statusText.set(RemoteLifecycleProgressPresentation::message(texts(action).title, queued));
    if (changed && stored->second.request.lifecycleProgress)
      stored->second.request.lifecycleProgress(queued, std::nullopt);
    return false;
  }
  // Consuming takes the entry out only for the allowed identity, and it happens before submission.
  // A second attempt for the same key therefore cannot submit the same request again.
  auto consumed = deferredServerActions_.consume(lifecycleKey, allowedIdentity);
  if (!consumed) return false;
  stopOverviewServerStartWatch(lifecycleKey);
  auto& run = consumed->request;
  // The markers of the waiting period come down before the action is submitted, so the new run
  // does not inherit them. The restarting marker is touched only if this request owns it.
  bool markersChanged = setPublishedMarker(overviewStartingServerKeys, lifecycleKey, false);
  if (run.ownsRestartingPresentationMarker)
    markersChanged = setPublishedMarker(overviewRestartingServerKeys, lifecycleKey, false) || markersChanged;
  if (markersChanged) neighbours_.lifecycleProjectionChanged();
  OverviewServerActionRequest submitted;
  submitted.configPath = run.configPath;
  submitted.dryRun = run.dryRun;
  submitted.loginCredentialsOverride = run.loginCredentials;
  submitted.applicationNameOverride = run.applicationName;
  submitted.authorizesNativeAppLifecycleNotifications = run.authorizesNativeAppLifecycleNotifications;
  submitted.useLocalWorkspaceStartMemoryPreference = run.useLocalWorkspaceStartMemoryPreference;
  submitted.remoteAppOwnedBuildCancellationIntent = run.remoteAppOwnedBuildCancellationIntent;
  // A refusal at admission is the request's final result.
  submitted.finalAdmission = [completion = run.executionCompletion](const OverviewServerActionDispatchResult& result) {
    if (completion && result.kind() == OverviewServerActionDispatchResult::Kind::rejected) completion(result);
  };
  submitted.executionCompletion = run.executionCompletion;
  submitted.lifecycleProgress = run.lifecycleProgress;
  (void)runOverviewServerAction(action, run.ide, std::move(submitted));
  return true;
}

}  // namespace velmora::mac

namespace velmora::mac {

// Brings the published lifecycle state in line with the latest process snapshot. It first collects
// which keys have servers, which are ready and their identities, then clears failures, settles
// stops and finally thins out the starting markers. The order matters: starting retention depends
// on targets that the stop step may have removed.
void ServerLifecycleController::reconcileOverviewServerLifecycleState(bool freshProcessObservation) {
  const auto& snapshot = neighbours_.processPresentation().snapshot;
  std::set<std::string> observedKeys;
  std::set<std::string> readyKeys;
  std::map<std::string, ServerActionSafetyTargetIdentity> identities;
  const auto isReady = [](const ProcessScanEntry& server) {
    return server.serverStatus && server.serverStatus->kind() == ServerProcessStatus::Case::ready;
  };
  // A later observation for a key replaces an earlier one completely. If it has no identity, the
  // earlier identity is erased too, so the key never pairs one server list with the identity from
  // another.
  const auto observe = [&](const std::string& key, const std::vector<ProcessScanEntry>& servers) {
    observedKeys.insert(key);
    if (const auto identity = effectiveServerActionSafetyTargetIdentity(key, servers))
      identities.insert_or_assign(key, *identity);
    else
      identities.erase(key);
  };
  if (snapshot) {
    for (const auto& group : OverviewProcessGrouping(*snapshot, neighbours_.overviewIDEs()).ideGroups) {
      if (group.servers.empty()) continue;
      const auto key = OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), group.ide.applicationName());
      observe(key, group.servers);
      if (std::ranges::any_of(group.servers, isReady)) readyKeys.insert(key);
    }
    // The entry an action was admitted for wins for its key.
    for (const auto& [key, target] : overviewServerLifecycleTargets_) {
      const auto groups = OverviewProcessGrouping(*snapshot, std::vector{target}).ideGroups;
      if (std::ranges::any_of(groups, [](const OverviewIDEGroup& group) { return !group.servers.empty(); }))
        observe(key, groups.front().servers);
      for (const auto& group : groups)
        if (std::ranges::any_of(group.servers, isReady)) readyKeys.insert(key);
    }
  }
  auto failures = overviewServerFailureState();
  // A ready server ends a recorded failure. A server that is merely running does not.
  failures.clearFailures(readyKeys);
  if (failures != overviewServerFailureState()) overviewServerFailureState.set(std::move(failures));

  auto& phases = overviewServerLifecyclePhases_;
  auto stopping = overviewStoppingServerKeys();
  // Only a fresh observation may prove that a process is gone. On other calls the snapshot can
  // predate the stop, so the recorded stop sources are left alone.
  if (freshProcessObservation) {
    // The process a Stop was aimed at is gone or replaced: the stop is complete.
    std::vector<std::string> done;
    // Keys are collected first and erased afterwards, because erasing from the map inside this
    // range loop would invalidate its iterator. A missing identity counts the same as a different
    // one.
    for (const auto& [key, source] : phases.stopSourceIdentities) {
      const auto observed = identities.find(key);
      if (observed == identities.end() || observed->second != source) done.push_back(key);
    }
    for (const auto& key : done) {
      phases.stopSourceIdentities.erase(key);
      phases.stopCommandKeys.erase(key);
      stopping.erase(key);
      // The target survives if a phase is still recorded for the key, as that phase continues to
      // need it.
      if (!phases.phaseIDs.contains(key)) overviewServerLifecycleTargets_.erase(key);
    }
  }
  // Taken after the completed stops were removed, so the last loop sees only keys dropped by the
  // next step. Taken earlier, it would also erase targets that were just kept for a recorded
  // phase.
  const auto stoppingBefore = stopping;
  // A stopping marker without a visible server is kept as long as the stop command is still
  // recorded. It goes once both are absent.
  std::erase_if(stopping, [&](const std::string& key) {
    return !observedKeys.contains(key) && !phases.stopCommandKeys.contains(key);
  });
  if (stopping != overviewStoppingServerKeys()) overviewStoppingServerKeys.set(stopping);
  auto starting = overviewStartingServerKeys();
  // The policy weighs three facts: whether a server is observed, whether a target is recorded, and
  // how far the safety check for the observed identity has got. Without an identity the
  // availability is asked for with an empty one.
  std::erase_if(starting, [&](const std::string& key) {
    const auto identity = identities.find(key);
    return !OverviewServerStartingPhasePolicy::shouldRetainStarting(
        observedKeys.contains(key), overviewServerLifecycleTargets_.contains(key),
        serverActionSafetyAvailability(key,
                                       identity == identities.end() ? std::nullopt : std::optional(identity->second)));
  });
  if (starting != overviewStartingServerKeys()) {
    overviewStartingServerKeys.set(std::move(starting));
    neighbours_.lifecycleProjectionChanged();
  }
  for (const auto& key : stoppingBefore)
    if (!stopping.contains(key)) overviewServerLifecycleTargets_.erase(key);
}

}  // namespace velmora::mac

namespace velmora::mac {

// The pointer refers into the map, so it must not be kept across a call that may end, promote or
// replace the request. Null means nothing is pending for the key.
const PendingStartingServerAction* ServerLifecycleController::pendingStartingServerAction(
    const std::string& lifecycleKey) const {
  const auto found = pendingStartingServerActions_.find(lifecycleKey);
  return found == pendingStartingServerActions_.end() ? nullptr : &found->second;
}

// Records which phase and owner may be stopped after the build. Returns true if either value is
// new, so repeating the same pair gives false, while the same phase with another owner gives true.
bool ServerLifecycleController::markPostBuildStopEligible(const std::string& lifecycleKey, const std::string& phaseID,
                                                          const std::string& ownerID) {
  auto& phases = overviewServerLifecyclePhases_;
  const auto phase = phases.postBuildStopEligiblePhaseIDs.find(lifecycleKey);
  const auto owner = phases.postBuildStopEligibleOwnerIDs.find(lifecycleKey);
  const bool unchanged = phase != phases.postBuildStopEligiblePhaseIDs.end() && phase->second == phaseID &&
                         owner != phases.postBuildStopEligibleOwnerIDs.end() && owner->second == ownerID;
  phases.postBuildStopEligiblePhaseIDs.insert_or_assign(lifecycleKey, phaseID);
  phases.postBuildStopEligibleOwnerIDs.insert_or_assign(lifecycleKey, ownerID);
  return !unchanged;
}

void ServerLifecycleController::clearPostBuildStopEligibility(const std::string& lifecycleKey) {
  auto& phases = overviewServerLifecyclePhases_;
  phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
  phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
}

// Ends a launch that was stopped once its build was over. The pending request counts as fulfilled,
// so its callers hear success rather than cancellation. Without a pending request nothing is
// changed, which also makes a second call harmless.
void ServerLifecycleController::settleServerLaunchStoppedAfterBuild(const std::string& lifecycleKey) {
  const auto pending = pendingStartingServerActions_.find(lifecycleKey);
  if (pending == pendingStartingServerActions_.end()) return;
  // The request is taken out before the clean-up, but its callbacks run only at the very end. They
  // then find the phase, watch, markers and target already gone and may start something new.
  auto stop = std::move(pending->second);
  pendingStartingServerActions_.erase(lifecycleKey);
  auto& phases = overviewServerLifecyclePhases_;
  phases.phaseIDs.erase(lifecycleKey);
  stopOverviewServerStartWatch(lifecycleKey);
  phases.restartSourceIdentities.erase(lifecycleKey);
  phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
  phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
  // The projection is refreshed for each marker that is really removed, so twice if the key was
  // both starting and restarting and not at all if it was neither.
  for (auto* marker : {&overviewStartingServerKeys, &overviewRestartingServerKeys}) {
    if (!(*marker)().contains(lifecycleKey)) continue;
    auto keys = (*marker)();
    keys.erase(lifecycleKey);
    marker->set(std::move(keys));
    neighbours_.lifecycleProjectionChanged();
  }
  overviewServerLifecycleTargets_.erase(lifecycleKey);
  // This comes after the target has been erased. Passing false clears the failure without regard
  // to readiness.
  setOverviewFailed(false, lifecycleKey);
  context_.statusText.set("Server launch stopped");
  if (stop.lifecycleProgress)
    stop.lifecycleProgress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::succeeded),
                           std::nullopt);
  if (stop.executionCompletion) stop.executionCompletion(OverviewServerActionDispatchResult::accepted());
}

// Drops what is held for a deleted project's key. Markers and phase records go first, so by the
// time the queued requests are cancelled their callbacks no longer see the key as busy. Failures
// are removed by project root, unlike the rest, which goes by lifecycle key.
void ServerLifecycleController::forgetDeletedProjectLifecycle(const std::string& lifecycleKey,
                                                              const std::string& projectRoot,
                                                              const std::string& queuedActionMessage) {
  for (auto* member : {&overviewStartingServerKeys, &overviewStoppingServerKeys, &overviewRestartingServerKeys}) {
    auto keys = (*member)();
    if (keys.erase(lifecycleKey) > 0) member->set(std::move(keys));
  }
  auto& phases = overviewServerLifecyclePhases_;
  phases.stopCommandKeys.erase(lifecycleKey);
  phases.stopSourceIdentities.erase(lifecycleKey);
  phases.restartSourceIdentities.erase(lifecycleKey);
  phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
  phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
  phases.phaseIDs.erase(lifecycleKey);
  failPendingStartingServerAction(lifecycleKey, queuedActionMessage);
  failDeferredServerAction(lifecycleKey, queuedActionMessage);
  overviewServerLifecycleTargets_.erase(lifecycleKey);
  auto failures = overviewServerFailureState();
  failures.removeFailures(projectRoot);
  if (!(failures == overviewServerFailureState())) overviewServerFailureState.set(std::move(failures));
}

// Resets the lifecycle state for every key when monitoring ends. Watch tasks are cancelled before
// their handles are cleared, and queued requests are ended with the given message before the
// markers, targets and phases are wiped, so their callers are told rather than silently dropped.
void ServerLifecycleController::endForMonitoringStop(const std::string& queuedActionMessage) {
  for (const auto& [key, task] : overviewServerStartWatchTasks_) task->cancel();
  overviewServerStartWatchTasks_.clear();
  overviewServerStartWatchIDs_.clear();
  failAllPendingStartingServerActions(queuedActionMessage);
  failAllDeferredServerActions(queuedActionMessage);
  overviewServerLifecycleTargets_.clear();
  overviewStartingServerKeys.set({});
  overviewStoppingServerKeys.set({});
  overviewRestartingServerKeys.set({});
  overviewServerLifecyclePhases_ = {};
  clearServerActionSafetyAvailability();
  serverRuntimeInstallProgressOperationIDs_.clear();
  serverRuntimeInstallProgress.set({});
}

// Chooses an application name for each candidate in a fixed order: the app-owned build's name,
// then the single name implied by active lifecycle work, then the entry's preferred name, which
// takes the user's selection into account. A project with two active names gets no name from the
// second step and falls to the third.
std::vector<IdeDiscoveryEntry> ServerLifecycleController::serverLifecycleMembershipEntries() const {
  auto merged = neighbours_.serverLifecycleMembershipCandidates();
  for (auto& entry : merged) {
    auto projected = neighbours_.projectedAppOwnedBuildApplicationName(entry.projectRoot());
    if (!projected) projected = projectedActiveLifecycleApplicationName(entry.projectRoot());
    const auto application =
        projected.value_or(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
    entry = entry.withApplicationName(application);
  }
  return merged;
}

}  // namespace velmora::mac
