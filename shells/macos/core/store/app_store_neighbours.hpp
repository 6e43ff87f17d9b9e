#pragma once
// The store's side of each controller's neighbours: every call a controller makes into another
// concern arrives here and goes on to the concern that owns it. Only the store's own sources
// include this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::ForegroundCommandNeighbours final : public ForegroundCommandController::Neighbours {
 public:
  explicit ForegroundCommandNeighbours(AppStore& store) : store_(store) {}
  void foregroundRunningChanged() override;
  void holdStartupReadinessOwnerKey(const std::string& key) override;
  void releaseStartupReadinessOwnerKey(const std::string& key) override;

 private:
  AppStore& store_;
};

class AppStore::SqlNeighbours final : public SqlController::Neighbours {
 public:
  explicit SqlNeighbours(AppStore& store) : store_(store) {}
  bool isRunning() const override;
  bool runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                    std::function<void(bool)> onCompletion) override;
  void runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title, double timeoutSeconds,
                           std::function<void(int, int)> onProgress, std::function<void(bool)> onCompletion) override;
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action) override;
  bool blockPendingEnvironmentSave(const IdeDiscoveryEntry& entry) override;
  bool blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) override;
  bool requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool requireCleanupSQLCapability(const IdeDiscoveryEntry& entry, const std::string& environment,
                                   const std::string& action) override;
  std::optional<std::string> requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry,
                                                         const std::string& action) override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool monitoringDesiredActive() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;

 private:
  AppStore& store_;
};

class AppStore::DatabaseNeighbours final : public DatabaseController::Neighbours {
 public:
  explicit DatabaseNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isProjectOperationActive(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  void databaseRestoreActivityChanged() override;

 private:
  AppStore& store_;
};

class AppStore::ServerMemoryNeighbours final : public ServerMemoryController::Neighbours {
 public:
  explicit ServerMemoryNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  bool isMonitoringActive() const override;

 private:
  AppStore& store_;
};

class AppStore::WebResourcesNeighbours final : public WebResourcesController::Neighbours {
 public:
  explicit WebResourcesNeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  bool isProjectBusyForWebResources(const IdeDiscoveryEntry& entry) const override;
  std::expected<std::string, std::string> newCancelFileURL() const override;

 private:
  AppStore& store_;
};

class AppStore::ProjectImportNeighbours final : public ProjectImportController::Neighbours {
 public:
  explicit ProjectImportNeighbours(AppStore& store) : store_(store) {}
  Async<std::expected<void, EngineCallError>> admitProjectImmediately(TaskHandle task,
                                                                      std::string projectRoot) override;

 private:
  AppStore& store_;
};

class AppStore::ProjectCloneNeighbours final : public ProjectCloneController::Neighbours {
 public:
  explicit ProjectCloneNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isForegroundRunning() const override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  std::string projectCloneKey(const IdeDiscoveryEntry& entry) const override;
  ProjectCloneController::InheritedSettings inheritedSettings(const IdeDiscoveryEntry& source) const override;
  void queueInheritedSettings(const ProjectCloneController::InheritedSettings& settings,
                              const std::string& targetRoot) override;
  Async<bool> integrateProjectImmediately(TaskHandle task, std::string projectRoot) override;

 private:
  AppStore& store_;
};

class AppStore::ProjectDeleteNeighbours final : public ProjectDeleteController::Neighbours {
 public:
  explicit ProjectDeleteNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::string& projectName,
                                  const std::string& action) override;
  bool isForegroundRunning() const override;
  bool isServerSafetyCheckActive() const override;
  bool isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const override;
  std::string projectDeleteKey(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  void cancelGuidanceSync(const std::string& projectKey) override;
  const std::string& ideDiscoverySignature() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) override;
  void keepProjectRootsValidated(const std::set<std::string>& rootKeys) override;
  void reconcileBuildAcceleratorPreload() override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  std::weak_ptr<SpotlightIndexingController> spotlightHandler() const override;
  void forgetDeletedProject(const ProjectDeleteConfirmation& confirmation) override;
  void reconcileSelectionsAfterRestoredRow() override;
  void requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun, bool wasDryRun) override;

 private:
  AppStore& store_;
};

class AppStore::LightweightIDENeighbours final : public LightweightIDEController::Neighbours {
 public:
  explicit LightweightIDENeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const override;
  bool isIDEOpen(const IdeDiscoveryEntry& entry) const override;
  bool isIDEOpenOrCloseActive(const IdeDiscoveryEntry& entry) const override;
  void openIDE(const IdeDiscoveryEntry& entry) override;
  bool isProcessMonitoringActive() const override;
  IDEMembershipPass currentIDEMembershipPass() const override;

 private:
  AppStore& store_;
};

class AppStore::MinimalUIThemeNeighbours final : public MinimalUIThemeController::Neighbours {
 public:
  explicit MinimalUIThemeNeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const override;
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const override;

 private:
  AppStore& store_;
};

