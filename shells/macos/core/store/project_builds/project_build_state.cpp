// What the app knows of a project's Builds: the registry's setters, which Build of the app runs for
// a project and Application and in which state, how a project's build activity is shown (the build
// helpers a scan sees, fenced once their Build ended), and whether a Build may start.

#include <algorithm>
#include <set>
#include <string>

#include "overview/overview_process_grouping.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/project_builds/project_builds_support.hpp"

namespace velmora::mac {

namespace {

using project_builds::buildTaskKey;
using project_builds::nowUnixMilliseconds;
using project_builds::taskKeyOf;
using project_builds::trimmedText;

// The hint is normalized here, but projectKey is compared as given, so callers must pass a key
// that is already normalized. A helper without a project hint belongs to no project.
bool isBuildHelperOf(const ProcessScanEntry& process, const std::string& projectKey) {
  return process.isActiveBuildHelper() && process.projectHint &&
         OverviewProcessGrouping::normalizedProjectPath(*process.projectHint) == projectKey;
}

// A pid can be reused by a later process, so an identity without an instance cannot tell an old
// helper from a new one. An empty set gives false, which is why the fence checks test for
// emptiness separately.
bool hasIdentityWithoutInstance(const std::set<BuildPresentationProcessEvidenceIdentity>& identities) {
  return std::ranges::any_of(identities, [](const auto& identity) { return !identity.processInstanceID; });
}

}  // namespace

// ---- The published registry's setters ------------------------------------------------------------

void ProjectBuildsController::setBuildingProjectKeys(std::set<std::string> keys) {
  // The comparison has to come before the set, because keys is moved from there. The value is set
  // even when equal, but the lifecycle projection is told only about a real change.
  const bool changed = buildingProjectKeys_() != keys;
  buildingProjectKeys_.set(std::move(keys));
  if (changed) neighbours_.lifecycleProjectionChanged();
}

// Works like the building setter: erasing a key that was not there leaves the set equal and sends
// no lifecycle notification.
void ProjectBuildsController::setCancellingProjectBuildKeys(std::set<std::string> keys) {
  const bool changed = cancellingProjectBuildKeys_() != keys;
  cancellingProjectBuildKeys_.set(std::move(keys));
  if (changed) neighbours_.lifecycleProjectionChanged();
}

void ProjectBuildsController::setAppOwnedBuildExecutionCoordinator(AppOwnedBuildExecutionCoordinator coordinator) {
  // Compares the old and new coordinator for the owners of recorded lifecycle commands alone. If
  // the new one registers an owner that has no record, the flag stays false and no notification
  // goes out. The loop must run before the coordinator is moved into place.
  bool registrationChanged = false;
  for (const auto& [id, command] : appOwnedBuildLifecycleCommands_())
    if (appOwnedBuildExecutionCoordinator_().isRegistered(command.owner) != coordinator.isRegistered(command.owner))
      registrationChanged = true;
  appOwnedBuildExecutionCoordinator_.set(std::move(coordinator));
  if (registrationChanged) neighbours_.lifecycleProjectionChanged();
}

void ProjectBuildsController::setAppOwnedBuildLifecycleCommands(
    std::map<std::string, AppOwnedBuildLifecycleCommand> commands) {
  // There is no comparison here: a record can change its phase or cancel flag under an unchanged
  // id, and the ownership queries below read those fields, so each call notifies.
  appOwnedBuildLifecycleCommands_.set(std::move(commands));
  neighbours_.lifecycleProjectionChanged();
}

// ---- Ownership queries --------------------------------------------------------------------------------

std::optional<AppOwnedBuildExecutionOwner> ProjectBuildsController::exactProjectedAppOwnedBuildOwner(
    const std::string& normalizedProjectKey, const std::optional<std::string>& applicationName) const {
  // Without an application name, any application of the project matches. A given name is trimmed
  // before it is compared, while normalizedProjectKey has to arrive normalized.
  const auto application = applicationName ? std::optional(trimmedText(*applicationName)) : std::nullopt;
  std::optional<AppOwnedBuildExecutionOwner> found;
  for (const auto& [id, record] : appOwnedBuildLifecycleCommands()) {
    // A record with an observed terminal phase no longer owns a running Build, even while it is
    // still in the map.
    if (record.observedTerminalPhase || record.owner.projectKey != normalizedProjectKey) continue;
    if (application && record.owner.applicationName != *application) continue;
    // The record alone does not prove a Build: the coordinator must also have its owner
    // registered.
    if (!appOwnedBuildExecutionCoordinator().isRegistered(record.owner)) continue;
    // Two different owners make the answer ambiguous, so none is returned. With live records for
    // applications web and admin of one project, a call without a name gives nothing and a call
    // with "web" gives that owner. The same owner under two ids is accepted.
    if (found && !(*found == record.owner)) return std::nullopt;
    found = record.owner;
  }
  return found;
}

// Looks first at the Build run from the project's row, then at the lifecycle commands. The caller
// must normalize the key; an empty one, from a project without a root, matches nothing.
std::optional<std::string> ProjectBuildsController::activeAppOwnedBuildApplicationNameForKey(
    const std::string& key) const {
  if (key.empty()) return std::nullopt;
  const auto buildKey = buildTaskKey(key);
  if (buildingProjectKeys().contains(buildKey)) {
    // The building key is not enough: the command must belong to this project, have no terminal
    // phase and hold a cancel marker. A dry run is registered under the same key without a marker,
    // so it does not count as an active Build.
    const auto found = ideProjectBuildTasks().find(buildKey);
    if (found != ideProjectBuildTasks().end() && found->second.projectKey == key &&
        !found->second.observedTerminalPhase && found->second.cancelFileURL)
      return found->second.applicationName;
  }
  if (const auto owner = exactProjectedAppOwnedBuildOwner(key, std::nullopt)) return owner->applicationName;
  return std::nullopt;
}

std::optional<std::string> ProjectBuildsController::activeAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  // With no building key and no lifecycle command there can be no match, so the path is not
  // normalized at all.
  if (buildingProjectKeys().empty() && appOwnedBuildLifecycleCommands().empty()) return std::nullopt;
  return activeAppOwnedBuildApplicationNameForKey(OverviewProcessGrouping::normalizedProjectPath(projectRoot));
}

