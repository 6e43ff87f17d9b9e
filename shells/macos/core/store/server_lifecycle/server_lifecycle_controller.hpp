#pragma once
// A running server's lifecycle from the app's side. The actions: Start, Stop, Force Stop and
// Restart through one admission gate (the Application and key it acts on, the exact refusals of
// what is unsafe, stale or busy), the phases and markers per key, the requests queued behind a
// starting server or bound to one exact process, the engine run that follows an action to its end
// (the Build it runs first, its progress and settlement) and the start watch that follows a started
// server until the scans show it. The proofs: which exact process of each running server Stop and
// Restart may act on (the identity each scan shows, its proof from the scan or the engine's safety
// check, failing closed when monitoring can no longer be trusted); the engine's readiness refreshes
// of a server that is up but not yet login-ready, the login proven once in the hidden browser for a
// ready one (each credential post backed by a fresh scan), forgetting the readiness a changed login
// made stale, and what the cards show of a running server (its runtime status and the exact
// signed-in page the in-app browser may open).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_client/build_execution_events.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/server_action_safety.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/overview_server_controls.hpp"
#include "overview/project_runtime_status.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "server_ops/build_control_projection.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "server_ops/server_lifecycle_phases.hpp"
#include "store/build_accelerator/build_accelerator_foreground_steps.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/server_lifecycle/server_action_requests.hpp"
#include "store/server_lifecycle/server_lifecycle_reads.hpp"
#include "store/store_context.hpp"
#include "support/url.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class ServerLifecycleController final : public StoreController, public ServerLifecycleReads {
 public:
  // What the server lifecycle needs of the store's other concerns.
  class Neighbours {
   public:
    // ---- The row's choices and login ----
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The row's title as notifications and devices name it.
    virtual std::string instanceTitle(const IdeDiscoveryEntry& entry) const = 0;
    // The key a row's settings are kept under.
    virtual std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string loginUsername(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> loginPassword(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    // The configuration the engine reads: the given one, else the Telegram binding's when its
    // lifecycle channel is on.
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    // ---- The process picture ----
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // Monitoring runs and still polls under the signature.
    virtual bool isProcessPollingCurrent(const std::string& signature) const = 0;
    virtual Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                            std::string signature) = 0;
    // A scan in flight was taken under the old login: the picture is dropped and may not publish.
    virtual void discardProcessPictureAfterLoginChange() = 0;
    virtual const OverviewProcessPresentation& processPresentation() const = 0;
    virtual bool isProcessTopologyAuthoritative() const = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    // Monitoring is wanted (a launch needs it throughout).
    virtual bool isMonitoringDesiredActive() const = 0;
    virtual void restartProcessPollingLoopForCadenceChange() = 0;
    // One scan through discovery's refresh coordinator, and its publication.
    virtual Async<DiscoveryController::ProcessScanRefreshResult> fetchProcessSnapshot(TaskHandle task) = 0;
    virtual bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                            const ProcessSnapshotRefreshCoordinator::Token& token) = 0;
    // The discovered entries the membership continuity keeps, before any Application is projected.
    virtual std::vector<IdeDiscoveryEntry> serverLifecycleMembershipCandidates() const = 0;
    virtual bool permitsLifecycleActions(const IdeDiscoveryEntry& entry, bool isActionable, bool isServerRunning,
                                         bool processTopologyAuthoritative) const = 0;
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The row's settings and what else holds its project ----
    virtual ServerLaunchProfile serverLaunchProfile(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool hasLoginCredentialSaveFailed(const std::string& scope) const = 0;
    virtual bool isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool blockServerStartOnLowMemory() const = 0;
    // True after refusing `action` on a project whose restore is being prepared or runs.
    virtual bool blockActiveDatabaseRestore(const std::string& projectRoot,
                                            const std::optional<std::string>& projectName,
                                            const std::string& action) = 0;
    virtual bool isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isForegroundRunning() const = 0;
    // A Fast Server Mode change holds the command slot.
    virtual bool isFastServerModeLifecycleRunning() const = 0;
    virtual bool isFastServerModeLifecycleMutationPending(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The Minimal UI Theme a launch brings the project to first ----
    virtual bool requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const = 0;
    virtual Async<EngineResult<MinimalUIThemeReport>> reconcileMinimalUIThemeForLaunch(TaskHandle task,
                                                                                       std::string projectRoot,
                                                                                       bool enabled, bool dryRun) = 0;
    // ---- The Build Accelerator around a launch ----
    virtual BuildAcceleratorForegroundSteps& buildAcceleratorForeground() = 0;
    virtual bool isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The project's Builds ----
    virtual std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const = 0;
    virtual std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const = 0;
    virtual bool isAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const = 0;
    // A Build of exactly this project and Application runs (a project Build or a server-start one).
    virtual bool isExactAppOwnedBuildActive(const std::string& projectRoot,
                                            const std::string& applicationName) const = 0;
    // A Stop's cancellation of that Build; `settlementCompletion` hears the Build's outcome.
    virtual ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult cancelExactAppOwnedBuild(
        const std::string& projectRoot, const std::string& applicationName,
        const std::optional<std::string>& expectedOwnerID,
        std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) = 0;
    // How the owner's ended Build finished, while its record is retained.
    virtual std::optional<AppOwnedBuildExecutionPhase> retainedAppOwnedBuildTerminalPhase(
        const std::string& ownerID, const std::string& projectRoot, const std::string& applicationName) = 0;
    virtual bool isExactAppOwnedBuildCancellationPending(const std::string& projectRoot,
                                                         const std::string& applicationName) const = 0;
    virtual bool isAppOwnedBuildStopSettling(const std::string& projectRoot,
                                             const std::string& applicationName) const = 0;
    virtual bool hasCoherentActiveIDEProjectBuildTasks() const = 0;
    virtual std::optional<std::string> currentPostBuildServerStopOwnerID(const std::string& lifecycleKey,
                                                                         const std::string& projectRoot,
                                                                         const std::string& applicationName) const = 0;
    // Behind a launch whose Build completed, a Stop or Reload waits for the launching command; true
    // when it queued.
    virtual bool queuePostBuildServerActionIfNeeded(
        PendingStartingServerAction request, const std::string& lifecycleKey,
        const std::optional<ServerActionSafetyTargetIdentity>& identity) = 0;
    virtual std::expected<std::string, std::string> newProjectBuildCancelFileURL() const = 0;
    virtual bool registerAppOwnedBuildExecutionOwner(const AppOwnedBuildExecutionOwner& owner) = 0;
    // Keeps the launch's Build command record (with the fence that holds its launch until its Stop
    // shows remotely) while its owner is registered and unrecorded; false when it could not.
    virtual bool retainAppOwnedBuildLifecycleCommand(
        const AppOwnedBuildExecutionOwner& owner, const std::optional<std::string>& lifecyclePhaseID, TaskHandle task,
        const std::optional<std::string>& cancelFileURL,
        const std::optional<AppOwnedBuildControlProjectionFenceHandle>& controlProjectionFence) = 0;
    virtual void acceptAppOwnedBuildExecutionEvents(const std::vector<AppOwnedBuildExecutionEvent>& events,
                                                    const AppOwnedBuildExecutionOwner& owner) = 0;
    virtual void acceptAppOwnedBuildCooperativeSettlementEvent(
        const EngineCommandCooperativeSettlementEvent& event,
        const std::optional<AppOwnedBuildExecutionOwner>& owner) = 0;
    // A Stop that took over after the Build completed ended the launch.
    virtual bool completePostBuildServerStopAfterCommandTerminalIfNeeded(const AppOwnedBuildExecutionOwner& owner,
                                                                         const std::string& lifecycleKey) = 0;
    // The Build command of exactly this owner saw its Build stopped.
    virtual bool hasConfirmedAppOwnedBuildStop(const AppOwnedBuildExecutionOwner& owner) const = 0;
    virtual void finishAppOwnedBuildLifecycleCommand(const AppOwnedBuildExecutionOwner& owner) = 0;
    // ---- The lifecycle projection and the notifications ----
    // The phases or availabilities changed: this Mac's lifecycle state is projected again.
    virtual void lifecycleProjectionChanged() = 0;
    virtual void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) = 0;
    // ---- What follows a changed login ----
    virtual void reconcileSelectedProjectBuildAcceleratorPreload() = 0;
    virtual void scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) = 0;

   protected:
    ~Neighbours() = default;
  };

  ServerLifecycleController(StoreContext& context, Neighbours& neighbours,
                            std::shared_ptr<ProcessScannerClient> scanner);

  // The hidden browser's registry of proven logins (set once, as the store is built).
  void setAuthenticatedServerBrowserRegistry(std::shared_ptr<AuthenticatedServerBrowserRegistry> registry) {
    authenticatedServerBrowserRegistry_ = std::move(registry);
  }
  AuthenticatedServerBrowserRegistry& authenticatedServerBrowserRegistry() const {
    return *authenticatedServerBrowserRegistry_;
  }

  // ---- Published state --------------------------------------------------------------------------
  // Whether Stop and Restart may act on each key's running server.
  Published<std::map<std::string, ServerActionSafetyAvailability>> serverActionSafetyAvailabilities{context_.changes(),
                                                                                                    {}};
  // The configuration scopes whose readiness reset runs, and those whose last reset failed.
  Published<std::set<std::string>> readinessInvalidationPendingScopes{context_.changes(), {}};
  Published<std::set<std::string>> readinessInvalidationFailedScopes{context_.changes(), {}};
  // The keys whose server an action starts, stops or restarts, the keys whose last start failed,
  // and each starting server's runtime install progress.
  Published<std::set<std::string>> overviewStartingServerKeys{context_.changes(), {}};
  Published<std::set<std::string>> overviewStoppingServerKeys{context_.changes(), {}};
  Published<std::set<std::string>> overviewRestartingServerKeys{context_.changes(), {}};
  Published<OverviewServerFailureState> overviewServerFailureState{context_.changes(), OverviewServerFailureState()};
  Published<std::map<std::string, PortableRuntimeInstallProgress>> serverRuntimeInstallProgress{context_.changes(), {}};

  // ---- Server action safety proofs --------------------------------------------------------------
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
  void clearServerActionSafetyAvailability();
  void failClosedServerActionSafetyAfterProcessScanFailure();
  void reconcileServerActionSafetyAvailability(const ProcessScanSnapshot& snapshot);
  const ServerActionSafetyIdentityFence& serverActionSafetyIdentityFence() const {
    return serverActionSafetyIdentityFence_;
  }
  const ServerActionSafetyIdentityContinuity& serverActionSafetyIdentityContinuity() const {
    return serverActionSafetyIdentityContinuity_;
  }
  // Tests prove an identity directly (the proofs come with the safety checks).
  ServerActionSafetyIdentityFence& serverActionSafetyIdentityFenceForTesting() {
    return serverActionSafetyIdentityFence_;
  }
  // A safety check runs for some server, or for the key's.
  bool isCheckingServerActionSafety() const { return !serverActionSafetyRefreshTasks_.empty(); }
  bool isCheckingServerActionSafety(const std::string& lifecycleKey) const {
    return serverActionSafetyRefreshTasks_.contains(lifecycleKey);
  }

  // ---- Server readiness refreshes and login proofs ----------------------------------------------
  // The key a project Application's readiness work meets on (its normalised root and name).
  static std::string serverReadinessRefreshKey(const std::string& projectRoot, const std::string& applicationName);
  void cancelAllServerReadinessRefreshes();
  // The login revision of a project Application's scope; a scope never invalidated is 0.
  std::uint64_t authenticatedServerCredentialRevision(const std::string& projectRoot,
                                                      const std::string& applicationName) const;
  void reconcileAuthenticatedServerBrowser(const std::optional<ProcessScanSnapshot>& snapshot);
  void invalidateAuthenticatedServerBrowser(const std::string& projectRoot, const std::string& applicationName);
  void cancelServerReadinessRefresh(const std::string& projectRoot, const std::string& applicationName);
  // The login the engine and the hidden browser use for the entry's server.
  ZedorizidLoginProbeCredentials loginProbeCredentials(const IdeDiscoveryEntry& entry) const;
  void scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot, const std::string& projectRoot,
                                        const std::string& applicationName, const std::string& signature);
  // The readiness refresh and login proof in flight, as tests and the views see them.
  bool hasServerReadinessRefresh(const std::string& refreshKey) const {
    return serverReadinessRefreshTasks_.contains(refreshKey);
  }
  bool hasAuthenticatedServerProofTask(const AuthenticatedServerTargetIdentity& identity) const {
    return authenticatedServerProofTasks_.contains(identity);
  }
  std::size_t authenticatedServerProofTaskCount() const { return authenticatedServerProofTasks_.size(); }

  // ---- The cards' view of a running server ------------------------------------------------------
  ProjectRuntimeStatus projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                            const std::vector<ProcessScanEntry>& servers) const;
  // The exact signed-in page of one server process of the entry, or none when any fact is missing.
  std::optional<AuthenticatedServerTarget> authenticatedServerBrowserTarget(const IdeDiscoveryEntry& entry,
                                                                            const ProcessScanEntry& server) const;
  // The address of that target, as the card's web segment and port links take it.
  std::optional<Url> makeServerBrowserTarget(const IdeDiscoveryEntry& entry, const ProcessScanEntry& server) const;
  // Drops what a changed login or Application choice made stale and has the engine forget the
  // readiness stamps of the named Applications of the entry.
  void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                           const std::vector<std::string>& applicationNames);

  // ---- What the other concerns read (ServerLifecycleReads) ---------------------------------------
  const OverviewServerLifecyclePhases& serverLifecyclePhases() const override { return overviewServerLifecyclePhases_; }
  const std::set<std::string>& startingServerKeys() const override { return overviewStartingServerKeys(); }
  const std::set<std::string>& restartingServerKeys() const override { return overviewRestartingServerKeys(); }
  bool ownsServerLifecycleOperation(const std::string& projectRoot) const override {
    return overviewServerLifecycleOperationOwnership_.contains(projectRoot);
  }
  std::string lifecycleKey(const IdeDiscoveryEntry& entry) const override {
    return overviewLifecycleProjectionIdentity(entry).second;
  }
  bool isServerLifecycleBusy(const std::string& lifecycleKey) const override {
    return isOverviewServerLifecycleBusy(lifecycleKey) || isCheckingServerActionSafety(lifecycleKey);
  }
  bool isCurrentServerIdentity(const ServerActionSafetyTargetIdentity& identity) const override {
    return serverActionSafetyIdentityFence_.isCurrent(identity);
  }
  // Servers start, stop or restart, or a start watch follows one: the scans want an immediate
  // observation.
  bool wantsImmediateProcessObservation() const {
    return !overviewServerStartWatchTasks_.empty() || !overviewStartingServerKeys().empty() ||
           !overviewStoppingServerKeys().empty() || !overviewRestartingServerKeys().empty();
  }
  // A Stop or Restart waits behind a starting server or for an exact process.
  bool hasQueuedServerActions() const {
    return !deferredServerActions_.actionsByLifecycleKey.empty() || !pendingStartingServerActions_.empty();
  }

  // ---- Server lifecycle actions: phases and queued requests -------------------------------------
  const OverviewServerLifecyclePhases& overviewServerLifecyclePhases() const { return overviewServerLifecyclePhases_; }
  const std::map<std::string, PendingStartingServerAction>& pendingStartingServerActions() const {
    return pendingStartingServerActions_;
  }
  const DeferredServerActionQueue& deferredServerActions() const { return deferredServerActions_; }
  const PendingStartingServerAction* pendingStartingServerAction(const std::string& lifecycleKey) const override;
  // Tests place a deferred request directly (promotion comes with the safety proofs).
  void setDeferredServerActionForTesting(const std::string& lifecycleKey, DeferredServerAction action) {
    deferredServerActions_.actionsByLifecycleKey.insert_or_assign(lifecycleKey, std::move(action));
  }
  // The readiness keys whose launch proves readiness itself (a server action or the foreground
  // command holds them).
  const std::set<std::string>& nativeStartupReadinessOwnerKeys() const { return nativeStartupReadinessOwnerKeys_; }
  void holdStartupReadinessOwnerKey(const std::string& key) { nativeStartupReadinessOwnerKeys_.insert(key); }
  void releaseStartupReadinessOwnerKey(const std::string& key) { nativeStartupReadinessOwnerKeys_.erase(key); }
  const OverviewServerLifecycleOperationOwnership& overviewServerLifecycleOperationOwnership() const {
    return overviewServerLifecycleOperationOwnership_;
  }
  // Tests mark a key's launch as past its Build directly (the Build's event handling marks it).
  void markPostBuildStopEligibleForTesting(const std::string& lifecycleKey, const std::string& phaseID,
                                           const std::string& ownerID) {
    overviewServerLifecyclePhases_.postBuildStopEligiblePhaseIDs.insert_or_assign(lifecycleKey, phaseID);
    overviewServerLifecyclePhases_.postBuildStopEligibleOwnerIDs.insert_or_assign(lifecycleKey, ownerID);
  }
  // Marks the key's launch as past the owner's completed Build; true when that changed anything.
  bool markPostBuildStopEligible(const std::string& lifecycleKey, const std::string& phaseID,
                                 const std::string& ownerID);
  void clearPostBuildStopEligibility(const std::string& lifecycleKey);
  // A Stop or Reload behind a launching command: bound to the exact process, or waiting for it.
  void deferServerAction(const std::string& lifecycleKey, DeferredServerAction action) {
    deferredServerActions_.actionsByLifecycleKey.insert_or_assign(lifecycleKey, std::move(action));
  }
  void queueStartingServerAction(const std::string& lifecycleKey, PendingStartingServerAction action) {
    pendingStartingServerActions_.insert_or_assign(lifecycleKey, std::move(action));
  }
  // The queued Stop has ended the launch: the key's lifecycle state is cleared and the Stop
  // answered as succeeded.
  void settleServerLaunchStoppedAfterBuild(const std::string& lifecycleKey);
  // A deleted project's lifecycle key: its markers, phases, queued requests, target and the root's
  // failures are forgotten.
  void forgetDeletedProjectLifecycle(const std::string& lifecycleKey, const std::string& projectRoot,
                                     const std::string& queuedActionMessage);
  // Monitoring stopped: every start watch, queued request, target, marker, phase, proof and runtime
  // progress ends.
  void endForMonitoringStop(const std::string& queuedActionMessage);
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
  // The one Application of the project's lifecycle targets that are starting, stopping, restarting
  // or have an action queued; none when there is none or more than one.
  std::optional<std::string> projectedActiveLifecycleApplicationName(const std::string& projectRoot) const;
  // The discovered entries whose servers the safety checks follow, each under the Application it
  // runs (a Build's or lifecycle's, else the preferred one).
  std::vector<IdeDiscoveryEntry> serverLifecycleMembershipEntries() const;
  void supersedeQueuedServerAction(const std::string& lifecycleKey);
  void failDeferredServerAction(const std::string& lifecycleKey, const std::string& message);
  void failPendingStartingServerAction(const std::string& lifecycleKey, const std::string& message);
  // Ends the key's start watch, if it has one.
  void stopOverviewServerStartWatch(const std::string& lifecycleKey);
  void failAllPendingStartingServerActions(const std::string& message);
  void failAllDeferredServerActions(const std::string& message);
  // The starting, stopping and failed keys and the action targets follow the latest process picture.
  void reconcileOverviewServerLifecycleState(bool freshProcessObservation);
  // The overview groups of the key's servers: grouped with the entry an action targets, else with
  // every overview entry of that key.
  std::vector<OverviewIDEGroup> overviewServerGroups(const std::string& lifecycleKey) const;
  bool isOverviewServerLifecycleRunning(const std::string& lifecycleKey) const;
  bool isOverviewServerLifecycleReady(const std::string& lifecycleKey) const;
  // Marks the key failed (never while its server is ready) or clears the mark.
  void setOverviewFailed(bool failed, const std::string& lifecycleKey);
  bool isQueuedServerStopPending(const std::string& lifecycleKey) const override;
  bool isQueuedServerRestartPending(const std::string& lifecycleKey) const override;
  // The server-action alert: published with the status line and the bounded output.
  void blockOverviewServerAction(const std::string& title, const std::string& message,
                                 const std::optional<CommandFailureDetails>& details);
  void blockOverviewServerAction(ServerActionSafetyAlert alert);

  // Queues a Stop or Restart behind a starting server whose exact process is not known yet;
  // `request` carries the caller's fields, the binding, source phase and marker ownership are set
  // here. True when it queued.
  bool queueStartingServerActionIfNeeded(PendingStartingServerAction request, const std::string& lifecycleKey,
                                         const ServerActionSafetyAvailability& safetyAvailability,
                                         const std::optional<ServerActionSafetyTargetIdentity>& expectedIdentity);
  // Binds the key's pending request to the exact process `expectedIdentity` (which the fence must
  // hold as current) as a deferred one. True when it did.
  bool promotePendingStartingServerActionToExactRetentionIfNeeded(
      const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
      DeferredServerActionWaitReason waitReason);
  // Ends the starting or restarting presentation once the exact process a deferred request waits
  // for runs.
  void releaseStartingPhaseForExactRetainedActionIfNeeded(const std::string& lifecycleKey);
  // Submits the key's deferred request once `allowedIdentity` is proven, or re-labels it as waiting
  // for the app's operation; true when it was handed to admission.
  bool runDeferredServerActionIfNeeded(const std::string& lifecycleKey,
                                       const ServerActionSafetyTargetIdentity& allowedIdentity);
  // Clears the key's runtime install progress only for the run that owns it.
  void finishServerRuntimeInstallProgress(const std::string& lifecycleKey, const std::string& operationID);
  // Whether the exact process a Stop was admitted against is still the key's proven server.
  bool isOverviewStopSourceServerStillRunning(const std::string& lifecycleKey) const;
  static ServerActionSafetyAlert overviewServerActionFailureAlert(OverviewServerAction action,
                                                                  const EngineCallError& error);

  // ---- Server lifecycle actions: admission and dispatch -----------------------------------------
  // The one gate of every server lifecycle action: refuses what is unsafe, stale or busy with an
  // exact message, queues what must wait, and otherwise opens the key's phase and starts the engine.
  OverviewServerActionDispatchResult runOverviewServerAction(OverviewServerAction action,
                                                             const IdeDiscoveryEntry& entry,
                                                             OverviewServerActionRequest request);
  OverviewServerActionDispatchResult runOverviewServerAction(OverviewServerAction action,
                                                             const IdeDiscoveryEntry& entry,
                                                             const std::string& configPath, bool dryRun);
  // The action followed to its terminal outcome (remote requests wait so); the progress callback
  // hears at most one terminal progress.
  Async<OverviewServerActionDispatchResult> awaitOverviewServerActionTerminal(OverviewServerAction action,
                                                                              IdeDiscoveryEntry entry,
                                                                              OverviewServerActionRequest request);
  OverviewServerActionDispatchResult runOverviewServerActionTemplate(OverviewServerActionTemplateRun run);
  // The full form of the controls state (the short form is the views' question).
  OverviewServerLifecycleControlsState overviewServerLifecycleControlsState(
      const IdeDiscoveryEntry& entry, bool isServerRunning,
      const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity,
      bool loginCredentialsOverrideAvailable, std::optional<bool> processTopologyAuthoritativeOverride,
      std::optional<bool> appOwnedBuildActiveOverride, bool includesQueuedActionPresentation,
      const std::optional<std::pair<std::string, std::string>>& projection) const;
  std::optional<OverviewServerLifecycleControlsState> overviewServerLifecycleControlsState(
      const IdeDiscoveryEntry& entry) const;
  std::string overviewServerDispatchApplicationName(const IdeDiscoveryEntry& entry) const;
  // The Application and lifecycle key the controls of an entry act on.
  std::pair<std::string, std::string> overviewLifecycleProjectionIdentity(const IdeDiscoveryEntry& entry) const;
  // The displayed server's exact identity, else the one continuity keeps for its pid.
  std::optional<ServerActionSafetyTargetIdentity> effectiveServerActionSafetyTargetIdentity(
      const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const;
  // True after publishing why the login configuration blocks a server action.
  bool blockUnavailableLoginPassword(const IdeDiscoveryEntry& entry);
  bool isOverviewServerStarting(const IdeDiscoveryEntry& entry) const;
  bool isOverviewServerStopping(const IdeDiscoveryEntry& entry) const;

  // ---- Server lifecycle actions: the engine run -------------------------------------------------
  void failOverviewLifecyclePhase(OverviewServerAction action, const std::string& lifecycleKey);
  // After a failed Start or Restart: the queued action waits for the exact server a scan proves, or
  // is rejected with the message.
  void settlePendingStartingServerActionAfterLifecycleFailure(const std::string& lifecycleKey,
                                                              const std::string& rejectionMessage);
  // Follows a started server through the scans until it shows or 900 s pass.
  void startOverviewServerStartWatch(const std::string& lifecycleKey);
  void finishSuccessfulOverviewLifecyclePhase(OverviewServerAction action, const std::string& lifecycleKey,
                                              bool dryRun);

 private:
  // Every check cancelled, every identity and proof forgotten.
  void dropAllServerActionSafetyProofs();
  // Readiness refreshes: one task per key, owned by its id; the last start on the steady clock.
  static Async<void> serverReadinessRefreshTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                    std::string refreshKey, std::string projectRoot,
                                                    std::string applicationName,
                                                    ZedorizidLoginProbeCredentials credentials, std::string projectName,
                                                    std::int64_t generation, std::string taskID,
                                                    std::string pollingProjectRoot, std::string pollingApplicationName,
                                                    std::string signature);
  // Login proofs: one task per target identity, owned by its id.
  static Async<void> authenticatedServerProofTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                      std::shared_ptr<AuthenticatedServerBrowserRegistry> registry,
                                                      AuthenticatedServerTarget target,
                                                      ZedorizidLoginProbeCredentials credentials, std::string taskID);
  static Async<AuthenticatedServerBrowserRegistry::LeaseResult> authenticatedServerCredentialSubmissionLease(
      std::weak_ptr<ServerLifecycleController> weak, TaskHandle task, AuthenticatedServerTarget target);
  void removeAuthenticatedServerProofTasks(
      const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches);
  static Async<void> readinessInvalidationTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                   std::vector<std::vector<std::string>> commands, std::string scope,
                                                   std::string operationID);
  void settleReadinessInvalidation(const std::string& scope);

  // The run: one engine run per dispatched action, settled once.
  struct OverviewServerActionRunState;
  static Async<void> overviewServerActionRunBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                 std::shared_ptr<OverviewServerActionRunState> run);
  void settleOverviewServerActionRun(OverviewServerActionRunState& run, const std::optional<EngineCallError>& error);
  void releaseOverviewServerActionRun(OverviewServerActionRunState& run);
  bool failOverviewServerActionRunPhase(const OverviewServerActionRunState& run);
  void runOverviewServerActionArguments(OverviewServerActionTemplateRun run, std::vector<std::string> arguments,
                                        EngineCommandExecutionDeadline deadline, bool acceptsLifecycleNotifications,
                                        std::map<std::string, std::string> environment);
  static Async<void> overviewServerStartWatchBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                  std::string lifecycleKey, std::string watchID);
  bool isCurrentStartWatch(const std::string& lifecycleKey, const std::string& watchID) const;
  bool completeOverviewServerStartWatchIfDetected(const std::string& lifecycleKey, const std::string& watchID,
                                                  const ProcessScanSnapshot& snapshot);
  void completeOverviewServerStartWatch(const std::string& lifecycleKey, const std::string& watchID, bool detected);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  ServerActionSafetyIdentityFence serverActionSafetyIdentityFence_;
  ServerActionSafetyIdentityContinuity serverActionSafetyIdentityContinuity_{1};
  std::map<std::string, TaskHandle> serverActionSafetyRefreshTasks_;
  std::map<std::string, std::string> serverActionSafetyRefreshTaskIDs_;
  std::map<std::string, TaskHandle> serverReadinessRefreshTasks_;
  std::map<std::string, std::string> serverReadinessRefreshTaskIDs_;
  std::map<std::string, std::chrono::nanoseconds> lastServerReadinessRefreshAttempts_;
  std::int64_t serverReadinessRefreshGeneration_ = 0;
  // The engine runs that forget the readiness a changed login made stale, one per scope.
  std::map<std::string, TaskHandle> readinessInvalidationTasks_;
  std::map<std::string, std::string> readinessInvalidationOperationIDs_;
  std::shared_ptr<AuthenticatedServerBrowserRegistry> authenticatedServerBrowserRegistry_;
  std::unordered_map<AuthenticatedServerTargetIdentity, TaskHandle, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTasks_;
  std::unordered_map<AuthenticatedServerTargetIdentity, std::string, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTaskIDs_;
  // The actions' state: operation ownership, readiness owners, queued and deferred requests, start
  // watches, action targets, phases per key, and which run owns each key's runtime progress.
  OverviewServerLifecycleOperationOwnership overviewServerLifecycleOperationOwnership_;
  std::set<std::string> nativeStartupReadinessOwnerKeys_;
  DeferredServerActionQueue deferredServerActions_;
  std::map<std::string, PendingStartingServerAction> pendingStartingServerActions_;
  std::map<std::string, TaskHandle> overviewServerStartWatchTasks_;
  std::map<std::string, std::string> overviewServerStartWatchIDs_;
  std::map<std::string, IdeDiscoveryEntry> overviewServerLifecycleTargets_;
  // Phase ids, source identities, stop command keys and post-Build stop eligibility per key.
  OverviewServerLifecyclePhases overviewServerLifecyclePhases_;
  std::map<std::string, std::string> serverRuntimeInstallProgressOperationIDs_;
};

}  // namespace velmora::mac
