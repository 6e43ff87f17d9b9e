// The store's construction, its preferences, the published setters with side effects, the section
// list and display setters, the project mutation guards and the alert queue.

#include "store/app_store.hpp"

#include <unistd.h>

#include <chrono>

#include "ide_config/server_start_memory_preference.hpp"
#include "ide_config/startup_presentation.hpp"
#include "ide_config/stored_switches.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "server_ops/apd_access.hpp"
#include "server_ops/native_notification_batches.hpp"
#include "shell/legacy_data_migration.hpp"
#include "support/file_io.hpp"
#include "support/preference_values.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {

double systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t unixMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string homeFromEnvironment(const std::map<std::string, std::string>& environment) {
  const auto home = environment.find("HOME");
  if (home != environment.end() && !home->second.empty()) return home->second;
  const char* value = ::getenv("HOME");
  return value != nullptr ? value : "/";
}

// The map rule: a dictionary of texts, else nothing at all.
std::map<std::string, std::string> loadTextMap(const UserDefaults& defaults, const std::string& key) {
  std::map<std::string, std::string> map;
  const auto stored = defaults.object(key);
  const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr;
  if (dictionary == nullptr) return map;
  for (const auto& [name, value] : *dictionary) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return {};
    map.emplace(name, *text);
  }
  return map;
}

std::set<std::string> loadTrimmedTextList(const UserDefaults& defaults, const std::string& key) {
  std::set<std::string> items;
  const auto stored = defaults.object(key);
  const auto* list = stored ? std::get_if<std::vector<std::string>>(&*stored) : nullptr;
  if (list == nullptr) return items;
  for (const auto& item : *list)
    if (const auto trimmed = text::trim(item); !trimmed.empty()) items.insert(std::string(trimmed));
  return items;
}

std::set<std::string> pendingKeysOf(const ScopedSaveCoordinator& coordinator) { return coordinator.pendingKeys(); }

std::set<DatabaseRestoreRowKey> activeRestoreRows(
    const std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState>& states) {
  std::set<DatabaseRestoreRowKey> rows;
  for (const auto& [key, state] : states)
    if (state.isActive()) rows.insert(key);
  return rows;
}

}  // namespace

// ---- Sections -------------------------------------------------------------------------------------

std::string_view AppStore::rawValue(Selection selection) {
  switch (selection) {
    case Selection::overview:
      return "overview";
    case Selection::servers:
      return "servers";
    case Selection::projects:
      return "projects";
    case Selection::devices:
      return "devices";
    case Selection::commands:
      return "commands";
    case Selection::settings:
      return "settings";
  }
  return "overview";
}

std::vector<AppStore::Selection> AppStore::navigationItems(bool localWorkspaceMode) {
  if (localWorkspaceMode) return {Selection::overview, Selection::projects, Selection::settings};
  return {Selection::overview, Selection::projects, Selection::devices, Selection::settings};
}

void AppStore::setApplicationAppearanceMode(ApplicationAppearanceMode mode) {
  if (applicationAppearanceMode() == mode) return;
  applicationAppearanceMode.set(mode);
  ApplicationAppearancePreference::persist(mode, *userDefaults_);
}

void AppStore::setOverviewResourceTotalsMode(OverviewResourceTotalsMode mode) {
  if (overviewResourceTotalsMode() == mode) return;
  overviewResourceTotalsMode.set(mode);
  OverviewResourceTotalsPreference::persist(mode, *userDefaults_);
}

// ---- Construction ---------------------------------------------------------------------------------

