#pragma once
// A project's Builds from the app's side: the Build, Clean and Full clean a row starts (admission,
// the real Build's private cancel marker, notification identity and control projection fence, one
// engine run streaming its output and phases), their Stop and the ownership queries; the one
// registry of the app's Builds, which also holds the Builds a server Start or Restart runs first
// (their records, their Stop, the remote intent windows that map a remote Stop to a Build, and the
// Stop or Reload that arrives once such a Build completed while its command goes on to launch);
// how a project's build activity is shown (the build helpers a scan sees, fenced once their Build
// ended); and the one engine process that follows the Builds users start inside Studio.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/idea_build_monitor.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/project_build_tasks.hpp"
#include "engine_client/server_action_safety.hpp"
#include "overview/overview_process_grouping.hpp"
#include "remote_control/app_owned_build_remote_intent.hpp"
#include "remote_control/telegram_remote_control.hpp"
#include "runner/cooperative_cancellation.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_lifecycle_phases.hpp"
#include "store/build_accelerator/build_accelerator_foreground_steps.hpp"
#include "store/ide_sessions/ide_sessions_controller.hpp"
#include "store/neighbour_services.hpp"
#include "store/server_lifecycle/server_lifecycle_reads.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

// A build helper process as a fence remembers it.
struct BuildPresentationProcessEvidenceIdentity {
  std::uint32_t pid = 0;
  std::optional<std::string> processInstanceID;
  auto operator<=>(const BuildPresentationProcessEvidenceIdentity&) const = default;
};

class ProjectBuildsController final : public StoreController {
 public:
  // What the Builds need of the store's other concerns.
  class Neighbours {
   public:
    // ---- The row and the store ----
    // The key the row's work meets on (its project key, else its id).
    virtual std::string ideKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The row's title as notifications and devices name it.
    virtual std::string instanceTitle(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    virtual std::expected<std::string, std::string> newProjectBuildCancelFileURL() const = 0;
    virtual bool blockServerStartOnLowMemory() const = 0;
    virtual bool isPreparingForApplicationTermination() const = 0;
    // ---- The project's other work ----
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual bool isDatabaseRestoreActive(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isMinimalUIThemeUpdating(const std::string& projectKey) const = 0;
    virtual bool hasProjectWebResourcesOperation(const std::string& projectKey) const = 0;
    virtual bool isRunningMaintenance(const std::string& projectKey) const = 0;
    // The row's IDE is opening or closing (its open admitted and not ended counts).
    virtual bool isIDEOpeningOrClosing(const std::string& ideKey) const = 0;
    virtual bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isFastServerModeLifecycleRunning() const = 0;
    // ---- The app's one foreground command ----
    virtual bool isForegroundRunning() const = 0;
    virtual const TaskHandle& foregroundTask() const = 0;
    virtual void setForegroundTask(TaskHandle task) = 0;
    virtual void setForegroundRunning(bool running) = 0;
    // ---- The Build Accelerator around a Build ----
    virtual BuildAcceleratorForegroundSteps& buildAcceleratorForeground() = 0;
    virtual bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const = 0;
    virtual void reconcileSelectedProjectBuildAcceleratorPreload() = 0;
    // ---- The server lifecycle ----
    // Its phases, markers, queued requests and proven identities, read-only.
    virtual const ServerLifecycleReads& serverLifecycle() const = 0;
    virtual void setServerFailed(bool failed, const std::string& lifecycleKey) = 0;
    virtual void blockServerAction(ServerActionSafetyAlert alert) = 0;
    virtual void addServerStartMemoryWarning(ServerActionSafetyAlert warning) = 0;
    // Marks the key's launch as past the owner's completed Build; true when that changed anything.
    virtual bool markPostBuildStopEligible(const std::string& lifecycleKey, const std::string& phaseID,
                                           const std::string& ownerID) = 0;
    virtual void clearPostBuildStopEligibility(const std::string& lifecycleKey) = 0;
    // ---- A Stop or Reload queued behind a launching command ----
    virtual void supersedeQueuedServerAction(const std::string& lifecycleKey) = 0;
    virtual void deferServerAction(const std::string& lifecycleKey, DeferredServerAction action) = 0;
    virtual void queueStartingServerAction(const std::string& lifecycleKey, PendingStartingServerAction action) = 0;
    // The queued Stop has ended the launch: the key's lifecycle state is cleared and the Stop
    // answered as succeeded.
    virtual void settleServerLaunchStoppedAfterBuild(const std::string& lifecycleKey) = 0;
    // ---- The process picture ----
    virtual const OverviewProcessPresentation& processPresentation() const = 0;
    virtual bool isProcessTopologyAuthoritative() const = 0;
    // The next scan is taken afresh, not from a refresh already under way.
    virtual void invalidateProcessSnapshotRefresh() = 0;
    virtual void restartProcessPollingLoopForCadenceChange() = 0;
    virtual void refreshProcessSnapshotAfterIDEStateChange() = 0;
    // ---- The lifecycle projection and the remote channels ----
    virtual void lifecycleProjectionChanged() = 0;
    // Holds the Build's launch gate until its Stop shows remotely; `settle` runs when the hold ends.
    virtual TaskHandle startAppOwnedBuildControlProjectionFence(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                                std::string projectRoot, std::string applicationName,
                                                                std::function<void()> settle) = 0;
    virtual void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) = 0;
    // ---- What the IDE build monitors follow ----
    // Monitoring is wanted and the process monitor runs.
    virtual bool isMonitoringActive() const = 0;
    // The notification configuration the binding names (written only while a channel is on).
    virtual std::string notificationConfigPath() const = 0;
    virtual std::vector<IdeDiscoveryEntry> enrichmentEntries() const = 0;

   protected:
    ~Neighbours() = default;
  };

