// What this Mac's device snapshot says of its projects: the entries that may be published, the
// Application each is published under, the remote actions its servers accept now and their runtime
// statuses, assembled into the request the device services publish; and how far the local project
// list can be trusted to say what is gone.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "remote_control/device_list_merge.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "store/device_snapshot/device_snapshot_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
std::string normalizedKey(const IdeDiscoveryEntry& entry) {
  return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}
}  // namespace

DeviceSnapshotController::DeviceSnapshotController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

bool DeviceSnapshotController::hasOneRunningRegisteredAppOwnedBuild(const std::string& projectRoot,
                                                                    const std::string& applicationName) const {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const std::string application(text::trim(applicationName));
  if (key.empty() || application.empty()) return false;
  const auto matching = std::ranges::count_if(neighbours_.appOwnedBuildLifecycleCommands(), [&](const auto& item) {
    const auto& command = item.second;
    return !command.observedTerminalPhase && command.owner.projectKey == key &&
           command.owner.applicationName == application && neighbours_.isAppOwnedBuildRegistered(command.owner);
  });
  return matching == 1;
}

std::vector<IdeDiscoveryEntry> DeviceSnapshotController::accountDevicePublishableIDEEntries() const {
  if (!neighbours_.hasIDEDiscoverySignature())
    return neighbours_.monitoringDesiredActive()
               ? std::vector<IdeDiscoveryEntry>{}
               : retainedInactiveIDEEntries_.value_or(std::vector<IdeDiscoveryEntry>{});
  auto base = neighbours_.publishableDiscoveredIDEEntries();
  const auto& snapshot = neighbours_.processSnapshot();
  if (!neighbours_.isProcessMonitoringActive() || !neighbours_.isProcessTopologyAuthoritative() || !snapshot)
    return base;
  // A project that left the discovery stays while a server of it is still seen.
  std::set<std::string> baseKeys;
  for (const auto& entry : base) baseKeys.insert(normalizedKey(entry));
  std::vector<IdeDiscoveryEntry> retained;
  for (auto& entry : neighbours_.serverLifecycleRetainedIDEEntries())
    if (!baseKeys.contains(normalizedKey(entry))) retained.push_back(std::move(entry));
  if (retained.empty()) return base;
  std::vector<IdeDiscoveryEntry> probes;
  for (const auto& entry : retained) {
    std::optional<std::string> override;
    const auto& selections = neighbours_.selectedIDEApplications();
    if (const auto selected = selections.find(entry.id()); selected != selections.end()) {
      const auto& selectable = entry.selectableApplications();
      if (std::ranges::find(selectable, selected->second) != selectable.end()) override = selected->second;
    }
    probes.push_back(entry.withApplicationName(entry.preferredApplicationName(override)));
  }
  std::set<std::string> served;
  for (const auto& group : OverviewProcessGrouping(snapshot, probes).ideGroups)
    if (!group.servers.empty()) served.insert(normalizedKey(group.ide));
  for (auto& entry : retained)
    if (served.contains(normalizedKey(entry))) base.push_back(std::move(entry));
  return IdeDiscoveryCanonicalOrdering::sorted(base);
}

std::string DeviceSnapshotController::accountDeviceProjectedApplicationName(const IdeDiscoveryEntry& entry) const {
  if (auto building = neighbours_.projectedAppOwnedBuildApplicationName(entry.projectRoot())) return *building;
  if (auto lifecycle = neighbours_.projectedActiveLifecycleApplicationName(entry.projectRoot())) return *lifecycle;
  return entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
}

std::map<std::string, std::string> DeviceSnapshotController::accountDeviceSelectedApplicationsByIDEID() const {
  std::map<std::string, std::string> names;
  for (const auto& entry : accountDevicePublishableIDEEntries())
    names[entry.id()] = accountDeviceProjectedApplicationName(entry);
  return names;
}

std::vector<IdeDiscoveryEntry> DeviceSnapshotController::accountDeviceProjectedIDEEntries(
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

bool DeviceSnapshotController::isExactAppOwnedBuildControlProjectionEligible(const std::string& projectRoot,
                                                                             const std::string& applicationName) const {
  return neighbours_.isExactAppOwnedBuildActive(projectRoot, applicationName) ||
         hasOneRunningRegisteredAppOwnedBuild(projectRoot, applicationName);
}

bool DeviceSnapshotController::isCurrentPostBuildServerStopProjectionEligible(const IdeDiscoveryEntry& entry) const {
  const auto key = OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), entry.applicationName());
  const auto root = normalizedKey(entry);
  const std::string application(text::trim(entry.applicationName()));
  if (root.empty() || application.empty()) return false;
  if (!neighbours_.hasCurrentPostBuildServerStopOwner(key, root, application)) return false;
  // A restart's Stop needs the identity of the server it replaces, which the store does not keep.
  if (neighbours_.serverLifecycle().restartingServerKeys().contains(key)) return false;
  return neighbours_.serverLifecycle().startingServerKeys().contains(key);
}

