/*
 * Answers the questions of the IDE sessions controller by forwarding them to the store or to the
 * controller that owns the matter, and passes launch outcomes back the same way. Nothing is cached
 * here, so a result reflects the owner's state at the moment of the call. Two methods do more than
 * forward: otherProjectWork gathers the competing work on a project into one value, and
 * serverRuntimeInstallProgress turns an entry into a lifecycle key before looking it up. The
 * sub-controllers are dereferenced without a null test, so they must exist before the sessions
 * controller calls in.
 */
#include "store/app_store_ide_sessions_neighbours.hpp"

#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

// The AppStore:: qualifier matters: a bare ideKey(entry) would find this method first and call
// itself without end.
std::string AppStore::IDESessionsNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

std::optional<std::string> AppStore::IDESessionsNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::string AppStore::IDESessionsNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

bool AppStore::IDESessionsNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

const std::vector<IdeDiscoveryEntry>& AppStore::IDESessionsNeighbours::rememberedIDEDiscoveryEntries() const {
  return store_.rememberedIDEDiscoveryEntries();
}

// Hands out a reference into the store's process presentation. A caller that needs the snapshot to
// stay the same while the presentation is updated has to copy it, and an empty optional has to be
// expected.
const std::optional<ProcessScanSnapshot>& AppStore::IDESessionsNeighbours::processSnapshot() const {
  return store_.processPresentation().snapshot;
}

bool AppStore::IDESessionsNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

void AppStore::IDESessionsNeighbours::refreshProcessSnapshotAfterIDEStateChange() {
  store_.discovery_->refreshProcessSnapshotAfterIDEStateChange();
}

// A change in the set of opening IDEs feeds the lifecycle projection, so it is refreshed at once
// instead of waiting for some other event.
void AppStore::IDESessionsNeighbours::openingIDEKeysChanged() { store_.runLifecycleProjectionRefresh(); }

bool AppStore::IDESessionsNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

// The database controller works with a project root and a display name, so the entry is taken
// apart here. The method is not const, unlike the plain queries around it, so do not treat it as a
// test that can be repeated freely.
bool AppStore::IDESessionsNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                 const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::IDESessionsNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginConfigurationReady(entry);
}

bool AppStore::IDESessionsNeighbours::openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->openIDEPowerSaveMode(entry);
}

bool AppStore::IDESessionsNeighbours::isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  return store_.lightweightIDE_->isLightweightIDEDesiredEnabled(entry);
}

bool AppStore::IDESessionsNeighbours::isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorDesiredEnabled(entry);
}

bool AppStore::IDESessionsNeighbours::forceCloseIDEOnTimeout() const { return store_.forceCloseIDEOnTimeout(); }

bool AppStore::IDESessionsNeighbours::blockServerStartOnLowMemory() const {
  return store_.blockServerStartOnLowMemory();
}

// Builds a picture of the work that may compete with opening an IDE. The owners index their work
// differently: cloning, maintenance and deletion use the IDE key, the theme and lightweight
// updates use the normalized project path, restores use a row key made from the root, and the
// build controllers take the entry. Mixing these up still compiles for the string keys, but the
// lookup would silently miss and report the project as idle.
IDEOpenOperationAvailability AppStore::IDESessionsNeighbours::otherProjectWork(const IdeDiscoveryEntry& entry) const {
  const auto key = AppStore::ideKey(entry);
  const auto path = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  IDEOpenOperationAvailability availability;
  availability.isCloningProject = store_.projectClone_->cloningProjectKeys().contains(key);
  availability.isCleaningProject = store_.projectBuilds_->isCleaningProject(entry);
  availability.isBuildingProject = store_.projectBuilds_->hasRetainedAppOwnedBuildLease(entry);
  // True when no build is running, or when a running build has a prerequisite that can be awaited.
  // So building=false gives true, building=true with a prerequisite gives true, and building=true
  // without one gives false. It relies on isBuildingProject having been set on the line before.
  availability.canAwaitBuildBeforeOpeningIDE =
      !availability.isBuildingProject || store_.projectBuilds_->ideOpenBuildPrerequisite(entry).has_value();
  availability.isRunningMaintenance = store_.ideMaintenance_->isRunningMaintenance(key);
  availability.isDeletingProject = store_.projectDelete_->isProjectDeleteActive(key);
  const auto& restores = store_.database_->databaseRestoreStates();
  // Finding a record is not enough: a restore can still be listed after it stopped being active,
  // so the state itself is asked too. The end() test comes first because the iterator must not be
  // dereferenced on a miss.
  const auto restore = restores.find(DatabaseRestoreRowKey(entry.projectRoot()));
  availability.isRestoringDatabase = restore != restores.end() && restore->second.isActive();
  availability.isUpdatingMinimalUITheme = store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(path);
  availability.isUpdatingLightweightIDE = store_.lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(path);
  availability.isApplyingExplicitBuildAcceleratorChange =
      store_.buildAccelerator_->isBuildAcceleratorMutationPending(entry);
  return availability;
}

