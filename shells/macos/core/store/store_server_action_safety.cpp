// Which exact process of each running server Stop and Restart may act on: the identity each scan
// shows, its proof (from the scan itself or from the engine's safety check, one check per server
// at a time), the availability the controls and admission read, and failing closed when process
// monitoring can no longer be trusted.

#include <algorithm>
#include <ranges>

#include "runner/engine_binary_locator.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

const std::string kIncompleteTarget = "Stop/restart is unavailable because the server target is incomplete.";
const std::string kMonitoringFailed =
    "Stop/restart is unavailable because process monitoring could not verify server safety.";

std::string trimmed(std::string_view text) { return std::string(velmora::text::trim(text)); }

}  // namespace

// Gives the entries used to group servers, each carrying the application name that its lifecycle
// key is built from. An app-owned build's name wins, then that of an active lifecycle action, then
// the user's selection or the entry's preference.
std::vector<IdeDiscoveryEntry> AppStore::serverLifecycleMembershipEntries() const {
  auto merged = discovery_->serverLifecycleMembershipContinuity().merging(
      discovery_->ideMembershipCoordinator().publishableEntries(ideDiscoveryEntries()));
  for (auto& entry : merged) {
    auto projected = projectBuilds_->projectedAppOwnedBuildApplicationName(entry.projectRoot());
    if (!projected) projected = projectedActiveLifecycleApplicationName(entry.projectRoot());
    const auto application =
        projected.value_or(entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry)));
    entry = entry.withApplicationName(application);
  }
  return merged;
}

// Stored availability is not returned directly. The identity fence weighs it against the identity
// the caller observes now, so readers should come through here and not read the map.
ServerActionSafetyAvailability AppStore::serverActionSafetyAvailability(
    const std::string& lifecycleKey, const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity) const {
  const auto& stored = serverActionSafetyAvailabilities();
  const auto found = stored.find(lifecycleKey);
  return serverActionSafetyIdentityFence_.availability(
      found == stored.end() ? std::nullopt : std::optional(found->second), observedIdentity, lifecycleKey);
}

void AppStore::setServerActionSafetyAvailability(const ServerActionSafetyAvailability& availability,
                                                 const std::string& lifecycleKey) {
  const auto& stored = serverActionSafetyAvailabilities();
  // An unchanged value returns early, which spares a publish and a projection sync on every scan
  // that confirms the same state.
  if (const auto found = stored.find(lifecycleKey); found != stored.end() && found->second == availability) return;
  auto map = stored;
  map.insert_or_assign(lifecycleKey, availability);
  serverActionSafetyAvailabilities.set(std::move(map));
  scheduleLifecycleActionProjectionSync();
}

namespace {
// The ID goes first: a cancelled check may still finish, and its completion is ignored once its ID
// is no longer registered. The key must not refer into either map, because the erasures would
// leave it dangling.
void cancelCheck(std::map<std::string, TaskHandle>& tasks, std::map<std::string, std::string>& ids,
                 const std::string& key) {
  ids.erase(key);
  if (const auto found = tasks.find(key); found != tasks.end()) {
    found->second->cancel();
    tasks.erase(found);
  }
}
}  // namespace

// Cancelling also frees the key's task slot. Without that, a refresh scheduled right afterwards
// would see a running check and return without starting one for the new process.
void AppStore::invalidateServerActionSafetyAvailability(const std::string& lifecycleKey) {
  cancelCheck(serverActionSafetyRefreshTasks_, serverActionSafetyRefreshTaskIDs_, lifecycleKey);
  serverActionSafetyIdentityFence_.invalidateProof(lifecycleKey);
  setServerActionSafetyAvailability(ServerActionSafetyAvailability::checking(), lifecycleKey);
}

