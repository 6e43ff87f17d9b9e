/*
 * Carries the results of process scans and project discovery from the discovery controller to the
 * rest of the store. A process scan updates the presentation, server lifecycle, memory monitors
 * and builds, and then marks the process topology as authoritative; repeated scan failures take
 * that mark away. A changed entry list is stored first and then followed by reconciling
 * preferences, servers and builds. The order of the calls inside these methods is part of their
 * behaviour, since later steps work on what earlier ones have put in place.
 */
#include "store/app_store_discovery_neighbours.hpp"

namespace velmora::mac {

bool AppStore::DiscoveryNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

// Tells the poller how urgently scans are wanted. The result is filled by position, so the order
// active, immediate, deferred must match the struct, even though deferred is computed first. A
// running foreground or a lifecycle request is enough for immediate: with the foreground stopped
// and a request present it is still true.
DiscoveryController::Neighbours::ProcessPollingDemand AppStore::DiscoveryNeighbours::processPollingDemand() const {
  const auto& s = store_;
  const bool deferred = s.serverLifecycle_->hasQueuedServerActions();
  const bool immediate = s.foreground_->isRunning() || s.serverLifecycle_->wantsImmediateProcessObservation();
  return {s.isApplicationActive_, immediate, deferred};
}

std::optional<ProcessScanSnapshot> AppStore::DiscoveryNeighbours::presentedProcessSnapshot() const {
  return store_.processPresentation().snapshot;
}

// The publication policy compares the new scan with the previous one and decides only how widely
// it is announced. Memory monitors, the server browser, build evidence, the topology flag and
// action safety are updated from each scan, even when its presentation is suppressed.
void AppStore::DiscoveryNeighbours::publishProcessScan(const ProcessScanSnapshot& snapshot,
                                                       const std::optional<ProcessScanSnapshot>& previous,
                                                       bool recovered) {
  auto& s = store_;
  s.serverMemory_->reconcileServerMemoryMonitors(snapshot);
  s.serverLifecycle_->reconcileAuthenticatedServerBrowser(snapshot);
  // Counted before the build controller accepts the new evidence further down, so the decision
  // below uses the fences as they stood when the scan arrived.
  const auto fencedKeys = s.projectBuilds_->buildPresentationProcessEvidenceFencedProjectKeys().size();
  switch (ProcessSnapshotPublicationPolicy::decision(previous, snapshot)) {
    case ProcessSnapshotPublicationDecision::operational:
      s.processPresentation.set(OverviewProcessPresentation(snapshot));
      s.serverLifecycle_->reconcileOverviewServerLifecycleState(true);
      s.apdAccess_->scheduleAPDAccessRefreshes();
      s.notificationHooks_->scheduleTelegramRemoteControlSync(s.isProcessMonitoringActive());
      // The delay is in nanoseconds: 350'000'000 is 350 ms. The failure path below uses 0 instead.
      s.deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
      break;
    case ProcessSnapshotPublicationDecision::telemetry:
      s.processPresentation.set(OverviewProcessPresentation(snapshot));
      break;
    case ProcessSnapshotPublicationDecision::suppress:
      // A suppressed scan is still presented while any project key is fenced, because those
      // projects are waiting for fresh process evidence. With two fenced keys the presentation is
      // set; with none the old one stays.
      if (fencedKeys != 0) s.processPresentation.set(OverviewProcessPresentation(snapshot));
      break;
  }
  s.projectBuilds_->acceptFreshBuildPresentationProcessEvidence(previous, snapshot);
  // Set only after the presentation and the build evidence are up to date, so code that reacts to
  // the flag does not find the state of an earlier scan.
  s.setIsProcessTopologyAuthoritative(true);
  s.serverLifecycle_->reconcileServerActionSafetyAvailability(snapshot);
  s.serverMemory_->scheduleServerMemoryInspectionRefreshIfNeeded(recovered);
}

// Withdraws authority first, so that the steps after it already see the topology as unreliable. An
// empty snapshot then tells the memory monitors and the server browser that there is no process
// list to rely on. The presentation is not cleared here, so the last one stays visible. The device
// snapshot goes out with no delay, and the remote control sync is told false whatever the
// monitoring state is.
void AppStore::DiscoveryNeighbours::failClosedAfterProcessScanFailures() {
  auto& s = store_;
  s.setIsProcessTopologyAuthoritative(false);
  s.serverLifecycle_->failClosedServerActionSafetyAfterProcessScanFailure();
  s.serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
  s.serverMemory_->invalidateServerMemoryInspectionsForScanFailure();
  s.serverLifecycle_->reconcileAuthenticatedServerBrowser(std::nullopt);
  s.deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
  s.notificationHooks_->scheduleTelegramRemoteControlSync(false);
}

void AppStore::DiscoveryNeighbours::scheduleServerReadinessRefreshes(
    const ProcessScanSnapshot& snapshot, const DiscoveryController::PollingContext& polled) {
  store_.serverLifecycle_->scheduleServerReadinessRefreshes(snapshot, polled.projectRoot, polled.applicationName, polled.signature);
}

void AppStore::DiscoveryNeighbours::scheduleTelegramRemoteControlSync(bool monitoringActive) {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(monitoringActive);
}

const std::vector<IdeDiscoveryEntry>& AppStore::DiscoveryNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

std::vector<IdeDiscoveryEntry> AppStore::DiscoveryNeighbours::withUserOverrides(
    std::vector<IdeDiscoveryEntry> entries) const {
  return store_.idePreferences_->withUserOverrides(std::move(entries));
}

// The qualified name is needed: a bare ideKey would find this method itself and call it without
// end.
std::string AppStore::DiscoveryNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

std::vector<std::pair<std::string, IdeDiscoveryEntry>> AppStore::DiscoveryNeighbours::activeProjectDeleteSnapshots()
    const {
  return store_.projectDelete_->activeProjectDeleteSnapshots();
}

// A pointer and not a reference, so null is a possible answer. The list belongs to the delete
// controller and must not be kept.
const std::vector<std::string>* AppStore::DiscoveryNeighbours::currentProjectDeletePresentationOrder() const {
  return store_.projectDelete_->currentProjectDeletePresentationOrder();
}

// Replaces the list and nothing more here. Use publishChangedIDEDiscoveryEntries when the
// preferences, servers and builds have to follow the change.
void AppStore::DiscoveryNeighbours::setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) {
  store_.setIdeDiscoveryEntries(std::move(entries));
}

