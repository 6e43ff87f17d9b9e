// Which exact process of each running server Stop and Restart may act on: the identity each scan
// shows, its proof (from the scan itself or from the engine's safety check, one check per server
// at a time), the availability the controls and admission read, and failing closed when process
// monitoring can no longer be trusted.

#include <algorithm>
#include <ranges>

#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "store/server_lifecycle/server_lifecycle_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using server_lifecycle::trimmed;

namespace {

// Shown when the root or application is blank after trimming, so no engine check could be
// addressed.
const std::string kIncompleteTarget = "Stop/restart is unavailable because the server target is incomplete.";
const std::string kMonitoringFailed =
    "Stop/restart is unavailable because process monitoring could not verify server safety.";

}  // namespace

// Combines two sources: the stored answer for the key, or nothing if the key has none, and the
// identity the caller observed. The fence makes the final decision, so a stored "allowed" does not
// by itself enable the controls for whatever process happens to be running now.
ServerActionSafetyAvailability ServerLifecycleController::serverActionSafetyAvailability(
    const std::string& lifecycleKey, const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity) const {
  const auto& stored = serverActionSafetyAvailabilities();
  const auto found = stored.find(lifecycleKey);
  return serverActionSafetyIdentityFence_.availability(
      found == stored.end() ? std::nullopt : std::optional(found->second), observedIdentity, lifecycleKey);
}

// An equal value returns early, so repeated scans with the same result cause no notification.
// Otherwise the whole map is copied, changed and set before lifecycleProjectionChanged, so whoever
// reacts to that call can already read the new value.
void ServerLifecycleController::setServerActionSafetyAvailability(const ServerActionSafetyAvailability& availability,
                                                                  const std::string& lifecycleKey) {
  const auto& stored = serverActionSafetyAvailabilities();
  if (const auto found = stored.find(lifecycleKey); found != stored.end() && found->second == availability) return;
  auto map = stored;
  map.insert_or_assign(lifecycleKey, availability);
  serverActionSafetyAvailabilities.set(std::move(map));
  neighbours_.lifecycleProjectionChanged();
}

namespace {
// The ID goes first, and it is what matters: a check that finishes despite the cancel finds no
// matching ID in completeServerActionSafetyRefresh and returns without storing its answer.
void cancelCheck(std::map<std::string, TaskHandle>& tasks, std::map<std::string, std::string>& ids,
                 const std::string& key) {
  ids.erase(key);
  if (const auto found = tasks.find(key); found != tasks.end()) {
    found->second->cancel();
    tasks.erase(found);
  }
}
}  // namespace

// Puts the key back to "checking": the running check is disowned, the fence's proof is withdrawn,
// and the controls are told. Doing just the last step would leave an old check free to publish its
// answer.
void ServerLifecycleController::invalidateServerActionSafetyAvailability(const std::string& lifecycleKey) {
  cancelCheck(serverActionSafetyRefreshTasks_, serverActionSafetyRefreshTaskIDs_, lifecycleKey);
  serverActionSafetyIdentityFence_.invalidateProof(lifecycleKey);
  setServerActionSafetyAvailability(ServerActionSafetyAvailability::checking(), lifecycleKey);
}

