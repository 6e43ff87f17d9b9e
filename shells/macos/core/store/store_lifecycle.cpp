// Stopping process monitoring, the application services (start, activation, preparation for
// quitting), the private folders of Build cancel markers and the cancel markers the store writes
// when it is released.

#include "store/app_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "support/cancel_markers.hpp"
#include "support/preference_values.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {
const std::string kQueuedActionCancelled = "Queued action was cancelled because process monitoring stopped.";
}  // namespace

void AppStore::stopProcessPolling() {
  // 1 and 2: what the device snapshot keeps showing while monitoring is off.
  std::optional<std::vector<IdeDiscoveryEntry>> retained;
  // Read before any teardown, while the membership is still in place. With neither authority
  // `retained` stays unset, which differs from an empty list of entries.
  if (deviceHooks_->hasCompleteLocalMembershipAuthority() ||
      deviceHooks_->hasFreshServerCompatibleAccountDeviceMembershipAuthority())
    retained = deviceHooks_->accountDevicePublishableIDEEntries();
  // From here on reconcileIdeaBuildMonitors hands its cohort no request, so a reconciliation
  // during the teardown cannot start the monitor again.
  monitoringDesiredActive_ = false;
  deviceSnapshot_->retainInactiveIDEEntries(std::move(retained));
  // 3 to 5.
  discovery_->deactivateProcessScans();
  webResources_->cancelAllProjectWebResourcesOperations();
  // 6 and 7: builds are asked to stop and left to settle (each Stop rewrites the registry, so over
  // copies).
  projectBuilds_->requestStopsForMonitoringStop();
  // 8 to 15.
  if (foreground_->currentTask()) foreground_->currentTask()->cancel();
  serverMemory_->stopServerMemoryInspectionRefresh(true);
  serverLifecycle_->endForMonitoringStop(kQueuedActionCancelled);
  serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
  // 16: the membership is handed over to the next owner.
  discovery_->handOverMembershipForMonitoringStop();
  // 17 to 24.
  cancelDiscoveryContextWork();
  discovery_->cancelToolchainsForMonitoringStop();
  if (apdRefreshTask_) apdRefreshTask_->cancel();
  sql_->cancelForMonitoringStop();
  ideSessions_->cancelForMonitoringStop();
  ideMaintenance_->cancelForMonitoringStop();
  projectBuilds_->cancelCleansForMonitoringStop();
  serverLifecycle_->cancelAllServerReadinessRefreshes();
  // 25 to 30.
  apdRefreshTask_.reset();
  database_->forgetAccessChecks();
  // These owners were told to cancel further up and forget their state only now; the other order
  // could drop what a cancel still needs to reach.
  sql_->forgetAfterMonitoringStop();
  ideSessions_->forgetAfterMonitoringStop();
  ideMaintenance_->forgetAfterMonitoringStop();
  apdAccess_->cancelForMonitoringStop();
  discovery_->forgetAfterMonitoringStop();
  // 31 to 37.
  isProcessMonitoringActive.set(false);
  processPresentation.set(OverviewProcessPresentation());
  setIsProcessTopologyAuthoritative(false);
  serverLifecycle_->reconcileAuthenticatedServerBrowser(std::nullopt);
  isRefreshingIDEDiscovery.set(false);
  notificationHooks_->scheduleTelegramRemoteControlSync(false);
  // Scheduled last, when the monitoring flag, the presentation and the topology authority already
  // have their stopped values.
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

void AppStore::cancelDiscoveryContextWork() {
  discovery_->cancelContextWork();
  fastServerMode_->cancelAutomaticWorkForContextChange();
  minimalUITheme_->cancelAllMinimalUIThemeReconciliations(true);
  lightweightIDE_->cancelLightweightIDEInspection();
  buildAccelerator_->cancelAllBuildAcceleratorOperations();
}

// Local workspace mode starts polling from the stored settings and returns before the account
// hooks. Otherwise a registration to be continued takes precedence, and the stored session is
// validated only while the state is Checking, so a call made after that state has been left does
// not validate again.
void AppStore::startApplicationServicesIfNeeded() {
  if (isLocalWorkspaceMode_) {
    // A root that was never stored becomes an empty string; polling is started all the same.
    const auto root = storedText(*userDefaults_, "projectRoot").value_or("");
    const auto application = ApplicationNameOverride::loadStoredGlobalOverride(*userDefaults_, "applicationName");
    startProcessPolling(root, application);
    return;
  }
  if (accountHooks_->resumeRegistrationContinuationIfNeeded()) return;
  if (std::holds_alternative<AccountAuthState::Checking>(accountAuthState().value))
    accountHooks_->validateStoredAccountSession();
}

// Going inactive only records the flag here, after the Codex sessions are told. Going active also
// brings the notification authorization up to date, on repeated calls too.
void AppStore::setApplicationActive(bool active) {
  codexSessions_->setApplicationActive(active);
  if (!active) {
    isApplicationActive_ = false;
    return;
  }
  // Skipped while an authorization is busy, so a second one does not overlap it. With either kind
  // of notification on, authorization is requested; with both off, its state is only refreshed.
  if (!notifications_->isSystemNotificationAuthorizationBusy()) {
    if (notifications_->systemLifecycleNotificationsEnabled() || notifications_->systemSecurityNotificationsEnabled()) {
      notificationHooks_->requestSystemNotificationAuthorization(false, false);
    } else {
      notificationHooks_->refreshSystemNotificationAuthorization();
    }
  }
  // Only the change from inactive to active restarts the loop, so repeated activations leave its
  // rhythm alone. The flag is set first, so the restart already finds the new value.
  if (!isApplicationActive_) {
    isApplicationActive_ = true;
    discovery_->restartProcessPollingLoopForCadenceChange();
  }
}

// The first call builds the shutdown task. Later calls only attach their completion to it, so the
// shutdown runs once however often quitting is requested.
void AppStore::prepareForApplicationTermination(std::function<void()> completion) {
  if (applicationTerminationTask_) {
    applicationTerminationTask_->whenFinished(std::move(completion));
    return;
  }
  // Set before the monitor cohort is stopped, because reconcileIdeaBuildMonitors checks this flag
  // and could otherwise hand the cohort a new request after the stop.
  isPreparingForApplicationTermination_ = true;
  projectBuilds_->ideaBuildMonitorCohort().stop();
  accountHooks_->stopAccountSecurityNotificationPolling();
  fastServerMode_->dropAutomaticQueue();
  std::vector<TaskHandle> collected;
  if (const auto& task = foreground_->currentTask()) collected.push_back(task);
  std::ranges::copy(fastServerMode_->tasksForTermination(), std::back_inserter(collected));
  std::ranges::copy(lightweightIDE_->tasksForTermination(), std::back_inserter(collected));
  std::ranges::copy(agentGuidance_->tasksForTermination(), std::back_inserter(collected));
  std::ranges::copy(apdAccess_->tasksForTermination(), std::back_inserter(collected));
  std::ranges::copy(projectBuilds_->tasksForTermination(), std::back_inserter(collected));
  // The handles are copied before the operations are cancelled below, so the task can wait for
  // them whatever that call does to the map. Operations without a task have nothing to wait for.
  for (const auto& [key, operation] : webResources_->projectWebResourcesOperations())
    if (operation.task) collected.push_back(operation.task);
  std::ranges::copy(ideSessions_->tasksForTermination(), std::back_inserter(collected));
  std::ranges::copy(buildAccelerator_->tasksForTermination(), std::back_inserter(collected));
  const auto themeTasks = minimalUITheme_->tasksForTermination();
  webResources_->cancelAllProjectWebResourcesOperations();
  // Every collected task is cancelled before the first wait begins, so they wind down side by side
  // and the waiting lasts about as long as the slowest one.
  for (const auto& task : collected) task->cancel();
  for (const auto& task : themeTasks) task->cancel();
  auto preloadTask = buildAccelerator_->takePreloadTaskForTermination();
  // The store owns the termination task, so a strong reference captured by that task could keep
  // both alive.
  std::weak_ptr<AppStore> weak = weak_from_this();
  applicationTerminationTask_ = storeTasks_->start([weak, collected, themeTasks, preloadTask](TaskHandle task) {
    return terminationTaskBody(weak, task, collected, themeTasks, preloadTask);
  });
  applicationTerminationTask_->whenFinished(std::move(completion));
}

// The weak reference and the task lists come in by value, because a coroutine copies such
// parameters into its own frame, while the captures of the lambda that calls it live only as long
// as the lambda.
Async<void> AppStore::terminationTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                          std::vector<TaskHandle> collected, std::vector<TaskHandle> themeTasks,
                                          TaskHandle preloadTask) {
  if (auto store = weak.lock()) {
    IdeaBuildMonitorCohort* cohort = &store->projectBuilds_->ideaBuildMonitorCohort();
    store.reset();
    CallbackAwaiter<bool> stopped(
        task->actor(), [cohort](std::function<void(bool)> done) { cohort->stopAndWait([done] { done(true); }); });
    co_await stopped;
  }
  // Cancelling only asks a task to stop; these waits last until each one has really ended.
  for (const auto& other : collected) {
    TaskEndAwaiter ended(other);
    co_await ended;
  }
  for (const auto& other : themeTasks) {
    TaskEndAwaiter ended(other);
    co_await ended;
  }
  // The preload has to end before its lease is released below, or the lease would go while the
  // preload still runs.
  if (preloadTask) {
    TaskEndAwaiter ended(preloadTask);
    co_await ended;
  }
  // The store may have been released during the waits, and then the lease step is skipped. The
  // strong reference is dropped again before the last wait.
  auto store = weak.lock();
  if (!store) co_return;
  auto releasing = store->buildAccelerator_->releasePreloadLeaseForApplicationTermination(task);
  store.reset();
  co_await releasing;
}

