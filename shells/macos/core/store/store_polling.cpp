// Process polling: starting and re-targeting monitoring, the scan loop and its cadence, one scan and
// its publication to every concern that depends on it, and the toolchain and APD schedules that
// start with polling.

#include <chrono>

#include "ide_config/startup_presentation.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::nanoseconds;

namespace {
constexpr std::uint64_t kScanResultLimit = 512;
}  // namespace

void AppStore::startProcessPolling(const std::string& projectRoot, const std::string& applicationName) {
  if (!allowsLiveWorkspaceOperations_) {
    monitoringDesiredActive_ = false;
    isProcessMonitoringActive.set(false);
    processPollingSignature_.clear();
    ideDiscoverySignature_.clear();
    return;
  }
  const std::string signature = projectRoot + std::string(1, '\0') + applicationName;
  monitoringDesiredActive_ = true;
  accountDeviceRetainedInactiveIDEEntries_.reset();
  processSnapshotRefreshCoordinator_.activate();
  ideMembershipProjectRoot_ = projectRoot;
  ideMembershipApplicationName_ = applicationName;

  if (signature != processPollingSignature_) {
    processMonitorFailureGate_.reset();
    processMonitorError.set(std::nullopt);
    serverLifecycleMembershipContinuity_.beginOwnerRefresh(
        ideMembershipCoordinator_.publishableEntries(ideDiscoveryEntries()));
    const auto explicitRoots = ideMembershipCoordinator_.explicitProjectRootsForNextOwner();
    ++ideMembershipGeneration_;
    ++ideMembershipRevision_;
    completeLocalMembershipAuthorityGeneration_.reset();
    lastCommittedIDEMembershipGeneration_.reset();
    latestIDEMembershipPassEvidence_.reset();
    cancelDiscoveryContextWork();
    isRefreshingIDEDiscovery.set(false);
    accountCloneIDEDiscoveryTasks_.clear();
    accountCloneIDEDiscoveryTaskIDs_.clear();
    projectDeleteIDEDiscoveryTask_.reset();
    projectDeleteIDEDiscoveryTaskID_.reset();
    processPollingTask_.reset();
    ideDiscoveryTask_.reset();
    immediateIDEMembershipRefreshTask_.reset();
    immediateIDEMembershipRefreshTaskID_.reset();
    ideEnrichmentTask_.reset();
    ++immediateIDEMembershipRefreshRequestSerial_;
    processPollingSignature_ = signature;
    ideDiscoverySignature_ = signature;
    completedFreshIDEDiscoverySignatures_.clear();
    ideMembershipCoordinator_ = IDEMembershipCoordinator();
    ideMembershipCoordinator_.enqueueExplicitProjectRoots(explicitRoots);
    // The recovery of known roots comes with the device service; it has no ids to recover yet.
    std::vector<std::string> recoveryRoots;
    for (const auto& id : deviceHooks_->accountDeviceKnownProjectRootRecoveryEntryIDs()) recoveryRoots.push_back(id);
    ideMembershipCoordinator_.enqueueExplicitProjectRoots(recoveryRoots);
    ideDiskUsageRefreshSchedule_.lastFailedExactRefreshAt.reset();
    ideDatabaseCapabilityRefreshSchedule_.reset();
    lastEnrichedIDEMembershipRevision_.reset();
    if (!ideDiscoveryEntries().empty()) {
      rememberedIDEDiscoveryEntries.set(
          IDEStartupPresentation::mergedEntries(rememberedIDEDiscoveryEntries(), ideDiscoveryEntries(), false));
      setIdeDiscoveryEntries({});
    }
    buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  }

  isProcessMonitoringActive.set(true);
  deviceHooks_->startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  projectBuilds_->reconcileIdeaBuildMonitors();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
  startProcessPollingLoopIfNeeded(projectRoot, applicationName, signature);
  notificationHooks_->startLifecycleNotificationOutboxDrainLoopIfNeeded();
  sql_->reconcileSQLApplyStatusPolling();
  std::weak_ptr<AppStore> weak = weak_from_this();
  if (!ideDiscoveryTask_) {
    ideDiscoveryTask_ = storeTasks_->start([weak, signature, projectRoot, applicationName](TaskHandle task) {
      return ideDiscoveryTaskBody(weak, task, signature, projectRoot, applicationName);
    });
  }
  startIDEEnrichmentLoopIfNeeded(signature);
  if (!toolchainDiscoveryTask_) {
    loadCachedToolchainDiscovery();
    toolchainDiscoveryTask_ = storeTasks_->start([weak](TaskHandle task) { return toolchainSchedule(weak, task); });
  }
  if (!apdRefreshTask_) {
    apdRefreshTask_ = storeTasks_->start([weak](TaskHandle task) { return apdAccessSchedule(weak, task); });
  }
}