// Works in two passes. The first derives, per lifecycle key, the target, the observed identity,
// the PID and any proof in the scan itself. After state for vanished keys is dropped, the second
// feeds the identities to the fence, runs queued actions that are bound to the exact process, and
// renews proofs.
void AppStore::reconcileServerActionSafetyAvailability(const ProcessScanSnapshot& snapshot) {
  std::map<std::string, IdeDiscoveryEntry> targets;
  std::map<std::string, std::optional<ServerActionSafetyTargetIdentity>> observed;
  std::map<std::string, std::optional<std::uint32_t>> pids;
  std::map<std::string, std::optional<ServerActionSafetyTargetIdentity>> verified;
  for (const auto& group : OverviewProcessGrouping(snapshot, serverLifecycleMembershipEntries()).ideGroups) {
    // Groups without servers, or with a blank root or application, get no target, so the cleanup
    // below treats their keys as gone.
    if (group.servers.empty()) continue;
    const auto root = trimmed(group.ide.projectRoot());
    const auto application = trimmed(group.ide.applicationName());
    if (root.empty() || application.empty()) continue;
    const auto key = OverviewProcessGrouping::lifecycleKey(root, application);
    targets.insert_or_assign(key, group.ide.withApplicationName(application));
    const auto displayed = OverviewProcessGrouping::displayServer(group.servers);
    std::optional<ServerActionSafetyTargetIdentity> identity;
    // An identity needs both a displayed server and its process instance ID. The PID is recorded
    // separately, so continuity tracking still receives it when the instance ID is missing.
    if (displayed)
      if (const auto instance = displayed->processInstanceID())
        identity = ServerActionSafetyTargetIdentity::make(key, displayed->pid, *instance);
    observed.insert_or_assign(key, identity);
    pids.insert_or_assign(key, displayed ? std::optional(displayed->pid) : std::nullopt);
    std::optional<ServerActionSafetyTargetIdentity> proven;
    if (identity) {
      // Exactly one verified entry must match. If two entries share the PID and instance ID,
      // matches is 2, nothing is proven, and the engine check has to decide.
      int matches = 0;
      for (const auto& server : group.servers)
        if (server.pid == identity->pid && server.processInstanceID() == identity->processInstanceID &&
            server.hasVerifiedServerActionIdentity())
          ++matches;
      if (matches == 1) proven = identity;
    }
    verified.insert_or_assign(key, proven);
  }

  // Whatever belongs to a server no longer running goes.
  for (const auto& key : std::map(serverActionSafetyRefreshTaskIDs_) | std::views::keys)
    if (!targets.contains(key)) cancelCheck(serverActionSafetyRefreshTasks_, serverActionSafetyRefreshTaskIDs_, key);
  // Keys are gathered first so the loop does not walk the map while failing an action may change
  // it.
  std::vector<std::string> goneDeferred;
  for (const auto& key : deferredServerActions_.actionsByLifecycleKey | std::views::keys)
    if (!targets.contains(key)) goneDeferred.push_back(key);
  for (const auto& key : goneDeferred)
    failDeferredServerAction(key, "Queued action was cancelled because the server process is no longer running.");
  for (const auto& key : serverActionSafetyIdentityFence_.lifecycleKeys())
    if (!targets.contains(key)) serverActionSafetyIdentityFence_.retire(key);
  for (const auto& key : serverActionSafetyIdentityContinuity_.lifecycleKeys())
    if (!targets.contains(key)) serverActionSafetyIdentityContinuity_.retire(key);
  auto availabilities = serverActionSafetyAvailabilities();
  const auto removed = std::erase_if(availabilities, [&](const auto& item) { return !targets.contains(item.first); });
  if (removed != 0) {
    serverActionSafetyAvailabilities.set(std::move(availabilities));
    scheduleLifecycleActionProjectionSync();
  }

  for (const auto& [key, target] : targets) {
    // The continuity tracker turns this scan's identity and PID into the current identity. It is
    // kept apart from the observed one, which is what queued actions are matched against below.
    const auto current = serverActionSafetyIdentityContinuity_.observe(observed[key], pids[key], key);
    // A queued action belongs to one process. If the current identity is missing or different, the
    // action fails here instead of running against a successor.
    if (const auto deferred = deferredServerActions_.actionsByLifecycleKey.find(key);
        deferred != deferredServerActions_.actionsByLifecycleKey.end() &&
        (!current || *current != deferred->second.expectedIdentity))
      failDeferredServerAction(key, "Queued action was cancelled because the server process changed.");
    const auto observation = serverActionSafetyIdentityFence_.observe(current, key);
    if (current) {
      if (const auto pending = pendingStartingServerActions_.find(key);
          pending != pendingStartingServerActions_.end()) {
        const auto& replaced = pending->second.processBinding.replacedIdentity();
        // The scan may still show the process that a restart is replacing. If the replaced
        // instance was A and the current one is also A, the proof is dropped and the key skipped,
        // so the old process cannot satisfy the pending action.
        if (replaced && (replaced->lifecycleKey != key || replaced->processInstanceID == current->processInstanceID)) {
          invalidateServerActionSafetyAvailability(key);
          continue;
        }
      }
    }
    // Uses the identity seen in this very scan, not the one from continuity, before a queued
    // action may run.
    if (const auto& exact = observed[key]; exact && serverActionSafetyIdentityFence_.isCurrent(*exact)) {
      const auto deferred = deferredServerActions_.actionsByLifecycleKey.find(key);
      // Either a pending starting action is promoted to this exact process, or an action already
      // queued for it is found. The promotion is tried first, and the lookup result is read just
      // when it returns false.
      const bool bound = promotePendingStartingServerActionToExactRetentionIfNeeded(
                             key, *exact, DeferredServerActionWaitReason::safetyVerification) ||
                         (deferred != deferredServerActions_.actionsByLifecycleKey.end() &&
                          deferred->second.expectedIdentity == *exact);
      if (bound) {
        releaseStartingPhaseForExactRetainedActionIfNeeded(key);
        // When the queued action runs, the refresh is skipped for this key in this scan.
        if (runDeferredServerActionIfNeeded(key, *exact)) continue;
      }
    }
    // A missing identity leaves the key at checking with no task. A fresh-proof request resets to
    // checking and starts over. An unchanged identity is rechecked without a reset, so its current
    // availability stays readable meanwhile.
    switch (observation) {
      case ServerActionSafetyIdentityObservation::missingIdentity:
        invalidateServerActionSafetyAvailability(key);
        break;
      case ServerActionSafetyIdentityObservation::requiresFreshProof:
        invalidateServerActionSafetyAvailability(key);
        if (current) scheduleServerActionSafetyRefresh(key, target, *current, verified[key] == current);
        break;
      case ServerActionSafetyIdentityObservation::sameIdentity:
        if (current) scheduleServerActionSafetyRefresh(key, target, *current, verified[key] == current);
        break;
    }
  }
}

