#include "store/app_store_neighbours.hpp"

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

// ---- What holds a project ----------------------------------------------------------------------

MinimalUIThemeProjectActivity AppStore::minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const {
  const auto key = ideKey(entry);
  const auto projectKey = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  MinimalUIThemeProjectActivity activity;
  activity.isAppCommandRunning = foreground_->isRunning();
  activity.isCheckingServerActionSafety = !serverActionSafetyRefreshTasks_.empty();
  activity.isServerStarting = isOverviewServerStarting(entry);
  activity.isServerStopping = isOverviewServerStopping(entry);
  activity.isOpeningIDE = isIDEOpenOperationActive(entry);
  activity.isClosingIDE = closingIDEKeys().contains(key);
  activity.isCloningProject = projectClone_->cloningProjectKeys().contains(key);
  activity.isCleaningProject = isCleaningProject(entry);
  activity.isBuildingProject = activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value();
  activity.isRunningMaintenance = ideMaintenance_->maintenanceProgress(entry).has_value();
  activity.isDeletingProject = projectDelete_->projectDeleteProgress(entry).has_value();
  const auto restore = database_->databaseRestoreState(entry);
  activity.isRestoringDatabase = restore && restore->isActive();
  activity.isUpdatingFastServerMode = fastServerMode_->isFastServerModeUpdating(entry);
  activity.isUpdatingLightweightIDE = lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(projectKey);
  activity.isSavingEnvironment = isEnvironmentSavePending(entry);
  activity.isSavingApplicationPort = ideEngineSettings_->isApplicationPortSavePending(entry);
  activity.isSavingApplicationVMArguments = ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
  return activity;
}

// ---- The foreground command ----------------------------------------------------------------------

void AppStore::ForegroundCommandNeighbours::foregroundRunningChanged() { store_.runLifecycleProjectionRefresh(); }

void AppStore::ForegroundCommandNeighbours::holdStartupReadinessOwnerKey(const std::string& key) {
  store_.nativeStartupReadinessOwnerKeys_.insert(key);
}

void AppStore::ForegroundCommandNeighbours::releaseStartupReadinessOwnerKey(const std::string& key) {
  store_.nativeStartupReadinessOwnerKeys_.erase(key);
}

// ---- SQL -----------------------------------------------------------------------------------------

bool AppStore::SqlNeighbours::isRunning() const { return store_.foreground_->isRunning(); }

bool AppStore::SqlNeighbours::runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                                           std::function<void(bool)> onCompletion) {
  return store_.foreground_->runArguments(std::move(arguments), timeoutSeconds, std::nullopt, {},
                                          std::move(onCompletion));
}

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
  return store_.blockPendingEnvironmentSave(entry);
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
  return store_.selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::SqlNeighbours::selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const {
  return store_.selectedEnvironmentOverride(entry);
}

std::string AppStore::SqlNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.effectiveConfigPath(configPath);
}

bool AppStore::SqlNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive(); }

const std::vector<IdeDiscoveryEntry>& AppStore::SqlNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

// ---- Database access and restore -----------------------------------------------------------------

std::optional<std::string> AppStore::DatabaseNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::DatabaseNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedEnvironmentOverride(entry);
}

std::string AppStore::DatabaseNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.effectiveConfigPath(configPath);
}

bool AppStore::DatabaseNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.isEnvironmentSavePending(entry);
}

