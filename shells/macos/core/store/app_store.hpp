#pragma once
// `AppStore`: the app's one observable store. Every window, page and the tray menu read its
// published state and call its operations; it is built once per process, holds every engine client
// and local store, watches the machine's processes through a repeating engine scan, keeps the
// discovered projects current through the engine's discovery with a persistent cache, and winds its
// work down when the app quits.
//
// Everything here runs on the main actor. Background work is a task on that actor that holds the
// store weakly; engine runs proceed on threads of their own and hand their results back to the
// actor, where each is checked against the current signature, generation or token before it is
// applied. Members of later subsystems are present from the start: the ones not built yet are grouped
// by the work that owns them and answer as if that work never ran (predicates false, queries none or
// empty).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account_devices/account_device_records.hpp"
#include "engine_client/idea_build_monitor.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "engine_client/server_action_safety.hpp"
#include "engine_client/toolchain_discovery.hpp"
#include "ide_config/ide_membership.hpp"
#include "ide_config/lifecycle_membership_continuity.hpp"
#include "ide_config/refresh_schedules.hpp"
#include "ide_config/save_coordinators.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/overview_resource_totals.hpp"
#include "overview/overview_server_controls.hpp"
#include "platform/app_bundle.hpp"
#include "platform/user_defaults.hpp"
#include "preferences/appearance_preferences.hpp"
#include "runner/command_catalog.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/fast_server_mode.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "server_settings/server_launch_profile.hpp"
#include "store/app_store_dependencies.hpp"
#include "store/confirmations.hpp"
#include "store/mutation_policies.hpp"
#include "store/neighbour_services.hpp"
#include "store/published_state.hpp"
#include "support/actor_task.hpp"
#include "support/notification_center.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

class SpotlightIndexingController;

enum class ScannerRefreshResult { completed, busy, skipped };
enum class IDEMembershipRefreshResult { completed, busy, superseded, revisionChanged };

class AppStore : public AppStorePublishedState, public std::enable_shared_from_this<AppStore> {
 public:
  // Builds the store: the one-time import of the earlier app's data, the preferences, the
  // remembered discovery entries, and the few tasks that start at once.
  static std::shared_ptr<AppStore> make(AppStoreDependencies dependencies);
  ~AppStore();
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  MainActor& actor() const { return actor_; }
  UserDefaults& userDefaults() const { return *userDefaults_; }
  // Called with each hook's name when a member of a later subsystem runs (tests record the order).
  std::function<void(std::string_view)> hookObserver;