AccountDeviceLifecycleProjection DeviceSnapshotController::accountDeviceLifecycleProjection(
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
    if (neighbours_.isExactIDEProjectBuildActive(entry.projectRoot(), entry.applicationName())) return true;
    if (!neighbours_.appOwnedBuildLifecycleCommands().empty() &&
        neighbours_.hasExactProjectedAppOwnedBuildOwner(normalizedKey(entry), entry.applicationName()))
      return true;
    return hasOneRunningRegisteredAppOwnedBuild(entry.projectRoot(), entry.applicationName());
  });
  const bool postBuildStop = std::ranges::any_of(
      entries, [&](const IdeDiscoveryEntry& entry) { return isCurrentPostBuildServerStopProjectionEligible(entry); });
  AccountDeviceLifecycleProjection projection;
  projection.active = postBuildStop || building || active;
  if (!projection.active) return projection;
  for (const auto& group : OverviewProcessGrouping(snapshot, entries).orderedIDEGroups()) {
    const auto& ide = group.ide;
    const auto key = OverviewProcessGrouping::lifecycleKey(ide.projectRoot(), ide.applicationName());
    const auto identity = neighbours_.lifecycleProjectionIdentity(ide);
    const auto observed = neighbours_.effectiveServerActionSafetyTargetIdentity(key, group.servers);
    const auto controls = neighbours_.serverLifecycleControlsState(
        ide, !group.servers.empty(), observed, processTopologyAuthoritative,
        isExactAppOwnedBuildControlProjectionEligible(ide.projectRoot(), ide.applicationName()), identity);
    projection.availableActionIDsByLifecycleKey[key] = controls.availableAccountDeviceActionIDs();
    if (const auto intent = controls.availableRemoteStopIntent()) {
      projection.stopIntentsByLifecycleKey[key] = *intent;
    } else {
      projection.stopIntentsByLifecycleKey.erase(key);
    }
  }
  return projection;
}

std::map<std::string, ProjectRuntimeStatus> DeviceSnapshotController::resolvedProjectRuntimeStatuses(
    const std::optional<ProcessScanSnapshot>& snapshot, const std::vector<IdeDiscoveryEntry>& ideEntries) const {
  std::map<std::string, ProjectRuntimeStatus> statuses;
  for (const auto& group : OverviewProcessGrouping(snapshot, ideEntries).orderedIDEGroups())
    statuses[OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), group.ide.applicationName())] =
        neighbours_.projectRuntimeStatus(group.ide, group.servers);
  return statuses;
}

bool DeviceSnapshotController::hasPendingAppOwnedBuildControlProjectionFence() const {
  const auto pending = [](const auto& item) {
    return item.second.controlProjectionFence && item.second.controlProjectionFence->isPending();
  };
  return std::ranges::any_of(neighbours_.ideProjectBuildTasks(), pending) ||
         std::ranges::any_of(neighbours_.appOwnedBuildLifecycleCommands(), pending);
}

void DeviceSnapshotController::startAppOwnedBuildLifecycleControlProjectionFence(const std::string& ownerID) {
  const auto& commands = neighbours_.appOwnedBuildLifecycleCommands();
  const auto found = commands.find(ownerID);
  if (found == commands.end() || !found->second.controlProjectionFence) return;
  const auto& owner = found->second.owner;
  const auto weak = weakSelf(this);
  // The fence handle is kept by value in the record: each change is stored back.
  const auto update = [weak, ownerID](const std::function<void(AppOwnedBuildControlProjectionFenceHandle&)>& change) {
    const auto self = weak.lock();
    if (!self) return;
    auto current = self->neighbours_.appOwnedBuildLifecycleCommands();
    const auto record = current.find(ownerID);
    if (record == current.end() || !record->second.controlProjectionFence) return;
    change(*record->second.controlProjectionFence);
    self->neighbours_.setAppOwnedBuildLifecycleCommands(std::move(current));
  };
  auto task = neighbours_.startAppOwnedBuildControlProjectionFence(
      found->second.controlProjectionFence->launchGate(), owner.projectKey, owner.applicationName,
      [update] { update([](AppOwnedBuildControlProjectionFenceHandle& fence) { fence.settle(); }); });
  if (!found->second.controlProjectionFence->isPending()) {
    task->cancel();
    return;
  }
  update([task](AppOwnedBuildControlProjectionFenceHandle& fence) { fence.setTask(task); });
}