bool AppStore::DatabaseNeighbours::isProjectOperationActive(const IdeDiscoveryEntry& entry) const {
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(
      entry.projectRoot(), entry.preferredApplicationName(store_.selectedApplicationOverride(entry)));
  const auto ideKey = store_.openingIDEKey(entry);
  return store_.foreground_->isRunning() || store_.isIDEOpenOperationActive(entry) ||
         store_.closingIDEKeys().contains(ideKey) || store_.projectClone_->cloningProjectKeys().contains(ideKey) ||
         store_.overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.overviewStoppingServerKeys().contains(lifecycleKey) || store_.sql_->hasActiveSQLApply(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::DatabaseNeighbours::overviewIDEs() const { return store_.overviewIDEs(); }

void AppStore::DatabaseNeighbours::databaseRestoreActivityChanged() { store_.runLifecycleProjectionRefresh(); }

// ---- Server memory -------------------------------------------------------------------------------

std::optional<std::string> AppStore::ServerMemoryNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::optional<std::string> AppStore::ServerMemoryNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedEnvironmentOverride(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::ServerMemoryNeighbours::overviewIDEs() const { return store_.overviewIDEs(); }

bool AppStore::ServerMemoryNeighbours::isMonitoringActive() const {
  return store_.monitoringDesiredActive_ && store_.isProcessMonitoringActive();
}

// ---- Web Resources -------------------------------------------------------------------------------

bool AppStore::WebResourcesNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEActionable(entry);
}

bool AppStore::WebResourcesNeighbours::isProjectBusyForWebResources(const IdeDiscoveryEntry& entry) const {
  const auto& s = store_;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  const auto ideKey = s.openingIDEKey(entry);
  const auto restore = s.database_->databaseRestoreState(entry);
  return s.isPreparingForApplicationTermination_ || s.foreground_->hasCurrentTask() || s.isCleaningProject(entry) ||
         s.activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value() || s.isBuildPresentationActive(entry) ||
         s.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(key) ||
         s.buildAccelerator_->buildAcceleratorUpdatingProjectKeys().contains(key) || (restore && restore->isActive()) ||
         s.ideMaintenance_->hasMaintenanceTask(key) || s.projectClone_->cloningProjectKeys().contains(ideKey) ||
         s.closingIDEKeys().contains(ideKey) || s.isIDEOpenOperationActive(entry) ||
         s.projectDelete_->projectDeleteProgress(entry).has_value() ||
         s.lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(key) ||
         s.fastServerMode_->isFastServerModeUpdating(entry) || s.isEnvironmentSavePending(entry) ||
         s.ideEngineSettings_->isApplicationPortSavePending(entry) ||
         s.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry) ||
         s.overviewServerLifecycleOperationOwnership_.contains(entry.projectRoot());
}

std::expected<std::string, std::string> AppStore::WebResourcesNeighbours::newCancelFileURL() const {
  return store_.newProjectBuildCancelFileURL();
}

// ---- Project import ------------------------------------------------------------------------------

Async<std::expected<void, EngineCallError>> AppStore::ProjectImportNeighbours::admitProjectImmediately(
    TaskHandle task, std::string projectRoot) {
  return store_.admitProjectImmediately(std::move(task), std::move(projectRoot));
}

// ---- Project clone -------------------------------------------------------------------------------

bool AppStore::ProjectCloneNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                  const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::ProjectCloneNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

bool AppStore::ProjectCloneNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

std::string AppStore::ProjectCloneNeighbours::projectCloneKey(const IdeDiscoveryEntry& entry) const {
  return store_.projectCloneKey(entry);
}

ProjectCloneController::InheritedSettings AppStore::ProjectCloneNeighbours::inheritedSettings(
    const IdeDiscoveryEntry& source) const {
  const auto& apd = source.fields().apd;
  return {store_.openIDEPowerSaveMode(source), store_.detailedMessagesOverride(source).value_or(false),
          store_.notificationDeliveryOverride(source).value_or(true),
          apd && apd->isAPD && apd->manualAccessKeyURLRequired &&
              store_.apdAccess_->apdAccessEnabledIDEIDs().contains(source.id())};
}

void AppStore::ProjectCloneNeighbours::queueInheritedSettings(const ProjectCloneController::InheritedSettings& settings,
                                                              const std::string& targetRoot) {
  store_.queueClonedProjectPowerSaveMode(settings.powerSaveMode, targetRoot);
  store_.queueClonedProjectDetailedMessages(settings.detailedMessages, targetRoot);
  store_.queueClonedProjectNotificationDelivery(settings.notificationDelivery, targetRoot);
  if (settings.apdAccess) store_.queueClonedProjectAPDAccess(true, targetRoot);
}

Async<bool> AppStore::ProjectCloneNeighbours::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  return store_.integrateProjectImmediately(std::move(task), std::move(projectRoot));
}

// ---- Project delete ------------------------------------------------------------------------------

bool AppStore::ProjectDeleteNeighbours::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                                   const std::string& projectName,
                                                                   const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(projectRoot, projectName, action);
}

bool AppStore::ProjectDeleteNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

bool AppStore::ProjectDeleteNeighbours::isServerSafetyCheckActive() const {
  return !store_.serverActionSafetyRefreshTasks_.empty();
}

bool AppStore::ProjectDeleteNeighbours::isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const {
  return store_.webResources_->isProjectWebResourcesActive(entry);
}

bool AppStore::ProjectDeleteNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

bool AppStore::ProjectDeleteNeighbours::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorUpdating(entry);
}

std::string AppStore::ProjectDeleteNeighbours::projectDeleteKey(const IdeDiscoveryEntry& entry) const {
  return store_.projectDeleteKey(entry);
}

std::optional<std::string> AppStore::ProjectDeleteNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::string AppStore::ProjectDeleteNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.effectiveConfigPath(configPath);
}

void AppStore::ProjectDeleteNeighbours::cancelGuidanceSync(const std::string& projectKey) {
  store_.agentGuidance_->cancelApplicationAgentsGuidanceSync(projectKey, true);
}

const std::string& AppStore::ProjectDeleteNeighbours::ideDiscoverySignature() const {
  return store_.ideDiscoverySignature_;
}

const std::vector<IdeDiscoveryEntry>& AppStore::ProjectDeleteNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

void AppStore::ProjectDeleteNeighbours::setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) {
  store_.setIdeDiscoveryEntries(std::move(entries));
}

void AppStore::ProjectDeleteNeighbours::keepProjectRootsValidated(const std::set<std::string>& rootKeys) {
  if (auto roots = store_.validatedProjectRoots()) {
    roots->insert(rootKeys.begin(), rootKeys.end());
    store_.publishValidatedProjectRoots(std::move(*roots));
  }
}