// Gives the prerequisite itself, where otherProjectWork reduces the same query to whether one
// exists.
std::optional<IDEOpenBuildPrerequisite> AppStore::IDESessionsNeighbours::ideOpenBuildPrerequisite(
    const IdeDiscoveryEntry& entry) const {
  return store_.projectBuilds_->ideOpenBuildPrerequisite(entry);
}

bool AppStore::IDESessionsNeighbours::hasRetainedAppOwnedBuildLease(const IdeDiscoveryEntry& entry) const {
  return store_.projectBuilds_->hasRetainedAppOwnedBuildLease(entry);
}

bool AppStore::IDESessionsNeighbours::blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                                                 const std::string& action) {
  return store_.lightweightIDE_->blockPendingLightweightIDEUpdateBeforeOpen(entry, action);
}

bool AppStore::IDESessionsNeighbours::blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                                                   const std::string& action) {
  return store_.buildAccelerator_->blockPendingBuildAcceleratorUpdateBeforeOpen(entry, action);
}

std::optional<PortableRuntimeInstallProgress> AppStore::IDESessionsNeighbours::serverRuntimeInstallProgress(
    const IdeDiscoveryEntry& entry) const {
  // Progress is stored under the lifecycle key, which the server lifecycle controller derives from
  // the entry, so the IDE key would not serve here. The application name that comes with it plays
  // no part in the lookup. Without a matching record the result is nullopt.
  const auto [projectedApplication, lifecycleKey] = store_.serverLifecycle_->overviewLifecycleProjectionIdentity(entry);
  const auto& progress = store_.serverLifecycle_->serverRuntimeInstallProgress();
  if (const auto found = progress.find(lifecycleKey); found != progress.end()) return found->second;
  return std::nullopt;
}

// Returns the build accelerator's task handle as received and does not wait on it, so any waiting
// before the IDE opens is up to the caller.
TaskHandle AppStore::IDESessionsNeighbours::cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(
    const IdeDiscoveryEntry& entry) {
  return store_.buildAccelerator_->cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(entry);
}

TaskHandle AppStore::IDESessionsNeighbours::beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(
    const IdeDiscoveryEntry& entry) {
  return store_.buildAccelerator_->beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(entry);
}

// Takes the error first and the project key second, while the build accelerator counterpart below
// takes them the other way round.
void AppStore::IDESessionsNeighbours::recordLightweightIDELaunchFailure(const EngineCallError& error,
                                                                        const std::string& projectKey, bool enabled) {
  store_.lightweightIDE_->recordLightweightIDELaunchFailure(error, projectKey, enabled);
}

void AppStore::IDESessionsNeighbours::recordBuildAcceleratorLaunchFailure(const std::string& projectKey,
                                                                          const EngineCallError& error, bool enabled) {
  store_.buildAccelerator_->recordBuildAcceleratorLaunchFailure(projectKey, error, enabled);
}

// Root and key are neighbouring strings, so swapping them would compile without a warning. Keep
// the order root, key here and in the build accelerator counterpart.
void AppStore::IDESessionsNeighbours::recordLightweightIDELaunchResult(const EngineCommandResult& result,
                                                                       const std::string& projectRoot,
                                                                       const std::string& projectKey, bool enabled,
                                                                       bool dryRun) {
  store_.lightweightIDE_->recordLightweightIDELaunchResult(result, projectRoot, projectKey, enabled, dryRun);
}

void AppStore::IDESessionsNeighbours::recordBuildAcceleratorLaunchResult(const EngineCommandResult& result,
                                                                         const std::string& projectRoot,
                                                                         const std::string& projectKey, bool enabled,
                                                                         bool dryRun) {
  store_.buildAccelerator_->recordBuildAcceleratorLaunchResult(result, projectRoot, projectKey, enabled, dryRun);
}

}  // namespace velmora::mac
