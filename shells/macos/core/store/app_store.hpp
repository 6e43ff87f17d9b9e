#pragma once
// `AppStore`: the app's one observable store and the composition root of its feature controllers.
// Every window, page and the tray menu read its published state and call its operations, or those
// of the controller they show (`sql()`, `database()`, …); it is built once per process, builds the
// controllers and answers their neighbours' calls, holds every engine client and local store,
// starts and stops the monitoring that discovery's process scan and passes follow, and winds its
// work down when the app quits. What it does itself is that composition: the polling it starts, the
// termination, the rows' hand-off to every controller and the guards every controller asks.
//
// Everything here runs on the main actor. Background work is a task on that actor that holds the
// store weakly; engine runs proceed on threads of their own and hand their results back to the
// actor, where each is checked against the current signature, generation or token before it is
// applied. The later subsystems are interfaces from the start (store_hooks.hpp), answered until
// they land as if their work never ran (predicates false, queries none or empty).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex_sessions/codex_session_controller.hpp"
#include "ide_config/ide_window_matching.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "remote_control/remote_lifecycle_progress_reporter.hpp"
#include "store/account/account_access.hpp"
#include "store/account/account_controller.hpp"
#include "store/account/account_legal_documents.hpp"
#include "store/account/account_login_security.hpp"
#include "store/account/account_passkey_management.hpp"
#include "store/account/account_profile.hpp"
#include "store/account/account_security_notification_polling.hpp"
#include "store/agent_guidance/agent_guidance_controller.hpp"
#include "store/apd_access/apd_access_controller.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/command_grid/command_grid_controller.hpp"
#include "store/database/database_controller.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "store/device_snapshot/device_snapshot_controller.hpp"
#include "store/devices/devices_controller.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "store/failure_alerts.hpp"
#include "store/fast_server_mode/fast_server_mode_controller.hpp"
#include "store/foreground_command/foreground_command_controller.hpp"
#include "store/ide_engine_settings/ide_engine_settings_controller.hpp"
#include "store/ide_login/ide_login_controller.hpp"
#include "store/ide_maintenance/ide_maintenance_controller.hpp"
#include "store/ide_preferences/ide_preferences_controller.hpp"
#include "store/ide_sessions/ide_sessions_controller.hpp"
#include "store/lightweight_ide/lightweight_ide_controller.hpp"
#include "store/minimal_ui_theme/minimal_ui_theme_controller.hpp"
#include "store/mutation_policies.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/project_clone/project_clone_controller.hpp"
#include "store/project_delete/project_delete_controller.hpp"
#include "store/project_import/project_import_controller.hpp"
#include "store/published_state.hpp"
#include "store/refresh_results.hpp"
#include "store/remote_lifecycle/remote_lifecycle_controller.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "store/server_memory/server_memory_controller.hpp"
#include "store/sql/sql_controller.hpp"
#include "store/store_account_state.hpp"
#include "store/store_hooks.hpp"
#include "store/store_host.hpp"
#include "store/store_polling_state.hpp"
#include "store/web_resources/web_resources_controller.hpp"
#include "support/cancel_markers.hpp"
#include "support/notification_center.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"

namespace velmora::mac {

class SpotlightIndexingController;

// The store is its parts: the published state first (its change publisher outlives every
// property), the host's facts, then one part per concern, each holding that concern's state, its
// types and the accessors that touch only it. The operations that read or change more than one
// part are declared below, in a section per concern. Every part is used on the main actor only,
// as the store is.
class AppStore : public AppStorePublishedState,
                 public AppStoreHost,
                 public AppStorePollingState,
                 public AppStoreAccountState,
                 public std::enable_shared_from_this<AppStore> {
  // ---- Construction and release -----------------------------------------------------------------
 public:
  // Builds the store: the one-time import of the earlier app's data, the preferences, the
  // remembered discovery entries, and the few tasks that start at once.
  static std::shared_ptr<AppStore> make(AppStoreDependencies dependencies);
  ~AppStore();
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;
  bool isLocalWorkspaceMode() const { return isLocalWorkspaceMode_; }
  bool allowsLiveWorkspaceOperations() const { return allowsLiveWorkspaceOperations_; }
  const std::shared_ptr<ProcessScannerClient>& scanner() const { return scanner_; }

 private:
  explicit AppStore(AppStoreDependencies dependencies);
  void initialize(AppStoreDependencies& dependencies);

  // ---- Published state: the sections, the display setters and the setters that run side effects ---
 public:
  // The properties are those of `AppStorePublishedState`; these setters run side effects.
  void setIsProcessTopologyAuthoritative(bool value);
  void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries);
  void setAccountAuthState(AccountAuthState state);
  void setApplicationAppearanceMode(ApplicationAppearanceMode mode);
  void setOverviewResourceTotalsMode(OverviewResourceTotalsMode mode);

