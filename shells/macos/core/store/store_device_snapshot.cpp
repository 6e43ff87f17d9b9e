// What this Mac's device snapshot says of its projects: the entries that may be published, the
// Application each is published under, the remote actions its servers accept now and their runtime
// statuses, assembled into the request the device services publish; and how far the local project
// list can be trusted to say what is gone.

#include <algorithm>

#include "remote_control/device_list_merge.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
// Builds the picture of this Mac that the device services publish, out of discovered entries, the
// process snapshot and the Build and lifecycle records. Entries are chosen first, then each gets
// the Application name it is published under, and the renamed entries are grouped with their
// servers to yield actions, Stop intents and runtime statuses. Those results are keyed by
// lifecycle key, which is made of root and Application name, so the steps have to agree on the
// name. Apart from starting a Build's fence, which stores the changed record back, the methods are
// const and read the controllers afresh at each call.
std::string normalizedKey(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// Exactly one registered Build still running for the project and Application; two leave the
// question open.
bool hasOneRunningRegisteredAppOwnedBuild(const AppStore& store, const std::string& projectRoot,
                                          const std::string& applicationName) {
  // Owners are matched on the normalized root and the trimmed name, so both arguments are brought
  // to that form first. If either comes out empty the answer is false and no command is looked at.
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const std::string application(text::trim(applicationName));
  if (key.empty() || application.empty()) return false;
  const auto matching =
      std::ranges::count_if(store.projectBuilds().appOwnedBuildLifecycleCommands(), [&](const auto& item) {
        const auto& command = item.second;
        // A command counts while no terminal phase was observed for it and its owner is still
        // registered with the execution coordinator. A record that outlived its registration is
        // therefore not taken for a running Build.
        return !command.observedTerminalPhase && command.owner.projectKey == key &&
               command.owner.applicationName == application &&
               store.projectBuilds().appOwnedBuildExecutionCoordinator().isRegistered(command.owner);
      });
  return matching == 1;
}
}  // namespace

// Starts from the coordinator's publishable entries and adds back retained ones that still have a
// server in the current snapshot. The added entries are judged by a second grouping that sees the
// retained entries alone.
std::vector<IdeDiscoveryEntry> AppStore::accountDevicePublishableIDEEntries() const {
  // Without a discovery signature there is no current list to filter. If monitoring is wanted, the
  // answer is empty until discovery gets its context; if it is not, the entries retained for the
  // inactive state are returned, or none when nothing was retained.
  if (discovery_->ideDiscoverySignature().empty())
    return monitoringDesiredActive_
               ? std::vector<IdeDiscoveryEntry>{}
               : accountDeviceRetainedInactiveIDEEntries_.value_or(std::vector<IdeDiscoveryEntry>{});
  auto base = discovery_->ideMembershipCoordinator().publishableEntries(ideDiscoveryEntries());
  const auto& snapshot = processPresentation().snapshot;
  // Retained entries can be kept only on the evidence of a scan. With monitoring inactive, a
  // topology that is not authoritative or no snapshot, the base list is returned as it is.
  if (!isProcessMonitoringActive() || !isProcessTopologyAuthoritative() || !snapshot) return base;
  // A project that left the discovery stays while a server of it is still seen.
  std::set<std::string> baseKeys;
  // The comparison uses normalized roots, so a retained entry whose root is merely spelled
  // differently is not added beside its base entry.
  for (const auto& entry : base) baseKeys.insert(normalizedKey(entry));
  std::vector<IdeDiscoveryEntry> retained;
  for (auto& entry : discovery_->serverLifecycleMembershipContinuity().retainedEntries())
    if (!baseKeys.contains(normalizedKey(entry))) retained.push_back(std::move(entry));
  if (retained.empty()) return base;
  std::vector<IdeDiscoveryEntry> probes;
  for (const auto& entry : retained) {
    // The stored choice counts only while the entry still offers that Application. Otherwise the
    // override stays empty and the entry's own preference decides.
    std::optional<std::string> override;
    if (const auto selected = idePreferences_->selectedIDEApplications().find(entry.id());
        selected != idePreferences_->selectedIDEApplications().end()) {
      const auto& selectable = entry.selectableApplications();
      if (std::ranges::find(selectable, selected->second) != selectable.end()) override = selected->second;
    }
    // Probes are copies carrying the Application name to group servers under. They serve the
    // lookup and are not published.
    probes.push_back(entry.withApplicationName(entry.preferredApplicationName(override)));
  }
  std::set<std::string> served;
  for (const auto& group : OverviewProcessGrouping(snapshot, probes).ideGroups)
    if (!group.servers.empty()) served.insert(normalizedKey(group.ide));
  // The original entries are appended, not the probes, so the name used for probing does not leak
  // into the list. Callers pick the published name with accountDeviceProjectedApplicationName.
  for (auto& entry : retained)
    if (served.contains(normalizedKey(entry))) base.push_back(std::move(entry));
  // Sorting after the append places a retained entry where the canonical order wants it, not at
  // the end.
  return IdeDiscoveryCanonicalOrdering::sorted(base);
}