AppStore::AppStore(AppStoreDependencies dependencies)
    : actor_(*dependencies.actor),
      userDefaults_(std::move(dependencies.userDefaults)),
      isStandardUserDefaults_(dependencies.isStandardUserDefaults),
      bundle_(std::move(dependencies.bundle)),
      environment_(std::move(dependencies.environment)),
      currentDirectory_(std::move(dependencies.currentDirectory)),
      homeDirectory_(std::move(dependencies.homeDirectory)),
      wallClock_(dependencies.wallClock ? std::move(dependencies.wallClock)
                                        : std::function<double()>(systemWallClock)) {
  if (homeDirectory_.empty()) homeDirectory_ = homeFromEnvironment(environment_);
  if (currentDirectory_.empty()) currentDirectory_ = EngineBinaryLocator::currentDirectoryPath();
  // Every engine client gets a runner of its own.
  runner_ = std::make_shared<EngineCommandRunner>();
  scanner_ = std::make_shared<ProcessScannerClient>(std::make_shared<EngineCommandRunner>());
  idePluginClient_ = std::make_shared<IDEPluginClient>(std::make_shared<EngineCommandRunner>());
  applicationVMArgumentsClient_ =
      std::make_shared<IDEApplicationVMArgumentsClient>(std::make_shared<EngineCommandRunner>());
  serverMemoryMonitorCoordinator_ = std::make_shared<ServerMemoryMonitorCoordinator>(
      std::make_shared<ServerMemoryMonitorClient>(std::make_shared<EngineCommandRunner>()));
  serverMemoryInspectionClient_ =
      std::make_shared<ServerMemoryInspectionClient>(std::make_shared<EngineCommandRunner>());
  remoteLifecycleProgressOwnerSessionID_ = *canonicalLowercaseUUID(makeUUID());
  appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = unixMilliseconds();
  automaticFastServerModeRefreshTaskID_ = makeUUID();
  toolchainDiscoveryCacheTaskID_ = makeUUID();
  buildAcceleratorPreloadOperationID_ = makeUUID();
  sqlApplyStatusPollingID_ = makeUUID();
  // The cohort's monitors run on the store's scanner; the store holds the cohort, the run function
  // only the scanner and the facts it reads.
  auto scanner = scanner_;
  auto environment = environment_;
  auto bundle = bundle_;
  auto directory = currentDirectory_;
  ideaBuildMonitorCohort_ = std::make_unique<IdeaBuildMonitorCohort>(
      actor_,
      [scanner, environment, bundle, directory](const IdeaBuildMonitorCohortRequest& request,
                                                std::stop_token stop) -> EngineResult<void> {
        auto executable = EngineBinaryLocator::resolve(environment, bundle, directory);
        if (!executable) return std::unexpected(executable.error());
        scanner->monitorIdeaBuildsCohort(*executable, request, static_cast<std::int32_t>(::getpid()), stop);
        return {};
      });
}

std::shared_ptr<AppStore> AppStore::make(AppStoreDependencies dependencies) {
  std::shared_ptr<AppStore> store(new AppStore(dependencies));
  store->initialize(dependencies);
  return store;
}

std::string AppStore::applicationSupportDirectory() const { return homeDirectory_ + "/Library/Application Support"; }

std::string AppStore::cachesDirectory() const { return homeDirectory_ + "/Library/Caches"; }

std::expected<std::string, std::string> AppStore::engineExecutable() const {
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) return std::unexpected(describe(EngineCallError(executable.error())));
  return *executable;
}