void AppStore::ProjectDeleteNeighbours::reconcileBuildAcceleratorPreload() {
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

void AppStore::ProjectDeleteNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

void AppStore::ProjectDeleteNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

std::weak_ptr<SpotlightIndexingController> AppStore::ProjectDeleteNeighbours::spotlightHandler() const {
  return store_.spotlightProjectDeletionLifecycleHandler;
}

void AppStore::ProjectDeleteNeighbours::forgetDeletedProject(const ProjectDeleteConfirmation& confirmation) {
  auto& s = store_;
  s.recordDeletedProjectAccountDeviceAbsence(confirmation);
  ++s.ideMembershipGeneration_;
  ++s.ideMembershipRevision_;
  s.completeLocalMembershipAuthorityGeneration_.reset();
  s.lastEnrichedIDEMembershipRevision_.reset();
  s.ideMembershipCoordinator_.removeProjectRoot(confirmation.projectRoot);
  s.serverLifecycleMembershipContinuity_.retire({confirmation.projectRoot});
  s.ideMembershipCacheReplacementRequired_ = true;
  s.removeValidatedProjectRoot(confirmation.projectRoot);
  s.removeDeletedIDEProject(confirmation);
}

void AppStore::ProjectDeleteNeighbours::reconcileSelectionsAfterRestoredRow() {
  store_.reconcileIDEApplicationSelections();
  store_.reconcileIDEEnvironmentSelections();
}

void AppStore::ProjectDeleteNeighbours::requestDiscoveryAfterProjectDelete(const std::string& signature,
                                                                           bool includeDryRun, bool wasDryRun) {
  store_.requestDiscoveryAfterProjectDelete(signature, includeDryRun, wasDryRun);
}

// ---- Lightweight IDE -----------------------------------------------------------------------------

bool AppStore::LightweightIDENeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEActionable(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::LightweightIDENeighbours::projectsIDEs() const {
  return store_.projectsIDEs();
}

const std::vector<IdeDiscoveryEntry>& AppStore::LightweightIDENeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::LightweightIDENeighbours::allowsProjectMutation(
    const std::string& projectRoot, AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  return store_.allowsProjectMutation(projectRoot, origin);
}

bool AppStore::LightweightIDENeighbours::isIDEOpen(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEOpen(entry);
}

bool AppStore::LightweightIDENeighbours::isIDEOpenOrCloseActive(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEOpenOperationActive(entry) || store_.closingIDEKeys().contains(AppStore::ideKey(entry));
}

void AppStore::LightweightIDENeighbours::openIDE(const IdeDiscoveryEntry& entry) { store_.openIDE(entry, false); }

bool AppStore::LightweightIDENeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}

IDEMembershipPass AppStore::LightweightIDENeighbours::currentIDEMembershipPass() const {
  return {store_.ideMembershipGeneration_, store_.ideMembershipRevision_, store_.ideDiscoverySignature_,
          store_.completedCompleteIDEMembershipPassSerial_};
}

// ---- Minimal UI Theme ----------------------------------------------------------------------------

bool AppStore::MinimalUIThemeNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEActionable(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::MinimalUIThemeNeighbours::projectsIDEs() const {
  return store_.projectsIDEs();
}

const std::vector<IdeDiscoveryEntry>& AppStore::MinimalUIThemeNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::MinimalUIThemeNeighbours::allowsProjectMutation(
    const std::string& projectRoot, AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  return store_.allowsProjectMutation(projectRoot, origin);
}

MinimalUIThemeProjectActivity AppStore::MinimalUIThemeNeighbours::minimalUIThemeProjectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

// ---- Fast Server Mode ----------------------------------------------------------------------------

std::optional<std::string> AppStore::FastServerModeNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

const std::vector<IdeDiscoveryEntry>& AppStore::FastServerModeNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::FastServerModeNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

const AppStoreAutomaticProjectMutationPolicy::Exclusions&
AppStore::FastServerModeNeighbours::automaticProjectMutationExclusions() const {
  return store_.automaticProjectMutationExclusions_;
}

bool AppStore::FastServerModeNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

bool AppStore::FastServerModeNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                    const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::FastServerModeNeighbours::showsPendingApplicationSave(const IdeDiscoveryEntry& entry) {
  return store_.showsPendingApplicationSave(entry);
}

bool AppStore::FastServerModeNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.isEnvironmentSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationPortSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isServerTransitionActive(const std::string& lifecycleKey) const {
  return store_.overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.overviewStoppingServerKeys().contains(lifecycleKey) ||
         store_.overviewRestartingServerKeys().contains(lifecycleKey);
}

bool AppStore::FastServerModeNeighbours::isAnyServerTransitionOrSafetyCheckActive() const {
  return !store_.serverActionSafetyRefreshTasks_.empty() || !store_.overviewStartingServerKeys().empty() ||
         !store_.overviewStoppingServerKeys().empty() || !store_.overviewRestartingServerKeys().empty();
}

bool AppStore::FastServerModeNeighbours::isServerSafetyCheckActive(const std::string& lifecycleKey) const {
  return store_.serverActionSafetyRefreshTasks_.contains(lifecycleKey);
}

bool AppStore::FastServerModeNeighbours::isServerLifecycleOperationOwned(const std::string& projectRoot) const {
  return store_.overviewServerLifecycleOperationOwnership_.contains(projectRoot);
}

std::string AppStore::FastServerModeNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

bool AppStore::FastServerModeNeighbours::isIDEOpenCloseOrCloneActive(const std::string& ideKey) const {
  return store_.openingIDEKeys().contains(ideKey) || store_.openIDETasks_.contains(ideKey) ||
         store_.closingIDEKeys().contains(ideKey) || store_.projectClone_->cloningProjectKeys().contains(ideKey);
}

void AppStore::FastServerModeNeighbours::clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) {
  store_.clearSkipProductModelVerificationState(entry);
}

bool AppStore::FastServerModeNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

void AppStore::FastServerModeNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

void AppStore::FastServerModeNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

void AppStore::FastServerModeNeighbours::releaseForegroundTask(const TaskHandle& task) {
  if (store_.foreground_->currentTask() == task) store_.foreground_->setCurrentTask(nullptr);
}

void AppStore::FastServerModeNeighbours::lifecycleExecutionChanged() { store_.runLifecycleProjectionRefresh(); }

bool AppStore::FastServerModeNeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}

const std::string& AppStore::FastServerModeNeighbours::ideDiscoverySignature() const {
  return store_.ideDiscoverySignature_;
}