class AppStore::FastServerModeNeighbours final : public FastServerModeController::Neighbours {
 public:
  explicit FastServerModeNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const override;
  bool isPreparingForApplicationTermination() const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry) override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isServerTransitionActive(const std::string& lifecycleKey) const override;
  bool isAnyServerTransitionOrSafetyCheckActive() const override;
  bool isServerSafetyCheckActive(const std::string& lifecycleKey) const override;
  bool isServerLifecycleOperationOwned(const std::string& projectRoot) const override;
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  bool isIDEOpenCloseOrCloneActive(const std::string& ideKey) const override;
  void clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) override;
  bool isForegroundRunning() const override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  void releaseForegroundTask(const TaskHandle& task) override;
  void lifecycleExecutionChanged() override;
  bool isProcessMonitoringActive() const override;
  const std::string& ideDiscoverySignature() const override;
  const std::string& processPollingSignature() const override;
  const std::string& ideMembershipProjectRoot() const override;
  const std::string& ideMembershipApplicationName() const override;
  Async<IDEMembershipRefreshResult> refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                           std::string applicationName, std::string signature) override;
  Async<ScannerRefreshResult> refreshIDEEnrichment(TaskHandle task, std::string signature) override;

 private:
  AppStore& store_;
};

class AppStore::AgentGuidanceNeighbours final : public AgentGuidanceController::Neighbours {
 public:
  explicit AgentGuidanceNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  bool isProjectDeletePending(const std::string& projectKey) const override;
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;
  bool usesBuildAcceleratorByDefault() const override;
  bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const override;
  bool isBuildAcceleratorMutationPending(const std::string& projectKey) const override;
  std::optional<bool> adoptBuildAcceleratorGuidanceReport(const ApplicationAgentsGuidanceCatalogReport& catalog,
                                                          const IdeDiscoveryEntry& entry) override;
  bool hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const override;
  void forgetBuildAcceleratorRule(const std::string& projectKey) override;
  void showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic) override;
  void showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) override;
  void buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) override;
  void buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) override;
  Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> performBuildAcceleratorMutation(TaskHandle task,
                                                                                              bool enabled,
                                                                                              IdeDiscoveryEntry entry,
                                                                                              bool dryRun) override;

 private:
  AppStore& store_;
};

class AppStore::IDEMaintenanceNeighbours final : public IDEMaintenanceController::Neighbours {
 public:
  explicit IDEMaintenanceNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  bool isIDEOpenOrCloseActive(const std::string& ideKey) const override;
  bool isForegroundRunning() const override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  void setProjectBuildTaskActive(const IdeDiscoveryEntry& entry, IDEProjectBuildTask task, bool active) override;
  void refreshProcessSnapshotAfterIDEStateChange() override;

 private:
  AppStore& store_;
};

class AppStore::IDEEngineSettingsNeighbours final : public IDEEngineSettingsController::Neighbours {
 public:
  explicit IDEEngineSettingsNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isOtherApplicationConfigurationChangeActive(const IdeDiscoveryEntry& entry) const override;
  bool isServerTransitionActive(const std::string& lifecycleKey) const override;
  void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) override;
  void vmArgumentsSavesChanged() override;
  void refreshAfterVMArgumentsSave(const std::string& projectRoot, const std::string& applicationName) override;
  Async<void> refreshDiscoveryAfterSave(TaskHandle task) override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isServerOfEntryRunning(const IdeDiscoveryEntry& entry) const override;
  void invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                            const std::string& applicationName) override;
  std::expected<std::string, std::string> ideDiscoveryCachePath() const override;
  void publishExactIDEEntry(const IdeDiscoveryEntry& entry, const std::string& readinessApplication) override;
  void portSavesChanged() override;

 private:
  AppStore& store_;
};

class AppStore::APDAccessNeighbours final : public APDAccessController::Neighbours {
 public:
  explicit APDAccessNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool isPreparingForApplicationTermination() const override;
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;

 private:
  AppStore& store_;
};

class AppStore::BuildAcceleratorNeighbours final : public BuildAcceleratorController::Neighbours {
 public:
  explicit BuildAcceleratorNeighbours(AppStore& store) : store_(store) {}
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const override;
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  bool isIDEOpenOpeningOrClosing(const IdeDiscoveryEntry& entry) const override;
  bool isProjectDeletePending(const std::string& projectKey) const override;
  bool isPreparingForApplicationTermination() const override;
  bool isForegroundRunning() const override;
  MinimalUIThemeProjectActivity projectActivity(const IdeDiscoveryEntry& entry) const override;
  bool isGuidanceSyncRunning(const std::string& projectKey) const override;
  void scheduleGuidanceSync(const IdeDiscoveryEntry& entry, bool force) override;
  void forgetGuidanceSyncSignatures() override;
  void cancelGuidanceSync(const std::string& projectKey, bool clearConfirmation) override;
  void cancelAllGuidanceSyncs() override;
  std::set<std::string> projectKeysWithGuidanceSyncWork() const override;
  bool takePendingGuidanceSync(const std::string& projectKey) override;
  std::expected<BuildAcceleratorController::GuidanceTarget, std::string> guidanceTarget(
      const IdeDiscoveryEntry& entry) const override;