// What is happening now wins over what is selected: first a Build's Application, then that of an
// active lifecycle, then the user's choice or the entry's preference. With A selected while a
// Build of B is projected, the project is published under B.
std::string AppStore::accountDeviceProjectedApplicationName(const IdeDiscoveryEntry& entry) const {
  if (auto building = projectBuilds_->projectedAppOwnedBuildApplicationName(entry.projectRoot())) return *building;
  if (auto lifecycle = serverLifecycle_->projectedActiveLifecycleApplicationName(entry.projectRoot()))
    return *lifecycle;
  return entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry));
}

// Recomputes the publishable list at each call. A caller that already holds the list should build
// the map from it, as the session request does, so that names and entries come from the same
// moment.
std::map<std::string, std::string> AppStore::accountDeviceSelectedApplicationsByIDEID() const {
  std::map<std::string, std::string> names;
  for (const auto& entry : accountDevicePublishableIDEEntries())
    names[entry.id()] = accountDeviceProjectedApplicationName(entry);
  return names;
}

// Keeps the order and number of the entries. An id missing from the map leaves its entry unchanged
// instead of dropping it.
std::vector<IdeDiscoveryEntry> AppStore::accountDeviceProjectedIDEEntries(
    const std::vector<IdeDiscoveryEntry>& entries,
    const std::map<std::string, std::string>& selectedApplicationNamesByIDEID) const {
  std::vector<IdeDiscoveryEntry> projected;
  projected.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto name = selectedApplicationNamesByIDEID.find(entry.id());
    projected.push_back(name == selectedApplicationNamesByIDEID.end() ? entry
                                                                      : entry.withApplicationName(name->second));
  }
  return projected;
}

// Either source is enough: the controller's own exact match, or a single running command whose
// owner is registered.
bool AppStore::isExactAppOwnedBuildControlProjectionEligible(const std::string& projectRoot,
                                                             const std::string& applicationName) const {
  return projectBuilds_->isExactAppOwnedBuildActive(projectRoot, applicationName) ||
         hasOneRunningRegisteredAppOwnedBuild(*this, projectRoot, applicationName);
}

// Tells whether a Stop can be offered while the server of a finished Build is still starting. It
// takes a current Stop owner for this key, root and Application, and a key that is among the
// starting servers but not among the restarting ones.
bool AppStore::isCurrentPostBuildServerStopProjectionEligible(const IdeDiscoveryEntry& entry) const {
  const auto key = OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), entry.applicationName());
  const auto root = normalizedKey(entry);
  const std::string application(text::trim(entry.applicationName()));
  if (root.empty() || application.empty()) return false;
  if (!projectBuilds_->currentPostBuildServerStopOwnerID(key, root, application)) return false;
  // A restart's Stop needs the identity of the server it replaces, which the store does not keep.
  if (serverLifecycle_->overviewRestartingServerKeys().contains(key)) return false;
  return serverLifecycle_->overviewStartingServerKeys().contains(key);
}