void AppStore::initialize(AppStoreDependencies& dependencies) {
  // 1 and 2: the earlier app's data first, so the reads below see it.
  const auto bundleIdentifier = bundle_.infoString("CFBundleIdentifier");
  UserDefaults legacyDomain(homeDirectory_ + "/Library/Preferences/" +
                            LegacyPellbrookDataMigration::legacyDefaultsDomain + ".json");
  LegacyPellbrookDataMigration::migrateStandardInstallationIfNeeded(
      *userDefaults_, isStandardUserDefaults_, bundleIdentifier, applicationSupportDirectory(), &legacyDomain);
  // 4 and 5.
  allowsLiveWorkspaceOperations_ = AppStoreLiveWorkspaceOperationPolicy::allowsLiveWorkspaceOperations(
      environment_, dependencies.processName, dependencies.hasXCTestRuntime);
  automaticProjectMutationExclusions_ = AppStoreAutomaticProjectMutationPolicy::exclusions(environment_);
  systemNotificationDelivery_ = dependencies.systemNotificationDelivery
                                    ? dependencies.systemNotificationDelivery
                                    : std::make_shared<SystemNotificationDelivery>();
  // 7.
  systemLifecycleNotificationsEnabled.set(NativeSystemNotificationPreference::load(
      NativeSystemNotificationPreference::lifecycleAlertsKey, false, *userDefaults_));
  systemSecurityNotificationsEnabled.set(NativeSystemNotificationPreference::load(
      NativeSystemNotificationPreference::securityAlertsKey, true, *userDefaults_));
  const bool authorizationRefreshDue = (userDefaults_->object(NativeSystemNotificationPreference::lifecycleAlertsKey) &&
                                        systemLifecycleNotificationsEnabled()) ||
                                       (userDefaults_->object(NativeSystemNotificationPreference::securityAlertsKey) &&
                                        systemSecurityNotificationsEnabled());
  // 8 to 12.
  isLocalWorkspaceMode_ = dependencies.localWorkspaceMode;
  buildAcceleratorPreloadExecutor_ =
      dependencies.buildAcceleratorPreloadExecutor
          ? dependencies.buildAcceleratorPreloadExecutor
          : std::make_shared<BuildAcceleratorPreloadExecutor>(
                std::make_shared<ProcessScannerClient>(std::make_shared<EngineCommandRunner>()));
  openIDEExecutor_ = dependencies.openIDEExecutor
                         ? dependencies.openIDEExecutor
                         : std::make_shared<OpenIDEExecutor>(std::make_shared<EngineCommandRunner>());
  accountSessionStore_ =
      dependencies.accountSessionStore
          ? dependencies.accountSessionStore
          : std::make_shared<AccountSessionStore>(AccountSessionStore::defaultService,
                                                  AccountSessionStore::defaultAccount, PrivateStoreMode::inMemory);
  accountRegistrationContinuationStore_ =
      dependencies.accountRegistrationContinuationStore
          ? dependencies.accountRegistrationContinuationStore
          : std::make_shared<AccountRegistrationContinuationStore>(AccountRegistrationContinuationStore::defaultService,
                                                                   AccountRegistrationContinuationStore::defaultAccount,
                                                                   PrivateStoreMode::keychain);
  accountOriginAccessPolicy_ = dependencies.accountOriginAccessPolicy;
  accountDeviceIdentityStore_ = dependencies.accountDeviceIdentityStore
                                    ? dependencies.accountDeviceIdentityStore
                                    : std::make_shared<AccountDeviceIdentityStore>(userDefaults_);
  if (dependencies.accountDeviceStateDirectory)
    accountDeviceStateDirectoryOverride_ =
        OverviewProcessGrouping::normalizedProjectPath(*dependencies.accountDeviceStateDirectory);
  if (dependencies.runtimeCacheDirectory)
    runtimeCacheDirectoryOverride_ =
        OverviewProcessGrouping::normalizedProjectPath(*dependencies.runtimeCacheDirectory);
  // 13 to 15.
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_ = AccountDeviceConfirmedAbsencePersistence::load(*userDefaults_);
  accountPasskeyClientFactory_ = dependencies.accountPasskeyClientFactory ? dependencies.accountPasskeyClientFactory
                                                                          : unavailableAccountClientFactory();
  accountAuthenticationClientFactory_ = dependencies.accountAuthenticationClientFactory
                                            ? dependencies.accountAuthenticationClientFactory
                                            : unavailableAccountClientFactory();
  accountValidationClientFactory_ = dependencies.accountValidationClientFactory
                                        ? dependencies.accountValidationClientFactory
                                        : unavailableAccountClientFactory();
  loginProbeCredentialStore_ = dependencies.loginProbeCredentialStore
                                   ? dependencies.loginProbeCredentialStore
                                   : std::make_shared<LoginProbeCredentialStore>(
                                         LoginProbeCredentialStore::defaultService, PrivateStoreMode::inMemory);
  isAccountDeviceSessionRecoveryDisabled_ = userDefaults_->boolForKey("accountDeviceSessionRecoveryDisabled");
  accountCloneTrustedPeerFingerprints_ = AccountClonePeerTrustPersistence::load(*userDefaults_);
  // 16 to 19.
  telegramBindingStore_ = dependencies.telegramBindingStore
                              ? dependencies.telegramBindingStore
                              : std::make_shared<TelegramNotificationBindingStore>(applicationSupportDirectory() +
                                                                                   "/Velmora/Notifications");
  telegramRemoteActionJournal_ =
      dependencies.telegramRemoteActionJournal
          ? dependencies.telegramRemoteActionJournal
          : std::make_shared<TelegramRemoteActionJournal>(telegramBindingStore_->rootDirectory());
  currentAccountDeviceID.set(accountDeviceIdentityStore_->storedDeviceID());
  const auto endpoint = TelegramRelayEndpointResolver::resolve(environment_);
  accountServerURL.set(endpoint ? *endpoint : TelegramRelayEndpointResolver::productionServerURL());
  auto binding = telegramBindingStore_->loadState();
  if (currentAccountDeviceID() && binding.phase == TelegramNotificationBindingPhase::disconnected &&
      (binding.webexEnabled || binding.teamsEnabled)) {
    if (auto reconciled = telegramBindingStore_->reconcileRelayOnlyAccountDeviceIdentity(accountServerURL(),
                                                                                         *currentAccountDeviceID()))
      binding = *reconciled;
  }
  telegramBinding.set(binding);
  // 20.
  loadPreferences();
  // 21: the company-name editor's requests, applied on the actor while the store lives.
  std::weak_ptr<AppStore> weak = weak_from_this();
  customIDECompanyNameObserver_ = NotificationCenter::defaultCenter().addObserver(
      IDECompanyNamePreferenceNotification::didRequestChange, actor_, [weak](const NotificationCenter::UserInfo& info) {
        const auto name = info.find("companyName");
        const auto ide = info.find("ide");
        if (name == info.end() || ide == info.end()) return;
        const auto* text = std::any_cast<std::string>(&name->second);
        const auto* entry = std::any_cast<IdeDiscoveryEntry>(&ide->second);
        if (text == nullptr || entry == nullptr) return;
        if (auto store = weak.lock()) store->setCompanyName(*text, *entry);
      });
  // 22.
  const auto previews = environment_.find("XCODE_RUNNING_FOR_PREVIEWS");
  if (allowsLiveWorkspaceOperations_ && dependencies.restoresRememberedIDEDiscoveryEntries &&
      (previews == environment_.end() || previews->second != "1"))
    restoreRememberedIDEDiscoveryEntriesFromDisk();
  // 23 to 25.
  resumePendingTelegramBindingPollingIfNeeded();
  reconcileTelegramRemoteActionPolling();
  if (authorizationRefreshDue) {
    authorizationRefreshTaskStarted_ = true;
    notificationTasks_.push_back(startWork(actor_, [weak] {
      if (auto store = weak.lock()) store->refreshSystemNotificationAuthorization();
    }));
  }
  const bool hasBothFakes = dependencies.nativeMacOSLifecycleNotificationListProvider &&
                            dependencies.nativeMacOSLifecycleNotificationAcknowledgementHandler;
  if (hasBothFakes || bundle_.isAppBundle()) {
    drainLoopTaskStarted_ = true;
    notificationTasks_.push_back(startWork(actor_, [weak] {
      if (auto store = weak.lock()) {
        store->startNativeMacOSLifecycleNotificationDrainLoopIfNeeded();
        store->startLifecycleNotificationOutboxDrainLoopIfNeeded();
      }
    }));
  }
}

