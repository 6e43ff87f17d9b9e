#pragma once
// What the host gives the store when it builds it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account_devices/account_device_records.hpp"
#include "codex_sessions/codex_window_routing.hpp"
#include "platform/app_bundle.hpp"
#include "platform/user_defaults.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/open_ide_executor.hpp"
#include "store/neighbour_services.hpp"
#include "account/legal_document_store.hpp"
#include "platform/image_decoding.hpp"
#include "store/account/account_controller.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

// What the host gives the store: the actor it lives on, its user defaults, the build's workspace
// mode and account stores, the facts of the running process, and the services tests replace.
struct AppStoreDependencies {
  MainActor* actor = nullptr;
  std::shared_ptr<UserDefaults> userDefaults;
  // The process-wide defaults object itself (the earlier app's data is imported only into it).
  bool isStandardUserDefaults = false;
  bool localWorkspaceMode = false;
  std::shared_ptr<AccountSessionStore> accountSessionStore;
  std::shared_ptr<AccountRegistrationContinuationStore> accountRegistrationContinuationStore;
  AccountOriginAccessPolicy accountOriginAccessPolicy = AccountOriginAccessPolicy::disabled;
  std::shared_ptr<AccountDeviceIdentityStore> accountDeviceIdentityStore;
  std::optional<std::string> accountDeviceStateDirectory;
  // Signs this Mac's device requests; by default the engine's request-signing key.
  std::shared_ptr<AccountDeviceRequestProofProviding> accountDeviceProofProvider;
  // The rotation of that key; by default the proof provider's own when it rotates, else the engine's.
  std::shared_ptr<AccountDeviceRequestKeyRotationProviding> accountDeviceRequestKeyRotationProvider;
  // Opens a checked link on the desktop (the Telegram binding's); none refuses every link.
  std::function<bool(const std::string&)> openURL;
  // The host's name for this Mac's device name; by default gethostname.
  std::function<std::string()> hostName;
  // Where both discovery caches live instead of Application Support and Caches.
  std::optional<std::string> runtimeCacheDirectory;
  std::shared_ptr<LoginProbeCredentialStore> loginProbeCredentialStore;
  std::shared_ptr<TelegramNotificationBindingStore> telegramBindingStore;
  std::shared_ptr<TelegramRemoteActionJournal> telegramRemoteActionJournal;
  // The desktop notifications; by default none are available (the app passes the bus's).
  std::shared_ptr<SystemNotificationDelivering> systemNotificationDelivery;
  // In place of the engine's list and acknowledgement runs; both given, the drain loops start
  // without an app bundle.
  NotificationsController::ListProvider nativeMacOSLifecycleNotificationListProvider;
  NotificationsController::AcknowledgementHandler nativeMacOSLifecycleNotificationAcknowledgementHandler;
  bool restoresRememberedIDEDiscoveryEntries = true;
  AccountClientFactory accountPasskeyClientFactory;
  AccountClientFactory accountAuthenticationClientFactory;
  AccountClientFactory accountValidationClientFactory;
  // The build's production account origin, in place of the bundle's setting.
  std::optional<std::string> accountProductionOrigin;
  // A signed automatic sign-in request for this Mac (none without a device identity).
  std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
      accountDeviceSessionRequestProvider;
  // The platform passkey prompt; by default one that answers `unsupported`.
  std::shared_ptr<PasskeyAuthorizing> passkeyAuthorizer;
  // This Mac's transfer identity, registration claim and request proofs (none until the device
  // services exist).
  std::function<AccountAuthResult<AccountRegistrationTransferIdentity>(const std::string&, std::stop_token)>
      accountCloneTransferIdentity;
  std::shared_ptr<AccountRegistrationDeviceClaimProviding> accountRegistrationDeviceClaimProvider;
  std::shared_ptr<AccountDeviceRequestProofProviding> accountDeviceSecurityProofProvider;
  // The verified legal documents; by default the bundle's Resources/Legal and the cache under the
  // home folder's Application Support.
  std::shared_ptr<const AccountLegalDocumentStore> accountLegalDocumentStore;
  // The image readers of profile photos; by default none, and no photo decodes (the app passes Qt's).
  std::shared_ptr<const ImageDecoding> imageDecoding;
  std::shared_ptr<BuildAcceleratorPreloadExecuting> buildAcceleratorPreloadExecutor;
  // Whether the engine runs the Build Accelerator's broker; off, no project wants the accelerator
  // whatever the stored preference says (and every Build and Start passes "off").
  bool buildAcceleratorAvailable = true;
  // The engine run of Open IDE; by default one over an engine runner of its own.
  std::shared_ptr<OpenIDEExecuting> openIDEExecutor;
  // The login proofs of running servers; by default one over the bundle's browser plugin.
  std::shared_ptr<AuthenticatedServerBrowserRegistry> authenticatedServerBrowserRegistry;
  // The server memory inspections and monitors; by default ones over engine runners of their own.
  std::shared_ptr<ServerMemoryInspectionClient> serverMemoryInspectionClient;
  std::shared_ptr<ServerMemoryMonitorCoordinator> serverMemoryMonitorCoordinator;
  // The Codex window router; by default the interim one, which sounds `systemBeep` as it refuses.
  std::shared_ptr<CodexWindowRouting> codexWindowRouter;
  std::function<void()> systemBeep;

  // The running process.
  AppBundle bundle = AppBundle::main();
  std::map<std::string, std::string> environment;
  std::string processName;
  bool hasXCTestRuntime = false;
  std::string currentDirectory;
  // The user's home folder; "Library/Application Support" and "Library/Caches" lie below it.
  std::string homeDirectory;
  // Seconds since 1970 (the wall clock of the refresh schedules).
  std::function<double()> wallClock;
};

}  // namespace velmora::mac
