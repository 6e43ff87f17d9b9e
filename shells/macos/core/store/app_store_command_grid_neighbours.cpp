// The store's side of the command grid's neighbours: each call goes on to the concern that owns it.

#include "store/app_store_neighbours.hpp"

namespace velmora::mac {

bool AppStore::CommandGridNeighbours::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                                 const std::optional<std::string>& projectName,
                                                                 const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(projectRoot, projectName, action);
}

// ---- The discovered rows and the user's choices ---------------------------------------------------

std::optional<IdeDiscoveryEntry> AppStore::CommandGridNeighbours::exactIDEEntry(const std::string& projectRoot) const {
  return store_.discovery_->exactIDEEntry(projectRoot);
}

// Hands out a reference and not a copy, unlike the calls of the other neighbours that return
// vectors by value. A caller that needs entries across a suspension or a change in discovery
// should copy them first.
const std::vector<IdeDiscoveryEntry>& AppStore::CommandGridNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

// The guidance and accelerator neighbours read this same preference, so the three controllers see
// one application choice for an entry.
std::optional<std::string> AppStore::CommandGridNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

// Returned by value: the caller holds a snapshot that later preference changes do not reach.
std::map<std::string, std::string> AppStore::CommandGridNeighbours::overviewServerLaunchProfiles() const {
  return store_.idePreferences_->overviewServerLaunchProfiles();
}

// This and the next two settings are asked of the store on each call, so do not keep the answer
// where a later change by the user should count.
bool AppStore::CommandGridNeighbours::automaticallyAppliesLightweightMode() const {
  return store_.automaticallyAppliesLightweightMode();
}

bool AppStore::CommandGridNeighbours::forceCloseIDEOnTimeout() const { return store_.forceCloseIDEOnTimeout(); }

bool AppStore::CommandGridNeighbours::blockServerStartOnLowMemory() const {
  return store_.blockServerStartOnLowMemory();
}

// Resolving the path is left to the notifications concern, so the grid needs no path rules of its
// own that could drift from it.
std::string AppStore::CommandGridNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

// Reads the same flag as guidance's monitoringDesiredActive, so the grid and guidance agree on
// whether monitoring is wanted.
bool AppStore::CommandGridNeighbours::isMonitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

// ---- The server lifecycle -------------------------------------------------------------------------

void AppStore::CommandGridNeighbours::runOverviewServerAction(OverviewServerAction action,
                                                              const IdeDiscoveryEntry& entry,
                                                              OverviewServerActionRequest request) {
  (void)store_.serverLifecycle_->runOverviewServerAction(action, entry, std::move(request));
}

// A nullopt from the lifecycle controller is passed on rather than replaced with a default state,
// so the caller has to handle an entry without one.
std::optional<OverviewServerLifecycleControlsState>
AppStore::CommandGridNeighbours::overviewServerLifecycleControlsState(const IdeDiscoveryEntry& entry) const {
  return store_.serverLifecycle_->overviewServerLifecycleControlsState(entry);
}

// The short form, for a plain title and message. The third argument is fixed to nullopt, so a
// caller with more to say builds a ServerActionSafetyAlert and uses the overload below.
void AppStore::CommandGridNeighbours::blockOverviewServerAction(const std::string& title, const std::string& message) {
  store_.serverLifecycle_->blockOverviewServerAction(title, message, std::nullopt);
}

void AppStore::CommandGridNeighbours::blockOverviewServerAction(ServerActionSafetyAlert alert) {
  store_.serverLifecycle_->blockOverviewServerAction(std::move(alert));
}

// Called on the class and not on the store's controller, so it needs no instance. Going through
// this function keeps the form of the key in one place; a key put together by hand could fail to
// match.
std::string AppStore::CommandGridNeighbours::serverReadinessRefreshKey(const std::string& projectRoot,
                                                                       const std::string& applicationName) const {
  return ServerLifecycleController::serverReadinessRefreshKey(projectRoot, applicationName);
}

// ---- The IDE and the process picture --------------------------------------------------------------

void AppStore::CommandGridNeighbours::closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath,
                                               bool dryRun) {
  store_.ideSessions_->closeIDE(entry, configPath, dryRun);
}

void AppStore::CommandGridNeighbours::refreshProcessSnapshotAfterIDEStateChange() {
  store_.discovery_->refreshProcessSnapshotAfterIDEStateChange();
}

// ---- The Build Accelerator around a server-starting run -------------------------------------------

BuildAcceleratorForegroundSteps& AppStore::CommandGridNeighbours::buildAcceleratorForeground() {
  // This is the controller itself, seen only as its foreground steps. The store keeps ownership,
  // so the reference must not be held beyond the store's life.
  return *store_.buildAccelerator_;
}

// ---- The Minimal UI Theme -------------------------------------------------------------------------

bool AppStore::CommandGridNeighbours::requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->requiresMinimalUIThemeStartPreflight(entry);
}

bool AppStore::CommandGridNeighbours::isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->isMinimalUIThemeEnabled(entry);
}

// The origin is fixed to explicitAction, so the mutation policy treats this change as asked for
// and not as automatic. The task and the root are moved on, and the controller's Async is returned
// without being awaited here.
Async<EngineResult<MinimalUIThemeReport>> AppStore::CommandGridNeighbours::reconcileMinimalUIThemeForLaunch(
    TaskHandle task, std::string projectRoot, bool enabled, bool dryRun) {
  return store_.minimalUITheme_->reconcileMinimalUITheme(std::move(task), std::move(projectRoot), enabled, dryRun,
                                                         AppStoreAutomaticProjectMutationPolicy::Origin::explicitAction,
                                                         std::nullopt);
}

// ---- The app's one foreground command slot --------------------------------------------------------

bool AppStore::CommandGridNeighbours::runForegroundArguments(std::vector<std::string> arguments, double timeoutSeconds,
                                                             std::optional<std::string> startupReadinessOwnerKey,
                                                             std::function<void(bool)> onCompletion) {
  // The fourth argument of runArguments is not offered to the grid and stays nullptr. The returned
  // bool is the foreground runner's direct answer to the request and is separate from the bool
  // that onCompletion receives.
  return store_.foreground_->runArguments(std::move(arguments), timeoutSeconds, std::move(startupReadinessOwnerKey),
                                          nullptr, std::move(onCompletion));
}

}  // namespace velmora::mac