void AppStore::writeReleaseCancelMarkers() {
  // Markers go only into the private marker root; a marker outside it is left alone.
  const auto root = CancelMarkerRoot::forEnvironment(environment_);
  projectImport_->stopForRelease(root);
  deviceClones_->stopForRelease(root);
}

// Reserves a folder and returns the path of a marker in it that does not exist yet. On failure the
// error text is returned in place of a path.
std::expected<std::string, std::string> AppStore::newProjectBuildCancelFileURL() const {
  // Inside the private marker root, so every folder on the way is checked as the user's own.
  const auto root = CancelMarkerRoot::forEnvironment(environment_);
  // Only the parent folder of this path is used for the result, whose file name is fixed as
  // cancel.marker.
  const auto marker = root.makeMarkerPath("ProjectBuildCancel");
  const auto folder = std::filesystem::path(marker).parent_path();
  // The folder exists, owned and 0700, and stays empty: the engine writes the marker's name there.
  if (!root.reserveMarkerFolder(marker)) return std::unexpected("Could not reserve a private Build cancellation directory.");
  struct stat info {};
  // lstat does not follow a symbolic link, so a link standing in the folder's place fails the
  // directory test. The reservation is then undone, and the result of that is ignored because an
  // error is returned either way.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    (void)root.removeCancelFileDirectory(marker);
    return std::unexpected("Could not reserve a private Build cancellation directory.");
  }
  return (folder / "cancel.marker").string();
}

}  // namespace velmora::mac