// Wider than the active query: it also names a Build that has reported stopped but is still held
// in the registry, so the application stays known while a Stop settles.
std::optional<std::string> ProjectBuildsController::projectedAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if ((buildingProjectKeys().empty() && appOwnedBuildLifecycleCommands().empty()) || root.empty()) return std::nullopt;
  if (auto active = activeAppOwnedBuildApplicationNameForKey(root)) return active;
  const auto buildKey = buildTaskKey(root);
  // Between the stopped event and the end of the run task, the command stays registered together
  // with its cancelling key. A Build that ended in another terminal phase is not named here.
  if (buildingProjectKeys().contains(buildKey)) {
    const auto found = ideProjectBuildTasks().find(buildKey);
    if (found != ideProjectBuildTasks().end() && found->second.projectKey == root &&
        found->second.observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped &&
        cancellingProjectBuildKeys().contains(buildKey))
      return found->second.applicationName;
  }
  // Collecting names in a set lets several records of one application count once. Two records for
  // web give web; one for web and one for admin give no name.
  std::set<std::string> names;
  for (const auto& [id, record] : appOwnedBuildLifecycleCommands()) {
    if (record.owner.projectKey != root) continue;
    const bool unfinishedRegistered =
        !record.observedTerminalPhase && appOwnedBuildExecutionCoordinator().isRegistered(record.owner);
    // An unfinished record needs its registration with the coordinator, while a stopped one counts
    // without it.
    if (unfinishedRegistered || record.observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped)
      names.insert(record.owner.applicationName);
  }
  if (names.size() != 1) return std::nullopt;
  return *names.begin();
}

bool ProjectBuildsController::isExactAppOwnedBuildActive(const std::string& projectRoot,
                                                         const std::string& applicationName) const {
  // The row's own Build is tried first, and the lifecycle commands are searched only when it does
  // not match both the project and the application.
  if (isExactIDEProjectBuildActive(projectRoot, applicationName)) return true;
  return !appOwnedBuildLifecycleCommands().empty() &&
         exactProjectedAppOwnedBuildOwner(OverviewProcessGrouping::normalizedProjectPath(projectRoot), applicationName)
             .has_value();
}