const std::string& AppStore::FastServerModeNeighbours::processPollingSignature() const {
  return store_.processPollingSignature_;
}

const std::string& AppStore::FastServerModeNeighbours::ideMembershipProjectRoot() const {
  return store_.ideMembershipProjectRoot_;
}

const std::string& AppStore::FastServerModeNeighbours::ideMembershipApplicationName() const {
  return store_.ideMembershipApplicationName_;
}

Async<IDEMembershipRefreshResult> AppStore::FastServerModeNeighbours::refreshIDEDiscoveryNow(
    TaskHandle task, std::string projectRoot, std::string applicationName, std::string signature) {
  return store_.refreshIDEDiscoveryNow(std::move(task), std::move(projectRoot), std::move(applicationName),
                                       std::move(signature), true, false);
}

Async<ScannerRefreshResult> AppStore::FastServerModeNeighbours::refreshIDEEnrichment(TaskHandle task,
                                                                                     std::string signature) {
  return store_.refreshIDEEnrichmentIfDue(std::move(task), std::move(signature), true);
}

// ---- Agent guidance ------------------------------------------------------------------------------

bool AppStore::AgentGuidanceNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

bool AppStore::AgentGuidanceNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

std::optional<std::string> AppStore::AgentGuidanceNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

bool AppStore::AgentGuidanceNeighbours::isProjectDeletePending(const std::string& projectKey) const {
  return store_.projectDelete_->isProjectDeletePending(projectKey);
}

MinimalUIThemeProjectActivity AppStore::AgentGuidanceNeighbours::minimalUIThemeProjectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::AgentGuidanceNeighbours::overviewIDEs() const { return store_.overviewIDEs(); }

std::vector<IdeDiscoveryEntry> AppStore::AgentGuidanceNeighbours::enrichmentEntries() const {
  return store_.ideMembershipCoordinator_.enrichmentEntries(store_.overviewIDEs());
}

bool AppStore::AgentGuidanceNeighbours::usesBuildAcceleratorByDefault() const {
  return store_.buildAccelerator_->usesBuildAcceleratorByDefault();
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorForegroundOperationActive(
    const std::string& projectKey) const {
  return store_.buildAccelerator_->isBuildAcceleratorForegroundOperationActive(projectKey);
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorMutationPending(const std::string& projectKey) const {
  return store_.buildAccelerator_->isBuildAcceleratorMutationPending(projectKey);
}

std::optional<bool> AppStore::AgentGuidanceNeighbours::adoptBuildAcceleratorGuidanceReport(
    const ApplicationAgentsGuidanceCatalogReport& catalog, const IdeDiscoveryEntry& entry) {
  return store_.buildAccelerator_->adoptBuildAcceleratorGuidanceReport(catalog, entry);
}

bool AppStore::AgentGuidanceNeighbours::hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const {
  return store_.buildAccelerator_->hasConfirmedGuidanceRule(projectKey);
}

void AppStore::AgentGuidanceNeighbours::forgetBuildAcceleratorRule(const std::string& projectKey) {
  store_.buildAccelerator_->forgetGuidanceRule(projectKey);
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry,
                                                                        const std::string& diagnostic) {
  store_.buildAccelerator_->showGuidanceRuleMessage(entry, diagnostic);
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) {
  store_.buildAccelerator_->showGuidanceRuleAwaitingVerification(projectKey);
}

void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) {
  store_.buildAccelerator_->guidanceRuleSynced(entry, state);
}

void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) {
  store_.buildAccelerator_->scheduleBuildAcceleratorProfileUpdate(entry, state, false, false);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>
AppStore::AgentGuidanceNeighbours::performBuildAcceleratorMutation(TaskHandle task, bool enabled,
                                                                   IdeDiscoveryEntry entry, bool dryRun) {
  return store_.buildAccelerator_->performBuildAcceleratorMutation(std::move(task), enabled, std::move(entry), dryRun);
}

// ---- The Build Accelerator -----------------------------------------------------------------------

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::projectsIDEs() const {
  return store_.projectsIDEs();
}

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::overviewIDEs() const {
  return store_.overviewIDEs();
}

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::enrichmentEntries() const {
  return store_.ideMembershipCoordinator_.enrichmentEntries(store_.overviewIDEs());
}

std::optional<std::string> AppStore::BuildAcceleratorNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.isLoginConfigurationReady(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEActionable(entry);
}

bool AppStore::BuildAcceleratorNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

bool AppStore::BuildAcceleratorNeighbours::isIDEOpenOpeningOrClosing(const IdeDiscoveryEntry& entry) const {
  return store_.isIDEOpen(entry) || store_.isIDEOpenOperationActive(entry) ||
         store_.closingIDEKeys().contains(ideKey(entry));
}

bool AppStore::BuildAcceleratorNeighbours::isProjectDeletePending(const std::string& projectKey) const {
  return store_.projectDelete_->isProjectDeletePending(projectKey);
}

bool AppStore::BuildAcceleratorNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

bool AppStore::BuildAcceleratorNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

MinimalUIThemeProjectActivity AppStore::BuildAcceleratorNeighbours::projectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isGuidanceSyncRunning(const std::string& projectKey) const {
  return store_.agentGuidance_->isApplicationAgentsGuidanceSyncRunning(projectKey);
}

void AppStore::BuildAcceleratorNeighbours::scheduleGuidanceSync(const IdeDiscoveryEntry& entry, bool force) {
  store_.agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, force);
}