  // ---- Published state -------------------------------------------------------------------------
  // The properties are those of `AppStorePublishedState`; these setters run side effects.
  void setIsRunning(bool value);
  void setIsProcessTopologyAuthoritative(bool value);
  void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries);
  void setEnvironmentSaveCoordinator(IDEEnvironmentSaveCoordinator coordinator);
  void setApplicationPortSaveCoordinator(IDEApplicationPortSaveCoordinator coordinator);
  void setApplicationVMArgumentsSaveCoordinator(IDEApplicationVMArgumentsSaveCoordinator coordinator);
  void setOpeningIDEKeys(std::set<std::string> keys);
  void setBuildingProjectKeys(std::set<std::string> keys);
  void setCancellingProjectBuildKeys(std::set<std::string> keys);
  void setAppOwnedBuildExecutionCoordinator(AppOwnedBuildExecutionCoordinator coordinator);
  void setAppOwnedBuildLifecycleCommands(std::map<std::string, AppOwnedBuildLifecycleCommand> commands);
  void setDatabaseRestoreStates(std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState> states);
  void setAccountAuthState(AccountAuthState state);

  // ---- Sections and display preferences ---------------------------------------------------------
  void setApplicationAppearanceMode(ApplicationAppearanceMode mode);
  void setOverviewResourceTotalsMode(OverviewResourceTotalsMode mode);

  // ---- Process polling ----------------------------------------------------------------------------
  void startProcessPolling(const std::string& projectRoot, const std::string& applicationName);
  void updateProcessPollingContext(const std::string& projectRoot, const std::string& applicationName);
  void restartProcessPollingLoopForCadenceChange();
  void stopProcessPolling();
  std::uint64_t processPollingIntervalNanoseconds() const;

  // ---- IDE discovery and membership ----------------------------------------------------------------
  // The cache file path (the directory created); an error text when it cannot be made.
  std::expected<std::string, std::string> ideDiscoveryCachePath() const;
  std::expected<std::string, std::string> toolchainDiscoveryCachePath() const;
  std::vector<std::string> membershipExplicitProjectRoots(const std::string& configuredProjectRoot,
                                                          const std::vector<std::string>& additionalRoots) const;
  void requestImmediateCompleteIDEMembershipRefresh(const std::string& signature, std::uint64_t generation);
  std::vector<IdeDiscoveryEntry> overviewIDEs() const;
  std::vector<IdeDiscoveryEntry> overviewPresentationIDEs() const;
  std::vector<IdeDiscoveryEntry> projectsIDEs() const;
  std::optional<IdeDiscoveryEntry> exactIDEEntry(const std::string& projectRoot) const;
  static bool ideEntriesHaveSameVisibleState(const std::vector<IdeDiscoveryEntry>& a,
                                             const std::vector<IdeDiscoveryEntry>& b);
  void retireRemovedIDEMembershipPresentationHints(const std::set<std::string>& rootKeys);
  void rememberKnownIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void persistKnownIDEEntryIDs();
  static std::set<std::string> loadKnownIDEEntryIDs(const UserDefaults& defaults);
  std::set<std::string> validatedProjectRootKeys(const std::vector<IdeDiscoveryEntry>& entries) const;
  void reconcileValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries, IdeDiscoveryCoverage coverage);
  void addValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries);
  void removeValidatedProjectRoot(const std::string& projectRoot);
  void publishValidatedProjectRoots(std::set<std::string> roots);
  // The controller that validated roots are passed to; held weakly.
  std::weak_ptr<SpotlightIndexingController> spotlightProjectDeletionLifecycleHandler;

  // ---- Application services ------------------------------------------------------------------------
  void startApplicationServicesIfNeeded();
  void setApplicationActive(bool active);
  // Runs `completion` on the actor once termination is prepared.
  void prepareForApplicationTermination(std::function<void()> completion);

  // ---- Project mutation policies -------------------------------------------------------------------
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const;
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const;

  // ---- Per-IDE preferences and selections ------------------------------------------------------------
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const;
  void setSelectedApplicationName(const std::string& name, const IdeDiscoveryEntry& entry);
  std::string engineDisplayName(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> engineCompanyName(const IdeDiscoveryEntry& entry) const;
  void setDisplayName(const std::string& name, const IdeDiscoveryEntry& entry);
  void setCompanyName(const std::string& name, const IdeDiscoveryEntry& entry);
  bool setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry);
  bool openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const;
  bool setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry);
  bool setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry);
  std::optional<bool> detailedMessagesOverride(const IdeDiscoveryEntry& entry) const;
  std::optional<bool> notificationDeliveryOverride(const IdeDiscoveryEntry& entry) const;
  void applyAutomaticPowerSaveModeForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void applyAutomaticDetailedMessagesForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void applyAutomaticNotificationDeliveryForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void syncMonitoringCompanyOverrides(const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);
  void syncMonitoringDetailedMessageOverrides(
      const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);
  void syncMonitoringNotificationDeliveryOverrides(
      const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);
  void persistCustomIDEDisplayNames();
  void persistCustomIDECompanyNames();
  void persistSelectedIDEApplications();
  void persistIDEPowerSaveModes();
  void persistIDEDetailedMessages();
  void persistIDENotificationDelivery();
  static std::optional<bool> boolPreferenceValue(const std::optional<std::string>& text);
  // The per-IDE switch map of a key ("on"/"off" per IDE id).
  static std::map<std::string, std::string> loadIDESwitchMap(const UserDefaults& defaults, const std::string& key);
  static std::map<std::string, std::string> loadIDESkipProductModelVerificationModes(const UserDefaults& defaults);
  static std::map<std::string, std::string> loadIDESkipProductModelVerificationActivations(
      const UserDefaults& defaults);
  static std::set<std::string> loadIDELoginPasswordAccounts(const UserDefaults& defaults);
  static std::map<std::string, std::string> loadIDELoginPasswords(const std::set<std::string>& accounts,
                                                                  const LoginProbeCredentialStore& store);
  std::string loginUsername(const IdeDiscoveryEntry& entry) const;
  bool isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const;
  static std::string configurationScopeKey(const IdeDiscoveryEntry& entry);
  // The entry's project key, or its trimmed id in lower case when it has none.
  static std::string ideKey(const IdeDiscoveryEntry& entry);
  std::string closingIDEKey(const IdeDiscoveryEntry& entry) const { return ideKey(entry); }

  // ---- Alerts --------------------------------------------------------------------------------------
  std::optional<ServerActionSafetyAlert> presentedPlainServerActionAlert() const;
  void dismissServerActionAlert(const std::string& id);

  // ---- Devices and account (built here where this store needs it) ----------------------------------
  std::optional<AccountProfile> accountProfile() const;
  void presentAccountProfileSettings();
  bool recordFreshIDEDiscoveryAuthority();
  struct AbsenceMarkerResult {
    std::set<std::string> rootKeysWithEvidence;
    bool added = false;
  };
  // Without a device record: evidence for each key that a remembered or current entry has; no marker.
  AbsenceMarkerResult recordExactRootAccountDeviceAbsenceMarkers(const std::set<std::string>& rootKeys);
  std::string localDeviceDisplayName() const;
  std::uint64_t accountDeviceSnapshotEventCounter() const { return accountDeviceSnapshotEventCounter_; }
  std::uint64_t lifecycleActionProjectionRevision() const { return lifecycleActionProjectionRevision_; }
  // Tests start the counter near its end.
  void setAccountDeviceSnapshotEventCounterForTesting(std::uint64_t value) {
    accountDeviceSnapshotEventCounter_ = value;
  }

  // ---- Project and database operations (built here where this store needs it) ----------------------
  std::vector<std::string> h2CleanupCapabilityRefreshProjectRoots(const std::vector<IdeDiscoveryEntry>& entries) const;

  // ---- Server lifecycle actions: phases and queued requests ------------------------------------------
  // Opens the key's phase (markers, source identities); its id, or none for a dry run.
  std::optional<std::string> startOverviewServerLifecyclePhase(
      OverviewServerAction action, const std::string& lifecycleKey, bool dryRun,
      const std::optional<ServerActionSafetyTargetIdentity>& stopSourceIdentity,
      const std::optional<ServerActionSafetyTargetIdentity>& restartSourceIdentity);
  // Undoes the phase `lifecyclePhaseID` before its command was sent, if it is still the key's.
  void cancelOverviewServerLifecycleBeforeCommand(OverviewServerAction action, const std::string& lifecycleKey,
                                                  bool dryRun, const std::optional<std::string>& lifecyclePhaseID);
  bool canRunOverviewServerAction(OverviewServerAction action, const std::string& lifecycleKey) const;
  bool isOverviewServerLifecycleBusy(const std::string& lifecycleKey) const;
  const OverviewServerLifecyclePhases& overviewServerLifecyclePhases() const { return overviewServerLifecyclePhases_; }
  // Queues a Stop or Restart behind a starting server whose exact process is not known yet;
  // `request` carries the caller's fields, the binding, source phase and marker ownership are set
  // here. True when it queued.
  bool queueStartingServerActionIfNeeded(PendingStartingServerAction request, const std::string& lifecycleKey,
                                         const ServerActionSafetyAvailability& safetyAvailability,
                                         const std::optional<ServerActionSafetyTargetIdentity>& expectedIdentity);
  void supersedeQueuedServerAction(const std::string& lifecycleKey);
  // Binds the key's pending request to the exact process `expectedIdentity` (which the fence must
  // hold as current) as a deferred one. True when it did.
  bool promotePendingStartingServerActionToExactRetentionIfNeeded(
      const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
      DeferredServerActionWaitReason waitReason);
  // Ends the starting or restarting presentation once the exact process a deferred request waits
  // for runs.
  void releaseStartingPhaseForExactRetainedActionIfNeeded(const std::string& lifecycleKey);
  // Tests prove an identity directly (the proofs come with the safety checks).
  ServerActionSafetyIdentityFence& serverActionSafetyIdentityFenceForTesting() {
    return serverActionSafetyIdentityFence_;
  }
  void failDeferredServerAction(const std::string& lifecycleKey, const std::string& message);
  // Submits the key's deferred request once `allowedIdentity` is proven, or re-labels it as waiting
  // for the app's operation; true when it was handed to admission.
  bool runDeferredServerActionIfNeeded(const std::string& lifecycleKey,
                                       const ServerActionSafetyTargetIdentity& allowedIdentity);
  void failPendingStartingServerAction(const std::string& lifecycleKey, const std::string& message);
  // Ends the key's start watch, if it has one.
  void stopOverviewServerStartWatch(const std::string& lifecycleKey);
  void failAllPendingStartingServerActions(const std::string& message);
  void failAllDeferredServerActions(const std::string& message);
  // The overview groups of the key's servers: grouped with the entry an action targets, else with
  // every overview entry of that key.
  std::vector<OverviewIDEGroup> overviewServerGroups(const std::string& lifecycleKey) const;
  bool isOverviewServerLifecycleRunning(const std::string& lifecycleKey) const;
  bool isOverviewServerLifecycleReady(const std::string& lifecycleKey) const;
  // Clears the key's runtime install progress only for the run that owns it.
  void finishServerRuntimeInstallProgress(const std::string& lifecycleKey, const std::string& operationID);
  // Marks the key failed (never while its server is ready) or clears the mark.
  void setOverviewFailed(bool failed, const std::string& lifecycleKey);
  // Whether the exact process a Stop was admitted against is still the key's proven server.
  bool isOverviewStopSourceServerStillRunning(const std::string& lifecycleKey) const;
  bool isQueuedServerStopPending(const std::string& lifecycleKey) const;
  bool isQueuedServerRestartPending(const std::string& lifecycleKey) const;
  const std::map<std::string, PendingStartingServerAction>& pendingStartingServerActions() const {
    return pendingStartingServerActions_;
  }
  const DeferredServerActionQueue& deferredServerActions() const { return deferredServerActions_; }
  // Tests place a deferred request directly (promotion comes with the safety proofs).
  void setDeferredServerActionForTesting(const std::string& lifecycleKey, DeferredServerAction action) {
    deferredServerActions_.actionsByLifecycleKey.insert_or_assign(lifecycleKey, std::move(action));
  }

  // ---- Server lifecycle actions: admission, dispatch and the engine run -----------------------------
  // The caller's choices for one Start, Stop, Force Stop or Restart; the defaults are a card's press.
  struct OverviewServerActionRequest {
    std::string configPath;
    bool dryRun = false;
    std::optional<ZedorizidLoginProbeCredentials> loginCredentialsOverride;
    std::optional<std::string> applicationNameOverride;
    bool authorizesNativeAppLifecycleNotifications = true;
    bool useLocalWorkspaceStartMemoryPreference = false;
    std::optional<RemoteAppOwnedBuildCancellationIntent> remoteAppOwnedBuildCancellationIntent;
    std::optional<ProcessScanSnapshot> processSnapshotOverride;
    std::optional<bool> processTopologyAuthoritativeOverride;
    // Called once, before the call returns, with the value it returns.
    std::function<void(const OverviewServerActionDispatchResult&)> finalAdmission;
    // Called later with the action's final result.
    OverviewServerActionCompletion executionCompletion;
    RemoteLifecycleProgressCallback lifecycleProgress;
  };
  // The one gate of every server lifecycle action: refuses what is unsafe, stale or busy with an
  // exact message, queues what must wait, and otherwise opens the key's phase and starts the engine.
  OverviewServerActionDispatchResult runOverviewServerAction(OverviewServerAction action,
                                                             const IdeDiscoveryEntry& entry,
                                                             OverviewServerActionRequest request);
  // The action followed to its terminal outcome (remote requests wait so); the progress callback
  // hears at most one terminal progress.
  Async<OverviewServerActionDispatchResult> awaitOverviewServerActionTerminal(OverviewServerAction action,
                                                                              IdeDiscoveryEntry entry,
                                                                              OverviewServerActionRequest request);
  struct OverviewServerActionTemplateRun {
    EngineCommandTemplate commandTemplate;
    std::string projectRoot;
    std::string applicationName;
    std::string configPath;  // already effective
    bool dryRun = false;
    OverviewServerAction action = OverviewServerAction::start;
    std::string lifecycleKey;
    std::optional<std::string> lifecyclePhaseID;
    std::optional<IdeDiscoveryEntry> ide;
    ServerLaunchProfile serverLaunchProfile = ServerLaunchProfile::Case::normal;
    ZedorizidLoginProbeCredentials loginCredentials;
    std::vector<std::string> lifecycleAuthorityArguments;
    bool useLocalWorkspaceStartMemoryPreference = false;
    std::optional<ServerActionSafetyTargetIdentity> expectedServerIdentity;
    OverviewServerActionCompletion executionCompletion;
    RemoteLifecycleProgressCallback lifecycleProgress;
    // Begun at dispatch for a Start or Restart with an exact selection.
    std::shared_ptr<BuildAcceleratorForegroundOperation> buildAcceleratorForegroundOperation;
  };
  OverviewServerActionDispatchResult runOverviewServerActionTemplate(OverviewServerActionTemplateRun run);
  // The full form of the controls state (the short form is the views' question).
  OverviewServerLifecycleControlsState overviewServerLifecycleControlsState(
      const IdeDiscoveryEntry& entry, bool isServerRunning,
      const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity,
      bool loginCredentialsOverrideAvailable, std::optional<bool> processTopologyAuthoritativeOverride,
      std::optional<bool> appOwnedBuildActiveOverride, bool includesQueuedActionPresentation,
      const std::optional<std::pair<std::string, std::string>>& projection) const;
  std::string overviewServerDispatchApplicationName(const IdeDiscoveryEntry& entry) const;
  // The Application and lifecycle key the controls of an entry act on.
  std::pair<std::string, std::string> overviewLifecycleProjectionIdentity(const IdeDiscoveryEntry& entry) const;
  // The displayed server's exact identity, else the one continuity keeps for its pid.
  std::optional<ServerActionSafetyTargetIdentity> effectiveServerActionSafetyTargetIdentity(
      const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const;
  std::string effectiveConfigPath(const std::string& configPath) const;
  // True after publishing why the login configuration blocks a server action.
  bool blockUnavailableLoginPassword(const IdeDiscoveryEntry& entry);
  static std::string serverReadinessRefreshKey(const std::string& projectRoot, const std::string& applicationName);
  static bool isConfirmedCommandFailure(const EngineCallError& error);
  // One generic engine run at a time: false (and nothing started) while one runs. The owner key is
  // held in `nativeStartupReadinessOwnerKeys` for the run's length.
  bool runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                    std::optional<std::string> startupReadinessOwnerKey = std::nullopt,
                    std::function<void(const EngineCallError&)> onFailure = {},
                    std::function<void(bool)> onCompletion = {});
  // The commands in order, each with the time-out; the first failure ends the sequence.
  void runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title, double timeoutSeconds,
                           std::function<void(int, int)> onProgress = {}, std::function<void(bool)> onCompletion = {});
  // Starts the engine with the arguments and leaves it running on its own.
  std::expected<void, std::string> launchDetachedEngineProcess(const std::vector<std::string>& arguments);
  const std::set<std::string>& nativeStartupReadinessOwnerKeys() const { return nativeStartupReadinessOwnerKeys_; }
  // A private folder for one Build's cancel marker; the marker path inside it (not created).
  std::expected<std::string, std::string> newProjectBuildCancelFileURL() const;
  void failOverviewLifecyclePhase(OverviewServerAction action, const std::string& lifecycleKey);
  // After a failed Start or Restart: the queued action waits for the exact server a scan proves, or
  // is rejected with the message.
  void settlePendingStartingServerActionAfterLifecycleFailure(const std::string& lifecycleKey,
                                                              const std::string& rejectionMessage);
  // Follows a started server through the scans until it shows or 900 s pass.
  void startOverviewServerStartWatch(const std::string& lifecycleKey);
  void finishSuccessfulOverviewLifecyclePhase(OverviewServerAction action, const std::string& lifecycleKey,
                                              bool dryRun);
  const OverviewServerLifecycleOperationOwnership& overviewServerLifecycleOperationOwnership() const {
    return overviewServerLifecycleOperationOwnership_;
  }

  // ---- Server action safety proofs ------------------------------------------------------------------
  ServerActionSafetyAvailability serverActionSafetyAvailability(
      const std::string& lifecycleKey, const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity) const;
  void setServerActionSafetyAvailability(const ServerActionSafetyAvailability& availability,
                                         const std::string& lifecycleKey);
  void invalidateServerActionSafetyAvailability(const std::string& lifecycleKey);
  void scheduleServerActionSafetyRefresh(const std::string& lifecycleKey, const IdeDiscoveryEntry& target,
                                         const ServerActionSafetyTargetIdentity& expectedIdentity,
                                         bool snapshotIdentityVerified);
  void completeServerActionSafetyRefresh(const std::string& lifecycleKey, const std::string& taskID,
                                         const ServerActionSafetyTargetIdentity& expectedIdentity,
                                         const ServerActionSafetyRefreshOutcome& outcome);
  std::vector<IdeDiscoveryEntry> serverLifecycleMembershipEntries() const;

  // The server-action alert: published with the status line and the bounded output.
  void blockOverviewServerAction(const std::string& title, const std::string& message,
                                 const std::optional<CommandFailureDetails>& details);
  void blockOverviewServerAction(ServerActionSafetyAlert alert);
  static ServerActionSafetyAlert commandExecutionFailureAlert(const EngineCallError& error, const std::string& title,
                                                              const std::string& commandName);
  static ServerActionSafetyAlert overviewServerActionFailureAlert(OverviewServerAction action,
                                                                  const EngineCallError& error);

  // ---- Server memory inspections, monitors and the adaptive memory reset ---------------------------
  // The target of the entry's selected Application and confirmed environment; none without either.
  std::optional<ServerMemoryInspectionTarget> serverMemoryInspectionTarget(const IdeDiscoveryEntry& entry) const;
  // The targets of the overview's entries, one per target id, in ascending order of id.
  std::vector<ServerMemoryInspectionTarget> currentServerMemoryInspectionTargets() const;
  // What a view shows for the entry: always a value (the stored state, loading, or why there is none).
  std::optional<ServerMemoryInspectionState> serverMemoryInspection(const IdeDiscoveryEntry& entry) const;
  // After an accepted scan or a reset: inspects the current targets when they changed, when forced,
  // or at most once per 30 s on the actor's clock.
  void scheduleServerMemoryInspectionRefreshIfNeeded(bool force);
  // One result of a refresh; dropped unless its generation and signature are still the current ones.
  void publishServerMemoryInspection(const ServerMemoryInspectionTarget& target,
                                     const std::optional<ServerMemoryTargetInspection>& report,
                                     std::uint64_t generation, const std::string& signature);
  void stopServerMemoryInspectionRefresh(bool clearStates);
  void invalidateServerMemoryInspectionsForScanFailure();
  // Hands the snapshot (or its absence: every monitor stops) to the monitor coordinator.
  void reconcileServerMemoryMonitors(const std::optional<ProcessScanSnapshot>& snapshot);
  // Has the engine forget what it learned of the target's memory; one reset per target at a time.
  void scheduleAdaptiveMemoryReset(const ServerMemoryInspectionTarget& target);
  // The reset's outcome: the target's state read back, or why there is none (cancellation included).
  using AdaptiveMemoryResetResult = std::expected<ServerMemoryTargetInspection, EngineCallError>;
  void finishAdaptiveMemoryReset(const std::string& targetID, const std::string& operationID,
                                 const AdaptiveMemoryResetResult& result);
  bool hasServerMemoryInspectionRefreshTask() const { return serverMemoryInspectionRefreshTask_ != nullptr; }
  bool hasServerMemoryResetTask(const std::string& targetID) const {
    return serverMemoryResetTasks_.contains(targetID);
  }
  std::uint64_t serverMemoryInspectionRefreshGeneration() const { return serverMemoryInspectionRefreshGeneration_; }
  const std::string& serverMemoryInspectionTargetSignature() const { return serverMemoryInspectionTargetSignature_; }
  ServerMemoryMonitorCoordinator& serverMemoryMonitorCoordinator() const { return *serverMemoryMonitorCoordinator_; }

 private:
  static Async<void> serverMemoryInspectionRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                       std::uint64_t generation, std::string signature,
                                                       std::vector<ServerMemoryInspectionTarget> targets,
                                                       std::set<std::string> resettingTargetIDs,
                                                       std::shared_ptr<ServerMemoryInspectionClient> client);
  static Async<void> serverMemoryMonitorReconciliationBody(TaskHandle task,
                                                           std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
                                                           std::optional<ProcessScanSnapshot> snapshot,
                                                           std::uint64_t generation, std::int32_t parentProcessID,
                                                           std::map<std::string, std::string> environment,
                                                           AppBundle bundle, std::string currentDirectory);
  static Async<void> adaptiveMemoryResetBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                             std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
                                             std::shared_ptr<ServerMemoryInspectionClient> client,
                                             ServerMemoryInspectionTarget target, std::string operationID);
  bool isServerMemoryInspectionCurrent(std::uint64_t generation, const std::string& signature) const;
  TaskHandle serverMemoryInspectionRefreshTask_;
  std::uint64_t serverMemoryInspectionRefreshGeneration_ = 0;
  std::string serverMemoryInspectionTargetSignature_;
  // When the latest refresh started, on the actor's steady clock.
  std::optional<std::chrono::nanoseconds> lastServerMemoryInspectionRefreshAt_;
  TaskHandle serverMemoryMonitorReconciliationTask_;
  std::uint64_t serverMemoryMonitorReconciliationGeneration_ = 0;
  // The reset in flight per target id, and its operation id (a finish of another one is stale).
  std::map<std::string, TaskHandle> serverMemoryResetTasks_;
  std::map<std::string, std::string> serverMemoryResetOperationIDs_;

 public:
  // ---- Members of later subsystems: hooks ----------------------------------------------------------
  // server lifecycle actions.
  void cancelAllServerReadinessRefreshes();
  void clearServerActionSafetyAvailability();
  void failClosedServerActionSafetyAfterProcessScanFailure();
  bool isFastServerModeEnabled(const IdeDiscoveryEntry& entry) const;
  bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const;
  void setFastServerModeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  bool isFastServerModeApplicationPropertiesEnabled(const IdeDiscoveryEntry& entry) const;
  bool isFastServerModeApplicationPropertiesUpdating(const IdeDiscoveryEntry& entry) const;
  void setFastServerModeApplicationPropertiesEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setAutomaticallyAppliesFastServerMode(bool enabled);
  // The project root and preferred Application a Fast Server Mode change of the entry would change.
  std::optional<AutomaticFastServerModeTarget> fastServerModeTarget(const IdeDiscoveryEntry& entry) const;
  // The change holding the command slot.
  struct FastServerModeLifecycleExecution {
    std::string id;
    AutomaticFastServerModeTarget target;
    bool operator==(const FastServerModeLifecycleExecution&) const = default;
  };
  const std::optional<FastServerModeLifecycleExecution>& fastServerModeLifecycleExecution() const {
    return fastServerModeLifecycleExecution_;
  }
  // One change of either kind per project root at a time; a refused claim changes nothing.
  bool claimFastServerModeMutation(const AutomaticFastServerModeTarget& target, bool enabled,
                                   bool updatesApplicationProperties);
  bool claimFastServerModeApplicationPropertiesMutation(const AutomaticFastServerModeTarget& target, bool enabled);
  // The engine run of a change; it releases the claim on every outcome.
  Async<EngineResult<EngineCommandResult>> performFastServerModeMutation(TaskHandle task,
                                                                         AutomaticFastServerModeTarget target,
                                                                         bool enabled, bool dryRun,
                                                                         bool claimAlreadyHeld);
  Async<EngineResult<EngineCommandResult>> performFastServerModeApplicationPropertiesMutation(
      TaskHandle task, AutomaticFastServerModeTarget target, bool enabled, bool dryRun, bool claimAlreadyHeld);
  static ServerActionSafetyAlert fastServerModeFailureAlert(const EngineCallError& error);
  static ServerActionSafetyAlert fastServerModeApplicationPropertiesFailureAlert(const EngineCallError& error);
  // The root of the project a change holding the command slot is changing.
  std::optional<std::string> activeFastServerModeLifecycleMutation() const;
  bool isFastServerModeLifecycleMutationPending(const IdeDiscoveryEntry& entry) const;
  void updateAutomaticFastServerModeManualOptOut(const AutomaticFastServerModeTarget& target, bool manuallyEnabled);
  void removeQueuedAutomaticFastServerModeRequest(const AutomaticFastServerModeTarget& target);
  // Discovery and then the enrichment again, so the automatic mode sees the new state.
  void scheduleAutomaticFastServerModeFreshReconciliation();
  // Queues the eligible targets of freshly enriched rows and starts the runner.
  void scheduleAutomaticFastServerModeApplications(const std::vector<IdeDiscoveryEntry>& entries,
                                                   bool hasFreshEngineAuthority);
  void startAutomaticFastServerModeTaskIfNeeded();
  bool hasConflictingFastServerModeWork(const AutomaticFastServerModeTarget& target) const;
  bool isAutomaticFastServerModeTargetStillEligible(const AutomaticFastServerModeTarget& target) const;
  bool hasAutomaticFastServerModeTask() const { return automaticFastServerModeTask_ != nullptr; }
  const std::vector<AutomaticFastServerModeTarget>& automaticFastServerModeQueue() const {
    return automaticFastServerModeQueue_;
  }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeAttemptedTargets() const {
    return automaticFastServerModeAttemptedTargets_;
  }
  bool isSkipProductModelVerificationEnabled(const IdeDiscoveryEntry& entry) const;
  void setSkipProductModelVerificationEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  bool isSkipProductModelVerificationActivationEnabled(const IdeDiscoveryEntry& entry) const;
  void setSkipProductModelVerificationActivationEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  // Drops both stored overrides of the entry, persisting only what changed.
  void clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry);
  void persistIDESkipProductModelVerificationModes();
  void persistIDESkipProductModelVerificationActivations();
  std::optional<OverviewServerLifecycleControlsState> overviewServerLifecycleControlsState(
      const IdeDiscoveryEntry& entry) const;
  ProjectRuntimeStatus projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                            const std::vector<ProcessScanEntry>& servers) const;
  // The exact signed-in page of one server process of the entry, or none when any fact is missing.
  std::optional<AuthenticatedServerTarget> authenticatedServerBrowserTarget(const IdeDiscoveryEntry& entry,
                                                                            const ProcessScanEntry& server) const;
  // The address of that target, as the card's web segment and port links take it.
  std::optional<Url> makeServerBrowserTarget(const IdeDiscoveryEntry& entry, const ProcessScanEntry& server) const;
  // The login revision of a project Application's scope; a scope never invalidated is 0.
  std::uint64_t authenticatedServerCredentialRevision(const std::string& projectRoot,
                                                      const std::string& applicationName) const;
  ServerLaunchProfile serverLaunchProfile(const IdeDiscoveryEntry& entry) const;
  void setServerLaunchProfile(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry);
  void persistOverviewServerLaunchProfiles();
  bool isOverviewServerStarting(const IdeDiscoveryEntry& entry) const;
  bool isOverviewServerStopping(const IdeDiscoveryEntry& entry) const;
  void reconcileAuthenticatedServerBrowser(const std::optional<ProcessScanSnapshot>& snapshot);
  // Drops what a changed login or Application choice made stale and has the engine forget the
  // readiness stamps of the named Applications of the entry.
  void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                           const std::vector<std::string>& applicationNames);
  void invalidateAuthenticatedServerBrowser(const std::string& projectRoot, const std::string& applicationName);
  void cancelServerReadinessRefresh(const std::string& projectRoot, const std::string& applicationName);
  // The readiness refresh and login proof in flight, as tests and the views see them.
  bool hasServerReadinessRefresh(const std::string& refreshKey) const {
    return serverReadinessRefreshTasks_.contains(refreshKey);
  }
  bool hasAuthenticatedServerProofTask(const AuthenticatedServerTargetIdentity& identity) const {
    return authenticatedServerProofTasks_.contains(identity);
  }
  std::size_t authenticatedServerProofTaskCount() const { return authenticatedServerProofTasks_.size(); }
  AuthenticatedServerBrowserRegistry& authenticatedServerBrowserRegistry() const {
    return *authenticatedServerBrowserRegistry_;
  }
  // The login the engine and the hidden browser use for the entry's server.
  ZedorizidLoginProbeCredentials loginProbeCredentials(const IdeDiscoveryEntry& entry) const;
  void reconcileFastServerModePendingValues(const std::vector<IdeDiscoveryEntry>& entries);
  void reconcileFastServerModeApplicationPropertiesPendingValues(const std::vector<IdeDiscoveryEntry>& entries);
  void reconcileOverviewServerLifecycleState(bool freshProcessObservation);
  void reconcileServerActionSafetyAvailability(const ProcessScanSnapshot& snapshot);
  void runConfirmed(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                    const std::string& applicationName, const std::string& configPath, bool dryRun);
  OverviewServerActionDispatchResult runOverviewServerAction(OverviewServerAction action,
                                                             const IdeDiscoveryEntry& entry,
                                                             const std::string& configPath, bool dryRun);
  void scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot, const std::string& projectRoot,
                                        const std::string& applicationName, const std::string& signature);
  std::optional<OverviewServerLifecycleControlsState> serverCommandGridLifecycleControlsState(
      const std::string& projectRoot, const std::string& applicationName) const;
  void terminateProcess(const ProcessScanEntry& process, const IdeDiscoveryEntry& entry, const std::string& configPath,
                        bool dryRun);

  // project builds and the Build Accelerator.
  void acceptFreshBuildPresentationProcessEvidence(const std::optional<ProcessScanSnapshot>& previous,
                                                   const ProcessScanSnapshot& candidate);
  std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const;
  std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const;
  void cancelAllBuildAcceleratorOperations();
  void cancelExactAppOwnedBuild(const std::string& projectRoot, const std::string& applicationName);
  bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> buildAcceleratorMessage(const IdeDiscoveryEntry& entry) const;
  void setBuildAcceleratorEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setUsesBuildAcceleratorByDefault(bool enabled, bool dryRun);
  bool isBuildPresentationActive(const IdeDiscoveryEntry& entry) const;
  bool isCleaningProject(const IdeDiscoveryEntry& entry) const;
  bool canCancelProjectBuild(const IdeDiscoveryEntry& entry) const;
  bool canStartIDEProjectBuild(const IdeDiscoveryEntry& entry) const;
  std::optional<IDEMaintenanceProgressState> maintenanceProgress(const IdeDiscoveryEntry& entry) const;
  bool isExactAppOwnedBuildCancellationPending(const std::string& projectRoot,
                                               const std::string& applicationName) const;
  // The Build command of exactly this owner saw its Build stopped.
  bool hasConfirmedAppOwnedBuildStop(const AppOwnedBuildExecutionOwner& owner) const;
  // ---- Stop and Reload requests that arrive after a launch's Build completed ----------------------
  // The owner of the completed Build whose launch a Stop of the key can still catch.
  std::optional<std::string> currentPostBuildServerStopOwnerID(const std::string& lifecycleKey,
                                                               const std::string& projectRoot,
                                                               const std::string& applicationName) const;
  // Queues a Stop or Reload behind the launching command (a Reload bound to an exact process is
  // deferred instead); `request` carries the caller's fields. True when it queued or deferred.
  bool queuePostBuildServerActionIfNeeded(PendingStartingServerAction request, const std::string& lifecycleKey,
                                          const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity);
  // Passes a queued Stop into the launching command: writes its cancel marker and cancels its task.
  bool requestPostBuildServerStopCancellationIfNeeded(const std::string& ownerID, const std::string& projectRoot,
                                                      const std::string& applicationName,
                                                      const std::string& lifecycleKey,
                                                      const std::string& lifecyclePhaseID);
  // Tests mark a key's launch as past its Build directly (the Build's event handling marks it).
  void markPostBuildStopEligibleForTesting(const std::string& lifecycleKey, const std::string& phaseID,
                                           const std::string& ownerID) {
    overviewServerLifecyclePhases_.postBuildStopEligiblePhaseIDs.insert_or_assign(lifecycleKey, phaseID);
    overviewServerLifecyclePhases_.postBuildStopEligibleOwnerIDs.insert_or_assign(lifecycleKey, ownerID);
  }
  // True when a Stop asked for after the owner's Build completed has taken the launch over.
  bool completePostBuildServerStopAfterCommandTerminalIfNeeded(const AppOwnedBuildExecutionOwner& owner,
                                                               const std::string& lifecycleKey);
  // The presented snapshot (no build adjusts it yet).
  std::optional<ProcessScanSnapshot> processSnapshotForBuildPresentation() const;
  void publishBuildAcceleratorPreloadFailure(const std::string& error, const BuildAcceleratorPreloadTarget& target,
                                             const std::string& action);
  void reconcileIdeaBuildMonitors();
  void reconcileSelectedProjectBuildAcceleratorPreload(const std::optional<std::string>& forceReleaseProjectKey);
  void requestAppOwnedLifecycleBuildCancellation(const AppOwnedBuildExecutionOwner& owner,
                                                 const std::string& statusText);
  void requestIDEProjectBuildCancellation(const std::string& taskKey, const IDEProjectBuildCommand& command,
                                          const std::string& statusText);
  void runIDEProjectBuildTask(const std::string& task, const IdeDiscoveryEntry& entry, bool dryRun);
  void runIDEMaintenanceAction(const std::string& action, const IdeDiscoveryEntry& entry, bool dryRun);
  void scheduleBuildAcceleratorInspections(const std::vector<IdeDiscoveryEntry>& entries);
  void scheduleBuildAcceleratorReconciliation(const std::vector<IdeDiscoveryEntry>& entries);
  std::optional<std::string> selectedProjectIDForBuildAcceleratorPreload;
  bool selectedProjectBuildAcceleratorPreloadIsDryRun = false;

  // The Build Accelerator preload of the selected project, and the foreground operations' fence.
  // The wish after the two gates: no Application choice pending, the login ready.
  bool isBuildAcceleratorGatedDesiredEnabled(const IdeDiscoveryEntry& entry) const;
  // False after publishing the refusal (status line and alert titled "<action> unavailable").
  bool requireExactBuildAcceleratorSelection(const IdeDiscoveryEntry& entry, const std::string& applicationName,
                                             const std::optional<std::string>& ideAppPath,
                                             const std::string& actionTitle);
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const;
  std::optional<BuildAcceleratorPreloadTarget> selectedProjectBuildAcceleratorPreloadTarget() const;
  // The transition task when a preload target belongs to the project key.
  TaskHandle buildAcceleratorPreloadTask(const std::string& projectKey) const;
  // The release to wait for before Studio opens for the entry, when its broker is held.
  TaskHandle beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(const IdeDiscoveryEntry& entry);
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadLeaseTarget() const {
    return buildAcceleratorPreloadLeaseTarget_;
  }
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadPreparedTarget() const {
    return buildAcceleratorPreloadPreparedTarget_;
  }
  // None without an exact selection (then there is no fence).
  std::shared_ptr<BuildAcceleratorForegroundOperation> beginBuildAcceleratorForegroundOperation(
      const std::string& projectRoot, const std::string& applicationName, const std::optional<std::string>& ideAppPath);
  // Waits up to 5 s for the cancelled background work; fails with the time-out's input error or a
  // cancellation, and then hands the lease release to a task that waits for that work to end.
  Async<EngineResult<void>> awaitBuildAcceleratorForegroundPrerequisites(
      TaskHandle task, std::shared_ptr<BuildAcceleratorForegroundOperation> operation);
  // The owner's release of its lease, unless it was handed on.
  void finishBuildAcceleratorForegroundOperation(const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation);
  bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const {
    return buildAcceleratorForegroundOperations_.blocks(projectKey);
  }
  void resumeBuildAcceleratorAutomaticWork(const IdeDiscoveryEntry& entry, bool synchronizesMissingGuidance);

  // IDE sessions and settings.
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const;
  bool canOpenIDEFromOverview(const IdeDiscoveryEntry& entry) const;
  bool isIDEOpen(const IdeDiscoveryEntry& entry) const;
  bool isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const;
  // The conflict that forbids opening the IDE now; none when opening is available.
  std::optional<std::string> ideOpenOperationAvailability(const IdeDiscoveryEntry& entry) const;
  std::optional<PortableRuntimeInstallProgress> runtimeInstallProgress(const IdeDiscoveryEntry& entry) const;
  bool isLightweightIDEEnabled(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> lightweightIDEUpdateMessage(const IdeDiscoveryEntry& entry) const;
  void setLightweightIDEEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setUsesLightweightIDEByDefault(bool enabled, bool dryRun);
  bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const;
  std::optional<MinimalUIThemeState> minimalUIThemeState(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> minimalUIThemeMessage(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> minimalUIThemeErrorMessage(const IdeDiscoveryEntry& entry) const;
  void setMinimalUIThemeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setUsesMinimalUIThemeByDefault(bool enabled, bool dryRun);
  void openIDE(const IdeDiscoveryEntry& entry, bool dryRun);
  void openIDEFromOverview(const IdeDiscoveryEntry& entry, bool dryRun);
  void closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun);
  void cancelAllMinimalUIThemeReconciliations(bool clearPresentation);
  void cancelLightweightIDEInspection();
  void reconcileIDEApplicationSelections();
  void reconcileIDEEnvironmentSelections();
  void scheduleAPDAccessRefresh(const IdeDiscoveryEntry& entry, bool force);
  void scheduleAPDAccessRefreshes();
  void scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force);
  void scheduleLightweightIDEInspections(const std::vector<IdeDiscoveryEntry>& entries, std::uint64_t generation,
                                         std::uint64_t revision, const std::string& signature,
                                         std::uint64_t completePassSerial);
  void scheduleLightweightIDEReconciliation(const std::vector<IdeDiscoveryEntry>& entries);
  void setAPDAccessEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  void setLoginUsername(const std::string& username, const IdeDiscoveryEntry& entry);
  void setLoginPassword(const std::string& password, const IdeDiscoveryEntry& entry);
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const;
  void setSelectedEnvironmentName(const std::string& name, const IdeDiscoveryEntry& entry,
                                  const std::string& configPath);
  void setApplicationPort(std::uint16_t port, const IdeDiscoveryEntry& entry, const std::string& configPath);
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const;
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const;
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const;
  // A pending environment, port or VM arguments save of the entry: says so on the status line.
  bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry);
  // The page's asynchronous operations; they answer the store's error until their subsystem lands.
  std::expected<void, std::string> inspectApplicationVMArguments(const IdeDiscoveryEntry& entry,
                                                                 const std::string& configPath);
  std::expected<void, std::string> saveApplicationVMArguments(const std::string& arguments,
                                                              const std::string& expectedRevision,
                                                              const IdeDiscoveryEntry& entry,
                                                              const std::string& configPath);
  std::expected<void, std::string> inspectIDEPlugins(const IdeDiscoveryEntry& entry);
  std::expected<void, std::string> inspectApplicationAgentsGuidance(const IdeDiscoveryEntry& entry);
  std::expected<void, std::string> setApplicationAgentsGuidance(const std::string& itemIdentifier, bool enabled,
                                                                const IdeDiscoveryEntry& entry, bool dryRun);

  // project and database operations.
  std::set<std::string> activeProjectDeleteSnapshotRootKeys() const;
  void applyPendingClonedProjectPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingClonedProjectDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingClonedProjectNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingClonedProjectAPDAccess(const std::vector<IdeDiscoveryEntry>& entries);
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action);
  void cancelAllProjectWebResourcesOperations();
  void cancelProjectDelete(const std::string& deleteKey);
  void cloneProject(const IdeDiscoveryEntry& entry, bool dryRun);
  void cancelProjectClone(const IdeDiscoveryEntry& entry);
  std::optional<ProjectCloneProgressState> cloneProgress(const IdeDiscoveryEntry& entry) const;
  std::string projectCloneKey(const IdeDiscoveryEntry& entry) const { return ideKey(entry); }
  std::optional<IDEDatabaseAccessState> databaseAccessState(const IdeDiscoveryEntry& entry) const;
  void refreshDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& configPath);
  std::string databaseRestoreBackupPath(const IdeDiscoveryEntry& entry) const;
  void setDatabaseRestoreBackupPath(const std::string& path, const IdeDiscoveryEntry& entry);
  std::optional<DatabaseRestoreRowState> databaseRestoreState(const IdeDiscoveryEntry& entry) const;
  void requestIDEProjectDatabaseRestore(const IdeDiscoveryEntry& entry);
  void dismissDatabaseRestoreConfirmation();
  // Takes the dropped or chosen files; false when no import started.
  bool importProject(const std::vector<std::string>& fileURLs);
  std::optional<ProjectWebResourcesOperation> projectWebResourcesState(const IdeDiscoveryEntry& entry) const;
  void toggleProjectWebResources(const IdeDiscoveryEntry& entry, bool dryRun);
  void reconcileSQLApplyStatusPolling();
  void requestIDEProjectDelete(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun);
  std::optional<ProjectDeleteProgressState> projectDeleteProgress(const IdeDiscoveryEntry& entry) const;
  std::string projectDeleteKey(const IdeDiscoveryEntry& entry) const { return ideKey(entry); }
  void runConfirmedDatabaseRestore(const DatabaseRestoreConfirmation& confirmation);
  void runConfirmedProjectDelete(const ProjectDeleteConfirmation& confirmation);
  void runConfirmedSQLApply(const SQLApplyConfirmation& confirmation);
  void runIDEProjectSQLBundle(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                              const std::string& configPath);
  void runIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                             const std::string& configPath);
  void cancelIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry);
  std::optional<SQLApplyJobStatus> sqlApplyStatus(const SQLGenerationCommandBundle& bundle,
                                                  const IdeDiscoveryEntry& entry) const;
  bool isPreparingIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) const;
  std::optional<SQLGenerationRowState> sqlGenerationState(const SQLGenerationCommandBundle& bundle,
                                                          const IdeDiscoveryEntry& entry) const;
  void runProjectClone(const std::string& projectRoot, const std::string& cloneKey, const IdeDiscoveryEntry& sourceIDE,
                       bool dryRun);
  void scheduleFullSQLApplyStatusRefresh();
  const std::optional<std::string>& currentProjectDeleteKey() const { return currentProjectDeleteKey_; }
  bool hasCurrentTask() const { return currentTask_ != nullptr; }
  // Cooperative: the foreground command ends at its next cancellation check.
  void cancelCurrentTask() {
    if (currentTask_) currentTask_->cancel();
  }
  // "Cancel Running Command": the current deletion first, else the foreground command.
  void cancelRunningCommand();

  // notifications and Telegram.
  void connectTelegramNotifications();
  void openTelegramBindingDeepLink();
  void cancelTelegramBinding();
  void removeTelegramNotifications();
  void reconcileTelegramRemoteActionPolling();
  void refreshSystemNotificationAuthorization();
  void requestSystemNotificationAuthorization(bool opensSettingsWhenDenied, bool allowingInitialPrompt);
  void resumePendingTelegramBindingPollingIfNeeded();
  void scheduleTelegramRemoteControlSync(bool active);
  void setServerRelayLifecycleNotificationsEnabled(int channel, bool enabled, const std::string& displayName);
  void setSystemLifecycleNotificationsEnabled(bool enabled);
  void setTelegramServerLifecycleNotificationsEnabled(bool enabled);
  void startLifecycleNotificationOutboxDrainLoopIfNeeded();
  void startNativeMacOSLifecycleNotificationDrainLoopIfNeeded();

  // account session and profile.
  void addPasskeyFromSettings(const std::string& currentPassword, const std::string& displayName,
                              bool dismissPromptOnCancel);
  void clearLocalAccountSession();
  void dismissPostRegistrationPasskeyPrompt();
  bool isAccountProfileOperationBusy() const;
  void loadAccountProfileDetails();
  void logoutAccount();
  bool resumeRegistrationContinuationIfNeeded();
  void startAccountSessionValidationRetry();
  void stopAccountSecurityNotificationPolling();
  void validateStoredAccountSession();

  // devices and remote control.
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const;
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const;
  void applyCurrentAccountDeviceProjectionLocally();
  void ensureAccountDeviceSnapshotHeartbeat(std::uint64_t serviceGeneration);
  bool hasCompleteLocalMembershipAuthority() const;
  bool hasFreshServerCompatibleAccountDeviceMembershipAuthority() const;
  bool hasExclusiveLifecycleProjectionFence() const;
  void recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool> hasCompleteLocalMembershipAuthority);
  void refreshAccountDevices();
  void requestAccountDeviceSnapshotRefresh(const AccountDevice& device);
  void unlinkAccountDevice(const AccountDevice& device);
  void renameAccountDevice(const AccountDevice& device, const std::string& name);
  void retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances();
  void scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds, bool recordsProjectionMutation);
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  std::uint64_t accountDeviceServiceGeneration() const { return 0; }

  // device-to-device project transfer.
  void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                const std::string& sourceIDEInstanceID, bool databaseTransferRequested);
  void acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request);
  void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, const std::string& decision,
                                        const std::string& deviceID);
  void dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request);
  void prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request);
  void downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                          const std::optional<std::string>& databaseImportName, bool skipDatabase);
  void cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request);

  // ---- Read-only views of private state (windows and tests) -----------------------------------------
  bool isLocalWorkspaceMode() const { return isLocalWorkspaceMode_; }
  bool allowsLiveWorkspaceOperations() const { return allowsLiveWorkspaceOperations_; }
  bool monitoringDesiredActive() const { return monitoringDesiredActive_; }
  bool isApplicationActive() const { return isApplicationActive_; }
  bool isPreparingForApplicationTermination() const { return isPreparingForApplicationTermination_; }
  const std::string& processPollingSignature() const { return processPollingSignature_; }
  const std::string& ideDiscoverySignature() const { return ideDiscoverySignature_; }
  bool hasProcessPollingTask() const { return processPollingTask_ != nullptr; }
  bool hasIDEDiscoveryTask() const { return ideDiscoveryTask_ != nullptr; }
  bool hasToolchainDiscoveryTask() const { return toolchainDiscoveryTask_ != nullptr; }
  bool hasAPDRefreshTask() const { return apdRefreshTask_ != nullptr; }
  bool hasIDEEnrichmentTask() const { return ideEnrichmentTask_ != nullptr; }
  std::uint64_t ideMembershipGeneration() const { return ideMembershipGeneration_; }
  std::uint64_t ideMembershipRevision() const { return ideMembershipRevision_; }
  const IDEMembershipCoordinator& ideMembershipCoordinator() const { return ideMembershipCoordinator_; }
  const std::set<std::string>& knownIDEEntryIDs() const { return knownIDEEntryIDs_; }
  const std::set<std::string>& completedFreshIDEDiscoverySignatures() const {
    return completedFreshIDEDiscoverySignatures_;
  }
  std::optional<std::uint64_t> completeLocalMembershipAuthorityGeneration() const {
    return completeLocalMembershipAuthorityGeneration_;
  }
  const std::optional<ToolchainDiscoverySnapshot>& toolchainDiscoverySnapshot() const {
    return toolchainDiscoverySnapshot_;
  }
  const IDEDiskUsageRefreshSchedule& ideDiskUsageRefreshSchedule() const { return ideDiskUsageRefreshSchedule_; }
  const IDEDatabaseCapabilityRefreshSchedule& ideDatabaseCapabilityRefreshSchedule() const {
    return ideDatabaseCapabilityRefreshSchedule_;
  }
  const ProcessMonitorFailureGate& processMonitorFailureGate() const { return processMonitorFailureGate_; }
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const {
    return automaticProjectMutationExclusions_;
  }
  bool isToolchainDiscoveryScannerBusy() const { return isToolchainDiscoveryScannerBusy_; }
  bool isRefreshingToolchains() const { return isRefreshingToolchains_; }
  const std::set<std::string>& locallyConfirmedAbsentAccountDeviceIDEInstanceIDs() const {
    return locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  }
  const std::map<std::string, AccountDeviceTransferFingerprints>& accountCloneTrustedPeerFingerprints() const {
    return accountCloneTrustedPeerFingerprints_;
  }
  bool isAccountDeviceSessionRecoveryDisabled() const { return isAccountDeviceSessionRecoveryDisabled_; }
  const std::set<std::string>& ideLoginPasswordAccounts() const { return ideLoginPasswordAccounts_; }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeManualOptOutTargets() const {
    return automaticFastServerModeManualOptOutTargets_;
  }
  SystemNotificationDelivery& systemNotificationDelivery() const { return *systemNotificationDelivery_; }
  const std::shared_ptr<ProcessScannerClient>& scanner() const { return scanner_; }
  const std::shared_ptr<TelegramNotificationBindingStore>& telegramBindingStore() const {
    return telegramBindingStore_;
  }
  // Tasks started at construction (the authorization refresh and the drain loops), for the tests of
  // construction.
  bool startedAuthorizationRefreshTask() const { return authorizationRefreshTaskStarted_; }
  bool startedDrainLoopTask() const { return drainLoopTaskStarted_; }

 private:
  explicit AppStore(AppStoreDependencies dependencies);
  void initialize(AppStoreDependencies& dependencies);
  void loadPreferences();
  void noteHook(std::string_view name) const;
  void runLifecycleProjectionRefresh();
  double now() const { return wallClock_(); }
  std::string applicationSupportDirectory() const;
  std::string cachesDirectory() const;
  std::expected<std::string, std::string> engineExecutable() const;
  void restoreRememberedIDEDiscoveryEntriesFromDisk();

  // Polling.
  struct DashboardProcessScanRefreshResult {
    enum class Kind { success, failure, busy, superseded };
    Kind kind = Kind::busy;
    std::optional<ProcessScanSnapshot> snapshot;
    std::string message;
    ProcessSnapshotRefreshCoordinator::Token token;
  };
  void startProcessPollingLoopIfNeeded(const std::string& projectRoot, const std::string& applicationName,
                                       const std::string& signature);
  static Async<void> processPollingLoop(std::weak_ptr<AppStore> weak, TaskHandle task, std::string projectRoot,
                                        std::string applicationName, std::string signature);
  Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                  std::string signature);
  Async<DashboardProcessScanRefreshResult> fetchDashboardProcessSnapshot(TaskHandle task);
  bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                  const ProcessSnapshotRefreshCoordinator::Token& token);
  bool applyFailedProcessScan(const std::string& message, const ProcessSnapshotRefreshCoordinator::Token& token);
  static Async<void> toolchainSchedule(std::weak_ptr<AppStore> weak, TaskHandle task);
  static Async<void> apdAccessSchedule(std::weak_ptr<AppStore> weak, TaskHandle task);

 public:
  // One unguarded scan after an IDE state change (close, terminate, build end).
  void refreshProcessSnapshotAfterIDEStateChange();

 private:
  static Async<void> refreshAfterIDEStateChange(std::weak_ptr<AppStore> weak, TaskHandle task);

  // Discovery.
  static Async<void> ideDiscoveryTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string signature,
                                          std::string projectRoot, std::string applicationName);
  Async<bool> loadCachedIDEDiscoveryNow(TaskHandle task, std::string signature);
  Async<IDEMembershipRefreshResult> refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                           std::string applicationName, std::string signature,
                                                           bool preferCachedDiskUsage, bool explicitRootsOnly);
  void commitIDEMembershipCacheIfNeeded(const IDEDiscoveryOwnerCommitPayload& payload, const std::string& cachePath,
                                        bool membershipChanged);

 public:
  // Writes exactly the engine's cache bytes (1 to 8 MiB), atomically.
  static std::expected<void, std::string> commitIDEDiscoveryCachePayload(const std::string& payload,
                                                                         const std::string& cachePath);

 private:
  void releaseDiscoveryScannerSlot(const std::string& passID);
  // The work tied to one discovery context, cancelled when the context changes or monitoring stops.
  void cancelDiscoveryContextWork();
  struct OwnerCommitDiscovery {
    IDEDiscoveryOwnerCommitPayload payload;
    std::string cachePath;
  };
  // One owner-commit discovery through the engine (locating it and the cache path first); the
  // failure's description otherwise. The run stops with the task.
  Async<std::expected<OwnerCommitDiscovery, std::string>> runOwnerCommitDiscovery(
      TaskHandle task, bool preferCachedDiskUsage, bool membershipOnly, bool explicitRootsOnly,
      std::vector<std::string> explicitRoots);
  void releaseEnrichmentScannerSlot(const std::string& passID);
  static Async<void> immediateMembershipRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                    std::string signature, std::uint64_t generation,
                                                    std::string taskID);
  Async<void> runImmediateCompleteIDEMembershipRefresh(TaskHandle task, std::string signature,
                                                       std::uint64_t generation);
  std::vector<IdeDiscoveryEntry> withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const;

  // Enrichment and toolchains.
  void startIDEEnrichmentLoopIfNeeded(const std::string& signature);
  static Async<void> enrichmentLoop(std::weak_ptr<AppStore> weak, TaskHandle task, std::string signature);
  Async<ScannerRefreshResult> refreshIDEEnrichmentIfDue(TaskHandle task, std::string signature, bool force);
  void loadCachedToolchainDiscovery();
  static Async<void> toolchainCacheLoadBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string taskID);
  Async<void> loadCachedToolchainDiscoveryNow(TaskHandle task);
  Async<ScannerRefreshResult> refreshToolchainDiscoveryNow(TaskHandle task);
  Async<void> refreshToolchainDiscoveryBeforeCadence(TaskHandle task);

  // Termination.
  static Async<void> terminationTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                         std::vector<TaskHandle> collected, std::vector<TaskHandle> themeTasks,
                                         TaskHandle preloadTask);
  void writeReleaseCancelMarkers();

  // Per-IDE helpers.
  bool isNewlySeenIDE(const IdeDiscoveryEntry& entry) const;
  void reportMonitoringSyncFailure(const std::string& title, const std::string& prefix, const std::string& error);
  void handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries);
  void publishReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries, bool scheduleSnapshotPublish);
  void persistMap(const std::string& key, const std::map<std::string, std::string>& map);

  // ---- Private state -------------------------------------------------------------------------------
  MainActor& actor_;
  std::shared_ptr<UserDefaults> userDefaults_;
  bool isStandardUserDefaults_ = false;
  AppBundle bundle_;
  std::map<std::string, std::string> environment_;
  std::string currentDirectory_;
  std::string homeDirectory_;
  std::function<double()> wallClock_;

  // Collaborators.
  std::shared_ptr<EngineCommandRunner> runner_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::shared_ptr<IDEPluginClient> idePluginClient_;
  std::shared_ptr<IDEApplicationVMArgumentsClient> applicationVMArgumentsClient_;
  std::shared_ptr<ServerMemoryMonitorCoordinator> serverMemoryMonitorCoordinator_;
  std::shared_ptr<ServerMemoryInspectionClient> serverMemoryInspectionClient_;
  std::shared_ptr<BuildAcceleratorPreloadExecuting> buildAcceleratorPreloadExecutor_;
  std::shared_ptr<OpenIDEExecutor> openIDEExecutor_;
  std::unique_ptr<IdeaBuildMonitorCohort> ideaBuildMonitorCohort_;
  OverviewServerLifecycleOperationOwnership overviewServerLifecycleOperationOwnership_;
  ServerActionSafetyIdentityFence serverActionSafetyIdentityFence_;
  ServerActionSafetyIdentityContinuity serverActionSafetyIdentityContinuity_{1};
  IDEMembershipCoordinator ideMembershipCoordinator_;
  IDEServerLifecycleMembershipContinuity serverLifecycleMembershipContinuity_;
  IDEDatabaseCapabilityRefreshSchedule ideDatabaseCapabilityRefreshSchedule_{30, 900};
  IDEDiskUsageRefreshSchedule ideDiskUsageRefreshSchedule_;
  RemoteLifecycleExecutionLane remoteLifecyclePollDispatchLane_;
  RemoteLifecycleExecutionLane remoteLifecycleExecutionLane_;
  RemoteLifecyclePostTerminalReconciliationLane remoteLifecyclePostTerminalReconciliationLane_;
  std::string remoteLifecycleProgressOwnerSessionID_;
  std::uint64_t appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = 0;
  AccountDeviceSessionWireState accountDeviceSessionWireState_;
  std::shared_ptr<SystemNotificationDelivery> systemNotificationDelivery_;
  std::shared_ptr<AccountSessionStore> accountSessionStore_;
  std::shared_ptr<AccountRegistrationContinuationStore> accountRegistrationContinuationStore_;
  AccountOriginAccessPolicy accountOriginAccessPolicy_ = AccountOriginAccessPolicy::disabled;
  std::shared_ptr<AccountDeviceIdentityStore> accountDeviceIdentityStore_;
  std::optional<std::string> accountDeviceStateDirectoryOverride_;
  std::optional<std::string> runtimeCacheDirectoryOverride_;
  std::shared_ptr<LoginProbeCredentialStore> loginProbeCredentialStore_;
  std::shared_ptr<TelegramNotificationBindingStore> telegramBindingStore_;
  std::shared_ptr<TelegramRemoteActionJournal> telegramRemoteActionJournal_;
  AccountClientFactory accountPasskeyClientFactory_;
  AccountClientFactory accountAuthenticationClientFactory_;
  AccountClientFactory accountValidationClientFactory_;

  // Construction and policies.
  bool isLocalWorkspaceMode_ = false;
  bool allowsLiveWorkspaceOperations_ = false;
  AppStoreAutomaticProjectMutationPolicy::Exclusions automaticProjectMutationExclusions_;
  std::set<std::string> locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  bool isAccountDeviceSessionRecoveryDisabled_ = false;
  std::map<std::string, AccountDeviceTransferFingerprints> accountCloneTrustedPeerFingerprints_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeManualOptOutTargets_;
  std::set<std::string> ideLoginPasswordAccounts_;
  std::set<std::string> knownIDEEntryIDs_;
  bool authorizationRefreshTaskStarted_ = false;
  bool drainLoopTaskStarted_ = false;
  std::uint64_t lifecycleActionProjectionRevision_ = 0;
  std::uint64_t accountDeviceSnapshotEventCounter_ = 0;

  // Polling.
  bool monitoringDesiredActive_ = false;
  bool isApplicationActive_ = true;
  bool isPreparingForApplicationTermination_ = false;
  std::string processPollingSignature_;
  std::string ideDiscoverySignature_;
  std::string ideMembershipProjectRoot_;
  std::string ideMembershipApplicationName_;
  TaskHandle processPollingTask_;
  TaskHandle ideDiscoveryTask_;
  TaskHandle toolchainDiscoveryTask_;
  TaskHandle toolchainDiscoveryCacheTask_;
  std::string toolchainDiscoveryCacheTaskID_;
  TaskHandle apdRefreshTask_;
  TaskHandle immediateIDEMembershipRefreshTask_;
  std::optional<std::string> immediateIDEMembershipRefreshTaskID_;
  std::uint64_t immediateIDEMembershipRefreshRequestSerial_ = 0;
  TaskHandle ideEnrichmentTask_;
  ProcessSnapshotRefreshCoordinator processSnapshotRefreshCoordinator_;
  ProcessMonitorFailureGate processMonitorFailureGate_{2};
  bool isRefreshingProcesses_ = false;

  // Discovery and membership.
  std::optional<std::string> ideDiscoveryScannerID_;
  std::optional<std::string> ideEnrichmentScannerID_;
  std::uint64_t ideMembershipGeneration_ = 0;
  std::uint64_t ideMembershipRevision_ = 0;
  std::optional<std::uint64_t> lastCommittedIDEMembershipGeneration_;
  std::optional<std::uint64_t> completeLocalMembershipAuthorityGeneration_;
  std::set<std::string> completedFreshIDEDiscoverySignatures_;
  std::uint64_t completedCompleteIDEMembershipPassSerial_ = 0;
  std::uint64_t completedIDEMembershipPassSerial_ = 0;
  std::optional<IDEMembershipPassEvidence> latestIDEMembershipPassEvidence_;
  bool ideMembershipCacheReplacementRequired_ = false;
  std::optional<std::uint64_t> lastEnrichedIDEMembershipRevision_;
  std::map<std::string, TaskHandle> accountCloneIDEDiscoveryTasks_;
  std::set<std::string> accountCloneIDEDiscoveryTaskIDs_;
  TaskHandle projectDeleteIDEDiscoveryTask_;
  std::optional<std::string> projectDeleteIDEDiscoveryTaskID_;
  std::map<std::string, IdeDiscoveryEntry> projectDeleteSnapshots_;
  std::map<std::string, std::string> projectDeleteOperationIDs_;
  std::optional<std::string> currentProjectDeleteKey_;
  std::map<std::string, std::vector<std::string>> projectDeletePresentationOrders_;

  // Toolchains.
  std::optional<ToolchainDiscoverySnapshot> toolchainDiscoverySnapshot_;
  bool isToolchainDiscoveryScannerBusy_ = false;
  bool isRefreshingToolchains_ = false;

  // Server lifecycle runs and safety checks.
  struct OverviewServerActionRunState;
  static Async<void> readinessInvalidationTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                   std::vector<std::vector<std::string>> commands, std::string scope,
                                                   std::string operationID);
  void settleReadinessInvalidation(const std::string& scope);
  std::map<std::string, TaskHandle> readinessInvalidationTasks_;
  // Project keys with a Fast Server Mode change of either kind claimed: one change per project.
  std::set<std::string> fastServerModeUpdatingProjectRoots_;
  std::map<std::string, std::string> readinessInvalidationOperationIDs_;
  static Async<void> overviewServerActionRunBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                 std::shared_ptr<OverviewServerActionRunState> run);
  void settleOverviewServerActionRun(OverviewServerActionRunState& run, const std::optional<EngineCallError>& error);
  void releaseOverviewServerActionRun(OverviewServerActionRunState& run);
  bool failOverviewServerActionRunPhase(const OverviewServerActionRunState& run);
  // Keeps the first terminal phase of the owner's Build on its command record.
  void runOverviewServerActionArguments(OverviewServerActionTemplateRun run, std::vector<std::string> arguments,
                                        EngineCommandExecutionDeadline deadline, bool acceptsLifecycleNotifications,
                                        std::map<std::string, std::string> environment);
  static Async<void> overviewServerStartWatchBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                  std::string lifecycleKey, std::string watchID);
  bool isCurrentStartWatch(const std::string& lifecycleKey, const std::string& watchID) const;
  bool completeOverviewServerStartWatchIfDetected(const std::string& lifecycleKey, const std::string& watchID,
                                                  const ProcessScanSnapshot& snapshot);
  void completeOverviewServerStartWatch(const std::string& lifecycleKey, const std::string& watchID, bool detected);
  std::set<std::string> nativeStartupReadinessOwnerKeys_;
  static EngineCommandRunRequest genericEngineRunRequest(const std::string& executable,
                                                         std::vector<std::string> arguments, double timeoutSeconds);
  bool beginGenericEngineRun(const std::optional<std::string>& startupReadinessOwnerKey);
  void endGenericEngineRun(const TaskHandle& task);
  static Async<void> runArgumentsBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::vector<std::string> arguments,
                                      double timeoutSeconds, std::optional<std::string> startupReadinessOwnerKey,
                                      std::function<void(const EngineCallError&)> onFailure,
                                      std::function<void(bool)> onCompletion);
  static Async<void> runArgumentSequenceBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                             std::vector<std::vector<std::string>> commands, std::string title,
                                             double timeoutSeconds, std::function<void(int, int)> onProgress,
                                             std::function<void(bool)> onCompletion);
  // Readiness refreshes: one task per key, owned by its id; the last start on the steady clock.
  static Async<void> serverReadinessRefreshTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                    std::string refreshKey, std::string projectRoot,
                                                    std::string applicationName,
                                                    ZedorizidLoginProbeCredentials credentials, std::string projectName,
                                                    std::int64_t generation, std::string taskID,
                                                    std::string pollingProjectRoot, std::string pollingApplicationName,
                                                    std::string signature);
  std::map<std::string, TaskHandle> serverReadinessRefreshTasks_;
  std::map<std::string, std::string> serverReadinessRefreshTaskIDs_;
  std::map<std::string, std::chrono::nanoseconds> lastServerReadinessRefreshAttempts_;
  std::int64_t serverReadinessRefreshGeneration_ = 0;
  // Login proofs: one task per target identity, owned by its id.
  static Async<void> authenticatedServerProofTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                      std::shared_ptr<AuthenticatedServerBrowserRegistry> registry,
                                                      AuthenticatedServerTarget target,
                                                      ZedorizidLoginProbeCredentials credentials, std::string taskID);
  static Async<AuthenticatedServerBrowserRegistry::LeaseResult> authenticatedServerCredentialSubmissionLease(
      std::weak_ptr<AppStore> weak, TaskHandle task, AuthenticatedServerTarget target);
  void removeAuthenticatedServerProofTasks(
      const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches);
  std::shared_ptr<AuthenticatedServerBrowserRegistry> authenticatedServerBrowserRegistry_;
  std::unordered_map<AuthenticatedServerTargetIdentity, TaskHandle, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTasks_;
  std::unordered_map<AuthenticatedServerTargetIdentity, std::string, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTaskIDs_;
  // Every check cancelled, every identity and proof forgotten.
  void dropAllServerActionSafetyProofs();
  std::map<std::string, TaskHandle> serverActionSafetyRefreshTasks_;
  std::map<std::string, std::string> serverActionSafetyRefreshTaskIDs_;

  // Work of later subsystems that this store cancels and waits for.
  DeferredServerActionQueue deferredServerActions_;
  std::map<std::string, PendingStartingServerAction> pendingStartingServerActions_;
  std::map<std::string, TaskHandle> overviewServerStartWatchTasks_;
  std::map<std::string, std::string> overviewServerStartWatchIDs_;
  std::map<std::string, IdeDiscoveryEntry> overviewServerLifecycleTargets_;
  // Phase ids, source identities, stop command keys and post-Build stop eligibility per key.
  OverviewServerLifecyclePhases overviewServerLifecyclePhases_;
  std::map<std::string, std::string> serverRuntimeInstallProgressOperationIDs_;
  TaskHandle automaticFastServerModeTask_;
  TaskHandle automaticFastServerModeRefreshTask_;
  std::string automaticFastServerModeRefreshTaskID_;
  std::vector<AutomaticFastServerModeTarget> automaticFastServerModeQueue_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeQueuedTargets_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeAttemptedTargets_;
  std::optional<FastServerModeLifecycleExecution> fastServerModeLifecycleExecution_;
  void setFastServerModeLifecycleExecution(std::optional<FastServerModeLifecycleExecution> execution);
  void releaseFastServerModeClaim(const AutomaticFastServerModeTarget& target, bool properties);
  void dropFastServerModePendingValues(const AutomaticFastServerModeTarget& target, bool properties, bool dryRun);
  Async<EngineResult<EngineCommandResult>> performFastServerModeChange(TaskHandle task,
                                                                       AutomaticFastServerModeTarget target,
                                                                       bool enabled, bool dryRun, bool claimAlreadyHeld,
                                                                       bool properties);
  void startFastServerModeChange(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun, bool properties);
  std::optional<AutomaticFastServerModeTarget> automaticFastServerModeEligibleTarget(
      const IdeDiscoveryEntry& entry) const;
  Async<void> runAutomaticFastServerModeQueue(TaskHandle task);
  static Async<void> automaticFastServerModeFreshReconciliationBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                                    std::string signature, std::string projectRoot,
                                                                    std::string applicationName, std::string taskID);
  static Async<void> fastServerModeChangeBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                              FastServerModeLifecycleExecution execution, bool enabled, bool dryRun,
                                              IdeDiscoveryEntry entry, bool properties);
  TaskHandle currentTask_;
  TaskHandle buildAcceleratorPreloadTask_;
  std::string buildAcceleratorPreloadOperationID_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadDesiredTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadPreparedTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadLeaseTarget_;
  std::map<std::string, TaskHandle> buildAcceleratorProfileTasks_;
  std::map<std::string, TaskHandle> buildAcceleratorInspectionTasks_;
  std::map<std::string, TaskHandle> applicationAgentsGuidanceSyncTasks_;
  TaskHandle buildAcceleratorApplicationTerminationTask_;
  bool buildAcceleratorAvailable_ = false;
  BuildAcceleratorForegroundOperationCoordinator buildAcceleratorForegroundOperations_;
  static Async<void> buildAcceleratorPreloadTransitionBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                           TaskHandle previous,
                                                           std::optional<BuildAcceleratorPreloadTarget> target,
                                                           std::string operationID);
  static Async<void> performBuildAcceleratorPreloadTransition(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                              std::optional<BuildAcceleratorPreloadTarget> target,
                                                              std::string operationID);
  void deferBuildAcceleratorForegroundOperationLeaseRelease(
      const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation);
  static Async<void> deferredForegroundLeaseReleaseBody(std::weak_ptr<AppStore> weak, std::vector<TaskHandle> tasks,
                                                        BuildAcceleratorForegroundOperationLease lease);
  std::map<std::string, TaskHandle> openIDETasks_;
  std::map<std::string, std::string> openIDETaskIDs_;
  std::set<std::string> openIDERuntimeInstallProgressKeys_;
  std::map<std::string, TaskHandle> openingIDEWindowWatchTasks_;
  std::map<std::string, std::string> openingIDEWindowWatchIDs_;
  std::map<std::string, TaskHandle> ideMaintenanceTasks_;
  std::map<std::string, TaskHandle> lightweightIDEUpdateTasks_;
  TaskHandle lightweightIDEInspectionTask_;
  std::map<std::string, TaskHandle> minimalUIThemeTasks_;
  std::map<std::string, TaskHandle> apdAccessRefreshTasks_;
  TaskHandle sqlApplyStatusTask_;
  TaskHandle sqlApplyFullStatusTask_;
  TaskHandle sqlApplyPlanTask_;
  std::optional<std::string> sqlApplyPlanOperationID_;
  std::string sqlApplyStatusPollingID_;
  std::map<std::string, std::string> databaseAccessProbeOperationIDs_;
  TaskHandle projectImportTask_;
  std::optional<std::string> projectImportCancelFileURL_;
  std::map<std::string, TaskHandle> projectDeleteTasks_;
  std::optional<std::vector<IdeDiscoveryEntry>> accountDeviceRetainedInactiveIDEEntries_;
  std::map<std::string, TaskHandle> accountDeviceCloneSubmitTasks_;
  std::map<std::string, std::string> accountDeviceCloneCancelFiles_;
  std::map<std::string, std::function<void()>> accountDeviceCloneNetworkCancellations_;
  std::vector<TaskHandle> accountTasks_;
  std::vector<TaskHandle> notificationTasks_;
  NotificationCenter::Token customIDECompanyNameObserver_;

  friend struct AppStoreTestAccess;

  // ---- Command-grid templates that are not server actions --------------------------------------------
  void runConfirmedGenericTemplate(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                                   const std::string& applicationName, const std::string& configPath, bool dryRun);
  static Async<void> runConfirmedServerStartingArguments(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                         std::vector<std::string> arguments, double timeoutSeconds,
                                                         std::optional<std::string> startupReadinessOwnerKey,
                                                         IdeDiscoveryEntry ide,
                                                         std::shared_ptr<BuildAcceleratorForegroundOperation> operation,
                                                         bool dryRun, bool requiresMinimalUIThemePreflight);
  void releaseServerStartingForegroundOperation(const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation,
                                                const IdeDiscoveryEntry& ide);

  // Re-projects this Mac's lifecycle state after a change of the safety availabilities or of the
  // starting and restarting servers.
  void scheduleLifecycleActionProjectionSync();

  // ---- App-owned server-start Builds: the record's life ---------------------------------------------
 public:
  bool registerAppOwnedBuildExecutionOwner(const AppOwnedBuildExecutionOwner& owner);
  // One decoded chunk of the command's standard error, in stream order.
  void acceptAppOwnedBuildExecutionEvents(const std::vector<AppOwnedBuildExecutionEvent>& events,
                                          const AppOwnedBuildExecutionOwner& owner);
  // Called on every exit path of the command's task.
  void finishAppOwnedBuildLifecycleCommand(const AppOwnedBuildExecutionOwner& owner);
  void beginAppOwnedBuildRemoteIntentWindow(const std::string& ownerID, const std::string& projectRoot,
                                            const std::string& applicationName, std::int64_t startedAtUnixMs);
  std::vector<AppOwnedBuildRemoteIntentWindow> pruneAppOwnedBuildRemoteIntentWindows(const std::string& lifecycleKey,
                                                                                     std::int64_t nowUnixMs);
  std::vector<AppOwnedBuildRemoteIntentWindow> appOwnedBuildRemoteIntentWindows(const std::string& lifecycleKey) const;
  // The one Application of the project's lifecycle targets that are starting, stopping, restarting
  // or have an action queued; none when there is none or more than one.
  std::optional<std::string> projectedActiveLifecycleApplicationName(const std::string& projectRoot) const;

 private:
  void closeAppOwnedBuildRemoteIntentWindow(const AppOwnedBuildExecutionOwner& owner,
                                            std::optional<AppOwnedBuildExecutionPhase> phase, std::int64_t nowUnixMs);
  // Marks the owner's launch as past a successful Build while its phase is still the key's.
  void noteAppOwnedBuildPostBuildEligibility(const AppOwnedBuildExecutionEvent& event,
                                             const AppOwnedBuildExecutionOwner& owner);
  std::map<std::string, std::vector<AppOwnedBuildRemoteIntentWindow>> appOwnedBuildRemoteIntentWindowsByLifecycleKey_;
};

}  // namespace velmora::mac