void AppStore::loadPreferences() {
  const auto& defaults = *userDefaults_;
  selectedIDEApplications.set(loadTextMap(defaults, "selectedIDEApplications"));
  selectedIDEEnvironments.set(loadTextMap(defaults, "selectedIDEEnvironments"));
  apdAccessEnabledIDEIDs.set(APDAccessPreference::loadEnabledIDEIDs(*userDefaults_));
  idePowerSaveModes.set(loadIDESwitchMap(defaults, "idePowerSaveModes"));
  ideSkipProductModelVerificationModes.set(loadIDESkipProductModelVerificationModes(defaults));
  ideSkipProductModelVerificationActivations.set(loadIDESkipProductModelVerificationActivations(defaults));
  automaticallyAppliesPowerSaveModeForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesPowerSaveModeForNewIDEs", true));
  usesLightweightIDEByDefault.set(LightweightIDEPreference.loadDefault(defaults));
  forceCloseIDEOnTimeout.set(ForceCloseIDEPreference::load(defaults));
  blockServerStartOnLowMemory.set(ServerStartMemoryPreference::load(defaults));
  lightweightIDEProjectOverrides.set(LightweightIDEPreference.loadProjectOverrides(defaults));
  usesBuildAcceleratorByDefault.set(BuildAcceleratorPreference.loadDefault(defaults));
  buildAcceleratorProjectOverrides.set(BuildAcceleratorPreference.loadProjectOverrides(defaults));
  automaticallyAppliesLightweightMode.set(AutomaticLightweightModePreference::load(defaults));
  automaticallyAppliesFastServerMode.set(AutomaticFastServerModePreference::load(defaults));
  usesMinimalUIThemeByDefault.set(MinimalUIThemePreference.loadDefault(defaults));
  minimalUIThemeProjectOverrides.set(MinimalUIThemePreference.loadProjectOverrides(defaults));
  applicationAppearanceMode.set(ApplicationAppearancePreference::load(defaults));
  isMainWindowAlwaysOnTop.set(MainWindowAlwaysOnTopPreference::load(defaults));
  showsProjectImportButton.set(ProjectImportButtonPreference::load(defaults));
  showsOverviewLightningSwitch.set(OverviewLightningSwitchPreference::load(defaults));
  showsOverviewDetailedMetrics.set(OverviewDetailedMetricsPreference::load(defaults));
  overviewResourceTotalsMode.set(OverviewResourceTotalsPreference::load(defaults));
  automaticFastServerModeManualOptOutTargets_ = AutomaticFastServerModePreference::loadManualOptOutTargets(defaults);
  ideDetailedMessages.set(loadIDESwitchMap(defaults, "ideDetailedMessages"));
  ideNotificationDelivery.set(loadIDESwitchMap(defaults, "ideNotificationDelivery"));
  automaticallyAppliesNotificationDeliveryForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesNotificationDeliveryForNewIDEs", true));
  automaticallyAppliesDetailedMessagesForNewIDEs.set(
      loadBooleanPreference(defaults, "automaticallyAppliesDetailedMessagesForNewIDEs", false));
  ideLoginUsernames.set(loadTextMap(defaults, "ideLoginUsernames"));
  ideLoginPasswordAccounts_ = loadIDELoginPasswordAccounts(defaults);
  ideLoginPasswords.set(loadIDELoginPasswords(ideLoginPasswordAccounts_, *loginProbeCredentialStore_));
  knownIDEEntryIDs_ = loadKnownIDEEntryIDs(defaults);
  customIDEDisplayNames.set(loadTextMap(defaults, "customIDEDisplayNames"));
  customIDECompanyNames.set(loadTextMap(defaults, "customIDECompanyNames"));
  overviewServerLaunchProfiles.set(loadTextMap(defaults, "overviewServerLaunchProfiles"));
}

