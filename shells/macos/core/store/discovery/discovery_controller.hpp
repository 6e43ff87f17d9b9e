#pragma once
// The monitored context from the app's side: the repeating process scan and its cadence, the
// engine's discovery and its persistent cache, the membership passes (a cache-hint bootstrap, an
// explicit pass, complete passes on a 30-second grid, an immediate complete pass on request), the
// enrichment that measures the accepted projects, the toolchain inventory, the admission of a new
// project root, the best-effort discovery after a project delete, and the rows as the pages read
// them. Everything runs on the main actor; each engine run hands its result back to the actor,
// where it is checked against the current signature, generation or revision before it is applied.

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
#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "engine_client/toolchain_discovery.hpp"
#include "ide_config/ide_membership.hpp"
#include "ide_config/lifecycle_membership_continuity.hpp"
#include "ide_config/refresh_schedules.hpp"
#include "store/refresh_results.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class DiscoveryController final : public StoreController {
 public:
  // The polled context a pass belongs to: its configured root and Application, and their signature.
  struct PollingContext {
    std::string projectRoot;
    std::string applicationName;
    std::string signature;
  };

  // What discovery needs of the store's other concerns.
  class Neighbours {
   public:
    // ---- Monitoring ----
    virtual bool monitoringDesiredActive() const = 0;
    // ---- The process scan ----
    // What the scan's cadence follows: the app's activity, work that wants an immediate
    // observation (a foreground command, servers starting, stopping or restarting) and deferred
    // server actions.
    struct ProcessPollingDemand {
      bool applicationActive = true;
      bool immediate = false;
      bool deferred = false;
    };
    virtual ProcessPollingDemand processPollingDemand() const = 0;
    virtual std::optional<ProcessScanSnapshot> presentedProcessSnapshot() const = 0;
    // A scan passed the gate: every concern that follows the processes takes it (`recovered` after
    // failed scans).
    virtual void publishProcessScan(const ProcessScanSnapshot& snapshot,
                                    const std::optional<ProcessScanSnapshot>& previous, bool recovered) = 0;
    // Scans failed often enough that actions must fail closed.
    virtual void failClosedAfterProcessScanFailures() = 0;
    virtual void scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot,
                                                  const PollingContext& polled) = 0;
    virtual void scheduleTelegramRemoteControlSync(bool monitoringActive) = 0;
    // ---- The published rows ----
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    // The rows with the user's Applications, display names and companies.
    virtual std::vector<IdeDiscoveryEntry> withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const = 0;
    // The entry's project key, or its trimmed id in lower case when it has none.
    virtual std::string ideKey(const IdeDiscoveryEntry& entry) const = 0;
    // The rows of the projects being deleted as they were shown, keyed by their project key, and
    // the list's order when the current delete started, while it runs.
    virtual std::vector<std::pair<std::string, IdeDiscoveryEntry>> activeProjectDeleteSnapshots() const = 0;
    virtual const std::vector<std::string>* currentProjectDeletePresentationOrder() const = 0;
    virtual void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) = 0;
    // Publishes changed rows and lets every concern that follows them reconcile; with a context, the
    // presented servers' readiness is refreshed for it too.
    virtual void publishChangedIDEDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries,
                                                   const std::optional<PollingContext>& readiness) = 0;
    // Every concern that keeps per-row state takes the reconciled rows (this controller's known ids
    // among them).
    virtual void handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries) = 0;
    // Freshly enriched rows: automatic Fast Server Mode and Minimal UI Theme follow them.
    virtual void applyFreshlyEnrichedEntries(const std::vector<IdeDiscoveryEntry>& entries) = 0;
    // A complete pass with authority: the Lightweight IDE's and Build Accelerator's inspections.
    virtual void scheduleProjectInspections(const std::vector<IdeDiscoveryEntry>& entries, std::uint64_t generation,
                                            std::uint64_t revision, const std::string& signature,
                                            std::uint64_t completePassSerial) = 0;
    // `force` syncs even when the project's guidance looks current.
    virtual void scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force) = 0;
    // The theme changes and guidance syncs held back while their project was busy.
    virtual void retryHeldBackMinimalUIThemeReconciliations() = 0;
    virtual void retryHeldBackApplicationAgentsGuidanceSyncs() = 0;
    virtual void reconcileIdeaBuildMonitors() = 0;
    // The per-IDE settings of projects whose roots left the membership.
    virtual void forgetIDEPreferencesOfRoots(const std::set<std::string>& rootKeys) = 0;
    // The projects a delete holds, which stay validated.
    virtual std::set<std::string> deletingProjectRootKeys() const = 0;
    virtual void publishValidatedProjectRoots(std::set<std::string> roots) = 0;
    // ---- Servers and processes ----
    virtual void cancelServerReadinessRefresh(const std::string& projectRoot, const std::string& applicationName) = 0;
    // The next scan rebuilds the process picture.
    virtual void restartProcessPresentation() = 0;
    // ---- This Mac's device snapshot ----
    struct AbsenceMarkers {
      std::set<std::string> rootKeysWithEvidence;
      bool added = false;
    };
    virtual AbsenceMarkers recordExactRootAccountDeviceAbsenceMarkers(const std::set<std::string>& rootKeys) = 0;
    // A pass changed what the snapshot would show: the absence markers and the local projection
    // follow (a complete one with authority records the complete membership's absences).
    virtual void handOffMembershipToDeviceSnapshot(bool establishedAuthority) = 0;
    // The heartbeat runs and a snapshot goes out at once.
    virtual void publishDeviceSnapshotNow() = 0;
    virtual void scheduleDeviceSnapshotPublish(std::uint64_t delayNanoseconds) = 0;

   protected:
    ~Neighbours() = default;
  };

  // The store's published properties discovery writes.
  struct Published {
    velmora::mac::Published<std::vector<IdeDiscoveryEntry>>& rememberedIDEDiscoveryEntries;
    velmora::mac::Published<std::optional<std::set<std::string>>>& validatedProjectRoots;
    velmora::mac::Published<bool>& isRefreshingIDEDiscovery;
    velmora::mac::Published<std::optional<std::string>>& processScanError;
    velmora::mac::Published<std::optional<std::string>>& processMonitorError;
    velmora::mac::Published<bool>& isProcessMonitoringActive;
  };

  // Where the caches are written: the discovery cache's folder and the toolchain cache's.
  struct CacheDirectories {
    std::string discovery;
    std::string toolchains;
  };

  DiscoveryController(StoreContext& context, Neighbours& neighbours, Published published,
                      std::shared_ptr<ProcessScannerClient> scanner, CacheDirectories cacheDirectories);
  // Both caches in one folder (a store built with a runtime cache folder of its own).
  void setCacheDirectories(CacheDirectories directories) { cacheDirectories_ = std::move(directories); }

  // ---- The process scan -------------------------------------------------------------------------
  const std::string& processPollingSignature() const { return processPollingSignature_; }
  bool hasProcessPollingTask() const { return processPollingTask_ != nullptr; }
  const ProcessMonitorFailureGate& processMonitorFailureGate() const { return processMonitorFailureGate_; }
  std::uint64_t processPollingIntervalNanoseconds() const;
  // The repeating scan of the context, unless it runs.
  void startProcessPollingLoopIfNeeded(const PollingContext& polled);
  // The scan's loop starts over at the cadence that holds now.
  void restartProcessPollingLoopForCadenceChange();
  // One unguarded scan after an IDE state change (close, terminate, build end).
  void refreshProcessSnapshotAfterIDEStateChange();
  // One scan through the refresh coordinator (busy while another runs, superseded when a newer one
  // owns the publication), and its publication: true when the gate let the result or the failure
  // through.
  struct ProcessScanRefreshResult {
    enum class Kind { success, failure, busy, superseded };
    Kind kind = Kind::busy;
    std::optional<ProcessScanSnapshot> snapshot;
    std::string message;
    ProcessSnapshotRefreshCoordinator::Token token;
  };
  Async<ProcessScanRefreshResult> fetchProcessSnapshot(TaskHandle task);
  bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                  const ProcessSnapshotRefreshCoordinator::Token& token);
  bool applyFailedProcessScan(const std::string& message, const ProcessSnapshotRefreshCoordinator::Token& token);
  // One scan of the context now, published like the loop's.
  Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                  std::string signature);
  // The scan in flight is not published (a new picture is due).
  void invalidateProcessSnapshotRefresh() { processSnapshotRefreshCoordinator_.invalidate(); }
  // Monitoring stops: no scan in flight is published and the failures are forgotten.
  void deactivateProcessScans();

  // ---- The polled context -----------------------------------------------------------------------
  const std::string& ideDiscoverySignature() const { return ideDiscoverySignature_; }
  const std::string& ideMembershipProjectRoot() const { return ideMembershipProjectRoot_; }
  const std::string& ideMembershipApplicationName() const { return ideMembershipApplicationName_; }
  bool hasIDEDiscoveryTask() const { return ideDiscoveryTask_ != nullptr; }
  bool hasIDEEnrichmentTask() const { return ideEnrichmentTask_ != nullptr; }
  // Monitoring is refused: no context is scanned or discovered.
  void clearSignatures() {
    processPollingSignature_.clear();
    ideDiscoverySignature_.clear();
  }
  // The context the next polling start is for.
  void setSignature(std::string signature) { ideDiscoverySignature_ = std::move(signature); }
  // Monitoring starts for the root and Application: scans may publish again.
  void activateContext(const std::string& projectRoot, const std::string& applicationName);
  // A new context: the scan failures are forgotten and the membership goes to the next owner (the
  // lifecycle continuity keeps what it showed); the explicit roots it hands over are returned for
  // `beginContext`.
  std::vector<std::string> beginOwnerRefresh();
  // The new context's scan and discovery state, with the handed-over and recovered roots queued; the
  // rows of the old context are remembered and the live list emptied.
  void beginContext(const std::string& signature, const std::vector<std::string>& explicitRoots,
                    const std::vector<std::string>& recoveryRoots);
  // The discovery task and the enrichment loop of the context, unless they run.
  void startDiscoveryIfNeeded(const PollingContext& context);

  // ---- The discovered rows as the pages read them -----------------------------------------------
  // Every row with the user's names, Applications and companies.
  std::vector<IdeDiscoveryEntry> overviewIDEs() const;
  // The overview's rows (the remembered ones merged in until the membership has authority), so too.
  std::vector<IdeDiscoveryEntry> overviewPresentationIDEs() const;
  // The Projects page's rows: the visible ones and those being deleted, in the delete's order while
  // one runs, else the canonical order; so too.
  std::vector<IdeDiscoveryEntry> projectsIDEs() const;
  // The row's project is one discovery accepted and still lists.
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const;

  // ---- Membership -------------------------------------------------------------------------------
  std::uint64_t ideMembershipGeneration() const { return ideMembershipGeneration_; }
  std::uint64_t ideMembershipRevision() const { return ideMembershipRevision_; }
  std::uint64_t completedCompleteIDEMembershipPassSerial() const { return completedCompleteIDEMembershipPassSerial_; }
  std::optional<std::uint64_t> lastCommittedIDEMembershipGeneration() const {
    return lastCommittedIDEMembershipGeneration_;
  }
  const IDEMembershipCoordinator& ideMembershipCoordinator() const { return ideMembershipCoordinator_; }
  const IDEServerLifecycleMembershipContinuity& serverLifecycleMembershipContinuity() const {
    return serverLifecycleMembershipContinuity_;
  }
  const std::set<std::string>& knownIDEEntryIDs() const { return knownIDEEntryIDs_; }
  void setKnownIDEEntryIDs(std::set<std::string> ids) { knownIDEEntryIDs_ = std::move(ids); }
  const std::set<std::string>& completedFreshIDEDiscoverySignatures() const {
    return completedFreshIDEDiscoverySignatures_;
  }
  std::optional<std::uint64_t> completeLocalMembershipAuthorityGeneration() const {
    return completeLocalMembershipAuthorityGeneration_;
  }
  // The context has a fresh complete pass, or the current generation has complete authority.
  bool hasCompleteLocalMembershipAuthority() const;
  // Marks the current context freshly discovered; true the first time.
  bool recordFreshIDEDiscoveryAuthority();
  const IDEDiskUsageRefreshSchedule& ideDiskUsageRefreshSchedule() const { return ideDiskUsageRefreshSchedule_; }
  const IDEDatabaseCapabilityRefreshSchedule& ideDatabaseCapabilityRefreshSchedule() const {
    return ideDatabaseCapabilityRefreshSchedule_;
  }
  // The explicit roots every discovery sends: the configured root, the queued roots, the extra
  // roots and the accepted ones, each once.
  std::vector<std::string> membershipExplicitProjectRoots(const std::string& configuredProjectRoot,
                                                          const std::vector<std::string>& additionalRoots) const;
  // The one row of the root, when exactly one row has it.
  std::optional<IdeDiscoveryEntry> exactIDEEntry(const std::string& projectRoot) const;
  // The rows of the overview with the remembered ones merged in until the membership has authority.
  std::vector<IdeDiscoveryEntry> overviewPresentationEntries() const;
  static bool ideEntriesHaveSameVisibleState(const std::vector<IdeDiscoveryEntry>& a,
                                             const std::vector<IdeDiscoveryEntry>& b);
  void rememberKnownIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void persistKnownIDEEntryIDs();
  void removeValidatedProjectRoot(const std::string& projectRoot);

  // ---- Discovery passes -------------------------------------------------------------------------
  // The cache file path (the directory created); an error text when it cannot be made.
  std::expected<std::string, std::string> ideDiscoveryCachePath() const;
  // Writes exactly the engine's cache bytes (1 to 8 MiB), atomically.
  static std::expected<void, std::string> commitIDEDiscoveryCachePayload(const std::string& payload,
                                                                         const std::string& cachePath);
  // The rows the cache remembers, shown until the first pass (at start-up).
  void restoreRememberedIDEDiscoveryEntriesFromDisk();
  // One membership pass of the context now.
  Async<IDEMembershipRefreshResult> refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                           std::string applicationName, std::string signature,
                                                           bool preferCachedDiskUsage, bool explicitRootsOnly);
  void requestImmediateCompleteIDEMembershipRefresh(const std::string& signature, std::uint64_t generation);
  // A membership pass of its own for a snapshot refresh another device asked for (the enrichment
  // paused meanwhile): done once a pass completed after the request with every explicit root
  // resolved and `membershipHeld` true, within 30 s; else why not.
  enum class MembershipRefreshFailure { unavailable, unconfirmed, cancelled };
  Async<std::expected<void, MembershipRefreshFailure>> refreshMembershipForDeviceSnapshot(
      TaskHandle task, std::function<bool()> membershipHeld);
  // One enrichment pass when due (or at once with `force`).
  Async<ScannerRefreshResult> refreshIDEEnrichmentIfDue(TaskHandle task, std::string signature, bool force);

  // ---- Admission --------------------------------------------------------------------------------
  // Admits a new project root into the membership and publishes its row at once (an error text when
  // it could not; a cancellation when the discovery context changed meanwhile).
  Async<std::expected<void, EngineCallError>> admitProjectImmediately(TaskHandle task, std::string projectRoot);
  // The admission as a yes or no; a failure other than a cancellation is also the workspace's error line.
  Async<bool> integrateProjectImmediately(TaskHandle task, std::string projectRoot);
  // Accepted into the membership and present in the published rows.
  bool projectIsPublished(const std::string& projectRoot) const;
  // Monitoring runs and the discovery state is still the one an admission started under.
  bool postCloneIDEDiscoveryIsCurrent(const std::string& expectedSignature,
                                      std::uint64_t expectedMembershipGeneration) const;
  // One exact discovery of the project and the merge of its single row into the workspace.
  Async<std::expected<void, EngineCallError>> refreshExactIDEDiscoveryAfterProjectAdmission(
      TaskHandle task, std::string projectRoot, std::string signature, std::uint64_t generation);
  // After a received clone could not be admitted at once: a background membership discovery for its
  // root, one per clone request (a newer one replaces it), until the project is a member, three
  // refreshes failed or the discovery state moved on.
  void startBestEffortAccountCloneIDEDiscovery(const std::string& requestID,
                                               const std::optional<std::string>& targetProjectRoot);
  bool hasAccountCloneIDEDiscovery(const std::string& requestID) const {
    return accountCloneIDEDiscoveryTasks_.contains(requestID);
  }
  // A received clone's background discovery is running.
  bool hasAccountCloneDiscoveryInFlight() const { return !accountCloneIDEDiscoveryTasks_.empty(); }
  // A membership discovery now, with `targetRoot` as an explicit root, published like every pass;
  // with a target, an error unless it is a member afterwards.
  Async<std::expected<void, EngineCallError>> refreshIDEDiscoveryAfterProjectCloneAttempt(
      TaskHandle task, std::optional<std::string> targetRoot, bool updatesStatusText, bool preferCachedDiskUsage,
      std::optional<std::string> expectedSignature, std::optional<std::uint64_t> expectedGeneration);
  // The publication of one exactly rediscovered row (the port save's and an admission's).
  void publishExactIDEEntry(const IdeDiscoveryEntry& entry, const std::optional<std::string>& readinessApplication);

  // ---- After a project delete -------------------------------------------------------------------
  // The deleted root leaves the membership and the validated roots.
  void removeDeletedProjectFromMembership(const std::string& projectRoot);
  // The deleted project's IDE id is no longer known.
  void forgetKnownIDEEntryID(const std::string& ideID);
  void requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun, bool wasDryRun);
  void startBestEffortIDEDiscoveryAfterProjectDelete(const std::string& signature);

  // ---- Toolchains -------------------------------------------------------------------------------
  // The cache file path (the directory created); an error text when it cannot be made.
  std::expected<std::string, std::string> toolchainDiscoveryCachePath() const;
  const std::optional<ToolchainDiscoverySnapshot>& toolchainDiscoverySnapshot() const {
    return toolchainDiscoverySnapshot_;
  }
  bool isToolchainDiscoveryScannerBusy() const { return isToolchainDiscoveryScannerBusy_; }
  bool isRefreshingToolchains() const { return isRefreshingToolchains_; }
  bool hasToolchainDiscoveryTask() const { return toolchainDiscoveryTask_ != nullptr; }
  // Monitoring starts: the engine's cached inventory once, then a real discovery at once and every
  // 30 s (nothing when the schedule already runs).
  void startToolchainScheduleIfNeeded();

  // ---- The store's cross-concern events ---------------------------------------------------------
  // The context changes or monitoring stops: its scan loop, discovery, enrichment and post-delete
  // work and the received clones' discoveries are cancelled and the scanner slots freed.
  void cancelContextWork();
  // Monitoring stops: the membership goes to the next owner.
  void handOverMembershipForMonitoringStop();
  // Monitoring stops: the toolchain schedule and the cache load are cancelled and forgotten.
  void cancelToolchainsForMonitoringStop();
  // Monitoring stopped: the context's tasks, signatures, schedules and roots are forgotten.
  void forgetAfterMonitoringStop();
  // The store goes: every task is cancelled.
  void cancelForRelease();

 private:
  struct OwnerCommitDiscovery {
    IDEDiscoveryOwnerCommitPayload payload;
    std::string cachePath;
  };

  // The engine executable as the locator finds it now; the failure's description otherwise.
  std::expected<std::string, std::string> engineExecutable() const;

  // The process scan.
  static Async<void> processPollingLoop(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                        std::string projectRoot, std::string applicationName, std::string signature);
  static Async<void> refreshAfterIDEStateChange(std::weak_ptr<DiscoveryController> weak, TaskHandle task);

  // Passes.
  static Async<void> ideDiscoveryTaskBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                          std::string signature, std::string projectRoot, std::string applicationName);
  Async<bool> loadCachedIDEDiscoveryNow(TaskHandle task, std::string signature);
  void commitIDEMembershipCacheIfNeeded(const IDEDiscoveryOwnerCommitPayload& payload, const std::string& cachePath,
                                        bool membershipChanged);
  void releaseDiscoveryScannerSlot(const std::string& passID);
  void releaseEnrichmentScannerSlot(const std::string& passID);
  // One owner-commit discovery through the engine (locating it and the cache path first); the
  // failure's description otherwise. The run stops with the task.
  Async<std::expected<OwnerCommitDiscovery, std::string>> runOwnerCommitDiscovery(
      TaskHandle task, bool preferCachedDiskUsage, bool membershipOnly, bool explicitRootsOnly,
      std::vector<std::string> explicitRoots);
  static Async<void> immediateMembershipRefreshBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                    std::string signature, std::uint64_t generation,
                                                    std::string taskID);
  Async<void> runImmediateCompleteIDEMembershipRefresh(TaskHandle task, std::string signature,
                                                       std::uint64_t generation);
  // The publication of one membership pass (every discovery pass shares it); nothing in it suspends.
  void publishIDEMembershipPass(const OwnerCommitDiscovery& discovered, const std::vector<std::string>& explicitRoots,
                                std::uint64_t generation, const std::string& signature, bool explicitRootsOnly,
                                const std::string& projectRoot, const std::string& applicationName,
                                const std::optional<std::string>& targetRoot);

  // Membership.
  void retireRemovedIDEMembershipPresentationHints(const std::set<std::string>& rootKeys);
  void reconcileValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries, IdeDiscoveryCoverage coverage);
  void addValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries);

  // Enrichment.
  void startIDEEnrichmentLoopIfNeeded(const std::string& signature);
  static Async<void> enrichmentLoop(std::weak_ptr<DiscoveryController> weak, TaskHandle task, std::string signature);
  static Async<std::expected<void, MembershipRefreshFailure>> confirmFreshMembershipPass(
      std::weak_ptr<DiscoveryController> weak, TaskHandle task, std::string signature,
      std::uint64_t membershipGeneration, std::function<bool()> membershipHeld);

  // After a received clone that was not admitted.
  static Async<void> accountCloneIDEDiscoveryBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                  std::string requestID, std::string runID, std::string projectRoot,
                                                  std::string signature, std::uint64_t generation);
  static Async<void> refreshPostCloneIDEMembership(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                   std::string projectRoot, std::string signature,
                                                   std::uint64_t generation);

  // After a delete.
  bool isProjectDeleteDiscoveryContextCurrent(const std::string& signature) const;
  static Async<void> projectDeleteDiscoveryBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                std::string signature, std::string taskID);

  // Toolchains.
  void loadCachedToolchainDiscovery();
  static Async<void> toolchainCacheLoadBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                            std::string taskID);
  Async<void> loadCachedToolchainDiscoveryNow(TaskHandle task);
  Async<ScannerRefreshResult> refreshToolchainDiscoveryNow(TaskHandle task);
  Async<void> refreshToolchainDiscoveryBeforeCadence(TaskHandle task);
  static Async<void> toolchainSchedule(std::weak_ptr<DiscoveryController> weak, TaskHandle task);

  Neighbours& neighbours_;
  Published published_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  CacheDirectories cacheDirectories_;
  // The process scan.
  std::string processPollingSignature_;
  TaskHandle processPollingTask_;
  ProcessSnapshotRefreshCoordinator processSnapshotRefreshCoordinator_;
  ProcessMonitorFailureGate processMonitorFailureGate_{2};
  // The context and its membership.
  IDEMembershipCoordinator ideMembershipCoordinator_;
  IDEServerLifecycleMembershipContinuity serverLifecycleMembershipContinuity_;
  IDEDatabaseCapabilityRefreshSchedule ideDatabaseCapabilityRefreshSchedule_{30, 900};
  IDEDiskUsageRefreshSchedule ideDiskUsageRefreshSchedule_;
  std::set<std::string> knownIDEEntryIDs_;
  std::string ideDiscoverySignature_;
  std::string ideMembershipProjectRoot_;
  std::string ideMembershipApplicationName_;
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
  // The passes' tasks and scanner slots.
  TaskHandle ideDiscoveryTask_;
  TaskHandle immediateIDEMembershipRefreshTask_;
  std::optional<std::string> immediateIDEMembershipRefreshTaskID_;
  std::uint64_t immediateIDEMembershipRefreshRequestSerial_ = 0;
  TaskHandle ideEnrichmentTask_;
  std::optional<std::string> ideDiscoveryScannerID_;
  std::optional<std::string> ideEnrichmentScannerID_;
  TaskHandle projectDeleteIDEDiscoveryTask_;
  std::optional<std::string> projectDeleteIDEDiscoveryTaskID_;
  // The received clones' background discoveries, and the latest run of each request's.
  std::map<std::string, TaskHandle> accountCloneIDEDiscoveryTasks_;
  std::map<std::string, std::string> accountCloneIDEDiscoveryTaskIDs_;
  // Toolchains.
  TaskHandle toolchainDiscoveryTask_;
  TaskHandle toolchainDiscoveryCacheTask_;
  std::string toolchainDiscoveryCacheTaskID_;
  std::optional<ToolchainDiscoverySnapshot> toolchainDiscoverySnapshot_;
  bool isToolchainDiscoveryScannerBusy_ = false;
  bool isRefreshingToolchains_ = false;
};

}  // namespace velmora::mac