  ProjectBuildsController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  // Task keys ("<IDE key>\0<task raw value>") of the Cleans and Full cleans, and of the Builds.
  Published<std::set<std::string>> cleaningProjectKeys{context_.changes(), {}};
  const std::set<std::string>& buildingProjectKeys() const { return buildingProjectKeys_(); }
  const std::set<std::string>& cancellingProjectBuildKeys() const { return cancellingProjectBuildKeys_(); }
  Published<std::map<std::string, IDEProjectBuildCommand>> ideProjectBuildTasks{context_.changes(), {}};
  // The one registry of the app's Builds, and the records of the server-start Builds by owner id.
  const AppOwnedBuildExecutionCoordinator& appOwnedBuildExecutionCoordinator() const {
    return appOwnedBuildExecutionCoordinator_();
  }
  const std::map<std::string, AppOwnedBuildLifecycleCommand>& appOwnedBuildLifecycleCommands() const {
    return appOwnedBuildLifecycleCommands_();
  }
  Published<std::set<std::string>> buildPresentationProcessEvidenceFencedProjectKeys{context_.changes(), {}};
  Published<std::map<std::string, std::string>> delayedIDEProjectBuildSettlementOwners{context_.changes(), {}};
  Published<std::set<std::string>> delayedAppOwnedBuildSettlementOwnerIDs{context_.changes(), {}};
  // These setters re-project the lifecycle when what they hold changed.
  void setBuildingProjectKeys(std::set<std::string> keys);
  void setCancellingProjectBuildKeys(std::set<std::string> keys);
  void setAppOwnedBuildExecutionCoordinator(AppOwnedBuildExecutionCoordinator coordinator);
  void setAppOwnedBuildLifecycleCommands(std::map<std::string, AppOwnedBuildLifecycleCommand> commands);

  // ---- Stop and Reload requests that arrive after a launch's Build completed ---------------------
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
  // True when a Stop asked for after the owner's Build completed has taken the launch over.
  bool completePostBuildServerStopAfterCommandTerminalIfNeeded(const AppOwnedBuildExecutionOwner& owner,
                                                               const std::string& lifecycleKey);

  // ---- App-owned server-start Builds: the record's life -----------------------------------------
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
  // What a remote Stop observed at a time, or a remote Stop action, means for the server's
  // app-owned Builds (the key's windows pruned first).
  RemoteAppOwnedBuildCancellationIntent remoteAppOwnedBuildCancellationIntent(std::int64_t createdAtUnixMs,
                                                                              const std::string& projectRoot,
                                                                              const std::string& applicationName);
  RemoteAppOwnedBuildCancellationIntent remoteAppOwnedBuildCancellationIntent(const TelegramRemotePendingAction& action,
                                                                              const std::string& projectRoot,
                                                                              const std::string& applicationName);

