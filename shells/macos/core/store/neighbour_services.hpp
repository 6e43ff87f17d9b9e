#pragma once
// What the store holds of the app's later subsystems before they exist: their records, reduced to
// what the store and its pages name so far, and interim forms of their services that answer as if
// their work never ran (an in-memory account session, a disconnected Telegram binding, a failing
// account client, engine clients that only hold their runner), each until
// the work that owns it replaces it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/application_vm_arguments_client.hpp"
#include "engine_client/ide_plugin_client.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "ide_config/database_access.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "runner/engine_command_runner.hpp"
#include "server_memory/server_memory_inspection.hpp"
#include "server_memory/server_memory_monitor.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/build_accelerator_preload.hpp"
#include "server_ops/build_control_projection.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_lifecycle_phases.hpp"
#include "support/actor_task.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// Builds and the Build Accelerator preload.
// One running Build, Clean or Full clean of a project, under its task key.
struct IDEProjectBuildCommand {
  std::string ownerID;
  std::string projectKey;
  std::string applicationName;
  TaskHandle task;
  // Opened at the Build's first terminal phase, or when the record is finished.
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> buildTerminalGate;
  // A real Build only.
  std::optional<std::string> cancelFileURL;
  std::optional<AppOwnedBuildControlProjectionFenceHandle> controlProjectionFence;
  bool wasCancelledBeforeLaunch = false;
  bool hasObservedStarted = false;
  std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase;
  std::vector<std::function<void(const OverviewServerActionDispatchResult&)>> cancellationSettlementCompletions;
};
struct AppOwnedBuildLifecycleCommand {
  AppOwnedBuildExecutionOwner owner;
  // The Start's or Restart's phase that launched the command.
  std::optional<std::string> lifecyclePhaseID;
  TaskHandle task;
  // Opened at the Build's first terminal phase, or when the record is finished.
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> buildTerminalGate;
  std::optional<std::string> cancelFileURL;
  std::optional<AppOwnedBuildControlProjectionFenceHandle> controlProjectionFence;
  bool isCancellationRequested = false;
  bool isPostBuildServerStopRequested = false;
  bool isPostBuildServerStopCancellationMarkerConfirmed = false;
  bool wasCancelledBeforeLaunch = false;
  // The first terminal phase the engine reported for this owner's Build; never changed once set.
  std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase;
  // Callers of a Stop waiting for the Build's outcome; each is answered exactly once.
  std::vector<std::function<void(const OverviewServerActionDispatchResult&)>> cancellationSettlementCompletions;
};

// What a Stop that waited for an app-owned Build gets, from the Build's outcome.
OverviewServerActionDispatchResult appOwnedBuildCancellationSettlement(
    const std::optional<AppOwnedBuildExecutionPhase>& terminalPhase, bool wasCancelledBeforeLaunch,
    const std::string& unconfirmedMessage);

// The time in which a remote Stop of the lifecycle key applies to the owner's Build.
struct AppOwnedBuildRemoteIntentWindow {
  std::string ownerID;
  std::int64_t startedAtUnixMs = 0;
  std::optional<std::int64_t> endedAtUnixMs;
  std::optional<AppOwnedBuildExecutionPhase> terminalPhase;
  bool operator==(const AppOwnedBuildRemoteIntentWindow&) const = default;
};

// A foreground operation's hold on its project's Build Accelerator: the lease, and the background
// tasks it cancelled and waits for.
struct BuildAcceleratorForegroundOperation {
  BuildAcceleratorForegroundOperationLease lease;
  TaskHandle inspectionTask;
  TaskHandle profileTask;
  TaskHandle preloadTask;
  // Set once the lease release was handed to the task that waits for the background work.
  bool defersLeaseReleaseUntilPrerequisitesSettle = false;
  std::vector<TaskHandle> backgroundTasks() const {
    std::vector<TaskHandle> tasks;
    for (const auto& task : {inspectionTask, profileTask, preloadTask})
      if (task) tasks.push_back(task);
    return tasks;
  }
};

// Per-project operations in flight.
// A maintenance Clean or Full clean of a project's IDE build output, and its step progress.
enum class IDEProjectMaintenanceAction { clean, fullClean };
struct IDEMaintenanceProgressState {
  IDEProjectMaintenanceAction action = IDEProjectMaintenanceAction::clean;
  std::string message;
  int stepIndex = 0;
  int stepCount = 1;
  bool operator==(const IDEMaintenanceProgressState&) const = default;
};
// One Web Resources run of a project; only the run holding `id` may retire it.
struct ProjectWebResourcesOperation {
  std::string id;
  TaskHandle task;
  std::optional<std::string> cancelFileURL;  // none for a dry run
  // A stop was asked for, or the run ended without proof that its processes are gone.
  bool isStopping = false;
};