// The names are resolved again here, so the grouping follows a Build or lifecycle in progress even
// when the passed entries carry another name. An empty name keeps the entry's own.
AccountDeviceLifecycleProjection AppStore::accountDeviceLifecycleProjection(
    const std::vector<IdeDiscoveryEntry>& projectedIDEEntries, const std::optional<ProcessScanSnapshot>& snapshot,
    bool active, bool processTopologyAuthoritative) const {
  std::vector<IdeDiscoveryEntry> entries;
  entries.reserve(projectedIDEEntries.size());
  for (const auto& entry : projectedIDEEntries) {
    const auto name = accountDeviceProjectedApplicationName(entry);
    entries.push_back(name.empty() ? entry : entry.withApplicationName(name));
  }
  // A running Build or a Stop waiting for a Build's launch keeps this Mac active, so its Stop stays offered.
  const bool building = std::ranges::any_of(entries, [&](const IdeDiscoveryEntry& entry) {
    if (projectBuilds_->isExactIDEProjectBuildActive(entry.projectRoot(), entry.applicationName())) return true;
    // The cheap emptiness test comes first and spares the owner lookup when no command exists.
    if (!projectBuilds_->appOwnedBuildLifecycleCommands().empty() &&
        projectBuilds_->exactProjectedAppOwnedBuildOwner(normalizedKey(entry), entry.applicationName()))
      return true;
    return hasOneRunningRegisteredAppOwnedBuild(*this, entry.projectRoot(), entry.applicationName());
  });
  const bool postBuildStop = std::ranges::any_of(
      entries, [&](const IdeDiscoveryEntry& entry) { return isCurrentPostBuildServerStopProjectionEligible(entry); });
  AccountDeviceLifecycleProjection projection;
  // The caller's value is just one of three reasons to be active. With active false and one Build
  // running, the projection is still active and goes on to compute its actions.
  projection.active = postBuildStop || building || active;
  // An inactive projection leaves with both maps empty, so it offers no action and no Stop.
  if (!projection.active) return projection;
  for (const auto& group : OverviewProcessGrouping(snapshot, entries).orderedIDEGroups()) {
    const auto& ide = group.ide;
    const auto key = OverviewProcessGrouping::lifecycleKey(ide.projectRoot(), ide.applicationName());
    const auto identity = serverLifecycle_->overviewLifecycleProjectionIdentity(ide);
    const auto observed = serverLifecycle_->effectiveServerActionSafetyTargetIdentity(key, group.servers);
    const auto controls = serverLifecycle_->overviewServerLifecycleControlsState(
        ide, !group.servers.empty(), observed, false, processTopologyAuthoritative,
        isExactAppOwnedBuildControlProjectionEligible(ide.projectRoot(), ide.applicationName()), true, identity);
    projection.availableActionIDsByLifecycleKey[key] = controls.availableAccountDeviceActionIDs();
    // Actions and Stop intent are written as a pair for each key. If two groups share a key, the
    // later one replaces the actions, and the erase keeps the earlier group's intent from
    // surviving beside them.
    if (const auto intent = controls.availableRemoteStopIntent()) {
      projection.stopIntentsByLifecycleKey[key] = *intent;
    } else {
      projection.stopIntentsByLifecycleKey.erase(key);
    }
  }
  return projection;
}

// Pass the projected entries, not the raw ones: the Application name is part of the key, and
// statuses keyed under another name would not line up with the actions of the same project.
std::map<std::string, ProjectRuntimeStatus> AppStore::resolvedProjectRuntimeStatuses(
    const std::optional<ProcessScanSnapshot>& snapshot, const std::vector<IdeDiscoveryEntry>& ideEntries) const {
  std::map<std::string, ProjectRuntimeStatus> statuses;
  for (const auto& group : OverviewProcessGrouping(snapshot, ideEntries).orderedIDEGroups())
    statuses[OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), group.ide.applicationName())] =
        serverLifecycle_->projectRuntimeStatus(group.ide, group.servers);
  return statuses;
}

