// Starting and re-targeting monitoring (discovery scans and discovers the context), the restart of
// the process picture, and the APD schedule that starts with monitoring.

#include <chrono>

#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

// Turns monitoring on for a project root and application name and keeps it aimed at the current
// pair. A start records the wish, activates the context in discovery, resets discovery work when
// the signature differs from the one being polled, and then starts the dependent loops and
// schedules. A new context stores its signature and goes through the same start, but only while
// monitoring is wished for. The APD schedule is a separate long-running task that reads this wish
// before each later refresh.
void AppStore::startProcessPolling(const std::string& projectRoot, const std::string& applicationName) {
  if (!allowsLiveWorkspaceOperations_) {
    monitoringDesiredActive_ = false;
    isProcessMonitoringActive.set(false);
    discovery_->clearSignatures();
    return;
  }
  // The NUL keeps the two parts apart: without it, "/a" with "bc" and "/ab" with "c" would both
  // give "/abc".
  const std::string signature = projectRoot + std::string(1, '\0') + applicationName;
  monitoringDesiredActive_ = true;
  deviceSnapshot_->forgetRetainedInactiveIDEEntries();
  discovery_->activateContext(projectRoot, applicationName);

  if (signature != discovery_->processPollingSignature()) {
    const auto explicitRoots = discovery_->beginOwnerRefresh();
    cancelDiscoveryContextWork();
    isRefreshingIDEDiscovery.set(false);
    std::vector<std::string> recoveryRoots;
    for (const auto& id : deviceHooks_->accountDeviceKnownProjectRootRecoveryEntryIDs()) recoveryRoots.push_back(id);
    discovery_->beginContext(signature, explicitRoots, recoveryRoots);
    buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  }

  isProcessMonitoringActive.set(true);
  deviceHooks_->startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  projectBuilds_->reconcileIdeaBuildMonitors();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
  discovery_->startProcessPollingLoopIfNeeded({projectRoot, applicationName, signature});
  notificationHooks_->startLifecycleNotificationOutboxDrainLoopIfNeeded();
  sql_->reconcileSQLApplyStatusPolling();
  discovery_->startDiscoveryIfNeeded({projectRoot, applicationName, signature});
  discovery_->startToolchainScheduleIfNeeded();
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Every start passes here, so the kept handle stops a second schedule from being added. The task
  // gets a weak pointer and so does not keep the store alive.
  if (!apdRefreshTask_) {
    apdRefreshTask_ = storeTasks_->start([weak](TaskHandle task) { return apdAccessSchedule(weak, task); });
  }
}

void AppStore::updateProcessPollingContext(const std::string& projectRoot, const std::string& applicationName) {
  discovery_->setSignature(projectRoot + std::string(1, '\0') + applicationName);
  if (monitoringDesiredActive_) startProcessPolling(projectRoot, applicationName);
}

void AppStore::restartProcessPresentation() {
  discovery_->invalidateProcessSnapshotRefresh();
  processPresentation.set(OverviewProcessPresentation());
  setIsProcessTopologyAuthoritative(false);
  serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

// The first refresh runs at once, the later ones after pauses of 60 seconds. A round with
// monitoring off skips the refresh but keeps the loop, so the next start finds the schedule still
// running.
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
