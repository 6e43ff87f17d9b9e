#include "store/app_store_neighbours.hpp"

#include "overview/overview_process_grouping.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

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
  return store_.blockPendingApplicationPortSave(entry);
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
         store_.closingIDEKeys().contains(ideKey) || store_.cloningProjectKeys().contains(ideKey) ||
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
         s.buildAcceleratorUpdatingProjectKeys().contains(key) || (restore && restore->isActive()) ||
         s.ideMaintenance_->hasMaintenanceTask(key) || s.cloningProjectKeys().contains(ideKey) ||
         s.closingIDEKeys().contains(ideKey) || s.isIDEOpenOperationActive(entry) ||
         s.projectDeleteProgress(entry).has_value() ||
         s.lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(key) ||
         s.fastServerMode_->isFastServerModeUpdating(entry) || s.isEnvironmentSavePending(entry) ||
         s.isApplicationPortSavePending(entry) || s.isApplicationVMArgumentsSavePending(entry) ||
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
  return store_.isApplicationPortSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.isApplicationVMArgumentsSavePending(entry);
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
         store_.closingIDEKeys().contains(ideKey) || store_.cloningProjectKeys().contains(ideKey);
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
  return store_.projectDeleteOperationIDs_.contains(projectKey);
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
  return store_.usesBuildAcceleratorByDefault();
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorForegroundOperationActive(
    const std::string& projectKey) const {
  return store_.isBuildAcceleratorForegroundOperationActive(projectKey);
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorMutationPending(const std::string& projectKey) const {
  return store_.buildAcceleratorMutationOperationIDs_.contains(projectKey);
}

std::optional<bool> AppStore::AgentGuidanceNeighbours::adoptBuildAcceleratorGuidanceReport(
    const ApplicationAgentsGuidanceCatalogReport& catalog, const IdeDiscoveryEntry& entry) {
  return store_.adoptBuildAcceleratorGuidanceReport(catalog, entry);
}

bool AppStore::AgentGuidanceNeighbours::hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const {
  return store_.buildAcceleratorGuidanceAppliedValues_.contains(projectKey);
}

void AppStore::AgentGuidanceNeighbours::forgetBuildAcceleratorRule(const std::string& projectKey) {
  store_.buildAcceleratorGuidanceAppliedValues_.erase(projectKey);
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry,
                                                                        const std::string& diagnostic) {
  auto& s = store_;
  const bool desired = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
                           entry, s.selectedApplicationOverride(entry)) &&
                       s.isLoginConfigurationReady(entry) && s.isBuildAcceleratorDesiredEnabled(entry);
  s.setBuildAcceleratorMessage(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()),
                               BuildAcceleratorWarningPresentation::message(desired, diagnostic));
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) {
  auto& s = store_;
  const auto it = s.buildAcceleratorProjectOverrides().find(projectKey);
  const bool desired = BuildAcceleratorPreference.effectiveValue(
      it == s.buildAcceleratorProjectOverrides().end() ? std::nullopt : std::optional<std::string>(it->second),
      s.usesBuildAcceleratorByDefault());
  s.setBuildAcceleratorMessage(projectKey,
                               BuildAcceleratorWarningPresentation::message(
                                   desired, "The AI-agent Build Accelerator rule is waiting to be verified."));
}

void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) {
  auto& s = store_;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  const auto applied = s.buildAcceleratorAppliedValues().find(key);
  if (applied == s.buildAcceleratorAppliedValues().end() || applied->second != state)
    s.scheduleBuildAcceleratorProfileUpdate(entry, state, false, false);
  s.resumeBuildAcceleratorAutomaticWork(entry, false);
}

void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) {
  store_.scheduleBuildAcceleratorProfileUpdate(entry, state, false, false);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>
AppStore::AgentGuidanceNeighbours::performBuildAcceleratorMutation(TaskHandle task, bool enabled,
                                                                   IdeDiscoveryEntry entry, bool dryRun) {
  return store_.performBuildAcceleratorMutation(std::move(task), enabled, std::move(entry), dryRun);
}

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
  return store_.currentAccountDeviceID();
}

bool AppStore::NotificationsNeighbours::isTelegramBindingBusy() const { return store_.isTelegramBindingBusy(); }

void AppStore::NotificationsNeighbours::setTelegramBindingBusy(bool busy) { store_.isTelegramBindingBusy.set(busy); }

void AppStore::NotificationsNeighbours::publishTelegramBindingFailure(const std::string& message) {
  auto state = store_.telegramBindingStore_->loadState();
  state.lastError = message;
  store_.telegramBinding.set(std::move(state));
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
void AppStore::AccountNeighbours::startAccountDeviceServicesIfNeeded(const AccountProfile&) {
  store_.noteHook("startAccountDeviceServicesIfNeeded");
}
void AppStore::AccountNeighbours::stopAccountDeviceServices(bool, bool) { store_.noteHook("stopAccountDeviceServices"); }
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
void AppStore::AccountNeighbours::clearPasskeyState(bool) { store_.noteHook("clearPasskeyState"); }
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
// The landed binding store keeps nothing for the account, so there is nothing to clear.
AccountAuthResult<void> AppStore::AccountNeighbours::clearTelegramAuthority() { return {}; }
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
  return store_.currentAccountDeviceID();
}
const std::string& AppStore::AccountProfileNeighbours::accountServerURL() const { return store_.accountServerURL(); }

}  // namespace velmora::mac

namespace velmora::mac {

// ---- Login security ------------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountLoginSecurityNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
AccountDeviceConnectionState AppStore::AccountLoginSecurityNeighbours::accountDeviceConnectionState() const {
  return store_.accountDeviceConnectionState();
}
// The device services are not built yet: no device task ever runs.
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