// The account's records shown by the account screens.
struct AccountLegalDocumentsResponse {
  bool operator==(const AccountLegalDocumentsResponse&) const = default;
};
enum class AccountLegalDocumentDisplayState { current, offlineCopy, updatedReviewRequired };
struct AccountPasskeyCredentialSummary {
  std::string id;
  bool operator==(const AccountPasskeyCredentialSummary&) const = default;
};
struct AccountProfileDetailsResponse {
  bool operator==(const AccountProfileDetailsResponse&) const = default;
};
enum class AccountProfileOperationState { idle, saving };
struct AccountLoginSecuritySession {
  std::string id;
  bool operator==(const AccountLoginSecuritySession&) const = default;
};
struct AccountLoginSecurityEvent {
  std::string id;
  bool operator==(const AccountLoginSecurityEvent&) const = default;
};
struct AccountProfilePhotoIdentity {
  std::string revision;
  bool operator==(const AccountProfilePhotoIdentity&) const = default;
};
enum class AccountPasswordRecoveryOperationState { idle, requesting, emailSent };

// The user's devices and clone requests.
struct AccountDevice {
  std::string id;
  std::string name;
  bool operator==(const AccountDevice&) const = default;
};
struct AccountDeviceCloneRequest {
  std::string id;
  bool operator==(const AccountDeviceCloneRequest&) const = default;
};
enum class AccountDeviceConnectionState { inactive, securing, ready, retryableFailure };

// Interim: the private account stores keep their items in memory only.
struct StoredAccountSession {
  std::string accessToken;
  std::string expiresAt;
  std::optional<std::string> refreshToken;
  std::optional<std::string> refreshExpiresAt;
  std::string serverOrigin;
  bool operator==(const StoredAccountSession&) const = default;
};

enum class PrivateStoreMode { fileSystem, keychain, inMemory };

class AccountSessionStore {
 public:
  inline static const std::string defaultService = "com.dunmere.velmora.account-session";
  inline static const std::string defaultAccount = "default";
  AccountSessionStore(std::string service, std::string account, PrivateStoreMode mode)
      : service_(std::move(service)), account_(std::move(account)), mode_(mode) {}
  std::expected<std::optional<StoredAccountSession>, std::string> readSession() const { return session_; }
  std::expected<void, std::string> writeSession(const StoredAccountSession& session) {
    session_ = session;
    return {};
  }
  std::expected<bool, std::string> deleteSession(const StoredAccountSession& ifCurrent) {
    if (session_ != ifCurrent) return false;
    session_.reset();
    return true;
  }
  PrivateStoreMode mode() const { return mode_; }

 private:
  std::string service_;
  std::string account_;
  PrivateStoreMode mode_;
  std::optional<StoredAccountSession> session_;
};

class AccountRegistrationContinuationStore {
 public:
  inline static const std::string defaultService = "com.dunmere.velmora.registration-continuation";
  inline static const std::string defaultAccount = "default";
  AccountRegistrationContinuationStore(std::string service, std::string account, PrivateStoreMode mode) : mode_(mode) {
    (void)service;
    (void)account;
  }
  PrivateStoreMode mode() const { return mode_; }

 private:
  PrivateStoreMode mode_;
};

// The server login passwords, one per IDE entry id. In memory only, or as items of the keychain's
// stand-in (platform/secret_store.hpp: one owner-only file per account under
// "$HOME/Library/Keychains/Velmora/<service>", replaced atomically and never through a link).
class LoginProbeCredentialStore {
 public:
  inline static const std::string defaultService = "com.dunmere.velmora.login-probe";
  // The file forms keep their items below `homeDirectory` (by default the HOME of the process).
  LoginProbeCredentialStore(std::string service, PrivateStoreMode mode, std::optional<std::string> homeDirectory = {});
  std::expected<std::optional<std::string>, std::string> readPassword(const std::string& account) const;
  std::expected<void, std::string> writePassword(const std::string& account, const std::string& password);
  std::expected<void, std::string> deletePassword(const std::string& account);
  PrivateStoreMode mode() const { return mode_; }

 private:
  PrivateStoreMode mode_;
  std::string service_;
  platform::SecretStore items_;
  std::map<std::string, std::string> passwords_;
};

