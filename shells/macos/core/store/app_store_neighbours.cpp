/*
 * Gathers what currently occupies a project into one struct of flags and forwards the foreground
 * command's calls to the controllers for server lifecycle and project deletion. The flags are read
 * live from those and other controllers at each call and nothing is cached, so the result is a
 * momentary picture.
 */
#include "store/app_store_neighbours.hpp"

#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

// ---- What holds a project ----------------------------------------------------------------------

MinimalUIThemeProjectActivity AppStore::minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const {
  // Two keys are needed because the controllers index their sets differently: closing and cloning
  // use the IDE key, lightweight updates the normalized project path. Swapping them compiles but
  // makes the lookups miss.
  const auto key = ideKey(entry);
  const auto projectKey = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  MinimalUIThemeProjectActivity activity;
  // This flag and the next take no entry, so a command or safety check for another project sets
  // them here too.
  activity.isAppCommandRunning = foreground_->isRunning();
  activity.isCheckingServerActionSafety = serverLifecycle_->isCheckingServerActionSafety();
  activity.isServerStarting = serverLifecycle_->isOverviewServerStarting(entry);
  activity.isServerStopping = serverLifecycle_->isOverviewServerStopping(entry);
  activity.isOpeningIDE = ideSessions_->isIDEOpenOperationActive(entry);
  activity.isClosingIDE = ideSessions_->closingIDEKeys().contains(key);
  activity.isCloningProject = projectClone_->cloningProjectKeys().contains(key);
  activity.isCleaningProject = projectBuilds_->isCleaningProject(entry);
  // Asked by project root, not by entry, so entries that share a root get the same answer.
  activity.isBuildingProject = projectBuilds_->activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value();
  activity.isRunningMaintenance = ideMaintenance_->maintenanceProgress(entry).has_value();
  activity.isDeletingProject = projectDelete_->projectDeleteProgress(entry).has_value();
  const auto restore = database_->databaseRestoreState(entry);
  // A missing restore state and one that is no longer active both give false.
  activity.isRestoringDatabase = restore && restore->isActive();
  activity.isUpdatingFastServerMode = fastServerMode_->isFastServerModeUpdating(entry);
  activity.isUpdatingLightweightIDE = lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(projectKey);
  activity.isSavingEnvironment = ideEngineSettings_->isEnvironmentSavePending(entry);
  activity.isSavingApplicationPort = ideEngineSettings_->isApplicationPortSavePending(entry);
  activity.isSavingApplicationVMArguments = ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
  return activity;
}

// ---- The foreground command ----------------------------------------------------------------------

void AppStore::ForegroundCommandNeighbours::foregroundRunningChanged() { store_.runLifecycleProjectionRefresh(); }

void AppStore::ForegroundCommandNeighbours::holdStartupReadinessOwnerKey(const std::string& key) {
  store_.serverLifecycle_->holdStartupReadinessOwnerKey(key);
}

void AppStore::ForegroundCommandNeighbours::releaseStartupReadinessOwnerKey(const std::string& key) {
  store_.serverLifecycle_->releaseStartupReadinessOwnerKey(key);
}

std::optional<std::string> AppStore::ForegroundCommandNeighbours::currentProjectDeleteKey() const {
  return store_.projectDelete_->currentProjectDeleteKey();
}

// Names the delete by key, so a caller holding an earlier key does not silently target whichever
// delete is current.
void AppStore::ForegroundCommandNeighbours::cancelProjectDelete(const std::string& deleteKey) {
  store_.projectDelete_->cancelProjectDelete(deleteKey);
}

}  // namespace velmora::mac