  // ---- Project Builds, Cleans and Full cleans: the run, its Stop and the ownership queries --------
  // Starts the task for the entry, or says on the status line why not; nothing when another
  // operation owns the project.
  void runIDEProjectBuildTask(IDEProjectBuildTask task, const IdeDiscoveryEntry& entry, bool dryRun);
  // "<IDE key>\0<task raw value>".
  std::string ideProjectBuildTaskKey(const IdeDiscoveryEntry& entry, IDEProjectBuildTask task) const;
  void setIDEProjectBuildTask(bool active, const std::string& key, IDEProjectBuildTask task);
  void finishIDEProjectBuildTaskOwnership(const std::string& key, IDEProjectBuildTask task, const std::string& ownerID);
  void acceptIDEProjectBuildExecutionEvents(const std::vector<AppOwnedBuildExecutionEvent>& events,
                                            const std::string& taskKey, const std::string& ownerID);
  static ServerActionSafetyAlert ideProjectBuildTaskFailureAlert(IDEProjectBuildTask task,
                                                                 const EngineCallError& error);
  bool isCleaningProject(const IdeDiscoveryEntry& entry) const;
  TaskHandle exactActiveIDEProjectBuildTask(const IdeDiscoveryEntry& entry) const;
  std::optional<std::pair<std::string, IDEProjectBuildCommand>> exactIDEProjectBuildCommand(
      const std::string& projectRoot, const std::string& applicationName) const;
  bool isExactIDEProjectBuildActive(const std::string& projectRoot, const std::string& applicationName) const;
  // The Stop of a registered real Build: true when it was accepted for delivery (the marker
  // written, or the launch cancelled before the engine started).
  bool requestIDEProjectBuildCancellation(
      const std::string& taskKey, const IDEProjectBuildCommand& command, const std::string& status,
      std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion = {});
  void acceptIDEProjectBuildCooperativeSettlementEvent(const EngineCommandCooperativeSettlementEvent& event,
                                                       const std::string& taskKey, const std::string& ownerID);
  bool canCancelProjectBuild(const IdeDiscoveryEntry& entry) const;
  // The row's Cancel Build: the Stop of the exact Build of the projected Application (none: nothing).
  void cancelProjectBuild(const IdeDiscoveryEntry& entry);
  // "cancel\n" written over the marker (a temporary sibling renamed over it).
  std::expected<void, std::string> writeProjectBuildCancellationMarker(const std::string& markerURL) const;
  // The same, first removing an empty folder or a link that occupies the marker's path.
  std::expected<void, std::string> writeProjectBuildCancellationMarkerRepairingOwnedLeaf(
      const std::string& markerURL) const;

  // Which Build of the app runs for a project (and Application), and in which state.
  std::optional<AppOwnedBuildExecutionOwner> exactProjectedAppOwnedBuildOwner(
      const std::string& normalizedProjectKey, const std::optional<std::string>& applicationName) const;
  std::optional<std::string> activeAppOwnedBuildApplicationNameForKey(const std::string& normalizedProjectKey) const;
  std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const;
  std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const;
  bool isExactAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const;
  std::optional<std::string> exactAppOwnedBuildOwnerID(const std::string& projectRoot,
                                                       const std::string& applicationName) const;
  bool isExactAppOwnedBuildCancellationPending(const std::string& projectRoot,
                                               const std::string& applicationName) const;
  bool isAppOwnedBuildStopSettling(const std::string& projectRoot, const std::string& applicationName) const;
  bool hasRetainedAppOwnedBuildLease(const IdeDiscoveryEntry& entry) const;
  std::optional<AppOwnedBuildExecutionPhase> retainedAppOwnedBuildTerminalPhase(const std::string& ownerID,
                                                                                const std::string& projectRoot,
                                                                                const std::string& applicationName);

  // The Stop of a server-start Build: true when the request was taken.
  bool requestAppOwnedLifecycleBuildCancellation(
      const AppOwnedBuildExecutionOwner& owner, const std::string& status,
      std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion = {});
  bool cancelAppOwnedLifecycleBuild(
      const std::string& projectRoot, const std::optional<std::string>& applicationName,
      const std::optional<std::string>& expectedOwnerID,
      std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion);
  struct ExactAppOwnedBuildCancellationDispatchResult {
    enum class Kind { accepted, notFound, rejected };
    Kind kind = Kind::notFound;
    std::string message;
  };
  // The Stop of the exact running Build of a project and Application: its project Build first,
  // else its server-start Build.
  ExactAppOwnedBuildCancellationDispatchResult cancelExactAppOwnedBuild(
      const std::string& projectRoot, const std::string& applicationName,
      const std::optional<std::string>& expectedOwnerID = std::nullopt,
      std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion = {});
  void acceptAppOwnedBuildCooperativeSettlementEvent(const EngineCommandCooperativeSettlementEvent& event,
                                                     const std::optional<AppOwnedBuildExecutionOwner>& owner);