 private:
  void runLifecycleProjectionRefresh();

  // ---- Stored preferences read when the store is built ------------------------------------------
 public:
  static std::set<std::string> loadKnownIDEEntryIDs(const UserDefaults& defaults);

 private:
  void loadPreferences();

  // ---- Process polling --------------------------------------------------------------------------
 public:
  // Monitoring of the root and Application starts (or follows a changed target): every concern that
  // runs while monitoring does starts, and discovery scans and discovers the context.
  void startProcessPolling(const std::string& projectRoot, const std::string& applicationName);
  void updateProcessPollingContext(const std::string& projectRoot, const std::string& applicationName);

 private:
  // The next scan rebuilds the process picture (after a changed Application or environment).
  void restartProcessPresentation();
  static Async<void> apdAccessSchedule(std::weak_ptr<AppStore> weak, TaskHandle task);

  // ---- The discovered rows' hand-off, the validated roots, a Build's cancel marker ---------------
  // (The rows as the pages read them are discovery's: `discovery().projectsIDEs()` and the like.)
 public:
  // A private folder for one Build's cancel marker; the marker path inside it (not created).
  std::expected<std::string, std::string> newProjectBuildCancelFileURL() const;
  void publishValidatedProjectRoots(std::set<std::string> roots);
  // The controller that validated roots are passed to; held weakly.
  std::weak_ptr<SpotlightIndexingController> spotlightProjectDeletionLifecycleHandler;