std::optional<std::string> ProjectBuildsController::exactAppOwnedBuildOwnerID(
    const std::string& projectRoot, const std::string& applicationName) const {
  // A row Build that is still running and has a marker answers at once with its own owner ID,
  // without looking at the lifecycle records.
  if (const auto exact = exactIDEProjectBuildCommand(projectRoot, applicationName);
      exact && !exact->second.observedTerminalPhase && exact->second.cancelFileURL)
    return exact->second.ownerID;
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmedText(applicationName);
  // Asked once before the loop, because the answer is the same for every record that passes the
  // project and application filter.
  const bool active = appOwnedBuildExecutionCoordinator().isActive(root, application);
  std::set<std::string> ids;
  for (const auto& [id, record] : appOwnedBuildLifecycleCommands()) {
    if (record.owner.projectKey != root || record.owner.applicationName != application || record.observedTerminalPhase)
      continue;
    // A record whose control projection fence is still pending counts even when the coordinator
    // does not report the pair as active.
    if (active || (record.controlProjectionFence && record.controlProjectionFence->isPending()))
      ids.insert(record.owner.id);
  }
  // No candidate and several candidates both give nothing, so a caller cannot act on an arbitrary
  // owner.
  if (ids.size() != 1) return std::nullopt;
  return *ids.begin();
}

bool ProjectBuildsController::isExactAppOwnedBuildCancellationPending(const std::string& projectRoot,
                                                                      const std::string& applicationName) const {
  // The first member of the pair is the task key, the same key under which a requested Stop is
  // kept in the cancelling set.
  if (const auto exact = exactIDEProjectBuildCommand(projectRoot, applicationName);
      exact && cancellingProjectBuildKeys().contains(exact->first))
    return true;
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmedText(applicationName);
  if (appOwnedBuildExecutionCoordinator().isCancellationRequested(root, application)) return true;
  // The record's own flag counts as well, until its terminal phase is observed. From then on the
  // question belongs to the settling query below.
  return std::ranges::any_of(appOwnedBuildLifecycleCommands(), [&](const auto& item) {
    const auto& record = item.second;
    return record.owner.projectKey == root && record.owner.applicationName == application &&
           record.isCancellationRequested && !record.observedTerminalPhase;
  });
}

// True from the moment a Build is seen as stopped until its entry is cleared. It does not cover a
// Stop that was requested but has not yet been confirmed by a stopped phase.
bool ProjectBuildsController::isAppOwnedBuildStopSettling(const std::string& projectRoot,
                                                          const std::string& applicationName) const {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmedText(applicationName);
  if ((ideProjectBuildTasks().empty() && appOwnedBuildLifecycleCommands().empty()) || root.empty() ||
      application.empty())
    return false;
  // Finishing the run's ownership removes the cancelling key and the command, which ends this
  // state for a row Build.
  if (const auto exact = exactIDEProjectBuildCommand(root, application);
      exact && exact->second.observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped &&
      cancellingProjectBuildKeys().contains(exact->first))
    return true;
  return std::ranges::any_of(appOwnedBuildLifecycleCommands(), [&](const auto& item) {
    const auto& record = item.second;
    return record.owner.projectKey == root && record.owner.applicationName == application &&
           record.observedTerminalPhase == AppOwnedBuildExecutionPhase::stopped;
  });
}

// Asks about the whole project, not one application, and leans towards saying the lease is held
// when the registry entries disagree.
bool ProjectBuildsController::hasRetainedAppOwnedBuildLease(const IdeDiscoveryEntry& entry) const {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (root.empty()) return false;
  const auto key = buildTaskKey(root);
  const auto found = ideProjectBuildTasks().find(key);
  const bool has = found != ideProjectBuildTasks().end();
  // A building key counts as held unless its command belongs to this project and has reached a
  // terminal phase. A key with no command at all therefore still holds the lease.
  if (buildingProjectKeys().contains(key))
    if (!has || found->second.projectKey != root || !found->second.observedTerminalPhase) return true;
  // The reverse case: an unfinished command holds the lease even if its building key is gone.
  if (has && found->second.projectKey == root && !found->second.observedTerminalPhase) return true;
  return std::ranges::any_of(appOwnedBuildLifecycleCommands(), [&](const auto& item) {
    return item.second.owner.projectKey == root && !item.second.observedTerminalPhase;
  });
}