std::map<std::string, std::string> AppStore::loadIDESwitchMap(const UserDefaults& defaults, const std::string& key) {
  std::map<std::string, std::string> map;
  const auto stored = defaults.object(key);
  const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr;
  if (dictionary == nullptr) return map;
  for (const auto& [id, value] : *dictionary) {
    std::optional<bool> flag;
    if (const auto* boolean = std::get_if<bool>(&value)) flag = *boolean;
    if (const auto* text = std::get_if<std::string>(&value)) flag = booleanFromText(*text);
    if (flag) map.emplace(id, *flag ? "on" : "off");
  }
  return map;
}

std::map<std::string, std::string> AppStore::loadIDESkipProductModelVerificationModes(const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationModes");
}

std::map<std::string, std::string> AppStore::loadIDESkipProductModelVerificationActivations(
    const UserDefaults& defaults) {
  return loadIDESwitchMap(defaults, "ideSkipProductModelVerificationActivations");
}

std::set<std::string> AppStore::loadIDELoginPasswordAccounts(const UserDefaults& defaults) {
  return loadTrimmedTextList(defaults, "ideLoginPasswordAccounts");
}

std::map<std::string, std::string> AppStore::loadIDELoginPasswords(const std::set<std::string>& accounts,
                                                                   const LoginProbeCredentialStore& store) {
  std::map<std::string, std::string> passwords;
  for (const auto& account : accounts) {
    const auto password = store.readPassword(account);
    if (password && *password && !(*password)->empty()) passwords.emplace(account, **password);
  }
  return passwords;
}

std::set<std::string> AppStore::loadKnownIDEEntryIDs(const UserDefaults& defaults) {
  return loadTrimmedTextList(defaults, "knownIDEEntryIDs");
}

AppStore::~AppStore() {
  // Polling, notification and schedule tasks.
  for (const auto* task :
       {&processPollingTask_, &ideDiscoveryTask_, &immediateIDEMembershipRefreshTask_, &ideEnrichmentTask_,
        &automaticFastServerModeRefreshTask_, &lightweightIDEInspectionTask_, &buildAcceleratorPreloadTask_,
        &toolchainDiscoveryTask_, &toolchainDiscoveryCacheTask_, &apdRefreshTask_, &sqlApplyStatusTask_,
        &sqlApplyFullStatusTask_, &sqlApplyPlanTask_, &projectDeleteIDEDiscoveryTask_})
    if (*task) (*task)->cancel();
  for (auto& task : notificationTasks_) task->cancel();
  // The memory monitors are cancelled on the coordinator, which may outlive the store.
  serverMemoryMonitorCoordinator_->cancelAll();
  for (const auto* tasks : {&minimalUIThemeTasks_, &lightweightIDEUpdateTasks_, &buildAcceleratorProfileTasks_,
                            &buildAcceleratorInspectionTasks_, &applicationAgentsGuidanceSyncTasks_, &openIDETasks_,
                            &openingIDEWindowWatchTasks_, &accountCloneIDEDiscoveryTasks_, &projectDeleteTasks_})
    for (const auto& [key, task] : *tasks)
      if (task) task->cancel();
  for (auto& task : accountTasks_) task->cancel();
  writeReleaseCancelMarkers();
  customIDECompanyNameObserver_.reset();
}

