/*
 * Connects the SQL tools, database access and restore, server memory and Web Resources to the
 * store's controllers. Most methods forward one call and return its result unchanged, so the rules
 * behind an answer live in the controller that is asked. Three methods combine several sources:
 * the two that decide whether a project is busy, and the one that tells whether monitoring is
 * active. Controllers are looked up through the store at each call and used without a null check,
 * so they must exist before a tool first calls its neighbours.
 */
#include "store/app_store_server_tools_neighbours.hpp"

#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

// ---- SQL -----------------------------------------------------------------------------------------

bool AppStore::SqlNeighbours::isRunning() const { return store_.foreground_->isRunning(); }

// The command line and the callback are moved on, so this layer copies neither of them again. The
// caller gets the foreground runner's own answer back and should check it.
bool AppStore::SqlNeighbours::runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                                           std::function<void(bool)> onCompletion) {
  // SQL callers cannot set the third and fourth arguments: the runner always gets an empty
  // optional and a default value for them from here.
  return store_.foreground_->runArguments(std::move(arguments), timeoutSeconds, std::nullopt, {},
                                          std::move(onCompletion));
}

// Returns nothing, unlike runArguments, so a caller learns of progress and of the outcome only
// through the two callbacks.
void AppStore::SqlNeighbours::runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title,
                                                  double timeoutSeconds, std::function<void(int, int)> onProgress,
                                                  std::function<void(bool)> onCompletion) {
  store_.foreground_->runArgumentSequence(std::move(commands), std::move(title), timeoutSeconds, std::move(onProgress),
                                          std::move(onCompletion));
}

bool AppStore::SqlNeighbours::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                         const std::optional<std::string>& projectName,
                                                         const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(projectRoot, projectName, action);
}

bool AppStore::SqlNeighbours::blockPendingEnvironmentSave(const IdeDiscoveryEntry& entry) {
  return store_.ideEngineSettings_->blockPendingEnvironmentSave(entry);
}

bool AppStore::SqlNeighbours::blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) {
  return store_.ideEngineSettings_->blockPendingApplicationPortSave(entry);
}

bool AppStore::SqlNeighbours::requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action) {
  return store_.database_->requireLiveDatabaseAccess(entry, action);
}

bool AppStore::SqlNeighbours::requireCleanupSQLCapability(const IdeDiscoveryEntry& entry,
                                                          const std::string& environment, const std::string& action) {
  return store_.database_->requireCleanupSQLCapability(entry, environment, action);
}

std::optional<std::string> AppStore::SqlNeighbours::requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry,
                                                                                const std::string& action) {
  return store_.database_->requireH2JavaExecutablePath(entry, action);
}

std::optional<std::string> AppStore::SqlNeighbours::selectedApplicationOverride(const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::SqlNeighbours::selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

// The notifications controller resolves the path. DatabaseNeighbours asks the same source, so SQL
// and database work agree on the configuration for a given path; change both together.
std::string AppStore::SqlNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

// Reports the wish for monitoring only. ServerMemoryNeighbours::isMonitoringActive is stricter and
// also requires process monitoring to be active.
bool AppStore::SqlNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive(); }

// Passes on a reference, so the list is not copied here. A caller that keeps entries across
// asynchronous work must copy them, since the store's list may change meanwhile.
const std::vector<IdeDiscoveryEntry>& AppStore::SqlNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

// ---- Database access and restore -----------------------------------------------------------------

std::optional<std::string> AppStore::DatabaseNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::DatabaseNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

std::string AppStore::DatabaseNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

bool AppStore::DatabaseNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isEnvironmentSavePending(entry);
}