// Proves one identity by the cheapest route: a proof in the scan settles it at once, otherwise an
// engine check runs off the main thread and reports to completeServerActionSafetyRefresh.
void AppStore::scheduleServerActionSafetyRefresh(const std::string& lifecycleKey, const IdeDiscoveryEntry& target,
                                                 const ServerActionSafetyTargetIdentity& expectedIdentity,
                                                 bool snapshotIdentityVerified) {
  if (!serverActionSafetyIdentityFence_.isCurrent(expectedIdentity)) return;
  // The scan's proof makes a running engine check redundant, so that check is cancelled before the
  // proof is accepted.
  if (snapshotIdentityVerified) {
    cancelCheck(serverActionSafetyRefreshTasks_, serverActionSafetyRefreshTaskIDs_, lifecycleKey);
    if (serverActionSafetyIdentityFence_.acceptProof(expectedIdentity))
      setServerActionSafetyAvailability(ServerActionSafetyAvailability::allowed(), lifecycleKey);
    return;
  }
  // A check already running for the key is left to finish, so frequent scans do not keep
  // restarting it.
  if (serverActionSafetyRefreshTasks_.contains(lifecycleKey)) return;
  const auto root = trimmed(target.projectRoot());
  const auto application = trimmed(target.applicationName());
  if (root.empty() || application.empty()) {
    setServerActionSafetyAvailability(ServerActionSafetyAvailability::blocked(kIncompleteTarget), lifecycleKey);
    return;
  }
  // The ID tells this check from a later one under the same key, which the key alone could not do.
  const auto taskID = makeUUID();
  serverActionSafetyRefreshTaskIDs_.insert_or_assign(lifecycleKey, taskID);
  // Checking is published for a key with no stored value yet. A recheck keeps the earlier result
  // in place.
  if (!serverActionSafetyAvailabilities().contains(lifecycleKey))
    setServerActionSafetyAvailability(ServerActionSafetyAvailability::checking(), lifecycleKey);
  // The task holds the store weakly, so a slow check does not keep it alive. Everything else the
  // check needs is copied in beforehand.
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto scanner = scanner_;
  const auto configPath = effectiveConfigPath("");
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  std::optional<std::string> path;
  if (executable) path = *executable;
  serverActionSafetyRefreshTasks_.insert_or_assign(
      lifecycleKey, storeTasks_->start([weak, scanner, lifecycleKey, taskID, root, application, configPath,
                                        expectedIdentity, path](TaskHandle task) -> Async<void> {
        // Without an engine path or a report the outcome stays unavailable. Completion then
        // publishes nothing but frees the slot, so a later scan can try again.
        auto outcome = ServerActionSafetyRefreshOutcome::unavailable();
        if (path) {
          OffMainAwaiter<EngineResult<ServerActionSafetyReport>> check(
              task->actor(), task->stopToken(), [=](std::stop_token stop) {
                return scanner->checkServerActionSafety(*path, root, application, configPath, expectedIdentity.pid,
                                                        expectedIdentity.processInstanceID,
                                                        ServerActionSafetyAction::stopServer, 400, stop);
              });
          auto report = co_await check;
          // The report is evaluated against the PID and instance ID the check was started for, not
          // whatever runs by now.
          if (report)
            outcome = ServerActionSafetyRefreshOutcome::verified(ServerActionSafetyAvailability::from(
                *report, expectedIdentity.pid, expectedIdentity.processInstanceID));
        }
        if (auto store = weak.lock())
          store->completeServerActionSafetyRefresh(lifecycleKey, taskID, expectedIdentity, outcome);
      }));
}