void AppStore::BuildAcceleratorNeighbours::forgetGuidanceSyncSignatures() {
  store_.agentGuidance_->forgetApplicationAgentsGuidanceSyncSignatures();
}

void AppStore::BuildAcceleratorNeighbours::cancelGuidanceSync(const std::string& projectKey, bool clearConfirmation) {
  store_.agentGuidance_->cancelApplicationAgentsGuidanceSync(projectKey, clearConfirmation);
}

void AppStore::BuildAcceleratorNeighbours::cancelAllGuidanceSyncs() {
  store_.agentGuidance_->cancelAllApplicationAgentsGuidanceSyncs();
}

std::set<std::string> AppStore::BuildAcceleratorNeighbours::projectKeysWithGuidanceSyncWork() const {
  return store_.agentGuidance_->projectKeysWithSyncWork();
}

bool AppStore::BuildAcceleratorNeighbours::takePendingGuidanceSync(const std::string& projectKey) {
  return store_.agentGuidance_->takePendingApplicationAgentsGuidanceSync(projectKey);
}

std::expected<BuildAcceleratorController::GuidanceTarget, std::string>
AppStore::BuildAcceleratorNeighbours::guidanceTarget(const IdeDiscoveryEntry& entry) const {
  const auto target = store_.agentGuidance_->applicationAgentsGuidanceTarget(entry);
  if (!target) return std::unexpected(target.error());
  return BuildAcceleratorController::GuidanceTarget{target->projectRoot, target->applicationName, target->ideAppPath};
}

// ---- IDE engine settings -------------------------------------------------------------------------

std::optional<std::string> AppStore::IDEEngineSettingsNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::string AppStore::IDEEngineSettingsNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.effectiveConfigPath(configPath);
}

bool AppStore::IDEEngineSettingsNeighbours::isOtherApplicationConfigurationChangeActive(
    const IdeDiscoveryEntry& entry) const {
  const auto& s = store_;
  const auto restore = s.database_->databaseRestoreStates().find(DatabaseRestoreRowKey(entry.projectRoot()));
  return s.isEnvironmentSavePending(entry) || s.ideEngineSettings_->isApplicationPortSavePending(entry) ||
         s.fastServerMode_->isFastServerModeUpdating(entry) ||
         s.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
             OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())) ||
         (restore != s.database_->databaseRestoreStates().end() && restore->second.isActive());
}

bool AppStore::IDEEngineSettingsNeighbours::isServerTransitionActive(const std::string& lifecycleKey) const {
  return store_.overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.overviewStoppingServerKeys().contains(lifecycleKey);
}

void AppStore::IDEEngineSettingsNeighbours::invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) {
  store_.database_->invalidateDatabaseAccess(entry);
}

void AppStore::IDEEngineSettingsNeighbours::vmArgumentsSavesChanged() { store_.runLifecycleProjectionRefresh(); }

void AppStore::IDEEngineSettingsNeighbours::refreshAfterVMArgumentsSave(const std::string& projectRoot,
                                                                        const std::string& applicationName) {
  store_.invalidateAuthenticatedServerBrowser(projectRoot, applicationName);
  store_.cancelServerReadinessRefresh(projectRoot, applicationName);
  store_.restartProcessPresentation();
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

Async<void> AppStore::IDEEngineSettingsNeighbours::refreshDiscoveryAfterSave(TaskHandle task) {
  auto& s = store_;
  if (s.isProcessMonitoringActive() && !s.ideDiscoverySignature_.empty())
    (void)co_await s.refreshIDEDiscoveryNow(task, s.ideMembershipProjectRoot_, s.ideMembershipApplicationName_,
                                            s.ideDiscoverySignature_, true, false);
}

bool AppStore::IDEEngineSettingsNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

bool AppStore::IDEEngineSettingsNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                       const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

const std::vector<IdeDiscoveryEntry>& AppStore::IDEEngineSettingsNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::IDEEngineSettingsNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.isEnvironmentSavePending(entry);
}

bool AppStore::IDEEngineSettingsNeighbours::isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.fastServerMode_->isFastServerModeUpdating(entry);
}

bool AppStore::IDEEngineSettingsNeighbours::isServerOfEntryRunning(const IdeDiscoveryEntry& entry) const {
  const OverviewProcessGrouping grouping(store_.processPresentation().snapshot, std::vector<IdeDiscoveryEntry>{entry});
  return std::ranges::any_of(grouping.ideGroups, [&](const OverviewIDEGroup& group) {
    return group.ide.id() == entry.id() && !group.servers.empty();
  });
}

void AppStore::IDEEngineSettingsNeighbours::invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                                                                 const std::string& applicationName) {
  store_.invalidateAuthenticatedServerBrowser(projectRoot, applicationName);
}

std::expected<std::string, std::string> AppStore::IDEEngineSettingsNeighbours::ideDiscoveryCachePath() const {
  return store_.ideDiscoveryCachePath();
}

void AppStore::IDEEngineSettingsNeighbours::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                                                 const std::string& readinessApplication) {
  store_.publishExactIDEEntry(entry, readinessApplication);
}

void AppStore::IDEEngineSettingsNeighbours::portSavesChanged() { store_.runLifecycleProjectionRefresh(); }

// ---- IDE maintenance -----------------------------------------------------------------------------

bool AppStore::IDEMaintenanceNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                    const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::IDEMaintenanceNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

std::optional<std::string> AppStore::IDEMaintenanceNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::string AppStore::IDEMaintenanceNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