void AppStore::updateProcessPollingContext(const std::string& projectRoot, const std::string& applicationName) {
  ideDiscoverySignature_ = projectRoot + std::string(1, '\0') + applicationName;
  if (monitoringDesiredActive_) startProcessPolling(projectRoot, applicationName);
}

void AppStore::startProcessPollingLoopIfNeeded(const std::string& projectRoot, const std::string& applicationName,
                                               const std::string& signature) {
  if (processPollingTask_) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  processPollingTask_ = storeTasks_->start([weak, projectRoot, applicationName, signature](TaskHandle task) {
    return processPollingLoop(weak, task, projectRoot, applicationName, signature);
  });
}

Async<void> AppStore::processPollingLoop(std::weak_ptr<AppStore> weak, TaskHandle task, std::string projectRoot,
                                         std::string applicationName, std::string signature) {
  while (!task->isCancelled()) {
    std::uint64_t interval = ProcessPollingCadencePolicy::backgroundIdleIntervalNanoseconds;
    if (auto store = weak.lock()) {
      co_await store->refreshProcessesNow(task, projectRoot, applicationName, signature);
      interval = store->processPollingIntervalNanoseconds();
    }
    auto pause = sleepFor(task, nanoseconds(interval));
    co_await pause;
  }
}

std::uint64_t AppStore::processPollingIntervalNanoseconds() const {
  const bool deferred = !deferredServerActions_.actionsByLifecycleKey.empty() || !pendingStartingServerActions_.empty();
  const bool immediate = foreground_->isRunning() || !overviewServerStartWatchTasks_.empty() ||
                         !overviewStartingServerKeys().empty() || !overviewStoppingServerKeys().empty() ||
                         !overviewRestartingServerKeys().empty();
  return ProcessPollingCadencePolicy::intervalNanoseconds(isApplicationActive_, immediate, deferred);
}

void AppStore::restartProcessPollingLoopForCadenceChange() {
  if (!monitoringDesiredActive_ || !isProcessMonitoringActive() || processPollingSignature_.empty()) return;
  if (processPollingTask_) processPollingTask_->cancel();
  processPollingTask_.reset();
  startProcessPollingLoopIfNeeded(ideMembershipProjectRoot_, ideMembershipApplicationName_, processPollingSignature_);
}

Async<void> AppStore::refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                          std::string signature) {
  if (signature != processPollingSignature_ || !isProcessMonitoringActive()) co_return;
  const auto result = co_await fetchDashboardProcessSnapshot(task);
  if (signature != processPollingSignature_) co_return;
  const bool hasLoop = processPollingTask_ != nullptr;
  switch (result.kind) {
    case DashboardProcessScanRefreshResult::Kind::success:
      if (applySuccessfulProcessScan(*result.snapshot, result.token)) {
        serverLifecycle_->scheduleServerReadinessRefreshes(*result.snapshot, projectRoot, applicationName, signature);
        if (isProcessMonitoringActive() != hasLoop) isProcessMonitoringActive.set(hasLoop);
        notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
      }
      break;
    case DashboardProcessScanRefreshResult::Kind::failure:
      if (applyFailedProcessScan(result.message, result.token) && isProcessMonitoringActive() != hasLoop)
        isProcessMonitoringActive.set(hasLoop);
      break;
    case DashboardProcessScanRefreshResult::Kind::busy:
    case DashboardProcessScanRefreshResult::Kind::superseded:
      break;
  }
}

Async<AppStore::DashboardProcessScanRefreshResult> AppStore::fetchDashboardProcessSnapshot(TaskHandle task) {
  using Kind = DashboardProcessScanRefreshResult::Kind;
  const auto token = processSnapshotRefreshCoordinator_.begin();
  if (!token) co_return DashboardProcessScanRefreshResult{Kind::busy, std::nullopt, {}, {}};
  const auto executable = engineExecutable();
  if (!executable) {
    if (!processSnapshotRefreshCoordinator_.finish(*token))
      co_return DashboardProcessScanRefreshResult{Kind::superseded, std::nullopt, {}, {}};
    co_return DashboardProcessScanRefreshResult{Kind::failure, std::nullopt, executable.error(), *token};
  }
  // A scan runs to its end: a loop restarted for a new cadence finds it busy and skips that pass.
  (void)task;
  auto scanner = scanner_;
  const std::string path = *executable;
  OffMainAwaiter<EngineResult<ProcessScanSnapshot>> scan(
      actor_, std::stop_token(), [scanner, path](std::stop_token stop) {
        return scanner->fetch(path, "", "", static_cast<std::int64_t>(kScanResultLimit), stop);
      });
  auto scanned = co_await scan;
  if (!processSnapshotRefreshCoordinator_.finish(*token))
    co_return DashboardProcessScanRefreshResult{Kind::superseded, std::nullopt, {}, {}};
  if (!scanned)
    co_return DashboardProcessScanRefreshResult{Kind::failure, std::nullopt, describe(scanned.error()), *token};
  co_return DashboardProcessScanRefreshResult{Kind::success, std::move(*scanned), {}, *token};
}