 private:
  AppStore& store_;
};

class AppStore::NotificationsNeighbours final : public NotificationsController::Neighbours {
 public:
  explicit NotificationsNeighbours(AppStore& store) : store_(store) {}
  void stopAccountSecurityNotificationPolling() override;
  void startAccountSecurityNotificationPollingIfSignedIn() override;
  void resetAccountSecurityNotificationBaseline() override;
  std::string notificationConfigPath() const override;
  std::optional<std::string> currentAccountDeviceID() const override;
  bool isTelegramBindingBusy() const override;
  void setTelegramBindingBusy(bool busy) override;
  void publishTelegramBindingFailure(const std::string& message) override;
  void publishTelegramBinding(TelegramNotificationBindingState state) override;
  std::expected<TelegramNotificationBindingState, std::string> unbindTelegramBinding() override;
  const TelegramNotificationBindingState& telegramBinding() const override;
  std::string accountServerURL() const override;
  std::optional<AccountSecurityRelayChannelStatus> relayChannelStatus(
      ServerLifecycleNotificationChannel channel) const override;

 private:
  AppStore& store_;
};

class AppStore::AccountLegalNeighbours final : public AccountLegalDocumentsController::Neighbours {
 public:
  explicit AccountLegalNeighbours(AppStore& store) : store_(store) {}
  const std::string& accountServerURL() const override;
  std::shared_ptr<AccountClient> accountLegalDocumentsClient(const std::string& serverURL) const override;

 private:
  AppStore& store_;
};

class AppStore::AccountProfileNeighbours final : public AccountProfileController::Neighbours {
 public:
  explicit AccountProfileNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  void setAccountAuthState(AccountAuthState state) override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;
  AccountSessionStore& accountSessionStore() const override;
  TelegramNotificationBindingState telegramBinding() const override;
  std::optional<std::string> currentAccountDeviceID() const override;
  const std::string& accountServerURL() const override;

 private:
  AppStore& store_;
};

class AppStore::AccountLoginSecurityNeighbours final : public AccountLoginSecurityController::Neighbours {
 public:
  explicit AccountLoginSecurityNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  AccountDeviceConnectionState accountDeviceConnectionState() const override;
  bool hasAccountDeviceTask() const override;
  void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;
  void invalidateAccountSessionAfterSecurityResponse(const std::string& message) override;

 private:
  AppStore& store_;
};

class AppStore::AccountPasskeyNeighbours final : public AccountPasskeyManagementController::Neighbours {
 public:
  explicit AccountPasskeyNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  Published<bool>& isPasskeyOperationBusy() override;
  Published<std::optional<std::string>>& passkeyErrorMessage() override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  PasskeyAuthorizing& passkeyAuthorizer() override;

 private:
  AppStore& store_;
};

class AppStore::AccountNeighbours final : public AccountController::Neighbours {
 public:
  explicit AccountNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  void setAccountAuthState(AccountAuthState state) override;
  const std::string& accountServerURL() const override;
  void setAccountServerURL(std::string url) override;
  bool isAccountProfileSettingsPresented() const override;
  bool isAccountDeviceCloneBusy() const override;
  void startProcessPolling(const std::string& projectRoot, const std::string& applicationName) override;
  void stopProcessPolling() override;
  void resetAccountLegalDocuments() override;
  void clearAccountProfilePhotoIdentity() override;
  void clearAccountProfileState(bool preservingDetails) override;
  bool reconcileAccountProfileContext(const AccountProfile& profile) override;
  void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) override;
  void stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) override;
  void prefetchAccountLoginSecurityIfNeeded() override;
  void startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile) override;
  void stopAccountSecurityNotificationPolling() override;
  void clearPasskeyState(bool preservingPostRegistrationPrompt) override;
  void reconcileAccountProfilePhoto(bool retryFailedFetch) override;
  void cancelAccountProfilePhotoPreparation() override;
  void suspendAccountProfilePhotoFetch(bool allowRetry) override;
  void reloadPresentedAccountProfile() override;
  AccountAuthResult<void> clearTelegramAuthority() override;
  std::optional<AccountLegalDocumentsResponse> accountLegalDocuments() const override;
  std::optional<AccountLegalDocumentDisplayState> accountLegalDocumentDisplayState() const override;
  void loadAccountLegalDocuments(bool forceRefresh) override;
  void requireAccountLegalDocumentsUpdate() override;
  void presentPasskeyPromptIfNeeded(const AccountAuthState& state) override;
  std::string localDeviceDisplayName() const override;

 private:
  AppStore& store_;
};

class AppStore::DevicesNeighbours final : public DevicesController::Neighbours {
 public:
  explicit DevicesNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  Async<AccountAuthResult<AccountSignedInClientAndSession>> signedInClientAndSession(
      TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) override;
  void startAccountSessionValidationRetry() override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  std::optional<std::string> currentAppVersion() const override;
  void invalidateAccountDeviceAuthorizationState(const std::string& message) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