// Looks at both places a fence can live, the project Build tasks and the lifecycle commands. A
// record without a fence does not count as pending.
bool AppStore::hasPendingAppOwnedBuildControlProjectionFence() const {
  const auto pending = [](const auto& item) {
    return item.second.controlProjectionFence && item.second.controlProjectionFence->isPending();
  };
  return std::ranges::any_of(projectBuilds_->ideProjectBuildTasks(), pending) ||
         std::ranges::any_of(projectBuilds_->appOwnedBuildLifecycleCommands(), pending);
}

// Starts the waiting task for the fence already stored in the owner's command, and does nothing
// when the command or its fence is absent. The completion callback settles the fence; the task
// handle is kept in the record while the fence is pending.
void AppStore::startAppOwnedBuildLifecycleControlProjectionFence(const std::string& ownerID) {
  const auto& commands = projectBuilds_->appOwnedBuildLifecycleCommands();
  const auto found = commands.find(ownerID);
  if (found == commands.end() || !found->second.controlProjectionFence) return;
  const auto& owner = found->second.owner;
  // The callback handed to the device services holds the store weakly, so an outstanding fence
  // does not keep the store alive.
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The fence handle is kept by value in the record: each change is stored back.
  const auto update = [weak, ownerID](const std::function<void(AppOwnedBuildControlProjectionFenceHandle&)>& change) {
    const auto self = weak.lock();
    if (!self) return;
    // The record is looked up again by owner id because the callback may run later, when the
    // command is gone or has lost its fence; then nothing is written.
    auto current = self->projectBuilds_->appOwnedBuildLifecycleCommands();
    const auto record = current.find(ownerID);
    if (record == current.end() || !record->second.controlProjectionFence) return;
    change(*record->second.controlProjectionFence);
    self->projectBuilds_->setAppOwnedBuildLifecycleCommands(std::move(current));
  };
  auto task = accountDeviceServices().startAppOwnedBuildControlProjectionFence(
      found->second.controlProjectionFence->launchGate(), owner.projectKey, owner.applicationName,
      [update] { update([](AppOwnedBuildControlProjectionFenceHandle& fence) { fence.settle(); }); });
  // A fence that is no longer pending has no use for the task, so the task is cancelled instead of
  // being stored.
  if (!found->second.controlProjectionFence->isPending()) {
    task->cancel();
    return;
  }
  update([task](AppOwnedBuildControlProjectionFenceHandle& fence) { fence.setTask(task); });
}