// True as soon as one source reports work that involves the entry. A restore in progress is not
// among the sources, because the database controller, which asks this question, holds that state
// itself.
bool AppStore::DatabaseNeighbours::isProjectOperationActive(const IdeDiscoveryEntry& entry) const {
  // The starting and stopping sets are searched by a key made from the project root and the
  // Application name. The user's override goes into that name, so the lookup follows the current
  // selection; a key built from another name could miss a server that is starting.
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(
      entry.projectRoot(), entry.preferredApplicationName(store_.idePreferences_->selectedApplicationOverride(entry)));
  // The closing and cloning sets are both searched with this IDE key and not with the lifecycle
  // key.
  const auto ideKey = store_.ideSessions_->openingIDEKey(entry);
  // The foreground check is not tied to the entry, so a foreground run for one project makes every
  // project count as active. Evaluation stops at the first true: with no foreground run and no IDE
  // opening, a project whose IDE key is in the closing set returns true without the clone, server
  // or SQL checks.
  return store_.foreground_->isRunning() || store_.ideSessions_->isIDEOpenOperationActive(entry) ||
         store_.ideSessions_->closingIDEKeys().contains(ideKey) ||
         store_.projectClone_->cloningProjectKeys().contains(ideKey) ||
         store_.serverLifecycle_->overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.serverLifecycle_->overviewStoppingServerKeys().contains(lifecycleKey) ||
         store_.sql_->hasActiveSQLApply(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::DatabaseNeighbours::overviewIDEs() const {
  return store_.discovery_->overviewIDEs();
}

// The server lifecycle asks about active restores through its own neighbours, so a restore that
// begins or ends needs a fresh lifecycle projection.
void AppStore::DatabaseNeighbours::databaseRestoreActivityChanged() { store_.runLifecycleProjectionRefresh(); }

// ---- Server memory -------------------------------------------------------------------------------

std::optional<std::string> AppStore::ServerMemoryNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::ServerMemoryNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::ServerMemoryNeighbours::overviewIDEs() const {
  return store_.discovery_->overviewIDEs();
}

// Both must hold: a wish without running process monitoring gives false, and without the wish the
// second condition is not asked.
bool AppStore::ServerMemoryNeighbours::isMonitoringActive() const {
  return store_.monitoringDesiredActive_ && store_.isProcessMonitoringActive();
}

// ---- Web Resources -------------------------------------------------------------------------------

bool AppStore::WebResourcesNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

// Web Resources gets a wider test than the database's isProjectOperationActive: pending saves,
// cleaning, builds, deletion and IDE maintenance count too. The first two conditions, the app
// preparing to quit and a current foreground task, are store-wide and make every project busy.
bool AppStore::WebResourcesNeighbours::isProjectBusyForWebResources(const IdeDiscoveryEntry& entry) const {
  const auto& s = store_;
  // The Build Accelerator keys its projects by the normalised root, so looking there with the raw
  // path could miss an update. This key also serves the theme, maintenance and lightweight IDE
  // lookups.
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  const auto ideKey = s.ideSessions_->openingIDEKey(entry);
  // An empty state means there is no restore to consider, and a state that is present but not
  // active does not block either; hence the two-part test below.
  const auto restore = s.database_->databaseRestoreState(entry);
  // Each source must be asked with its own kind of key: the normalised path, the IDE key, the
  // entry itself, or, for the active build and the lifecycle ownership at the end, the raw project
  // root. A new kind of project work has to be added to this chain, or Web Resources will treat
  // the project as free while it runs.
  return s.isPreparingForApplicationTermination_ || s.foreground_->hasCurrentTask() ||
         s.projectBuilds_->isCleaningProject(entry) ||
         s.projectBuilds_->activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value() ||
         s.projectBuilds_->isBuildPresentationActive(entry) ||
         s.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(key) ||
         s.buildAccelerator_->buildAcceleratorUpdatingProjectKeys().contains(key) || (restore && restore->isActive()) ||
         s.ideMaintenance_->hasMaintenanceTask(key) || s.projectClone_->cloningProjectKeys().contains(ideKey) ||
         s.ideSessions_->closingIDEKeys().contains(ideKey) || s.ideSessions_->isIDEOpenOperationActive(entry) ||
         s.projectDelete_->projectDeleteProgress(entry).has_value() ||
         s.lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(key) ||
         s.fastServerMode_->isFastServerModeUpdating(entry) || s.ideEngineSettings_->isEnvironmentSavePending(entry) ||
         s.ideEngineSettings_->isApplicationPortSavePending(entry) ||
         s.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry) ||
         s.serverLifecycle_->overviewServerLifecycleOperationOwnership().contains(entry.projectRoot());
}

// Uses the store's maker of cancel files for project builds, and passes its error text on
// unchanged.
std::expected<std::string, std::string> AppStore::WebResourcesNeighbours::newCancelFileURL() const {
  return store_.newProjectBuildCancelFileURL();
}

}  // namespace velmora::mac