// Applies a finished check if it is still the registered one, its process is still current, and
// the fence accepts the proof. A queued action for that process is tried after the availability is
// published.
void AppStore::completeServerActionSafetyRefresh(const std::string& lifecycleKey, const std::string& taskID,
                                                 const ServerActionSafetyTargetIdentity& expectedIdentity,
                                                 const ServerActionSafetyRefreshOutcome& outcome) {
  const auto current = serverActionSafetyRefreshTaskIDs_.find(lifecycleKey);
  if (current == serverActionSafetyRefreshTaskIDs_.end() || current->second != taskID) return;
  // The slot is released before the remaining tests, so a result that they discard does not block
  // the next check.
  serverActionSafetyRefreshTaskIDs_.erase(current);
  serverActionSafetyRefreshTasks_.erase(lifecycleKey);
  if (!serverActionSafetyIdentityFence_.isCurrent(expectedIdentity)) return;
  if (const auto pending = pendingStartingServerActions_.find(lifecycleKey);
      pending != pendingStartingServerActions_.end()) {
    // A proof of the process being replaced never counts.
    const auto& replaced = pending->second.processBinding.replacedIdentity();
    if (replaced &&
        (replaced->lifecycleKey != lifecycleKey || replaced->processInstanceID == expectedIdentity.processInstanceID))
      return;
  }
  // Verified means the engine answered, not that the action is allowed: a blocked availability is
  // published here too.
  if (!outcome.verifiedAvailability() || !serverActionSafetyIdentityFence_.acceptProof(expectedIdentity)) return;
  setServerActionSafetyAvailability(*outcome.verifiedAvailability(), lifecycleKey);
  const auto deferred = deferredServerActions_.actionsByLifecycleKey.find(lifecycleKey);
  if (promotePendingStartingServerActionToExactRetentionIfNeeded(lifecycleKey, expectedIdentity,
                                                                 DeferredServerActionWaitReason::safetyVerification) ||
      (deferred != deferredServerActions_.actionsByLifecycleKey.end() &&
       deferred->second.expectedIdentity == expectedIdentity)) {
    // The starting phase is released before the queued action is run, in the same order as during
    // a scan.
    releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
    (void)runDeferredServerActionIfNeeded(lifecycleKey, expectedIdentity);
  }
}

void AppStore::dropAllServerActionSafetyProofs() {
  // IDs are cleared before the tasks are cancelled, so a completion arriving from one of them
  // finds no match and is ignored.
  serverActionSafetyRefreshTaskIDs_.clear();
  for (auto& task : serverActionSafetyRefreshTasks_ | std::views::values) task->cancel();
  serverActionSafetyRefreshTasks_.clear();
  serverActionSafetyIdentityFence_.clear();
  serverActionSafetyIdentityContinuity_.clear();
}

// Proofs go first, then pending and queued actions fail, and finally stored availabilities turn to
// blocked. Keys are kept, so controls can show the reason.
void AppStore::failClosedServerActionSafetyAfterProcessScanFailure() {
  dropAllServerActionSafetyProofs();
  const std::string message = "Queued action was cancelled because process monitoring could not verify the server.";
  failAllPendingStartingServerActions(message);
  failAllDeferredServerActions(message);
  auto availabilities = serverActionSafetyAvailabilities();
  for (auto& availability : availabilities | std::views::values)
    availability = ServerActionSafetyAvailability::blocked(kMonitoringFailed);
  // Repeated scan failures produce the same blocked map, which is not published again.
  if (availabilities != serverActionSafetyAvailabilities()) {
    serverActionSafetyAvailabilities.set(std::move(availabilities));
    scheduleLifecycleActionProjectionSync();
  }
}