// Works in three passes over one scan: collect target, identity, pid and scan proof per lifecycle
// key; drop state for keys the scan no longer has; then settle each remaining key by cancelling,
// running or checking. The second pass relies on the first having seen the whole scan, because
// absence from targets means the server is gone.
void ServerLifecycleController::reconcileServerActionSafetyAvailability(const ProcessScanSnapshot& snapshot) {
  std::map<std::string, IdeDiscoveryEntry> targets;
  std::map<std::string, std::optional<ServerActionSafetyTargetIdentity>> observed;
  std::map<std::string, std::optional<std::uint32_t>> pids;
  std::map<std::string, std::optional<ServerActionSafetyTargetIdentity>> verified;
  for (const auto& group : OverviewProcessGrouping(snapshot, serverLifecycleMembershipEntries()).ideGroups) {
    if (group.servers.empty()) continue;
    const auto root = trimmed(group.ide.projectRoot());
    const auto application = trimmed(group.ide.applicationName());
    // A group without a usable root or application gets no key here, so state stored earlier under
    // its key is dropped below as if the server had stopped.
    if (root.empty() || application.empty()) continue;
    const auto key = OverviewProcessGrouping::lifecycleKey(root, application);
    targets.insert_or_assign(key, group.ide.withApplicationName(application));
    const auto displayed = OverviewProcessGrouping::displayServer(group.servers);
    std::optional<ServerActionSafetyTargetIdentity> identity;
    if (displayed)
      if (const auto instance = displayed->processInstanceID())
        identity = ServerActionSafetyTargetIdentity::make(key, displayed->pid, *instance);
    // Stored even when empty, so a running server without a known process instance stays in the
    // maps and later counts as lacking an identity rather than as gone.
    observed.insert_or_assign(key, identity);
    pids.insert_or_assign(key, displayed ? std::optional(displayed->pid) : std::nullopt);
    std::optional<ServerActionSafetyTargetIdentity> proven;
    if (identity) {
      // The scan proves an identity just when one verified entry matches both pid and process
      // instance. With 0 matches nothing vouches for it, and with 2 it is ambiguous; both leave
      // proven empty, and the engine's check has to decide.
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
  // Keys are gathered before the first action is failed, so the walk over the queue does not
  // depend on what failDeferredServerAction does to that same map.
  std::vector<std::string> goneDeferred;
  const auto& queue = deferredServerActions_;
  for (const auto& key : queue.actionsByLifecycleKey | std::views::keys)
    if (!targets.contains(key)) goneDeferred.push_back(key);
  for (const auto& key : goneDeferred)
    failDeferredServerAction(key, "Queued action was cancelled because the server process is no longer running.");
  for (const auto& key : serverActionSafetyIdentityFence_.lifecycleKeys())
    if (!targets.contains(key)) serverActionSafetyIdentityFence_.retire(key);
  for (const auto& key : serverActionSafetyIdentityContinuity_.lifecycleKeys())
    if (!targets.contains(key)) serverActionSafetyIdentityContinuity_.retire(key);
  auto availabilities = serverActionSafetyAvailabilities();
  const auto removed = std::erase_if(availabilities, [&](const auto& item) { return !targets.contains(item.first); });
  // Published just when something was removed, so a scan with the same servers does not trigger a
  // projection update from here.
  if (removed != 0) {
    serverActionSafetyAvailabilities.set(std::move(availabilities));
    neighbours_.lifecycleProjectionChanged();
  }

  for (const auto& [key, target] : targets) {
    // From here on, current is what the continuity tracker returns for this scan's identity and
    // pid, and it may differ from observed[key]. Code that needs what the scan itself showed reads
    // observed instead.
    const auto current = serverActionSafetyIdentityContinuity_.observe(observed[key], pids[key], key);
    // A queued action is bound to one exact process. If the identity is missing or differs from
    // the expected one, the action is cancelled rather than carried over to a successor under the
    // same key.
    if (const auto deferred = queue.actionsByLifecycleKey.find(key);
        deferred != queue.actionsByLifecycleKey.end() && (!current || *current != deferred->second.expectedIdentity))
      failDeferredServerAction(key, "Queued action was cancelled because the server process changed.");
    // Has to come before the isCurrent tests below and in scheduleServerActionSafetyRefresh, since
    // they ask the fence about the identity it is given here.
    const auto observation = serverActionSafetyIdentityFence_.observe(current, key);
    if (current) {
      if (const auto* pending = pendingStartingServerAction(key)) {
        // While a start that replaces a process is pending, a scan may still show the old one. If
        // instance A is being replaced and the scan shows A, the key returns to "checking" and is
        // skipped; if it shows B, work goes on. A replaced identity from another key is also
        // refused.
        const auto& replaced = pending->processBinding.replacedIdentity();
        if (replaced && (replaced->lifecycleKey != key || replaced->processInstanceID == current->processInstanceID)) {
          invalidateServerActionSafetyAvailability(key);
          continue;
        }
      }
    }
    // Acting requires the identity this very scan showed, and the fence must agree that it is
    // current. An identity supplied by the continuity tracker alone is not enough to run a queued
    // action.
    if (const auto& exact = observed[key]; exact && serverActionSafetyIdentityFence_.isCurrent(*exact)) {
      // Looked up again because the cancellation above may have changed the queue since the first
      // search.
      const auto deferred = queue.actionsByLifecycleKey.find(key);
      // Two ways lead to a bound action: a pending start is promoted to wait on this exact
      // process, or the queue already holds an action expecting it. Promotion is tried first, and
      // the queue is consulted if it returns false.
      const bool bound = promotePendingStartingServerActionToExactRetentionIfNeeded(
                             key, *exact, DeferredServerActionWaitReason::safetyVerification) ||
                         (deferred != queue.actionsByLifecycleKey.end() && deferred->second.expectedIdentity == *exact);
      if (bound) {
        releaseStartingPhaseForExactRetainedActionIfNeeded(key);
        // A true result ends the work on this key for this scan, so neither an invalidation nor a
        // new check follows.
        if (runDeferredServerActionIfNeeded(key, *exact)) continue;
      }
    }
    switch (observation) {
      case ServerActionSafetyIdentityObservation::missingIdentity:
        invalidateServerActionSafetyAvailability(key);
        break;
      case ServerActionSafetyIdentityObservation::requiresFreshProof:
        // Invalidation precedes scheduling because it also removes a check still running for the
        // former identity. Otherwise the one-check-per-key test would turn the new identity away.
        invalidateServerActionSafetyAvailability(key);
        if (current) scheduleServerActionSafetyRefresh(key, target, *current, verified[key] == current);
        break;
      case ServerActionSafetyIdentityObservation::sameIdentity:
        // No invalidation here: the stored answer stays visible while the same process is checked
        // again, and a check already under way is left to finish. The last argument is true just
        // when the scan's own proof matches current.
        if (current) scheduleServerActionSafetyRefresh(key, target, *current, verified[key] == current);
        break;
    }
  }
}

void ServerLifecycleController::scheduleServerActionSafetyRefresh(
    const std::string& lifecycleKey, const IdeDiscoveryEntry& target,
    const ServerActionSafetyTargetIdentity& expectedIdentity, bool snapshotIdentityVerified) {
  if (!serverActionSafetyIdentityFence_.isCurrent(expectedIdentity)) return;
  // Proof from the scan makes the engine check needless, so a running one is cancelled first and
  // cannot later overwrite "allowed" with its own result.
  if (snapshotIdentityVerified) {
    cancelCheck(serverActionSafetyRefreshTasks_, serverActionSafetyRefreshTaskIDs_, lifecycleKey);
    if (serverActionSafetyIdentityFence_.acceptProof(expectedIdentity))
      setServerActionSafetyAvailability(ServerActionSafetyAvailability::allowed(), lifecycleKey);
    return;
  }
  // Scans can arrive faster than checks finish. Returning here lets the running check complete
  // instead of restarting it with each scan.
  if (serverActionSafetyRefreshTasks_.contains(lifecycleKey)) return;
  const auto root = trimmed(target.projectRoot());
  const auto application = trimmed(target.applicationName());
  if (root.empty() || application.empty()) {
    setServerActionSafetyAvailability(ServerActionSafetyAvailability::blocked(kIncompleteTarget), lifecycleKey);
    return;
  }
  const auto taskID = makeUUID();
  // Registered before the task starts, because completion is accepted just for the ID stored under
  // this key.
  serverActionSafetyRefreshTaskIDs_.insert_or_assign(lifecycleKey, taskID);
  // "Checking" is set for a key without an answer. During a recheck the earlier answer stays, so
  // the controls do not flicker between states.
  if (!serverActionSafetyAvailabilities().contains(lifecycleKey))
    setServerActionSafetyAvailability(ServerActionSafetyAvailability::checking(), lifecycleKey);
  // The task holds a weak reference, so a slow check does not keep the controller alive.
  // Everything else it needs is copied now.
  auto weak = weakSelf(this);
  auto scanner = scanner_;
  const auto configPath = neighbours_.effectiveConfigPath("");
  auto executable = context_.locateEngine();
  std::optional<std::string> path;
  // If the engine cannot be located, path stays empty, the check is skipped and the outcome
  // remains "unavailable".
  if (executable) path = *executable;
  serverActionSafetyRefreshTasks_.insert_or_assign(
      lifecycleKey, tasks_.start([weak, scanner, lifecycleKey, taskID, root, application, configPath, expectedIdentity,
                                  path](TaskHandle task) -> Async<void> {
        auto outcome = ServerActionSafetyRefreshOutcome::unavailable();
        if (path) {
          OffMainAwaiter<EngineResult<ServerActionSafetyReport>> check(
              task->actor(), task->stopToken(), [=](std::stop_token stop) {
                // The pid and process instance go into the request and again into reading the
                // report, which ties the answer to the exact process rather than to the project.
                return scanner->checkServerActionSafety(*path, root, application, configPath, expectedIdentity.pid,
                                                        expectedIdentity.processInstanceID,
                                                        ServerActionSafetyAction::stopServer, 400, stop);
              });
          auto report = co_await check;
          if (report)
            outcome = ServerActionSafetyRefreshOutcome::verified(ServerActionSafetyAvailability::from(
                *report, expectedIdentity.pid, expectedIdentity.processInstanceID));
        }
        if (auto controller = weak.lock())
          controller->completeServerActionSafetyRefresh(lifecycleKey, taskID, expectedIdentity, outcome);
      }));
}

// Accepts an answer after passing its gates in order: newest task ID, identity still current, not
// the process being replaced, and a proof the fence takes. Failing one of them leaves the stored
// availability as it was.
void ServerLifecycleController::completeServerActionSafetyRefresh(
    const std::string& lifecycleKey, const std::string& taskID,
    const ServerActionSafetyTargetIdentity& expectedIdentity, const ServerActionSafetyRefreshOutcome& outcome) {
  const auto current = serverActionSafetyRefreshTaskIDs_.find(lifecycleKey);
  if (current == serverActionSafetyRefreshTaskIDs_.end() || current->second != taskID) return;
  // Cleared before the remaining gates, so that an answer rejected further down still frees the
  // key and the next scan can start another check.
  serverActionSafetyRefreshTaskIDs_.erase(current);
  serverActionSafetyRefreshTasks_.erase(lifecycleKey);
  if (!serverActionSafetyIdentityFence_.isCurrent(expectedIdentity)) return;
  if (const auto* pending = pendingStartingServerAction(lifecycleKey)) {
    // A proof of the process being replaced never counts.
    const auto& replaced = pending->processBinding.replacedIdentity();
    if (replaced &&
        (replaced->lifecycleKey != lifecycleKey || replaced->processInstanceID == expectedIdentity.processInstanceID))
      return;
  }
  // An unavailable outcome, such as a failed engine call, is not turned into "blocked": "checking"
  // or the previous answer stays until a later check succeeds.
  if (!outcome.verifiedAvailability() || !serverActionSafetyIdentityFence_.acceptProof(expectedIdentity)) return;
  setServerActionSafetyAvailability(*outcome.verifiedAvailability(), lifecycleKey);
  const auto& queue = deferredServerActions_;
  const auto deferred = queue.actionsByLifecycleKey.find(lifecycleKey);
  // The same binding rule as in the scan pass, applied once the answer is stored. It is reached
  // whatever that answer says, and the run result is ignored because nothing follows it.
  if (promotePendingStartingServerActionToExactRetentionIfNeeded(lifecycleKey, expectedIdentity,
                                                                 DeferredServerActionWaitReason::safetyVerification) ||
      (deferred != queue.actionsByLifecycleKey.end() && deferred->second.expectedIdentity == expectedIdentity)) {
    releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
    (void)runDeferredServerActionIfNeeded(lifecycleKey, expectedIdentity);
  }
}

// Forgets IDs, tasks, current identities and continuity together. Clearing the IDs before
// cancelling means late completions find nothing to match. Stored availabilities are left to the
// caller.
void ServerLifecycleController::dropAllServerActionSafetyProofs() {
  serverActionSafetyRefreshTaskIDs_.clear();
  for (auto& task : serverActionSafetyRefreshTasks_ | std::views::values) task->cancel();
  serverActionSafetyRefreshTasks_.clear();
  serverActionSafetyIdentityFence_.clear();
  serverActionSafetyIdentityContinuity_.clear();
}

// Proofs are dropped before pending and queued actions are failed, so none of them can still lean
// on an earlier verification.
void ServerLifecycleController::failClosedServerActionSafetyAfterProcessScanFailure() {
  dropAllServerActionSafetyProofs();
  const std::string message = "Queued action was cancelled because process monitoring could not verify the server.";
  failAllPendingStartingServerActions(message);
  failAllDeferredServerActions(message);
  auto availabilities = serverActionSafetyAvailabilities();
  // Keys are kept and their values blocked, so the controls can give the reason. A second failed
  // scan in a row produces an equal map and publishes nothing.
  for (auto& availability : availabilities | std::views::values)
    availability = ServerActionSafetyAvailability::blocked(kMonitoringFailed);
  if (availabilities != serverActionSafetyAvailabilities()) {
    serverActionSafetyAvailabilities.set(std::move(availabilities));
    neighbours_.lifecycleProjectionChanged();
  }
}

// Unlike the failure path, this removes the stored answers instead of blocking them, and does not
// itself fail pending or queued actions.
void ServerLifecycleController::clearServerActionSafetyAvailability() {
  dropAllServerActionSafetyProofs();
  if (!serverActionSafetyAvailabilities().empty()) {
    serverActionSafetyAvailabilities.set({});
    neighbours_.lifecycleProjectionChanged();
  }
}

}  // namespace velmora::mac