bool AppStore::IDEMaintenanceNeighbours::isIDEOpenOrCloseActive(const std::string& ideKey) const {
  return store_.openingIDEKeys().contains(ideKey) || store_.closingIDEKeys().contains(ideKey) ||
         store_.openIDETasks_.contains(ideKey);
}

bool AppStore::IDEMaintenanceNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

void AppStore::IDEMaintenanceNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

void AppStore::IDEMaintenanceNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

void AppStore::IDEMaintenanceNeighbours::setProjectBuildTaskActive(const IdeDiscoveryEntry& entry,
                                                                   IDEProjectBuildTask task, bool active) {
  store_.setIDEProjectBuildTask(active, AppStore::ideProjectBuildTaskKey(entry, task), task);
}

void AppStore::IDEMaintenanceNeighbours::refreshProcessSnapshotAfterIDEStateChange() {
  store_.refreshProcessSnapshotAfterIDEStateChange();
}

// ---- APD access ----------------------------------------------------------------------------------

bool AppStore::APDAccessNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

bool AppStore::APDAccessNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

const AppStoreAutomaticProjectMutationPolicy::Exclusions&
AppStore::APDAccessNeighbours::automaticProjectMutationExclusions() const {
  return store_.automaticProjectMutationExclusions_;
}

bool AppStore::APDAccessNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

std::optional<std::string> AppStore::APDAccessNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.selectedApplicationOverride(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::APDAccessNeighbours::enrichmentEntries() const {
  return store_.ideMembershipCoordinator_.enrichmentEntries(store_.overviewIDEs());
}

// ---- Notifications ---------------------------------------------------------------------------------

void AppStore::NotificationsNeighbours::stopAccountSecurityNotificationPolling() {
  store_.accountHooks_->stopAccountSecurityNotificationPolling();
}

// The account's security alerts are not built yet: the store only records that they were asked to
// start, for a signed-in account with a profile.
void AppStore::NotificationsNeighbours::startAccountSecurityNotificationPollingIfSignedIn() {
  if (store_.accountProfile()) store_.noteHook("startAccountSecurityNotificationPolling");
}

void AppStore::NotificationsNeighbours::resetAccountSecurityNotificationBaseline() {
  store_.noteHook("resetAccountSecurityNotificationBaseline");
}

std::string AppStore::NotificationsNeighbours::notificationConfigPath() const {
  return store_.effectiveConfigPath("");
}

std::optional<std::string> AppStore::NotificationsNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}

bool AppStore::NotificationsNeighbours::isTelegramBindingBusy() const { return store_.isTelegramBindingBusy(); }

void AppStore::NotificationsNeighbours::setTelegramBindingBusy(bool busy) { store_.isTelegramBindingBusy.set(busy); }

void AppStore::NotificationsNeighbours::publishTelegramBindingFailure(const std::string& message) {
  auto state = store_.telegramBindingStore_->loadState();
  state.lastError = message;
  store_.telegramBinding.set(std::move(state));
}

void AppStore::NotificationsNeighbours::publishTelegramBinding(TelegramNotificationBindingState state) {
  store_.telegramBinding.set(std::move(state));
}

std::expected<TelegramNotificationBindingState, std::string> AppStore::NotificationsNeighbours::unbindTelegramBinding() {
  auto unbound = store_.telegramBindingStore_->unbind();
  if (!unbound) return std::unexpected(describe(unbound.error()));
  return std::move(*unbound);
}

const TelegramNotificationBindingState& AppStore::NotificationsNeighbours::telegramBinding() const {
  return store_.telegramBinding();
}

std::string AppStore::NotificationsNeighbours::accountServerURL() const { return store_.accountServerURL(); }

// The account's profile details are not read by this build yet.
std::optional<AccountSecurityRelayChannelStatus> AppStore::NotificationsNeighbours::relayChannelStatus(
    ServerLifecycleNotificationChannel) const {
  return std::nullopt;
}

}  // namespace velmora::mac

