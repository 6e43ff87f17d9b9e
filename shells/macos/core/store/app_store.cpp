// The store's construction: its collaborators, the one-time import of the earlier app's data, the
// policies and stores from the host, the tasks that start at once, and its release.

#include "store/app_store.hpp"

#include "support/application_support.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "codex_routing/codex_desktop_app.hpp"
#include "engine_client/engine_device_proof_provider.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "store/app_store_neighbours.hpp"
#include "store/legacy_data_migration.hpp"
#include "support/cancel_markers.hpp"

namespace velmora::mac {

namespace {

double systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// This Mac's transfer identity as registration sends it: created or reported by the engine's
// "transfer init-device" for the preferred id, checked whole. Blocking; runs off the main actor.
AccountAuthResult<AccountRegistrationTransferIdentity> engineRegistrationTransferIdentity(
    const std::string& executable, const std::string& stateDirectory, const std::string& preferredDeviceID,
    std::stop_token stop) {
  std::error_code made;
  std::filesystem::create_directories(stateDirectory, made);
  if (made) return std::unexpected(AccountAuthUnavailable{"The device state folder could not be created: " + made.message()});
  auto request = StoreContext::engineRunRequest(
      {"transfer", "init-device", "--state-dir", stateDirectory, "--device-id", preferredDeviceID}, 20);
  request.executableURL = executable;
  const auto ran = EngineCommandRunner().run(request, stop);
  if (!ran) {
    if (std::holds_alternative<CancellationError>(ran.error()))
      return std::unexpected(AccountAuthError(AccountCallError(CancellationError{})));
    return std::unexpected(AccountAuthUnavailable{describe(ran.error())});
  }
  const auto identity = AccountCloneTransferIdentity::validated(ran->stdout);
  if (!identity) return std::unexpected(AccountAuthUnavailable{identity.error()});
  return AccountRegistrationTransferIdentity{identity->deviceID, identity->requestSigningPublicKeyHex};
}

std::string homeFromEnvironment(const std::map<std::string, std::string>& environment) {
  const auto home = environment.find("HOME");
  if (home != environment.end() && !home->second.empty()) return home->second;
  const char* value = ::getenv("HOME");
  return value != nullptr ? value : "/";
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------------

AppStoreHost::AppStoreHost(AppStoreDependencies& dependencies)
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
}

std::string AppStoreHost::applicationSupportDirectory() const {
  return homeDirectory_ + "/Library/Application Support";
}

std::string AppStoreHost::cachesDirectory() const { return homeDirectory_ + "/Library/Caches"; }

std::expected<std::string, std::string> AppStoreHost::engineExecutable() const {
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) return std::unexpected(describe(EngineCallError(executable.error())));
  return *executable;
}

AppStore::AppStore(AppStoreDependencies dependencies) : AppStoreHost(dependencies) {
  // Every engine client gets a runner of its own.
  runner_ = std::make_shared<EngineCommandRunner>();
  context_ = std::make_unique<StoreContext>(actor_, *userDefaults_, changes_, wallClock_,
                                            StoreEngineLocation{environment_, bundle_, currentDirectory_}, runner_,
                                            statusText, output, serverActionSafetyAlert);
  context_->setHookObserver(&hookObserver);
  storeTasks_ = std::make_unique<TaskGroup>(actor_);
  // First, so every controller built after it may already ask whether a post-terminal barrier is open.
  remoteLifecycleNeighbours_ = std::make_unique<RemoteLifecycleNeighbours>(*this);
  remoteLifecycle_ = std::make_unique<RemoteLifecycleController>(*context_, *remoteLifecycleNeighbours_);
  pendingLaterSubsystems_ = std::make_unique<PendingLaterSubsystems>(hookObserver);
  agentGuidancePageHooks_ = pendingLaterSubsystems_.get();
  deviceTransferHooks_ = pendingLaterSubsystems_.get();
  foregroundNeighbours_ = std::make_unique<ForegroundCommandNeighbours>(*this);
  foreground_ = std::make_unique<ForegroundCommandController>(*context_, *foregroundNeighbours_);
  sqlNeighbours_ = std::make_unique<SqlNeighbours>(*this);
  sql_ = std::make_unique<SqlController>(*context_, *sqlNeighbours_);
  databaseNeighbours_ = std::make_unique<DatabaseNeighbours>(*this);
  database_ = std::make_unique<DatabaseController>(*context_, *databaseNeighbours_);
  scanner_ = std::make_shared<ProcessScannerClient>(std::make_shared<EngineCommandRunner>());
  ideEngineSettingsNeighbours_ = std::make_unique<IDEEngineSettingsNeighbours>(*this);
  ideEngineSettings_ = std::make_unique<IDEEngineSettingsController>(
      *context_, *ideEngineSettingsNeighbours_,
      std::make_shared<IDEApplicationVMArgumentsClient>(std::make_shared<EngineCommandRunner>()),
      std::make_shared<IDEPluginClient>(std::make_shared<EngineCommandRunner>()), scanner_);
  serverMemoryNeighbours_ = std::make_unique<ServerMemoryNeighbours>(*this);
  serverMemory_ = std::make_unique<ServerMemoryController>(
      *context_, *serverMemoryNeighbours_,
      dependencies.serverMemoryInspectionClient
          ? std::move(dependencies.serverMemoryInspectionClient)
          : std::make_shared<ServerMemoryInspectionClient>(std::make_shared<EngineCommandRunner>()),
      dependencies.serverMemoryMonitorCoordinator
          ? std::move(dependencies.serverMemoryMonitorCoordinator)
          : std::make_shared<ServerMemoryMonitorCoordinator>(
                std::make_shared<ServerMemoryMonitorClient>(std::make_shared<EngineCommandRunner>())));
  webResourcesNeighbours_ = std::make_unique<WebResourcesNeighbours>(*this);
  webResources_ = std::make_unique<WebResourcesController>(*context_, *webResourcesNeighbours_, scanner_);
  projectImportNeighbours_ = std::make_unique<ProjectImportNeighbours>(*this);
  projectImport_ = std::make_unique<ProjectImportController>(*context_, *projectImportNeighbours_, scanner_);
  projectCloneNeighbours_ = std::make_unique<ProjectCloneNeighbours>(*this);
  projectClone_ = std::make_unique<ProjectCloneController>(*context_, *projectCloneNeighbours_, scanner_);
  projectDeleteNeighbours_ = std::make_unique<ProjectDeleteNeighbours>(*this);
  projectDelete_ = std::make_unique<ProjectDeleteController>(*context_, *projectDeleteNeighbours_, scanner_);
  lightweightIDENeighbours_ = std::make_unique<LightweightIDENeighbours>(*this);
  lightweightIDE_ = std::make_unique<LightweightIDEController>(*context_, *lightweightIDENeighbours_, scanner_);
  minimalUIThemeNeighbours_ = std::make_unique<MinimalUIThemeNeighbours>(*this);
  minimalUITheme_ = std::make_unique<MinimalUIThemeController>(*context_, *minimalUIThemeNeighbours_, scanner_);
  fastServerModeNeighbours_ = std::make_unique<FastServerModeNeighbours>(*this);
  fastServerMode_ = std::make_unique<FastServerModeController>(*context_, *fastServerModeNeighbours_, scanner_);
  agentGuidanceNeighbours_ = std::make_unique<AgentGuidanceNeighbours>(*this);
  agentGuidance_ = std::make_unique<AgentGuidanceController>(*context_, *agentGuidanceNeighbours_, scanner_);
  ideMaintenanceNeighbours_ = std::make_unique<IDEMaintenanceNeighbours>(*this);
  ideMaintenance_ = std::make_unique<IDEMaintenanceController>(*context_, *ideMaintenanceNeighbours_, scanner_);
  apdAccessNeighbours_ = std::make_unique<APDAccessNeighbours>(*this);
  apdAccess_ = std::make_unique<APDAccessController>(*context_, *apdAccessNeighbours_, scanner_);
  buildAcceleratorNeighbours_ = std::make_unique<BuildAcceleratorNeighbours>(*this);
  buildAccelerator_ = std::make_unique<BuildAcceleratorController>(*context_, *buildAcceleratorNeighbours_, scanner_);
  idePreferencesNeighbours_ = std::make_unique<IDEPreferencesNeighbours>(*this);
  idePreferences_ = std::make_unique<IDEPreferencesController>(*context_, *idePreferencesNeighbours_);
  ideLoginNeighbours_ = std::make_unique<IDELoginSettingsNeighbours>(*this);
  ideLogin_ = std::make_unique<IDELoginSettingsController>(*context_, *ideLoginNeighbours_);
  discoveryNeighbours_ = std::make_unique<DiscoveryNeighbours>(*this);
  discovery_ = std::make_unique<DiscoveryController>(
      *context_, *discoveryNeighbours_,
      DiscoveryController::Published{rememberedIDEDiscoveryEntries, validatedProjectRoots, isRefreshingIDEDiscovery,
                                     processScanError, processMonitorError, isProcessMonitoringActive},
      scanner_,
      DiscoveryController::CacheDirectories{applicationSupportDirectory() + "/Velmora",
                                            cachesDirectory() + "/Velmora"});
  ideSessionsNeighbours_ = std::make_unique<IDESessionsNeighbours>(*this);
  ideSessions_ = std::make_unique<IDESessionsController>(
      *context_, *ideSessionsNeighbours_, scanner_,
      dependencies.openIDEExecutor ? dependencies.openIDEExecutor
                                   : std::make_shared<EngineOpenIDEExecutor>(std::make_shared<EngineCommandRunner>(),
                                                                             environment_, bundle_, currentDirectory_));
  projectBuildsNeighbours_ = std::make_unique<ProjectBuildsNeighbours>(*this);
  projectBuilds_ = std::make_unique<ProjectBuildsController>(*context_, *projectBuildsNeighbours_, scanner_);
  serverLifecycleNeighbours_ = std::make_unique<ServerLifecycleNeighbours>(*this);
  serverLifecycle_ = std::make_unique<ServerLifecycleController>(*context_, *serverLifecycleNeighbours_, scanner_);
  commandGridNeighbours_ = std::make_unique<CommandGridNeighbours>(*this);
  commandGrid_ = std::make_unique<CommandGridController>(*context_, *commandGridNeighbours_, scanner_);
  deviceSnapshotNeighbours_ = std::make_unique<DeviceSnapshotNeighbours>(*this);
  deviceSnapshot_ = std::make_unique<DeviceSnapshotController>(*context_, *deviceSnapshotNeighbours_);
  notificationsNeighbours_ = std::make_unique<NotificationsNeighbours>(*this);
  notifications_ = std::make_unique<NotificationsController>(
      *context_, *notificationsNeighbours_,
      dependencies.systemNotificationDelivery
          ? dependencies.systemNotificationDelivery
          : std::make_shared<MacOSSystemNotificationDelivery>(bundle_, absentDesktopNotificationService()),
      scanner_, dependencies.nativeMacOSLifecycleNotificationListProvider,
      dependencies.nativeMacOSLifecycleNotificationAcknowledgementHandler);
  notificationHooks_ = notifications_.get();
  codexSessions_ = CodexSessionController::make(
      homeDirectory_ + "/" + CodexDesktopApp::directoryName,
      {actor_, *userDefaults_, [this] { changes_.send(); },
       [this] {
         return CodexSessionController::Date(std::chrono::duration_cast<CodexSessionController::Date::duration>(
             std::chrono::duration<double>(wallClock_())));
       },
       std::move(dependencies.codexWindowRouter), std::move(dependencies.systemBeep)});
}

std::shared_ptr<AppStore> AppStore::make(AppStoreDependencies dependencies) {
  std::shared_ptr<AppStore> store(new AppStore(dependencies));
  store->context_->setOwner(store);
  store->initialize(dependencies);
  return store;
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
  // 7.
  const bool authorizationRefreshDue = notifications_->loadStoredSwitches();
  // 8 to 12.
  isLocalWorkspaceMode_ = dependencies.localWorkspaceMode;
  buildAccelerator_->setEngineSupport(dependencies.buildAcceleratorAvailable,
                                      dependencies.buildAcceleratorPreloadExecutor
                                          ? dependencies.buildAcceleratorPreloadExecutor
                                          : std::make_shared<ProcessScannerBuildAcceleratorPreloadExecutor>(
                                                scanner_, EngineLocation{environment_, bundle_, currentDirectory_}));
  serverLifecycle_->setAuthenticatedServerBrowserRegistry(
      dependencies.authenticatedServerBrowserRegistry
          ? dependencies.authenticatedServerBrowserRegistry
          : std::make_shared<AuthenticatedServerBrowserRegistry>(
                actor_,
                AuthenticatedServerBrowserRegistry::browserSessionFactory(bundle_.bundleURL() + "/Contents/PlugIns")));
  accountSessionStore_ =
      dependencies.accountSessionStore
          ? dependencies.accountSessionStore
          : std::make_shared<AccountSessionStore>(AccountSessionStore::defaultService,
                                                  AccountSessionStore::defaultAccount,
                                                  AccountSessionStore::Mode::inMemory());
  accountRegistrationContinuationStore_ =
      dependencies.accountRegistrationContinuationStore
          ? dependencies.accountRegistrationContinuationStore
          : std::make_shared<AccountRegistrationContinuationStore>(
                AccountRegistrationContinuationStore::defaultService,
                AccountRegistrationContinuationStore::defaultAccount, AccountRegistrationContinuationStore::Mode::keychain);
  accountOriginAccessPolicy_ = dependencies.accountOriginAccessPolicy;
  accountDeviceIdentityStore_ = dependencies.accountDeviceIdentityStore
                                    ? dependencies.accountDeviceIdentityStore
                                    : std::make_shared<AccountDeviceIdentityStore>(userDefaults_);
  if (dependencies.accountDeviceStateDirectory)
    accountDeviceStateDirectoryOverride_ =
        OverviewProcessGrouping::normalizedProjectPath(*dependencies.accountDeviceStateDirectory);
  if (dependencies.runtimeCacheDirectory) {
    runtimeCacheDirectoryOverride_ =
        OverviewProcessGrouping::normalizedProjectPath(*dependencies.runtimeCacheDirectory);
    discovery_->setCacheDirectories({*runtimeCacheDirectoryOverride_, *runtimeCacheDirectoryOverride_});
  }
  // 13 to 15 (the devices controller loads the confirmed-absence markers, 13, when it is built).
  accountPasskeyClientFactory_ = dependencies.accountPasskeyClientFactory ? dependencies.accountPasskeyClientFactory
                                                                          : unavailableAccountClientFactory();
  accountAuthenticationClientFactory_ = dependencies.accountAuthenticationClientFactory
                                            ? dependencies.accountAuthenticationClientFactory
                                            : unavailableAccountClientFactory();
  accountValidationClientFactory_ = dependencies.accountValidationClientFactory
                                        ? dependencies.accountValidationClientFactory
                                        : unavailableAccountClientFactory();
  ideLogin_->setCredentialStore(
      dependencies.loginProbeCredentialStore
          ? dependencies.loginProbeCredentialStore
          : std::make_shared<LoginProbeCredentialStore>(LoginProbeCredentialStore::defaultService,
                                                        LoginProbeCredentialStore::Mode::inMemory));
  accountCloneTrustedPeerFingerprints_ = AccountClonePeerTrustPersistence::load(*userDefaults_);
  // 16 to 19.
  telegramBindingStore_ = dependencies.telegramBindingStore
                              ? dependencies.telegramBindingStore
                              : std::make_shared<TelegramNotificationBindingStore>(
                                    applicationSupportDirectory() + "/Velmora/Notifications",
                                    // The engine signs Telegram deliveries with this Mac's device state.
                                    accountDeviceStateDirectoryOverride_);
  telegramRemoteActionJournal_ =
      dependencies.telegramRemoteActionJournal
          ? dependencies.telegramRemoteActionJournal
          : std::make_shared<TelegramRemoteActionJournal>(telegramBindingStore_->rootDirectory());
  telegramRelayOriginOverride_ = dependencies.accountProductionOrigin;
  telegramLinkOpener_ = std::move(dependencies.openURL);
  const auto endpoint = TelegramRelayEndpointResolver::resolve(environment_);
  accountServerURL.set(dependencies.accountProductionOrigin ? *dependencies.accountProductionOrigin
                       : endpoint                           ? *endpoint
                                                            : TelegramRelayEndpointResolver::productionServerURL());
  AccountControllerDependencies account;
  account.sessionStore = accountSessionStore_;
  account.continuationStore = accountRegistrationContinuationStore_;
  account.originAccessPolicy = accountOriginAccessPolicy_;
  account.productionOrigin = dependencies.accountProductionOrigin.value_or(AccountProductionOrigin::current());
  account.authenticationClientFactory = accountAuthenticationClientFactory_;
  account.validationClientFactory = accountValidationClientFactory_;
  account.passkeyClientFactory = accountPasskeyClientFactory_;
  // The engine keeps this Mac's device state here: the session signer and the devices' proofs share it.
  const std::string deviceStateDirectory =
      accountDeviceStateDirectoryOverride_.value_or(applicationSupportDirectory() + "/Velmora/AccountCloneTransfer");
  account.deviceSessionRequestProvider = std::move(dependencies.accountDeviceSessionRequestProvider);
  if (!account.deviceSessionRequestProvider) {
    // Automatic sign-in with this Mac's device identity, signed by the engine.
    account.deviceSessionRequestProvider = [directory = deviceStateDirectory, identities = accountDeviceIdentityStore_,
                                            executable = engineExecutable().value_or(""),
                                            runner = std::make_shared<EngineCommandRunner>()](std::stop_token stop) {
      return signedAccountDeviceSessionRequest(directory, executable, *runner, *identities, stop);
    };
  }
  auto deviceSessionRequestProvider = account.deviceSessionRequestProvider;
  account.passkeyAuthorizer = std::move(dependencies.passkeyAuthorizer);
  account.deviceIdentityStore = accountDeviceIdentityStore_;
  // Registration's identity, claim and proofs come from the engine's device identity, which the
  // device services' proofs use too.
  const auto engineProofs = std::make_shared<EngineAccountDeviceRequestProofProvider>(
      engineExecutable().value_or(""), deviceStateDirectory, std::make_shared<EngineCommandRunner>());
  account.cloneTransferIdentity = std::move(dependencies.accountCloneTransferIdentity);
  if (!account.cloneTransferIdentity)
    account.cloneTransferIdentity = [executable = engineExecutable().value_or(""), directory = deviceStateDirectory](
                                        const std::string& preferred, std::stop_token stop) {
      return engineRegistrationTransferIdentity(executable, directory, preferred, stop);
    };
  account.registrationDeviceClaimProvider = dependencies.accountRegistrationDeviceClaimProvider
                                                ? std::move(dependencies.accountRegistrationDeviceClaimProvider)
                                                : std::shared_ptr<AccountRegistrationDeviceClaimProviding>(engineProofs);
  account.deviceSecurityProofProvider = dependencies.accountDeviceSecurityProofProvider
                                            ? std::move(dependencies.accountDeviceSecurityProofProvider)
                                            : std::shared_ptr<AccountDeviceRequestProofProviding>(engineProofs);
  account.bundleShortVersion = bundle_.infoString("CFBundleShortVersionString");
  account.bundleVersion = bundle_.infoString("CFBundleVersion");
  accountNeighbours_ = std::make_unique<AccountNeighbours>(*this);
  account_ = std::make_unique<AccountController>(*context_, *accountNeighbours_, std::move(account));
  auto legalStore = dependencies.accountLegalDocumentStore;
  if (!legalStore) {
    const std::string support = dependencies.homeDirectory.empty()
                                    ? userApplicationSupportDirectory()
                                    : dependencies.homeDirectory + "/Library/Application Support";
    legalStore = std::make_shared<AccountLegalDocumentStore>(bundle_.bundleURL() + "/Contents/Resources/Legal",
                                                             std::filesystem::path(support) / "Velmora" / "LegalCache");
  }
  accountLegalNeighbours_ = std::make_unique<AccountLegalNeighbours>(*this);
  accountLegal_ = std::make_unique<AccountLegalDocumentsController>(*context_, *accountLegalNeighbours_,
                                                                    std::move(legalStore));
  accountAccessNeighbours_ = std::make_unique<AccountAccessNeighbours>(*this);
  accountAccess_ = std::make_unique<AccountAccessController>(*context_, *accountAccessNeighbours_);
  accountProfileNeighbours_ = std::make_unique<AccountProfileNeighbours>(*this);
  accountProfile_ = std::make_unique<AccountProfileController>(
      *context_, *accountProfileNeighbours_,
      dependencies.imageDecoding ? dependencies.imageDecoding : std::make_shared<UnavailableImageDecoding>());
  accountLoginSecurityNeighbours_ = std::make_unique<AccountLoginSecurityNeighbours>(*this);
  accountLoginSecurity_ = std::make_unique<AccountLoginSecurityController>(*context_, *accountLoginSecurityNeighbours_);
  accountPasskeyNeighbours_ = std::make_unique<AccountPasskeyNeighbours>(*this);
  accountPasskeys_ = std::make_unique<AccountPasskeyManagementController>(*context_, *accountPasskeyNeighbours_);
  accountSecurityNotificationNeighbours_ = std::make_unique<AccountSecurityNotificationNeighbours>(*this);
  accountSecurityNotifications_ = std::make_unique<AccountSecurityNotificationPolling>(
      *context_, *accountSecurityNotificationNeighbours_,
      std::make_shared<AccountSecurityNotificationCursorStore>(userDefaults_));
  accountHooks_ = account_.get();
  DevicesControllerDependencies devices;
  devices.identityStore = accountDeviceIdentityStore_;
  devices.stateDirectory = deviceStateDirectory;
  devices.proofProvider = dependencies.accountDeviceProofProvider ? std::move(dependencies.accountDeviceProofProvider)
                                                                  : std::shared_ptr<AccountDeviceRequestProofProviding>(engineProofs);
  // The key the proofs are signed with is the one the engine rotates: by default the same provider.
  devices.rotationProvider = dependencies.accountDeviceRequestKeyRotationProvider
                                 ? std::move(dependencies.accountDeviceRequestKeyRotationProvider)
                                 : std::dynamic_pointer_cast<AccountDeviceRequestKeyRotationProviding>(devices.proofProvider);
  if (!devices.rotationProvider)
    devices.rotationProvider = std::make_shared<EngineAccountDeviceRequestProofProvider>(
        engineExecutable().value_or(""), devices.stateDirectory, std::make_shared<EngineCommandRunner>());
  devices.hostName = dependencies.hostName ? std::move(dependencies.hostName) : std::function<std::string()>([] {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
  });
  devices.deviceSessionRequestProvider = std::move(deviceSessionRequestProvider);
  telegramRelayProofProvider_ = devices.proofProvider;
  computerName_ = devices.hostName;
  devicesNeighbours_ = std::make_unique<DevicesNeighbours>(*this);
  const auto cloneProofs = devices.proofProvider;
  devices_ = std::make_unique<DevicesController>(*context_, *devicesNeighbours_, std::move(devices));
  deviceHooks_ = devices_.get();
  deviceCloneNeighbours_ = std::make_unique<DeviceCloneNeighbours>(*this, cloneProofs, deviceStateDirectory);
  // The clone folders go in the user's private marker root, never a shared temporary folder.
  deviceClones_ = std::make_unique<DeviceCloneController>(*context_, *deviceCloneNeighbours_,
                                                          CancelMarkerRoot::forEnvironment(environment_).path());
  deviceTransferHooks_ = deviceClones_.get();
  auto binding = telegramBindingStore_->loadState();
  if (devices_->currentAccountDeviceID() && binding.phase == TelegramNotificationBindingPhase::disconnected &&
      (binding.webexEnabled || binding.teamsEnabled)) {
    if (auto reconciled = telegramBindingStore_->reconcileRelayOnlyAccountDeviceIdentity(accountServerURL(),
                                                                                         *devices_->currentAccountDeviceID()))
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
        if (auto store = weak.lock()) store->idePreferences_->setCompanyName(*text, *entry);
      });
  // 22.
  const auto previews = environment_.find("XCODE_RUNNING_FOR_PREVIEWS");
  if (allowsLiveWorkspaceOperations_ && dependencies.restoresRememberedIDEDiscoveryEntries &&
      (previews == environment_.end() || previews->second != "1"))
    discovery_->restoreRememberedIDEDiscoveryEntriesFromDisk();
  // 23 to 25.
  notificationHooks_->resumePendingTelegramBindingPollingIfNeeded();
  notificationHooks_->reconcileTelegramRemoteActionPolling();
  if (authorizationRefreshDue) {
    authorizationRefreshTaskStarted_ = true;
    notificationTasks_.push_back(storeTasks_->startWork([weak] {
      if (auto store = weak.lock()) store->notificationHooks_->refreshSystemNotificationAuthorization();
    }));
  }
  const bool hasBothFakes = dependencies.nativeMacOSLifecycleNotificationListProvider &&
                            dependencies.nativeMacOSLifecycleNotificationAcknowledgementHandler;
  if (hasBothFakes || bundle_.isAppBundle()) {
    drainLoopTaskStarted_ = true;
    notificationTasks_.push_back(storeTasks_->startWork([weak] {
      if (auto store = weak.lock()) {
        store->notificationHooks_->startNativeMacOSLifecycleNotificationDrainLoopIfNeeded();
        store->notificationHooks_->startLifecycleNotificationOutboxDrainLoopIfNeeded();
      }
    }));
  }
}

AppStore::~AppStore() {
  // Polling, notification and schedule tasks.
  if (apdRefreshTask_) apdRefreshTask_->cancel();
  discovery_->cancelForRelease();
  buildAccelerator_->cancelPreloadForRelease();
  sql_->cancelForRelease();
  notifications_->cancelForRelease();
  account_->cancelForRelease();
  accountAccess_->cancelForRelease();
  devices_->cancelForRelease();
  for (auto& task : notificationTasks_) task->cancel();
  serverMemory_->cancelForRelease();
  fastServerMode_->cancelForRelease();
  agentGuidance_->cancelForRelease();
  minimalUITheme_->cancelForRelease();
  lightweightIDE_->cancelForRelease();
  buildAccelerator_->cancelForRelease();
  ideSessions_->cancelForRelease();
  projectDelete_->cancelForRelease();
  writeReleaseCancelMarkers();
  customIDECompanyNameObserver_.reset();
}

}  // namespace velmora::mac