// The list is replaced before anything else, because the reconcilers take no entries as arguments
// and have to find the new ones in the store.
void AppStore::DiscoveryNeighbours::publishChangedIDEDiscoveryEntries(
    std::vector<IdeDiscoveryEntry> entries, const std::optional<DiscoveryController::PollingContext>& readiness) {
  auto& s = store_;
  s.setIdeDiscoveryEntries(std::move(entries));
  s.idePreferences_->reconcileIDEApplicationSelections();
  s.idePreferences_->reconcileIDEEnvironmentSelections();
  s.serverLifecycle_->reconcileOverviewServerLifecycleState(false);
  // Readiness needs both a polling context and a presented snapshot. If either is missing, this
  // step is skipped and the rest still runs.
  if (readiness)
    if (const auto& presented = s.processPresentation().snapshot)
      s.serverLifecycle_->scheduleServerReadinessRefreshes(*presented, readiness->projectRoot, readiness->applicationName,
                                         readiness->signature);
  s.projectBuilds_->reconcileIdeaBuildMonitors();
  s.sql_->scheduleFullSQLApplyStatusRefresh();
  s.notificationHooks_->scheduleTelegramRemoteControlSync(s.isProcessMonitoringActive());
  s.apdAccess_->scheduleAPDAccessRefreshes();
}

void AppStore::DiscoveryNeighbours::handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries) {
  store_.handOffReconciledEntries(entries);
}

void AppStore::DiscoveryNeighbours::applyFreshlyEnrichedEntries(const std::vector<IdeDiscoveryEntry>& entries) {
  store_.fastServerMode_->scheduleAutomaticFastServerModeApplications(entries, true);
  store_.minimalUITheme_->reconcileMinimalUIThemesFromFreshDiscovery(entries, true);
}

// The lightweight inspections receive the generation, revision, signature and pass serial that
// identify this discovery pass; the build accelerator gets only the entries.
void AppStore::DiscoveryNeighbours::scheduleProjectInspections(const std::vector<IdeDiscoveryEntry>& entries,
                                                               std::uint64_t generation, std::uint64_t revision,
                                                               const std::string& signature,
                                                               std::uint64_t completePassSerial) {
  store_.lightweightIDE_->scheduleLightweightIDEInspections(entries, generation, revision, signature,
                                                            completePassSerial);
  store_.buildAccelerator_->scheduleBuildAcceleratorInspections(entries);
}

void AppStore::DiscoveryNeighbours::scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force) {
  store_.agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, force);
}