namespace velmora::mac {

// ---- The account session ---------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountNeighbours::accountAuthState() const { return store_.accountAuthState(); }
void AppStore::AccountNeighbours::setAccountAuthState(AccountAuthState state) {
  store_.setAccountAuthState(std::move(state));
}
const std::string& AppStore::AccountNeighbours::accountServerURL() const { return store_.accountServerURL(); }
void AppStore::AccountNeighbours::setAccountServerURL(std::string url) { store_.accountServerURL.set(std::move(url)); }
bool AppStore::AccountNeighbours::isAccountProfileSettingsPresented() const {
  return store_.isAccountProfileSettingsPresented();
}
bool AppStore::AccountNeighbours::isAccountDeviceCloneBusy() const { return !store_.accountDeviceCloneBusyIDs().empty(); }
void AppStore::AccountNeighbours::startProcessPolling(const std::string& projectRoot,
                                                      const std::string& applicationName) {
  store_.startProcessPolling(projectRoot, applicationName);
}
void AppStore::AccountNeighbours::stopProcessPolling() { store_.stopProcessPolling(); }

// The legal documents and the profile with its photo are their controllers'; passkeys, login
// security, security alerts and the device services are not built yet: the store records each step
// it asks of them.
void AppStore::AccountNeighbours::resetAccountLegalDocuments() {
  store_.noteHook("resetAccountLegalDocuments");
  store_.accountLegal().resetAccountLegalDocuments();
}
void AppStore::AccountNeighbours::clearAccountProfilePhotoIdentity() {
  store_.noteHook("clearAccountProfilePhotoIdentity");
  store_.accountProfileSettings().clearAccountProfilePhotoIdentity();
}
void AppStore::AccountNeighbours::clearAccountProfileState(bool preservingDetails) {
  store_.noteHook("clearAccountProfileState");
  store_.accountLoginSecurity().resetAccountLoginSecurity();
  store_.accountProfileSettings().clearAccountProfileState(preservingDetails);
}
// The photo identity refreshed for the profile; when it changed, or the details held are another
// user's, the profile state is reset (the details kept for the same account) and a shown photo
// carried over when its revision still holds.
bool AppStore::AccountNeighbours::reconcileAccountProfileContext(const AccountProfile& profile) {
  store_.noteHook("reconcileAccountProfileContext");
  auto& settings = store_.accountProfileSettings();
  const auto snapshot = settings.currentAccountProfilePhotoPresentationSnapshot();
  const auto oldIdentity = settings.accountProfilePhotoIdentity();
  const bool identityChanged = settings.refreshAccountProfilePhotoIdentity(profile);
  const auto& details = settings.accountProfileDetails();
  const bool othersDetails = details && details->profile.user.id != profile.user.id;
  if (!identityChanged && !othersDetails) return false;
  const auto& newIdentity = settings.accountProfilePhotoIdentity();
  const bool sameAccount = oldIdentity && newIdentity && oldIdentity->serverOrigin() == newIdentity->serverOrigin() &&
                           oldIdentity->userID() == newIdentity->userID();
  store_.accountLoginSecurity().resetAccountLoginSecurity();
  settings.clearAccountProfileState(!othersDetails && sameAccount);
  settings.restoreAccountProfilePhotoPresentation(snapshot, profile);
  return true;
}
void AppStore::AccountNeighbours::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  store_.noteHook("startAccountDeviceServicesIfNeeded");
  store_.accountDeviceServices().startAccountDeviceServicesIfNeeded(profile);
}
void AppStore::AccountNeighbours::stopAccountDeviceServices(bool clearDevices, bool) {
  store_.noteHook("stopAccountDeviceServices");
  store_.accountDeviceServices().stopAccountDeviceServices(clearDevices);
}
void AppStore::AccountNeighbours::prefetchAccountLoginSecurityIfNeeded() {
  store_.noteHook("prefetchAccountLoginSecurityIfNeeded");
  store_.accountLoginSecurity().prefetchAccountLoginSecurityIfNeeded();
}
void AppStore::AccountNeighbours::startAccountSecurityNotificationPollingIfNeeded(const AccountProfile&) {
  store_.noteHook("startAccountSecurityNotificationPolling");
}
void AppStore::AccountNeighbours::stopAccountSecurityNotificationPolling() {
  store_.noteHook("stopAccountSecurityNotificationPolling");
}
void AppStore::AccountNeighbours::clearPasskeyState(bool preservingPostRegistrationPrompt) {
  store_.noteHook("clearPasskeyState");
  store_.accountPasskeys().clearPasskeyState(preservingPostRegistrationPrompt);
}
void AppStore::AccountNeighbours::reconcileAccountProfilePhoto(bool retryFailedFetch) {
  store_.noteHook("reconcileAccountProfilePhoto");
  store_.accountProfileSettings().reconcileAccountProfilePhoto(retryFailedFetch);
}
void AppStore::AccountNeighbours::cancelAccountProfilePhotoPreparation() {
  store_.noteHook("cancelAccountProfilePhotoPreparation");
  store_.accountProfileSettings().cancelAccountProfilePhotoPreparation();
}
void AppStore::AccountNeighbours::suspendAccountProfilePhotoFetch(bool allowRetry) {
  store_.noteHook("suspendAccountProfilePhotoFetch");
  store_.accountProfileSettings().suspendAccountProfilePhotoFetch(allowRetry);
}
void AppStore::AccountNeighbours::reloadPresentedAccountProfile() {
  store_.noteHook("reloadPresentedAccountProfile");
  store_.accountProfileSettings().loadAccountProfileDetails();
}
// Runs inside the account authority lock, on the caller's thread (a session recovery's among them):
// the files change here, the store publishes the new state on its actor.
AccountAuthResult<void> AppStore::AccountNeighbours::clearTelegramAuthority() {
  auto unbound = store_.telegramBindingStore_->unbind();
  if (!unbound) return std::unexpected(AccountAuthError(AccountAuthUnavailable{describe(unbound.error())}));
  std::weak_ptr<AppStore> weak = store_.weak_from_this();
  store_.actor().post([weak, state = std::move(*unbound)]() mutable {
    if (auto store = weak.lock()) store->telegramBinding.set(std::move(state));
  });
  return {};
}
std::optional<AccountLegalDocumentsResponse> AppStore::AccountNeighbours::accountLegalDocuments() const {
  return store_.accountLegal().accountLegalDocuments();
}
std::optional<AccountLegalDocumentDisplayState> AppStore::AccountNeighbours::accountLegalDocumentDisplayState() const {
  return store_.accountLegal().accountLegalDocumentDisplayState();
}
void AppStore::AccountNeighbours::loadAccountLegalDocuments(bool forceRefresh) {
  store_.accountLegal().loadAccountLegalDocuments(forceRefresh);
}
void AppStore::AccountNeighbours::requireAccountLegalDocumentsUpdate() {
  store_.accountLegal().requireAccountLegalDocumentsUpdate();
}
// Passkey management is not built yet.
void AppStore::AccountNeighbours::presentPasskeyPromptIfNeeded(const AccountAuthState&) {
  store_.noteHook("presentPasskeyPromptIfNeeded");
}
std::string AppStore::AccountNeighbours::localDeviceDisplayName() const { return store_.localDeviceDisplayName(); }