// A snapshot passed in replaces the presented one and makes the request active whatever the
// monitoring state. It also counts as authoritative unless the caller says otherwise; the
// authority argument is ignored when no snapshot is passed.
AccountDeviceSessionPublishRequest AppStore::currentAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt,
    const std::optional<ProcessScanSnapshot>& processSnapshotOverride,
    std::optional<bool> processTopologyAuthoritativeOverride) const {
  const auto& snapshot = processSnapshotOverride ? processSnapshotOverride : processPresentation().snapshot;
  const bool overridden = processSnapshotOverride.has_value();
  const bool active = overridden || (isProcessMonitoringActive() && processPresentation().snapshot.has_value());
  const bool authoritative =
      overridden ? processTopologyAuthoritativeOverride.value_or(true) : isProcessTopologyAuthoritative();
  const auto entries = accountDevicePublishableIDEEntries();
  std::map<std::string, std::string> names;
  for (const auto& entry : entries) names[entry.id()] = accountDeviceProjectedApplicationName(entry);
  // Must come before the request is built, because the names are moved into it there. The statuses
  // and the lifecycle projection both use these renamed entries.
  const auto projected = accountDeviceProjectedIDEEntries(entries, names);
  // The request takes its active flag from this projection, not from the local value above, so a
  // running Build can mark the Mac active without a snapshot.
  auto projection = accountDeviceLifecycleProjection(projected, snapshot, active, authoritative);
  return AccountDeviceSnapshotBuilder::makeSessionPublishRequest(
      {.deviceID = deviceID,
       .displayName = accountDeviceServices().localDeviceDisplayName(),
       .discoveredIDEEntries = entries,
       .selectedApplicationNamesByIDEID = std::move(names),
       .customDisplayNamesByIDEID = idePreferences_->customIDEDisplayNames(),
       .processSnapshot = snapshot,
       .projectRuntimeStatuses = resolvedProjectRuntimeStatuses(snapshot, projected),
       .availableActionIDsByLifecycleKey = std::move(projection.availableActionIDsByLifecycleKey),
       .stopIntentsByLifecycleKey = std::move(projection.stopIntentsByLifecycleKey),
       .active = projection.active,
       .capturedAt = capturedAt});
}

bool AppStore::hasCompleteLocalMembershipAuthority() const { return discovery_->hasCompleteLocalMembershipAuthority(); }

// Reads the coordinator's entries directly and so leaves out projects that are publishable merely
// because a server of theirs is still seen. Ids produced by more than one entry collapse in the
// set.
std::set<std::string> AppStore::freshLocalCandidateAccountDeviceIDEInstanceIDs() const {
  std::set<std::string> ids;
  for (const auto& entry : discovery_->ideMembershipCoordinator().publishableEntries(ideDiscoveryEntries()))
    ids.merge(AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs(
        entry.projectRoot(), {std::string(text::trim(accountDeviceProjectedApplicationName(entry)))}));
  return ids;
}

// Joins the known ids with the keys of three preference maps; the values play no part. An id whose
// sole trace is a custom name is thus still included.
std::set<std::string> AppStore::accountDeviceKnownProjectRootRecoveryEntryIDs() const {
  std::set<std::string> ids = discovery_->knownIDEEntryIDs();
  for (const auto* map : {&idePreferences_->customIDEDisplayNames(), &idePreferences_->selectedIDEApplications(),
                          &idePreferences_->idePowerSaveModes()})
    for (const auto& [id, value] : *map) ids.insert(id);
  return ids;
}

AccountDeviceMembershipFacts AppStore::accountDeviceMembershipFacts() const {
  AccountDeviceMembershipFacts facts;
  facts.monitoringDesiredActive = monitoringDesiredActive_;
  facts.hasRetainedInactiveIDEEntries = accountDeviceRetainedInactiveIDEEntries_.has_value();
  facts.hasCompleteLocalMembershipAuthority = hasCompleteLocalMembershipAuthority();
  // A pass is fresh when its committed generation equals the current one. A commit at generation 4
  // stops counting once the generation is 5, and with no commit yet the check ends before the
  // value is read.
  facts.hasFreshLocalMembershipPass =
      monitoringDesiredActive_ && isProcessMonitoringActive() && !discovery_->ideDiscoverySignature().empty() &&
      discovery_->ideMembershipCoordinator().cacheHintBootstrapCompleted() &&
      discovery_->lastCommittedIDEMembershipGeneration() &&
      *discovery_->lastCommittedIDEMembershipGeneration() == discovery_->ideMembershipGeneration();
  facts.freshLocalCandidateIDs = freshLocalCandidateAccountDeviceIDEInstanceIDs();
  // Names are taken for exactly these entries, so each publishable id has a name in the map.
  facts.publishableEntries = accountDevicePublishableIDEEntries();
  for (const auto& entry : facts.publishableEntries)
    facts.applicationNamesByIDEID[entry.id()] = accountDeviceProjectedApplicationName(entry);
  return facts;
}

}  // namespace velmora::mac