std::optional<AppOwnedBuildExecutionPhase> ProjectBuildsController::retainedAppOwnedBuildTerminalPhase(
    const std::string& ownerID, const std::string& projectRoot, const std::string& applicationName) {
  const auto key = OverviewProcessGrouping::lifecycleKey(OverviewProcessGrouping::normalizedProjectPath(projectRoot),
                                                         trimmedText(applicationName));
  // The lookup also prunes the windows for this project and application as of now, so the method
  // is not a plain read.
  const auto windows = pruneAppOwnedBuildRemoteIntentWindows(key, nowUnixMilliseconds());
  // The search runs backwards, so the last window in the list wins if the owner has more than one.
  // Nothing is returned when there is no window or when the window has no terminal phase yet.
  const auto last = std::ranges::find_if(windows.rbegin(), windows.rend(),
                                         [&](const auto& window) { return window.ownerID == ownerID; });
  if (last == windows.rend()) return std::nullopt;
  return last->terminalPhase;
}

// ---- Presentation and process evidence ----------------------------------------------------------------

std::set<BuildPresentationProcessEvidenceIdentity> ProjectBuildsController::activeBuildPresentationHelperIdentities(
    const std::optional<ProcessScanSnapshot>& snapshot, const std::string& projectKey) {
  // An absent snapshot and a snapshot without helpers give the same empty set, so the result alone
  // cannot show whether a scan took place.
  std::set<BuildPresentationProcessEvidenceIdentity> identities;
  if (!snapshot) return identities;
  for (const auto& process : snapshot->processes)
    if (isBuildHelperOf(process, projectKey)) identities.insert({process.pid, process.processInstanceID()});
  return identities;
}

// Asks three sources in turn: the coordinator, the row Build that has reported its start, and last
// the helper processes of the scan. The fence filters the scan evidence alone; it cannot hide a
// Build known from the first two.
bool ProjectBuildsController::isBuildPresentationActive(const IdeDiscoveryEntry& entry) const {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (key.empty()) return false;
  if (appOwnedBuildExecutionCoordinator().isActive(key)) return true;
  const auto buildKey = buildTaskKey(key);
  if (buildingProjectKeys().contains(buildKey)) {
    const auto found = ideProjectBuildTasks().find(buildKey);
    // The started event is required, so a Build still waiting at its launch gate is not shown as
    // active through this branch.
    if (found != ideProjectBuildTasks().end() && found->second.projectKey == key && found->second.hasObservedStarted &&
        !found->second.observedTerminalPhase)
      return true;
  }
  if (!neighbours_.isProcessTopologyAuthoritative() || !neighbours_.processPresentation().snapshot) return false;
  std::vector<ProcessScanEntry> helpers;
  for (const auto& process : neighbours_.processPresentation().index.relatedProcesses(key))
    if (process.isActiveBuildHelper()) helpers.push_back(process);
  const auto fence = buildPresentationProcessEvidenceFencesByProjectKey_.find(key);
  if (fence == buildPresentationProcessEvidenceFencesByProjectKey_.end()) return !helpers.empty();
  const auto& fenced = fence->second;
  // An empty fence, or one holding a bare pid, gives nothing to compare against, so no helper is
  // accepted as evidence of a new Build.
  if (fenced.empty() || hasIdentityWithoutInstance(fenced)) return false;
  // With a fence of pid 41 and instance A, the helper 41/A is ignored, while 41/B or 50/C shows a
  // new Build. A helper without an instance cannot be proved new and is ignored too.
  return std::ranges::any_of(helpers, [&](const ProcessScanEntry& helper) {
    const auto instance = helper.processInstanceID();
    return instance && !fenced.contains({helper.pid, instance});
  });
}