// ---- Devices -------------------------------------------------------------------------------------------

const AccountAuthState& AppStore::DevicesNeighbours::accountAuthState() const { return store_.accountAuthState(); }
Async<AccountAuthResult<AccountSignedInClientAndSession>> AppStore::DevicesNeighbours::signedInClientAndSession(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  return store_.accountSession().signedInClientAndSession(std::move(task), minimumAccessValidity,
                                                         std::move(rejectedAccessToken));
}
void AppStore::DevicesNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
bool AppStore::DevicesNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
std::optional<std::string> AppStore::DevicesNeighbours::currentAppVersion() const {
  return store_.accountSession().currentAppVersion();
}
void AppStore::DevicesNeighbours::invalidateAccountDeviceAuthorizationState(const std::string& message) {
  store_.accountSession().invalidateAccountDeviceAuthorizationState(message);
}

}  // namespace velmora::mac

namespace velmora::mac {

// ---- The legal documents and the profile ---------------------------------------------------------

const std::string& AppStore::AccountLegalNeighbours::accountServerURL() const { return store_.accountServerURL(); }
std::shared_ptr<AccountClient> AppStore::AccountLegalNeighbours::accountLegalDocumentsClient(
    const std::string& serverURL) const {
  auto client = store_.accountSession().accountAuthenticationClient(serverURL);
  return client ? *client : nullptr;
}

const AccountAuthState& AppStore::AccountProfileNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
void AppStore::AccountProfileNeighbours::setAccountAuthState(AccountAuthState state) {
  store_.setAccountAuthState(std::move(state));
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountProfileNeighbours::accountOperationClientAndSession(TaskHandle task) {
  auto obtained = store_.accountSession().signedInClientAndSession(std::move(task), 60);
  auto access = co_await obtained;
  if (!access) {
    if (auto* call = std::get_if<AccountCallError>(&access.error())) co_return std::unexpected(*call);
    co_return std::unexpected(AccountOperationFailure(AccountAuthErrors::safeMessage(access.error())));
  }
  co_return AccountOperationClientAndSession{std::move(access->client), std::move(access->session)};
}
bool AppStore::AccountProfileNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountProfileNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
AccountSessionStore& AppStore::AccountProfileNeighbours::accountSessionStore() const {
  return *store_.accountSession().dependencies().sessionStore;
}
TelegramNotificationBindingState AppStore::AccountProfileNeighbours::telegramBinding() const {
  return store_.telegramBinding();
}
std::optional<std::string> AppStore::AccountProfileNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}
const std::string& AppStore::AccountProfileNeighbours::accountServerURL() const { return store_.accountServerURL(); }

}  // namespace velmora::mac

namespace velmora::mac {

// ---- Login security ------------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountLoginSecurityNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
AccountDeviceConnectionState AppStore::AccountLoginSecurityNeighbours::accountDeviceConnectionState() const {
  return store_.accountDeviceServices().accountDeviceConnectionState();
}
// The device services keep their task to themselves, and their start does nothing while one runs.
bool AppStore::AccountLoginSecurityNeighbours::hasAccountDeviceTask() const { return false; }
void AppStore::AccountLoginSecurityNeighbours::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  store_.accountNeighbours_->startAccountDeviceServicesIfNeeded(profile);
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountLoginSecurityNeighbours::accountOperationClientAndSession(TaskHandle task) {
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
bool AppStore::AccountLoginSecurityNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountLoginSecurityNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
// The service revoked this Mac's session: the profile reset, then the Telegram authority, the
// registration continuation and the saved session removed under the authority lock. Signed out
// with recovery off when that worked; else the saved session stays and says why.
void AppStore::AccountLoginSecurityNeighbours::invalidateAccountSessionAfterSecurityResponse(
    const std::string& message) {
  store_.accountNeighbours_->clearAccountProfileState(false);
  auto& session = store_.accountSession();
  const auto& stores = session.dependencies();
  auto removed = withAccountAuthority([&]() -> AccountAuthResult<void> {
    if (auto cleared = store_.accountNeighbours_->clearTelegramAuthority(); !cleared) return cleared;
    if (auto deleted = stores.continuationStore->deleteContinuationForExplicitUserAction(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    if (auto deleted = stores.sessionStore->deleteSession(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    return {};
  });
  if (!removed) {
    session.applyAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession(
                                      message + " Local sign-out cleanup is pending. " +
                                      AccountAuthErrors::safeMessage(removed.error())),
                                  std::nullopt, false);
    return;
  }
  // Nothing is left to remove; this turns session recovery off and signs the store out.
  session.clearLocalAccountSession();
  session.applyAccountAuthState(AccountAuthState::unauthenticated(message), std::nullopt, false);
}

}  // namespace velmora::mac

namespace velmora::mac {

// ---- Passkey management --------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountPasskeyNeighbours::accountAuthState() const { return store_.accountAuthState(); }
Published<bool>& AppStore::AccountPasskeyNeighbours::isPasskeyOperationBusy() {
  return store_.accountSession().isPasskeyOperationBusy;
}
Published<std::optional<std::string>>& AppStore::AccountPasskeyNeighbours::passkeyErrorMessage() {
  return store_.accountSession().passkeyErrorMessage;
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountPasskeyNeighbours::accountOperationClientAndSession(TaskHandle task) {
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
PasskeyAuthorizing& AppStore::AccountPasskeyNeighbours::passkeyAuthorizer() {
  return store_.accountSession().passkeyAuthorizer();
}

}  // namespace velmora::mac