AccountDeviceSessionPublishRequest DeviceSnapshotController::currentAccountDeviceSessionPublishRequest(
    const std::string& deviceID, AccountInstant capturedAt,
    const std::optional<ProcessScanSnapshot>& processSnapshotOverride,
    std::optional<bool> processTopologyAuthoritativeOverride) const {
  const auto& snapshot = processSnapshotOverride ? processSnapshotOverride : neighbours_.processSnapshot();
  const bool overridden = processSnapshotOverride.has_value();
  const bool active =
      overridden || (neighbours_.isProcessMonitoringActive() && neighbours_.processSnapshot().has_value());
  const bool authoritative =
      overridden ? processTopologyAuthoritativeOverride.value_or(true) : neighbours_.isProcessTopologyAuthoritative();
  const auto entries = accountDevicePublishableIDEEntries();
  std::map<std::string, std::string> names;
  for (const auto& entry : entries) names[entry.id()] = accountDeviceProjectedApplicationName(entry);
  const auto projected = accountDeviceProjectedIDEEntries(entries, names);
  auto projection = accountDeviceLifecycleProjection(projected, snapshot, active, authoritative);
  return AccountDeviceSnapshotBuilder::makeSessionPublishRequest(
      {.deviceID = deviceID,
       .displayName = neighbours_.localDeviceDisplayName(),
       .discoveredIDEEntries = entries,
       .selectedApplicationNamesByIDEID = std::move(names),
       .customDisplayNamesByIDEID = neighbours_.customIDEDisplayNames(),
       .processSnapshot = snapshot,
       .projectRuntimeStatuses = resolvedProjectRuntimeStatuses(snapshot, projected),
       .availableActionIDsByLifecycleKey = std::move(projection.availableActionIDsByLifecycleKey),
       .stopIntentsByLifecycleKey = std::move(projection.stopIntentsByLifecycleKey),
       .active = projection.active,
       .capturedAt = capturedAt});
}

bool DeviceSnapshotController::hasCompleteLocalMembershipAuthority() const {
  return neighbours_.hasCompleteLocalMembershipAuthority();
}

std::set<std::string> DeviceSnapshotController::freshLocalCandidateAccountDeviceIDEInstanceIDs() const {
  std::set<std::string> ids;
  for (const auto& entry : neighbours_.publishableDiscoveredIDEEntries())
    ids.merge(AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs(
        entry.projectRoot(), {std::string(text::trim(accountDeviceProjectedApplicationName(entry)))}));
  return ids;
}

std::set<std::string> DeviceSnapshotController::accountDeviceKnownProjectRootRecoveryEntryIDs() const {
  std::set<std::string> ids = neighbours_.knownIDEEntryIDs();
  for (const auto* map : {&neighbours_.customIDEDisplayNames(), &neighbours_.selectedIDEApplications(),
                          &neighbours_.idePowerSaveModes()})
    for (const auto& [id, value] : *map) ids.insert(id);
  return ids;
}

AccountDeviceMembershipFacts DeviceSnapshotController::accountDeviceMembershipFacts() const {
  AccountDeviceMembershipFacts facts;
  facts.monitoringDesiredActive = neighbours_.monitoringDesiredActive();
  facts.hasRetainedInactiveIDEEntries = retainedInactiveIDEEntries_.has_value();
  facts.hasCompleteLocalMembershipAuthority = hasCompleteLocalMembershipAuthority();
  facts.hasFreshLocalMembershipPass = facts.monitoringDesiredActive && neighbours_.isProcessMonitoringActive() &&
                                      neighbours_.hasIDEDiscoverySignature() &&
                                      neighbours_.isIDEMembershipPassCommitted();
  facts.freshLocalCandidateIDs = freshLocalCandidateAccountDeviceIDEInstanceIDs();
  facts.publishableEntries = accountDevicePublishableIDEEntries();
  for (const auto& entry : facts.publishableEntries)
    facts.applicationNamesByIDEID[entry.id()] = accountDeviceProjectedApplicationName(entry);
  return facts;
}

}  // namespace velmora::mac