// Applies the same fence rules as the activity query, but removes the hidden helpers from the
// process list. Processes that are not active build helpers, or have no project hint, pass
// unchanged.
std::optional<ProcessScanSnapshot> ProjectBuildsController::processSnapshotForBuildPresentation() const {
  const auto& snapshot = neighbours_.processPresentation().snapshot;
  if (!snapshot || buildPresentationProcessEvidenceFencesByProjectKey_.empty()) return snapshot;
  std::vector<ProcessScanEntry> kept;
  bool dropped = false;
  for (const auto& process : snapshot->processes) {
    bool hidden = false;
    if (process.isActiveBuildHelper() && process.projectHint) {
      const auto key = OverviewProcessGrouping::normalizedProjectPath(*process.projectHint);
      const auto fence = buildPresentationProcessEvidenceFencesByProjectKey_.find(key);
      if (fence != buildPresentationProcessEvidenceFencesByProjectKey_.end()) {
        const auto instance = process.processInstanceID();
        hidden = fence->second.empty() || hasIdentityWithoutInstance(fence->second) || !instance ||
                 fence->second.contains({process.pid, instance});
      }
    }
    if (hidden)
      dropped = true;
    else
      kept.push_back(process);
  }
  // If nothing was hidden the stored snapshot is returned as it is. Otherwise only the process
  // list is replaced, so the other fields, such as the observation time, still describe the scan.
  if (!dropped) return snapshot;
  auto copy = *snapshot;
  copy.processes = std::move(kept);
  return copy;
}

// The identities stay in a plain member and only the project keys are published. A fence that
// gains identities under an existing key therefore changes the filtering without a new published
// value.
void ProjectBuildsController::publishBuildPresentationProcessEvidenceFences(
    std::map<std::string, std::set<BuildPresentationProcessEvidenceIdentity>> fences) {
  buildPresentationProcessEvidenceFencesByProjectKey_ = std::move(fences);
  std::set<std::string> keys;
  for (const auto& [key, identities] : buildPresentationProcessEvidenceFencesByProjectKey_) keys.insert(key);
  if (keys != buildPresentationProcessEvidenceFencedProjectKeys())
    buildPresentationProcessEvidenceFencedProjectKeys.set(std::move(keys));
}

// Called when a Build reports its start: dropping the project's fence lets the helpers of the new
// Build count as evidence again.
void ProjectBuildsController::beginBuildPresentationProcessEvidenceGeneration(const std::string& projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return;
  auto fences = buildPresentationProcessEvidenceFencesByProjectKey_;
  fences.erase(key);
  publishBuildPresentationProcessEvidenceFences(std::move(fences));
  neighbours_.invalidateProcessSnapshotRefresh();
  neighbours_.restartProcessPollingLoopForCadenceChange();
}

void ProjectBuildsController::fenceBuildPresentationProcessEvidenceAfterTerminal(const std::string& projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return;
  auto fences = buildPresentationProcessEvidenceFencesByProjectKey_;
  // Indexing creates an empty fence if the project has none. That matters when no snapshot or
  // helper was seen: the empty fence hides all of the project's helpers until a fresh scan lifts
  // it.
  auto& fence = fences[key];
  // Merging keeps the identities fenced earlier, so a second ending does not let an older helper
  // back in.
  fence.merge(activeBuildPresentationHelperIdentities(neighbours_.processPresentation().snapshot, key));
  publishBuildPresentationProcessEvidenceFences(std::move(fences));
  neighbours_.invalidateProcessSnapshotRefresh();
  neighbours_.restartProcessPollingLoopForCadenceChange();
}

void ProjectBuildsController::acceptFreshBuildPresentationProcessEvidence(
    const std::optional<ProcessScanSnapshot>& previous, const ProcessScanSnapshot& candidate) {
  if (buildPresentationProcessEvidenceFencesByProjectKey_.empty()) return;
  // A scan observed before the previous one could lack helpers that are still running, so it may
  // not lift a fence. An equal time is accepted.
  if (previous && candidate.observedAtUnixMs < previous->observedAtUnixMs) return;
  auto working = buildPresentationProcessEvidenceFencesByProjectKey_;
  // The loop reads the member and erases from the working copy, so its iterators stay valid.
  for (const auto& [key, fence] : buildPresentationProcessEvidenceFencesByProjectKey_) {
    const auto seen = activeBuildPresentationHelperIdentities(candidate, key);
    bool lift = false;
    // When the instances are known on both sides, the fence lifts once no fenced helper is left,
    // even if new ones run: fence 41/A with 50/C seen is lifted. Otherwise it waits for a scan
    // with no helper of the project at all.
    if (!fence.empty() && !hasIdentityWithoutInstance(fence) && !hasIdentityWithoutInstance(seen))
      lift = std::ranges::none_of(seen, [&](const auto& identity) { return fence.contains(identity); });
    else
      lift = seen.empty();
    if (lift) working.erase(key);
  }
  publishBuildPresentationProcessEvidenceFences(std::move(working));
}