class AccountDeviceIdentityStore {
 public:
  inline static const std::string defaultKey = "Velmora.accountDeviceID";
  AccountDeviceIdentityStore(std::shared_ptr<UserDefaults> defaults, std::string key = defaultKey)
      : defaults_(std::move(defaults)), key_(std::move(key)) {}
  std::optional<std::string> storedDeviceID() const;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::string key_;
};

// Interim: no account client can be built yet, so every caller takes its
// own path without a client.
enum class AccountRuntimeMode { stableProduction, localDevelopment, disabled };
enum class AccountOriginAccessPolicy { production, literalLoopbackDevelopment, disabled };
struct AccountClientUnavailable {
  std::string description = "The account service is not available in this build.";
};
class AccountClient {};
using AccountClientFactory = std::function<std::expected<std::shared_ptr<AccountClient>, AccountClientUnavailable>(
    const std::string& serverURL)>;
AccountClientFactory unavailableAccountClientFactory();

// The account server's state of a relay channel (Webex, Teams) for the signed-in account.
enum class AccountSecurityRelayChannelStatus { enabled, disabled, unavailable };
// The relay channels as the switches name them.
enum class ServerLifecycleNotificationChannel { webex, teams };

// Interim: the Telegram binding stays disconnected; its store writes nothing.
enum class TelegramNotificationBindingPhase { disconnected, cleanupPending, pending, connected, expired, notFound };
struct TelegramNotificationBindingState {
  TelegramNotificationBindingPhase phase = TelegramNotificationBindingPhase::disconnected;
  bool enabled = false;
  bool webexEnabled = false;
  bool teamsEnabled = false;
  std::string serverURL;
  std::string clientID;
  std::string bindingID;
  std::string deepLink;
  std::string expiresAt;
  std::string chatIDPreview;
  std::string telegramUser;
  std::string configPath;
  std::string statePath;
  std::optional<std::string> machineFingerprint;
  std::optional<std::int64_t> lastUpdatedUnixMs;
  std::optional<std::string> lastError;
  bool operator==(const TelegramNotificationBindingState&) const = default;

  bool isConfigured() const { return phase == TelegramNotificationBindingPhase::connected; }
  bool showsProjectCompanyCustomization() const { return enabled && isConfigured(); }
  bool hasEnabledServerLifecycleChannel() const { return (isConfigured() && enabled) || webexEnabled || teamsEnabled; }
  bool hasEnabledServerRelayLifecycleChannel() const { return webexEnabled || teamsEnabled; }
};

class TelegramNotificationBindingStore {
 public:
  explicit TelegramNotificationBindingStore(std::string rootDirectory) : rootDirectory_(std::move(rootDirectory)) {}
  const std::string& rootDirectory() const { return rootDirectory_; }
  TelegramNotificationBindingState loadState() const;
  std::expected<TelegramNotificationBindingState, std::string> reconcileRelayOnlyAccountDeviceIdentity(
      const std::string& serverURL, const std::string& clientID) const;
  // The generated monitoring configuration exists only while a binding does; with none there is
  // nothing to rewrite, and each push succeeds without a write.
  std::expected<void, std::string> syncMonitoringCompanyOverrides(const std::map<std::string, std::string>& overrides);
  std::expected<void, std::string> syncMonitoringDetailedMessageOverrides(const std::map<std::string, bool>& overrides);
  std::expected<void, std::string> syncMonitoringNotificationDeliveryOverrides(
      const std::map<std::string, bool>& overrides);

 private:
  std::string rootDirectory_;
};

class TelegramRemoteActionJournal {
 public:
  explicit TelegramRemoteActionJournal(std::string rootDirectory) : rootDirectory_(std::move(rootDirectory)) {}
  const std::string& rootDirectory() const { return rootDirectory_; }

 private:
  std::string rootDirectory_;
};

struct RemoteLifecycleExecutionLane {};
struct RemoteLifecyclePostTerminalReconciliationLane {};
struct AccountDeviceSessionWireState {};

namespace TelegramRelayEndpointResolver {
// The production service address is a setting a distribution build sets (VELMORA_ACCOUNT_ORIGIN of
// the build); it is empty unless set, and no built-in address exists.
std::string productionServerURL();
// The production address; fails while it is not set (no override of it is read yet).
std::expected<std::string, std::string> resolve(const std::map<std::string, std::string>& environment);
}  // namespace TelegramRelayEndpointResolver

// Interim: typed clients that keep the runner they are given.
struct EngineRunnerHolder {
  explicit EngineRunnerHolder(std::shared_ptr<EngineCommandRunner> runner) : runner(std::move(runner)) {}
  std::shared_ptr<EngineCommandRunner> runner;
};

}  // namespace velmora::mac