 private:
  // Every concern that keeps per-row state takes the reconciled rows.
  void handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries);

  // ---- Application services and termination -----------------------------------------------------
 public:
  void stopProcessPolling();
  void startApplicationServicesIfNeeded();
  void setApplicationActive(bool active);
  // Runs `completion` on the actor once termination is prepared.
  void prepareForApplicationTermination(std::function<void()> completion);

 private:
  // The work tied to one discovery context, cancelled when the context changes or monitoring stops.
  void cancelDiscoveryContextWork();
  // The quit's one task; a second request waits for it.
  TaskHandle applicationTerminationTask_;
  static Async<void> terminationTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                         std::vector<TaskHandle> collected, std::vector<TaskHandle> themeTasks,
                                         TaskHandle preloadTask);
  void writeReleaseCancelMarkers();

  // ---- Cross-concern guards: may a project's files change, and what holds the project now -------
 public:
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const;
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const;
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const {
    return automaticProjectMutationExclusions_;
  }
  // What holds the project now: the work that scheduled reconciliations wait for.
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const;

  // ---- Per-IDE keys ------------------------------------------------------------------------------
 public:
  static std::string configurationScopeKey(const IdeDiscoveryEntry& entry);
  // The entry's project key, or its trimmed id in lower case when it has none.
  static std::string ideKey(const IdeDiscoveryEntry& entry);
  std::string projectCloneKey(const IdeDiscoveryEntry& entry) const { return ideKey(entry); }
  std::string projectDeleteKey(const IdeDiscoveryEntry& entry) const { return ideKey(entry); }

  // ---- Project delete: what the store does around the controller's run -------------------------
 public:
  // Forgets a removed project everywhere the store remembers it.
  void removeDeletedIDEProject(const ProjectDeleteConfirmation& confirmation);

  // ---- Lifecycle projection ---------------------------------------------------------------------
 public:
  std::uint64_t lifecycleActionProjectionRevision() const { return lifecycleActionProjectionRevision_; }

 private:
  // Re-projects this Mac's lifecycle state after a change of the safety availabilities or of the
  // starting and restarting servers.
  void scheduleLifecycleActionProjectionSync();

  // ---- The later subsystems: the interfaces their controllers will implement -------------------
 public:
  // Called with each hook's name when a member of a later subsystem runs (tests record the order).
  std::function<void(std::string_view)> hookObserver;
  AgentGuidancePageHooks& agentGuidancePage() { return *agentGuidancePageHooks_; }
  AccountHooks& account() { return *accountHooks_; }
  const AccountHooks& account() const { return *accountHooks_; }
  DeviceHooks& devices() { return *deviceHooks_; }
  const DeviceHooks& devices() const { return *deviceHooks_; }
  DeviceTransferHooks& deviceTransfer() { return *deviceTransferHooks_; }

 private:
  void noteHook(std::string_view name) const {
    if (hookObserver) hookObserver(name);
  }
  // Until a subsystem lands, the stand-in answers for it.
  std::unique_ptr<PendingLaterSubsystems> pendingLaterSubsystems_;
  AgentGuidancePageHooks* agentGuidancePageHooks_ = nullptr;
  NotificationHooks* notificationHooks_ = nullptr;
  AccountHooks* accountHooks_ = nullptr;
  DeviceHooks* deviceHooks_ = nullptr;
  DeviceTransferHooks* deviceTransferHooks_ = nullptr;
  // The notification start-up's tasks, cancelled at release.
  std::vector<TaskHandle> notificationTasks_;

  // ---- The controllers: each concern's state, operations, engine runs and polling ---------------
  // Their accessors, then the members that hold them, each after the store's side of its
  // neighbours (app_store.cpp builds them; app_store_neighbours.hpp declares the neighbours, the
  // app_store_*_neighbours.cpp files answer them).
 public:
  ForegroundCommandController& foreground() { return *foreground_; }
  const ForegroundCommandController& foreground() const { return *foreground_; }
  SqlController& sql() { return *sql_; }
  const SqlController& sql() const { return *sql_; }
  DatabaseController& database() { return *database_; }
  const DatabaseController& database() const { return *database_; }
  ServerMemoryController& serverMemory() { return *serverMemory_; }
  const ServerMemoryController& serverMemory() const { return *serverMemory_; }
  WebResourcesController& webResources() { return *webResources_; }
  const WebResourcesController& webResources() const { return *webResources_; }
  ProjectCloneController& projectClone() { return *projectClone_; }
  const ProjectCloneController& projectClone() const { return *projectClone_; }
  ProjectDeleteController& projectDelete() { return *projectDelete_; }
  const ProjectDeleteController& projectDelete() const { return *projectDelete_; }
  ProjectImportController& projectImport() { return *projectImport_; }
  const ProjectImportController& projectImport() const { return *projectImport_; }
  LightweightIDEController& lightweightIDE() { return *lightweightIDE_; }
  const LightweightIDEController& lightweightIDE() const { return *lightweightIDE_; }
  MinimalUIThemeController& minimalUITheme() { return *minimalUITheme_; }
  const MinimalUIThemeController& minimalUITheme() const { return *minimalUITheme_; }
  FastServerModeController& fastServerMode() { return *fastServerMode_; }
  const FastServerModeController& fastServerMode() const { return *fastServerMode_; }
  AgentGuidanceController& agentGuidance() { return *agentGuidance_; }
  const AgentGuidanceController& agentGuidance() const { return *agentGuidance_; }
  IDEEngineSettingsController& ideEngineSettings() { return *ideEngineSettings_; }
  const IDEEngineSettingsController& ideEngineSettings() const { return *ideEngineSettings_; }
  IDEMaintenanceController& ideMaintenance() { return *ideMaintenance_; }
  const IDEMaintenanceController& ideMaintenance() const { return *ideMaintenance_; }
  BuildAcceleratorController& buildAccelerator() { return *buildAccelerator_; }
  const BuildAcceleratorController& buildAccelerator() const { return *buildAccelerator_; }
  // The discovered projects: discovery passes, enrichment, toolchains and admissions.
  DiscoveryController& discovery() { return *discovery_; }
  const DiscoveryController& discovery() const { return *discovery_; }
  IDESessionsController& ideSessions() { return *ideSessions_; }
  const IDESessionsController& ideSessions() const { return *ideSessions_; }
  // The project Builds, Cleans and Full cleans and the server-start Builds.
  ProjectBuildsController& projectBuilds() { return *projectBuilds_; }
  const ProjectBuildsController& projectBuilds() const { return *projectBuilds_; }
  // The server actions (admission, phases, queued requests, the run) and the proofs, readiness
  // refreshes and login proofs of a running server, and what the cards show of it.
  ServerLifecycleController& serverLifecycle() { return *serverLifecycle_; }
  const ServerLifecycleController& serverLifecycle() const { return *serverLifecycle_; }
  // The command grid's templates and the process rows' Terminate.
  CommandGridController& commandGrid() { return *commandGrid_; }
  const CommandGridController& commandGrid() const { return *commandGrid_; }
  // The user's per-IDE choices.
  IDEPreferencesController& idePreferences() { return *idePreferences_; }
  const IDEPreferencesController& idePreferences() const { return *idePreferences_; }
  // The server login of each IDE entry.
  IDELoginSettingsController& ideLogin() { return *ideLogin_; }
  const IDELoginSettingsController& ideLogin() const { return *ideLogin_; }
  APDAccessController& apdAccess() { return *apdAccess_; }
  const APDAccessController& apdAccess() const { return *apdAccess_; }
  NotificationsController& notifications() { return *notifications_; }
  const NotificationsController& notifications() const { return *notifications_; }
  // A remote Start, Stop or Restart from another device or Telegram, and what settles after it.
  RemoteLifecycleController& remoteLifecycle() { return *remoteLifecycle_; }
  const RemoteLifecycleController& remoteLifecycle() const { return *remoteLifecycle_; }
  // The account session: the state machine, sign-in and sign-out, and the authenticated client.
  AccountController& accountSession() { return *account_; }
  const AccountController& accountSession() const { return *account_; }
  // The Terms of Use and Privacy Policy of the sign-in screens.
  AccountLegalDocumentsController& accountLegal() { return *accountLegal_; }
  const AccountLegalDocumentsController& accountLegal() const { return *accountLegal_; }
  // The signed-in account's access: the gate's status reads and actions.
  AccountAccessController& accountAccess() { return *accountAccess_; }
  const AccountAccessController& accountAccess() const { return *accountAccess_; }
  // The profile sheet's details, names and photo.
  AccountProfileController& accountProfileSettings() { return *accountProfile_; }
  const AccountProfileController& accountProfileSettings() const { return *accountProfile_; }
  // The account's sign-in sessions and security events.
  AccountLoginSecurityController& accountLoginSecurity() { return *accountLoginSecurity_; }
  const AccountLoginSecurityController& accountLoginSecurity() const { return *accountLoginSecurity_; }
  // The account's passkeys and the offer after a registration.
  AccountPasskeyManagementController& accountPasskeys() { return *accountPasskeys_; }
  const AccountPasskeyManagementController& accountPasskeys() const { return *accountPasskeys_; }
  // The account's security notifications shown as system notifications.
  AccountSecurityNotificationPolling& accountSecurityNotifications() { return *accountSecurityNotifications_; }
  const AccountSecurityNotificationPolling& accountSecurityNotifications() const {
    return *accountSecurityNotifications_;
  }
  // The account's devices: registration of this Mac, the list, rename and unlink.
  DevicesController& accountDeviceServices() { return *devices_; }
  const DevicesController& accountDeviceServices() const { return *devices_; }
  // What this Mac's device snapshot says of its projects, and the launch fence of an app-owned Build.
  DeviceSnapshotController& deviceSnapshot() { return *deviceSnapshot_; }
  const DeviceSnapshotController& deviceSnapshot() const { return *deviceSnapshot_; }
  // Device-to-device clones: requests, peer trust, the source side and the chunked transfer.
  DeviceCloneController& accountDeviceClones() { return *deviceClones_; }
  const DeviceCloneController& accountDeviceClones() const { return *deviceClones_; }
  // The app's pairing dialog; without one every peer confirmation counts as cancelled.
  void setAccountClonePairingPrompt(std::shared_ptr<AccountClonePairingPrompting> prompt);

 private:
  // What every controller shares, then each controller after the store's side of its neighbours.
  class ForegroundCommandNeighbours;
  class SqlNeighbours;
  class DatabaseNeighbours;
  class ServerMemoryNeighbours;
  class WebResourcesNeighbours;
  class ProjectImportNeighbours;
  class ProjectCloneNeighbours;
  class ProjectDeleteNeighbours;
  class LightweightIDENeighbours;
  class MinimalUIThemeNeighbours;
  class FastServerModeNeighbours;
  class AgentGuidanceNeighbours;
  class IDEMaintenanceNeighbours;
  class IDEEngineSettingsNeighbours;
  class APDAccessNeighbours;
  class BuildAcceleratorNeighbours;
  class DiscoveryNeighbours;
  class IDESessionsNeighbours;
  class ProjectBuildsNeighbours;
  class ServerLifecycleNeighbours;
  class CommandGridNeighbours;
  class IDEPreferencesNeighbours;
  class IDELoginSettingsNeighbours;
  class NotificationsNeighbours;
  class RemoteLifecycleNeighbours;
  class AccountNeighbours;
  class AccountLegalNeighbours;
  class AccountAccessNeighbours;
  class AccountProfileNeighbours;
  class AccountLoginSecurityNeighbours;
  class AccountPasskeyNeighbours;
  class AccountSecurityNotificationNeighbours;
  class DevicesNeighbours;
  class DeviceSnapshotNeighbours;
  class DeviceCloneNeighbours;
  std::unique_ptr<StoreContext> context_;
  // The store's own tasks: the termination, the APD refresh schedule, the notification start-up.
  std::unique_ptr<TaskGroup> storeTasks_;
  // Held before the other controllers, so it goes after them, as its lanes always did.
  std::unique_ptr<RemoteLifecycleNeighbours> remoteLifecycleNeighbours_;
  std::unique_ptr<RemoteLifecycleController> remoteLifecycle_;
  std::unique_ptr<ForegroundCommandNeighbours> foregroundNeighbours_;
  std::unique_ptr<ForegroundCommandController> foreground_;
  std::unique_ptr<SqlNeighbours> sqlNeighbours_;
  std::unique_ptr<SqlController> sql_;
  std::unique_ptr<DatabaseNeighbours> databaseNeighbours_;
  std::unique_ptr<DatabaseController> database_;
  std::unique_ptr<ServerMemoryNeighbours> serverMemoryNeighbours_;
  std::unique_ptr<ServerMemoryController> serverMemory_;
  std::unique_ptr<WebResourcesNeighbours> webResourcesNeighbours_;
  std::unique_ptr<WebResourcesController> webResources_;
  std::unique_ptr<ProjectImportNeighbours> projectImportNeighbours_;
  std::unique_ptr<ProjectImportController> projectImport_;
  std::unique_ptr<ProjectCloneNeighbours> projectCloneNeighbours_;
  std::unique_ptr<ProjectCloneController> projectClone_;
  std::unique_ptr<ProjectDeleteNeighbours> projectDeleteNeighbours_;
  std::unique_ptr<ProjectDeleteController> projectDelete_;
  std::unique_ptr<LightweightIDENeighbours> lightweightIDENeighbours_;
  std::unique_ptr<LightweightIDEController> lightweightIDE_;
  std::unique_ptr<MinimalUIThemeNeighbours> minimalUIThemeNeighbours_;
  std::unique_ptr<MinimalUIThemeController> minimalUITheme_;
  std::unique_ptr<FastServerModeNeighbours> fastServerModeNeighbours_;
  std::unique_ptr<FastServerModeController> fastServerMode_;
  std::unique_ptr<AgentGuidanceNeighbours> agentGuidanceNeighbours_;
  std::unique_ptr<AgentGuidanceController> agentGuidance_;
  std::unique_ptr<IDEMaintenanceNeighbours> ideMaintenanceNeighbours_;
  std::unique_ptr<IDEMaintenanceController> ideMaintenance_;
  std::unique_ptr<IDEEngineSettingsNeighbours> ideEngineSettingsNeighbours_;
  std::unique_ptr<IDEEngineSettingsController> ideEngineSettings_;
  std::unique_ptr<APDAccessNeighbours> apdAccessNeighbours_;
  std::unique_ptr<APDAccessController> apdAccess_;
  std::unique_ptr<BuildAcceleratorNeighbours> buildAcceleratorNeighbours_;
  std::unique_ptr<BuildAcceleratorController> buildAccelerator_;
  std::unique_ptr<DiscoveryNeighbours> discoveryNeighbours_;
  std::unique_ptr<DiscoveryController> discovery_;
  std::unique_ptr<IDESessionsNeighbours> ideSessionsNeighbours_;
  std::unique_ptr<IDESessionsController> ideSessions_;
  std::unique_ptr<ProjectBuildsNeighbours> projectBuildsNeighbours_;
  std::unique_ptr<ProjectBuildsController> projectBuilds_;
  std::unique_ptr<ServerLifecycleNeighbours> serverLifecycleNeighbours_;
  std::unique_ptr<ServerLifecycleController> serverLifecycle_;
  std::unique_ptr<CommandGridNeighbours> commandGridNeighbours_;
  std::unique_ptr<CommandGridController> commandGrid_;
  std::unique_ptr<IDEPreferencesNeighbours> idePreferencesNeighbours_;
  std::unique_ptr<IDEPreferencesController> idePreferences_;
  std::unique_ptr<IDELoginSettingsNeighbours> ideLoginNeighbours_;
  std::unique_ptr<IDELoginSettingsController> ideLogin_;
  std::unique_ptr<NotificationsNeighbours> notificationsNeighbours_;
  std::unique_ptr<NotificationsController> notifications_;
  std::unique_ptr<AccountNeighbours> accountNeighbours_;
  std::unique_ptr<AccountController> account_;
  std::unique_ptr<AccountLegalNeighbours> accountLegalNeighbours_;
  std::unique_ptr<AccountLegalDocumentsController> accountLegal_;
  std::unique_ptr<AccountAccessNeighbours> accountAccessNeighbours_;
  std::unique_ptr<AccountAccessController> accountAccess_;
  std::unique_ptr<AccountProfileNeighbours> accountProfileNeighbours_;
  std::unique_ptr<AccountProfileController> accountProfile_;
  std::unique_ptr<AccountLoginSecurityNeighbours> accountLoginSecurityNeighbours_;
  std::unique_ptr<AccountLoginSecurityController> accountLoginSecurity_;
  std::unique_ptr<AccountPasskeyNeighbours> accountPasskeyNeighbours_;
  std::unique_ptr<AccountPasskeyManagementController> accountPasskeys_;
  std::unique_ptr<AccountSecurityNotificationNeighbours> accountSecurityNotificationNeighbours_;
  std::unique_ptr<AccountSecurityNotificationPolling> accountSecurityNotifications_;
  std::unique_ptr<DevicesNeighbours> devicesNeighbours_;
  std::unique_ptr<DevicesController> devices_;
  std::unique_ptr<DeviceSnapshotNeighbours> deviceSnapshotNeighbours_;
  std::unique_ptr<DeviceSnapshotController> deviceSnapshot_;
  std::unique_ptr<DeviceCloneNeighbours> deviceCloneNeighbours_;
  std::unique_ptr<DeviceCloneController> deviceClones_;

  // ---- Codex sessions ---------------------------------------------------------------------------
 public:
  // The one controller of the Codex sessions in "$HOME/.codex", for the store's lifetime; its
  // published changes are announced through the store's publisher.
  CodexSessionController& codexSessions() const { return *codexSessions_; }
  // The two switches of the Codex overview, kept by the controller (Settings binds them).
  bool showsCodexOverviewShortcuts() const { return codexSessions_->showsCodexOverviewShortcuts(); }
  void setShowsCodexOverviewShortcuts(bool shows) { codexSessions_->setShowsCodexOverviewShortcuts(shows); }
  bool showsCodexAutomationThreads() const { return codexSessions_->showsCodexAutomationThreads(); }
  void setShowsCodexAutomationThreads(bool shows) { codexSessions_->setShowsCodexAutomationThreads(shows); }
  // The Overview page says when it comes on screen and leaves it: the sessions refresh only then.
  bool isOverviewVisible() const { return codexSessions_->isOverviewVisible(); }
  void setOverviewVisible(bool visible) { codexSessions_->setOverviewVisible(visible); }

 private:
  std::shared_ptr<CodexSessionController> codexSessions_;

  // ---- The collaborators and the policies read at construction ----------------------------------
 private:
  // Collaborators.
  std::shared_ptr<EngineCommandRunner> runner_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::optional<std::string> runtimeCacheDirectoryOverride_;
  // Construction and policies.
  bool isLocalWorkspaceMode_ = false;
  bool allowsLiveWorkspaceOperations_ = false;
  AppStoreAutomaticProjectMutationPolicy::Exclusions automaticProjectMutationExclusions_;
  std::uint64_t lifecycleActionProjectionRevision_ = 0;
  NotificationCenter::Token customIDECompanyNameObserver_;

  friend struct AppStoreTestAccess;
};

}  // namespace velmora::mac