// ---- Availability -------------------------------------------------------------------------------------

bool ProjectBuildsController::hasCoherentActiveIDEProjectBuildTasks() const {
  // Builds of several projects may share the foreground, but nothing else may be part of it. A
  // foreground task or a cleaning key means other work is running.
  if (!neighbours_.isForegroundRunning() || neighbours_.foregroundTask() ||
      neighbours_.isFastServerModeLifecycleRunning() || buildingProjectKeys().empty() ||
      !cleaningProjectKeys().empty() || ideProjectBuildTasks().size() != buildingProjectKeys().size())
    return false;
  // The sizes are already equal and map keys are distinct, so finding every command key among the
  // building keys proves that both hold the same keys.
  return std::ranges::all_of(ideProjectBuildTasks(), [&](const auto& item) {
    const auto& [key, command] = item;
    return !command.projectKey.empty() &&
           key == buildTaskKey(OverviewProcessGrouping::normalizedProjectPath(command.projectKey)) &&
           buildingProjectKeys().contains(key);
  });
}

// The refusals are silent: no status text is set, so a caller that needs to explain itself must do
// so on its own.
bool ProjectBuildsController::canStartIDEProjectBuild(const IdeDiscoveryEntry& entry) const {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (key.empty() || neighbours_.isPreparingForApplicationTermination() ||
      neighbours_.hasProjectWebResourcesOperation(key) || neighbours_.isMinimalUIThemeUpdating(key) ||
      neighbours_.isBuildAcceleratorUpdating(entry))
    return false;
  if (neighbours_.isDatabaseRestoreActive(entry)) return false;
  if (neighbours_.serverLifecycle().ownsServerLifecycleOperation(key)) return false;
  if (neighbours_.isIDEOpeningOrClosing(neighbours_.ideKey(entry))) return false;
  if (neighbours_.isRunningMaintenance(key)) return false;
  if (neighbours_.serverLifecycle().isServerLifecycleBusy(neighbours_.serverLifecycle().lifecycleKey(entry)))
    return false;
  const auto buildKey = buildTaskKey(key);
  // One project can have only one of Build, Clean and Full clean at a time, whichever of them is
  // asked for.
  if (ideProjectBuildTasks().contains(buildKey) || buildingProjectKeys().contains(buildKey) ||
      cleaningProjectKeys().contains(taskKeyOf(key, IDEProjectBuildTask::clean)) ||
      cleaningProjectKeys().contains(taskKeyOf(key, IDEProjectBuildTask::fullClean)))
    return false;
  // While project A builds, project B may join if the foreground holds project Builds alone. If
  // the foreground is idle, any leftover task or key still refuses the start.
  if (neighbours_.isForegroundRunning()) return hasCoherentActiveIDEProjectBuildTasks();
  if (neighbours_.foregroundTask() || !ideProjectBuildTasks().empty() || !buildingProjectKeys().empty()) return false;
  return cleaningProjectKeys().empty();
}

std::optional<IDEOpenBuildPrerequisite> ProjectBuildsController::ideOpenBuildPrerequisite(
    const IdeDiscoveryEntry& entry) const {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (key.empty()) return std::nullopt;
  const auto buildKey = buildTaskKey(key);
  const auto found = ideProjectBuildTasks().find(buildKey);
  const bool has = found != ideProjectBuildTasks().end();
  // A building key without a command for this project offers no gate to wait on, so no
  // prerequisite can be given.
  if (buildingProjectKeys().contains(buildKey) && (!has || found->second.projectKey != key)) return std::nullopt;
  std::vector<std::shared_ptr<AppOwnedBuildExecutionLaunchGate>> gates;
  if (has && found->second.projectKey == key && !found->second.observedTerminalPhase)
    gates.push_back(found->second.buildTerminalGate);
  for (const auto& [id, record] : appOwnedBuildLifecycleCommands())
    if (record.owner.projectKey == key && !record.observedTerminalPhase) gates.push_back(record.buildTerminalGate);
  // One gate can be waited for. With none there is nothing to wait on, and with two a single gate
  // would not cover both Builds.
  if (gates.size() != 1) return std::nullopt;
  return IDEOpenBuildPrerequisite{key, gates.front()};
}

}  // namespace velmora::mac