// Unlike the failure path, this empties the map, leaving no blocked reason behind, and does not
// itself fail queued actions.
void AppStore::clearServerActionSafetyAvailability() {
  dropAllServerActionSafetyProofs();
  if (!serverActionSafetyAvailabilities().empty()) {
    serverActionSafetyAvailabilities.set({});
    scheduleLifecycleActionProjectionSync();
  }
}

}  // namespace velmora::mac

namespace velmora::mac {

// Brings the starting, stopping and failure state in line with the current snapshot. Pass true for
// a new process observation: that is what lets a Stop be judged complete by its process having
// gone.
void AppStore::reconcileOverviewServerLifecycleState(bool freshProcessObservation) {
  const auto& snapshot = processPresentation().snapshot;
  std::set<std::string> observedKeys;
  std::set<std::string> readyKeys;
  std::map<std::string, ServerActionSafetyTargetIdentity> identities;
  const auto isReady = [](const ProcessScanEntry& server) {
    return server.serverStatus && server.serverStatus->kind() == ServerProcessStatus::Case::ready;
  };
  // A later call for the same key replaces the identity, or erases it when none can be derived.
  // This is how the admitted targets in the second loop override the general grouping.
  const auto observe = [&](const std::string& key, const std::vector<ProcessScanEntry>& servers) {
    observedKeys.insert(key);
    if (const auto identity = effectiveServerActionSafetyTargetIdentity(key, servers))
      identities.insert_or_assign(key, *identity);
    else
      identities.erase(key);
  };
  if (snapshot) {
    for (const auto& group : OverviewProcessGrouping(*snapshot, overviewIDEs()).ideGroups) {
      if (group.servers.empty()) continue;
      const auto key = OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), group.ide.applicationName());
      observe(key, group.servers);
      // One ready server is enough for the key. Readiness from both loops adds up, and it clears
      // an earlier failure below.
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
  failures.clearFailures(readyKeys);
  if (failures != overviewServerFailureState()) overviewServerFailureState.set(std::move(failures));

  auto& phases = overviewServerLifecyclePhases_;
  auto stopping = overviewStoppingServerKeys();
  if (freshProcessObservation) {
    // The process a Stop was aimed at is gone or replaced: the stop is complete.
    std::vector<std::string> done;
    // If a Stop was aimed at instance A and the key now shows B or no identity, it is done. Keys
    // are collected first because the next loop erases from this same map.
    for (const auto& [key, source] : phases.stopSourceIdentities) {
      const auto observed = identities.find(key);
      if (observed == identities.end() || observed->second != source) done.push_back(key);
    }
    for (const auto& key : done) {
      phases.stopSourceIdentities.erase(key);
      phases.stopCommandKeys.erase(key);
      stopping.erase(key);
      // The target is kept while a phase ID still exists for the key, because that phase may still
      // need it.
      if (!phases.phaseIDs.contains(key)) overviewServerLifecycleTargets_.erase(key);
    }
  }
  // Taken after completed stops were removed, so the last loop does not touch their targets and
  // cannot undo the exception made for keys with a phase ID.
  const auto stoppingBefore = stopping;
  // A stopping key stays while its server is observed or its stop command is registered, so it
  // survives a gap in which just one of these holds.
  std::erase_if(stopping, [&](const std::string& key) {
    return !observedKeys.contains(key) && !phases.stopCommandKeys.contains(key);
  });
  if (stopping != overviewStoppingServerKeys()) overviewStoppingServerKeys.set(stopping);
  auto starting = overviewStartingServerKeys();
  // The policy weighs whether a server is seen, whether a target is held, and the availability for
  // the identity seen now. It has to run before the targets are erased at the end, since it reads
  // them.
  std::erase_if(starting, [&](const std::string& key) {
    const auto identity = identities.find(key);
    return !OverviewServerStartingPhasePolicy::shouldRetainStarting(
        observedKeys.contains(key), overviewServerLifecycleTargets_.contains(key),
        serverActionSafetyAvailability(key,
                                       identity == identities.end() ? std::nullopt : std::optional(identity->second)));
  });
  if (starting != overviewStartingServerKeys()) {
    overviewStartingServerKeys.set(std::move(starting));
    scheduleLifecycleActionProjectionSync();
  }
  // Targets are released for keys whose stopping state ended in the filter above.
  for (const auto& key : stoppingBefore)
    if (!stopping.contains(key)) overviewServerLifecycleTargets_.erase(key);
}

}  // namespace velmora::mac