void AppStore::DiscoveryNeighbours::retryHeldBackMinimalUIThemeReconciliations() {
  store_.minimalUITheme_->retryHeldBackMinimalUIThemeReconciliations();
}

void AppStore::DiscoveryNeighbours::retryHeldBackApplicationAgentsGuidanceSyncs() {
  store_.agentGuidance_->retryHeldBackApplicationAgentsGuidanceSyncs();
}

void AppStore::DiscoveryNeighbours::reconcileIdeaBuildMonitors() { store_.projectBuilds_->reconcileIdeaBuildMonitors(); }

// Removes the display names, selected applications and power save modes stored for the given
// roots. Stored IDs are normalized before the lookup but the root keys are not, so callers must
// pass them already normalized. An empty set removes nothing and writes nothing.
void AppStore::DiscoveryNeighbours::forgetIDEPreferencesOfRoots(const std::set<std::string>& rootKeys) {
  auto& preferences = *store_.idePreferences_;
  // Builds a filtered copy and leaves the original untouched, so that the two can be compared
  // afterwards.
  auto without = [&](const std::map<std::string, std::string>& map) {
    std::map<std::string, std::string> kept;
    for (const auto& [id, value] : map)
      if (!rootKeys.contains(OverviewProcessGrouping::normalizedProjectPath(id))) kept.emplace(id, value);
    return kept;
  };
  // Sets and persists only on a difference, which avoids a needless notification and write. The
  // comparison comes before the move, because the copy is spent afterwards. The other two maps
  // follow the same pattern independently.
  if (auto names = without(preferences.customIDEDisplayNames()); names != preferences.customIDEDisplayNames()) {
    preferences.customIDEDisplayNames.set(std::move(names));
    preferences.persistCustomIDEDisplayNames();
  }
  if (auto applications = without(preferences.selectedIDEApplications());
      applications != preferences.selectedIDEApplications()) {
    preferences.selectedIDEApplications.set(std::move(applications));
    preferences.persistSelectedIDEApplications();
  }
  if (auto modes = without(preferences.idePowerSaveModes()); modes != preferences.idePowerSaveModes()) {
    preferences.idePowerSaveModes.set(std::move(modes));
    preferences.persistIDEPowerSaveModes();
  }
}

std::set<std::string> AppStore::DiscoveryNeighbours::deletingProjectRootKeys() const {
  return store_.projectDelete_->activeProjectDeleteSnapshotRootKeys();
}

void AppStore::DiscoveryNeighbours::publishValidatedProjectRoots(std::set<std::string> roots) {
  store_.publishValidatedProjectRoots(std::move(roots));
}

void AppStore::DiscoveryNeighbours::cancelServerReadinessRefresh(const std::string& projectRoot,
                                                                 const std::string& applicationName) {
  store_.serverLifecycle_->cancelServerReadinessRefresh(projectRoot, applicationName);
}

void AppStore::DiscoveryNeighbours::restartProcessPresentation() { store_.restartProcessPresentation(); }

// Repacks the devices controller's result into the type discovery knows, by position: first the
// root keys with evidence, then what was added.
DiscoveryController::Neighbours::AbsenceMarkers
AppStore::DiscoveryNeighbours::recordExactRootAccountDeviceAbsenceMarkers(const std::set<std::string>& rootKeys) {
  auto recorded = store_.devices_->recordExactRootAccountDeviceAbsenceMarkers(rootKeys);
  return {std::move(recorded.rootKeysWithEvidence), recorded.added};
}

// The order matters: markers of instances that are present again are retired, then new absences
// are recorded, and only then is the projection applied, so it reflects both changes.
void AppStore::DiscoveryNeighbours::handOffMembershipToDeviceSnapshot(bool establishedAuthority) {
  auto& devices = *store_.deviceHooks_;
  devices.retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances();
  devices.recordCompleteLocalMembershipAbsenceMarkers(establishedAuthority);
  devices.applyCurrentAccountDeviceProjectionLocally();
}

// The heartbeat is tied to the service generation current at this moment. It is ensured before the
// immediate publish, so later publishing does not hang on this single one.
void AppStore::DiscoveryNeighbours::publishDeviceSnapshotNow() {
  auto& devices = *store_.deviceHooks_;
  devices.ensureAccountDeviceSnapshotHeartbeat(devices.accountDeviceServiceGeneration());
  devices.scheduleAccountDeviceSnapshotPublish(0, false);
}

void AppStore::DiscoveryNeighbours::scheduleDeviceSnapshotPublish(std::uint64_t delayNanoseconds) {
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(delayNanoseconds, false);
}

}  // namespace velmora::mac