void AppStore::noteHook(std::string_view name) const {
  if (hookObserver) hookObserver(name);
}

// ---- Observed published state ---------------------------------------------------------------------

void AppStore::runLifecycleProjectionRefresh() {
  applyCurrentAccountDeviceProjectionLocally();
  ++lifecycleActionProjectionRevision_;
  if (accountDeviceSnapshotEventCounter_ != std::numeric_limits<std::uint64_t>::max())
    ++accountDeviceSnapshotEventCounter_;
  if (hasExclusiveLifecycleProjectionFence()) return;
  scheduleAccountDeviceSnapshotPublish(0, false);
  scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
}

void AppStore::setIsRunning(bool value) {
  const bool changed = isRunning_() != value;
  isRunning_.set(value);
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setIsProcessTopologyAuthoritative(bool value) {
  if (publishedProcessTopologyAuthority_() == value) return;
  publishedProcessTopologyAuthority_.set(value);
  runLifecycleProjectionRefresh();
}

void AppStore::setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) {
  ideDiscoveryEntries_.set(std::move(entries));
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

void AppStore::setEnvironmentSaveCoordinator(IDEEnvironmentSaveCoordinator coordinator) {
  const bool changed = pendingKeysOf(environmentSaveCoordinator_()) != pendingKeysOf(coordinator);
  environmentSaveCoordinator_.set(std::move(coordinator));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setApplicationPortSaveCoordinator(IDEApplicationPortSaveCoordinator coordinator) {
  const bool changed = pendingKeysOf(applicationPortSaveCoordinator_()) != pendingKeysOf(coordinator);
  applicationPortSaveCoordinator_.set(std::move(coordinator));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setApplicationVMArgumentsSaveCoordinator(IDEApplicationVMArgumentsSaveCoordinator coordinator) {
  const bool changed = pendingKeysOf(applicationVMArgumentsSaveCoordinator_()) != pendingKeysOf(coordinator);
  applicationVMArgumentsSaveCoordinator_.set(std::move(coordinator));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setOpeningIDEKeys(std::set<std::string> keys) {
  const bool changed = openingIDEKeys_() != keys;
  openingIDEKeys_.set(std::move(keys));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setBuildingProjectKeys(std::set<std::string> keys) {
  const bool changed = buildingProjectKeys_() != keys;
  buildingProjectKeys_.set(std::move(keys));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setCancellingProjectBuildKeys(std::set<std::string> keys) {
  const bool changed = cancellingProjectBuildKeys_() != keys;
  cancellingProjectBuildKeys_.set(std::move(keys));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setAppOwnedBuildExecutionCoordinator(AppOwnedBuildExecutionCoordinator coordinator) {
  bool registrationChanged = false;
  for (const auto& [id, command] : appOwnedBuildLifecycleCommands_())
    if (appOwnedBuildExecutionCoordinator_().isRegistered(command.owner) != coordinator.isRegistered(command.owner))
      registrationChanged = true;
  appOwnedBuildExecutionCoordinator_.set(std::move(coordinator));
  if (registrationChanged) runLifecycleProjectionRefresh();
}

void AppStore::setAppOwnedBuildLifecycleCommands(std::map<std::string, AppOwnedBuildLifecycleCommand> commands) {
  appOwnedBuildLifecycleCommands_.set(std::move(commands));
  runLifecycleProjectionRefresh();
}

void AppStore::setDatabaseRestoreStates(std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState> states) {
  const bool changed = activeRestoreRows(databaseRestoreStates_()) != activeRestoreRows(states);
  databaseRestoreStates_.set(std::move(states));
  if (changed) runLifecycleProjectionRefresh();
}

void AppStore::setAccountAuthState(AccountAuthState state) {
  accountAuthState_.set(std::move(state));
  if (!accountAuthState_().isAuthenticated()) isAccountProfileSettingsPresented.set(false);
}

// ---- Project mutation policies --------------------------------------------------------------------

bool AppStore::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  if (isPreparingForApplicationTermination_ || !isAbsolutePathText(projectRoot) ||
      !IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot))
    return false;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty() || automaticProjectMutationExclusions_.blocksAllAutomaticMutations) return false;
  return !automaticProjectMutationExclusions_.rootKeys.contains(key);
}

bool AppStore::allowsProjectMutation(const std::string& projectRoot,
                                     AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  if (origin == AppStoreAutomaticProjectMutationPolicy::Origin::automatic)
    return allowsAutomaticProjectMutation(projectRoot);
  return !isPreparingForApplicationTermination_ && isAbsolutePathText(projectRoot) &&
         IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot) &&
         !OverviewProcessGrouping::normalizedProjectPath(projectRoot).empty();
}

// ---- Alerts ---------------------------------------------------------------------------------------

std::optional<ServerActionSafetyAlert> AppStore::presentedPlainServerActionAlert() const {
  if (const auto& alert = serverActionSafetyAlert()) {
    if (alert->details) return std::nullopt;
    return alert;
  }
  if (serverStartMemoryWarnings().empty()) return std::nullopt;
  return serverStartMemoryWarnings().front();
}

void AppStore::dismissServerActionAlert(const std::string& id) {
  if (serverActionSafetyAlert() && serverActionSafetyAlert()->id == id) serverActionSafetyAlert.set(std::nullopt);
  auto warnings = serverStartMemoryWarnings();
  if (std::erase_if(warnings, [&](const ServerActionSafetyAlert& warning) { return warning.id == id; }) > 0)
    serverStartMemoryWarnings.set(std::move(warnings));
}

// ---- Account and device members this store needs ------------------------------------------------------

std::optional<AccountProfile> AppStore::accountProfile() const {
  if (const auto* signedIn = std::get_if<AccountAuthState::Authenticated>(&accountAuthState().value))
    return signedIn->profile;
  return std::nullopt;
}

void AppStore::presentAccountProfileSettings() {
  if (accountProfile()) isAccountProfileSettingsPresented.set(true);
}

bool AppStore::recordFreshIDEDiscoveryAuthority() {
  if (!isProcessMonitoringActive() || ideDiscoverySignature_.empty() ||
      !ideMembershipCoordinator_.cacheHintBootstrapCompleted())
    return false;
  return completedFreshIDEDiscoverySignatures_.insert(ideDiscoverySignature_).second;
}

AppStore::AbsenceMarkerResult AppStore::recordExactRootAccountDeviceAbsenceMarkers(
    const std::set<std::string>& rootKeys) {
  AbsenceMarkerResult result;
  std::set<std::string> candidateRoots;
  for (const auto* entries : {&rememberedIDEDiscoveryEntries(), &ideDiscoveryEntries()})
    for (const auto& entry : *entries)
      if (auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()); !key.empty())
        candidateRoots.insert(std::move(key));
  for (const auto& rootKey : rootKeys) {
    const auto key = OverviewProcessGrouping::normalizedProjectPath(rootKey);
    if (!key.empty() && candidateRoots.contains(key)) result.rootKeysWithEvidence.insert(rootKey);
  }
  return result;
}

std::string AppStore::localDeviceDisplayName() const {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    const auto trimmed = text::trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "This Mac";
}

std::vector<std::string> AppStore::h2CleanupCapabilityRefreshProjectRoots(
    const std::vector<IdeDiscoveryEntry>& entries) const {
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    bool qualifies = false;
    for (const auto& [environment, capability] : entry.fields().databaseCapabilities)
      if (capability.backend == IdeDiscoveryDatabaseBackend::h2File && capability.restoreSupported &&
          !capability.cleanupSQLSupported)
        qualifies = true;
    if (!qualifies) continue;
    auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!key.empty() && seen.insert(key).second) roots.push_back(std::move(key));
  }
  return roots;
}

void AppStore::cancelRunningCommand() {
  if (currentProjectDeleteKey_) {
    cancelProjectDelete(*currentProjectDeleteKey_);
    return;
  }
  if (currentTask_) {
    statusText.set("Cancelling");
    currentTask_->cancel();
  }
}

}  // namespace velmora::mac