bool AppStore::applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                          const ProcessSnapshotRefreshCoordinator::Token& token) {
  if (!processSnapshotRefreshCoordinator_.claimPublication(token) || !monitoringDesiredActive_ ||
      !isProcessMonitoringActive())
    return false;
  const auto previous = processPresentation().snapshot;
  if (previous && snapshot.observedAtUnixMs < previous->observedAtUnixMs) return false;
  const auto failuresBefore = processMonitorFailureGate_.consecutiveFailureCount();
  processMonitorFailureGate_.reset();
  if (processMonitorError()) processMonitorError.set(std::nullopt);
  if (processScanError()) processScanError.set(std::nullopt);
  serverMemory_->reconcileServerMemoryMonitors(snapshot);
  serverLifecycle_->reconcileAuthenticatedServerBrowser(snapshot);
  const auto fencedKeys = projectBuilds_->buildPresentationProcessEvidenceFencedProjectKeys().size();
  switch (ProcessSnapshotPublicationPolicy::decision(previous, snapshot)) {
    case ProcessSnapshotPublicationDecision::operational:
      processPresentation.set(OverviewProcessPresentation(snapshot));
      reconcileOverviewServerLifecycleState(true);
      apdAccess_->scheduleAPDAccessRefreshes();
      notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
      deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
      break;
    case ProcessSnapshotPublicationDecision::telemetry:
      processPresentation.set(OverviewProcessPresentation(snapshot));
      break;
    case ProcessSnapshotPublicationDecision::suppress:
      if (fencedKeys != 0) processPresentation.set(OverviewProcessPresentation(snapshot));
      break;
  }
  projectBuilds_->acceptFreshBuildPresentationProcessEvidence(previous, snapshot);
  setIsProcessTopologyAuthoritative(true);
  serverLifecycle_->reconcileServerActionSafetyAvailability(snapshot);
  serverMemory_->scheduleServerMemoryInspectionRefreshIfNeeded(failuresBefore > 0);
  return true;
}

bool AppStore::applyFailedProcessScan(const std::string& message,
                                      const ProcessSnapshotRefreshCoordinator::Token& token) {
  if (!processSnapshotRefreshCoordinator_.claimPublication(token)) return false;
  const auto visible = processMonitorFailureGate_.recordFailure(message);
  if (processMonitorError() != visible) processMonitorError.set(visible);
  if (processScanError() != message) processScanError.set(message);
  if (processMonitorFailureGate_.requiresActionFailClosed()) {
    setIsProcessTopologyAuthoritative(false);
    serverLifecycle_->failClosedServerActionSafetyAfterProcessScanFailure();
    serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
    serverMemory_->invalidateServerMemoryInspectionsForScanFailure();
    serverLifecycle_->reconcileAuthenticatedServerBrowser(std::nullopt);
    deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
    notificationHooks_->scheduleTelegramRemoteControlSync(false);
  }
  return true;
}

void AppStore::restartProcessPresentation() {
  processSnapshotRefreshCoordinator_.invalidate();
  processPresentation.set(OverviewProcessPresentation());
  setIsProcessTopologyAuthoritative(false);
  serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

void AppStore::refreshProcessSnapshotAfterIDEStateChange() {
  std::weak_ptr<AppStore> weak = weak_from_this();
  storeTasks_->start([weak](TaskHandle task) { return refreshAfterIDEStateChange(weak, task); });
}

Async<void> AppStore::refreshAfterIDEStateChange(std::weak_ptr<AppStore> weak, TaskHandle task) {
  auto store = weak.lock();
  if (!store) co_return;
  const auto result = co_await store->fetchDashboardProcessSnapshot(task);
  if (result.kind == DashboardProcessScanRefreshResult::Kind::success)
    store->applySuccessfulProcessScan(*result.snapshot, result.token);
  else if (result.kind == DashboardProcessScanRefreshResult::Kind::failure)
    store->applyFailedProcessScan(result.message, result.token);
}

Async<void> AppStore::toolchainSchedule(std::weak_ptr<AppStore> weak, TaskHandle task) {
  if (auto store = weak.lock()) co_await store->refreshToolchainDiscoveryBeforeCadence(task);
  while (!task->isCancelled()) {
    auto pause = sleepFor(task, std::chrono::seconds(30));
    co_await pause;
    if (auto store = weak.lock()) (void)co_await store->refreshToolchainDiscoveryNow(task);
  }
}

Async<void> AppStore::apdAccessSchedule(std::weak_ptr<AppStore> weak, TaskHandle task) {
  if (auto store = weak.lock()) store->apdAccess_->scheduleAPDAccessRefreshes();
  while (!task->isCancelled()) {
    auto pause = sleepFor(task, std::chrono::seconds(60));
    co_await pause;
    if (auto store = weak.lock(); store && store->monitoringDesiredActive_)
      store->apdAccess_->scheduleAPDAccessRefreshes();
  }
}

}  // namespace velmora::mac