  // ---- The IDE build monitors -------------------------------------------------------------------
  // One IDE build monitor for the projects the store follows; none while monitoring is off or no
  // notification configuration is written.
  void reconcileIdeaBuildMonitors();
  const IdeaBuildMonitorCohort& ideaBuildMonitorCohort() const { return *ideaBuildMonitorCohort_; }
  IdeaBuildMonitorCohort& ideaBuildMonitorCohort() { return *ideaBuildMonitorCohort_; }

  // ---- How a project's build activity is shown, and whether a Build may start --------------------
  bool isBuildPresentationActive(const IdeDiscoveryEntry& entry) const;
  // The presented snapshot without the build helpers fenced after their Build ended.
  std::optional<ProcessScanSnapshot> processSnapshotForBuildPresentation() const;
  void beginBuildPresentationProcessEvidenceGeneration(const std::string& projectRoot);
  void fenceBuildPresentationProcessEvidenceAfterTerminal(const std::string& projectRoot);
  void acceptFreshBuildPresentationProcessEvidence(const std::optional<ProcessScanSnapshot>& previousSnapshot,
                                                   const ProcessScanSnapshot& candidate);
  static std::set<BuildPresentationProcessEvidenceIdentity> activeBuildPresentationHelperIdentities(
      const std::optional<ProcessScanSnapshot>& snapshot, const std::string& projectKey);
  bool canStartIDEProjectBuild(const IdeDiscoveryEntry& entry) const;
  // Everything the store runs is project Builds (so Builds of other projects may join them).
  bool hasCoherentActiveIDEProjectBuildTasks() const;
  std::optional<IDEOpenBuildPrerequisite> ideOpenBuildPrerequisite(const IdeDiscoveryEntry& entry) const;

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: every real Build and server-start Build is asked to stop and left to settle.
  void requestStopsForMonitoringStop();
  // Then the Cleans and Full cleans are cancelled, and the IDE build monitors stopped.
  void cancelCleansForMonitoringStop();
  // The app quits: the runs of the Builds, Cleans and Full cleans, which the quit cancels and waits for.
  std::vector<TaskHandle> tasksForTermination() const;

 private:
  struct IDEProjectBuildRun;
  // A Stop that could not go through: the Build is no longer shown as cancelling, and the status
  // line says the Stop may be tried again.
  void withdrawProjectBuildCancellation(const std::string& taskKey);
  static Async<void> ideProjectBuildRunBody(std::weak_ptr<ProjectBuildsController> weak, TaskHandle task,
                                            std::shared_ptr<IDEProjectBuildRun> run);
  void releaseIDEProjectBuildForegroundLease(const IDEProjectBuildRun& run);
  void removeCancelFileDirectory(const std::optional<std::string>& cancelFileURL) const;
  void publishBuildPresentationProcessEvidenceFences(
      std::map<std::string, std::set<BuildPresentationProcessEvidenceIdentity>> fences);
  void closeAppOwnedBuildRemoteIntentWindow(const AppOwnedBuildExecutionOwner& owner,
                                            std::optional<AppOwnedBuildExecutionPhase> phase, std::int64_t nowUnixMs);
  // Marks the owner's launch as past a successful Build while its phase is still the key's.
  void noteAppOwnedBuildPostBuildEligibility(const AppOwnedBuildExecutionEvent& event,
                                             const AppOwnedBuildExecutionOwner& owner);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  Published<std::set<std::string>> buildingProjectKeys_{context_.changes(), {}};
  Published<std::set<std::string>> cancellingProjectBuildKeys_{context_.changes(), {}};
  Published<AppOwnedBuildExecutionCoordinator> appOwnedBuildExecutionCoordinator_{context_.changes(), {}};
  Published<std::map<std::string, AppOwnedBuildLifecycleCommand>> appOwnedBuildLifecycleCommands_{context_.changes(),
                                                                                                  {}};
  std::unique_ptr<IdeaBuildMonitorCohort> ideaBuildMonitorCohort_;
  // When this process started: a remote Stop observed before then cannot mean one of its Builds.
  std::uint64_t appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = 0;
  std::map<std::string, std::vector<AppOwnedBuildRemoteIntentWindow>> appOwnedBuildRemoteIntentWindowsByLifecycleKey_;
  // The helpers of each project hidden since its Build ended (a key may map to an empty set).
  std::map<std::string, std::set<BuildPresentationProcessEvidenceIdentity>>
      buildPresentationProcessEvidenceFencesByProjectKey_;
};

}  // namespace velmora::mac
