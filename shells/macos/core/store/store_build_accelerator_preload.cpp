// The Build Accelerator's preload of the selected project's broker, and the fence that foreground
// operations (a server start, a Build) put around a project's background accelerator work.
//
// Only one broker is preloaded at a time. Each change of the wanted target starts a transition
// (release what is held, then prepare the new target) that waits for the previous one to end, so
// two preload engine calls are never in flight at once; an identity check after every suspension
// makes a transition that was overtaken stop without touching the targets.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "store/app_store.hpp"
#include "store/store_workspace_support.hpp"
#include "support/project_paths.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using store_workspace::isCancellation;

namespace {

std::string trimmed(std::string_view text) { return std::string(velmora::text::trim(text)); }

bool isAbsolutePath(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '~'); }

std::string keyOf(const BuildAcceleratorPreloadTarget& target) { return normalizedProjectPath(target.projectRoot); }

// How long a foreground operation waits for the cancelled background work to end.
constexpr std::uint64_t kForegroundPrerequisiteWaitNanoseconds = 5'000'000'000;

constexpr std::string_view kReleaseFailure =
    "The previously selected Build Accelerator broker could not be released, so no new row was preloaded. Retry "
    "the selection after the current broker settles.";
constexpr std::string_view kPrepareFailure =
    "The selected Build Accelerator broker could not be preloaded. The first Build can retry it.";

}  // namespace

// ---- Desired state and selection --------------------------------------------------------------------

bool AppStore::isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  // Until the engine runs the broker, nothing wants it (and every start passes "off").
  if (!buildAcceleratorAvailable_) return false;
  const auto key = ProjectSwitchPreference::projectKey(entry.projectRoot());
  if (key.empty()) return false;
  const auto overrides = buildAcceleratorProjectOverrides();
  const auto found = overrides.find(key);
  if (found != overrides.end())
    if (const auto value = ProjectSwitchPreference::boolValue(UserDefaults::PlainValue(found->second))) return *value;
  return usesBuildAcceleratorByDefault();
}

bool AppStore::isBuildAcceleratorGatedDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry,
                                                                            selectedApplicationOverride(entry)) ||
      !isLoginConfigurationReady(entry))
    return false;
  return isBuildAcceleratorDesiredEnabled(entry);
}

bool AppStore::requireExactBuildAcceleratorSelection(const IdeDiscoveryEntry& entry, const std::string& applicationName,
                                                     const std::optional<std::string>& ideAppPath,
                                                     const std::string& actionTitle) {
  const auto application = trimmed(applicationName);
  const auto ide = trimmed(ideAppPath.value_or(""));
  const auto& selectable = entry.selectableApplications();
  if (!application.empty() && std::ranges::find(selectable, application) != selectable.end() && isAbsolutePath(ide))
    return true;
  statusText.set("Build Accelerator selection required");
  serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), actionTitle + " unavailable", std::string(BuildAcceleratorSelectionRefusal::message), std::nullopt,
      false});
  return false;
}

MinimalUIThemeProjectActivity AppStore::minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const {
  const auto key = ideKey(entry);
  const auto projectKey = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  MinimalUIThemeProjectActivity activity;
  activity.isAppCommandRunning = foreground_->isRunning();
  activity.isCheckingServerActionSafety = !serverActionSafetyRefreshTasks_.empty();
  activity.isServerStarting = isOverviewServerStarting(entry);
  activity.isServerStopping = isOverviewServerStopping(entry);
  activity.isOpeningIDE = isIDEOpenOperationActive(entry);
  activity.isClosingIDE = closingIDEKeys().contains(key);
  activity.isCloningProject = cloningProjectKeys().contains(key);
  activity.isCleaningProject = isCleaningProject(entry);
  activity.isBuildingProject = activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value();
  activity.isRunningMaintenance = ideMaintenance_->maintenanceProgress(entry).has_value();
  activity.isDeletingProject = projectDeleteProgress(entry).has_value();
  const auto restore = database_->databaseRestoreState(entry);
  activity.isRestoringDatabase = restore && restore->isActive();
  activity.isUpdatingFastServerMode = fastServerMode_->isFastServerModeUpdating(entry);
  activity.isUpdatingLightweightIDE = lightweightIDE_->lightweightIDEUpdatingProjectKeys().contains(projectKey);
  activity.isSavingEnvironment = isEnvironmentSavePending(entry);
  activity.isSavingApplicationPort = isApplicationPortSavePending(entry);
  activity.isSavingApplicationVMArguments = isApplicationVMArgumentsSavePending(entry);
  return activity;
}

std::optional<BuildAcceleratorPreloadTarget> AppStore::selectedProjectBuildAcceleratorPreloadTarget() const {
  if (selectedProjectBuildAcceleratorPreloadIsDryRun || !selectedProjectIDForBuildAcceleratorPreload)
    return std::nullopt;
  const auto entries = projectsIDEs();
  const auto found = std::ranges::find_if(
      entries, [&](const IdeDiscoveryEntry& e) { return e.id() == *selectedProjectIDForBuildAcceleratorPreload; });
  if (found == entries.end()) return std::nullopt;
  const auto& entry = *found;
  if (!allowsAutomaticProjectMutation(entry.projectRoot())) return std::nullopt;
  if (!isBuildAcceleratorGatedDesiredEnabled(entry)) return std::nullopt;
  if (isIDEOpenOperationActive(entry) || isIDEOpen(entry) || closingIDEKeys().contains(ideKey(entry)))
    return std::nullopt;
  BuildAcceleratorPreloadTarget target{entry.id(), trimmed(entry.projectRoot()),
                                       trimmed(entry.preferredApplicationName(selectedApplicationOverride(entry))),
                                       trimmed(entry.selectedIDEAppPath().value_or(""))};
  const auto key = keyOf(target);
  if (key.empty() || projectDeleteOperationIDs_.contains(key)) return std::nullopt;
  if (!isAbsolutePath(target.projectRoot)) return std::nullopt;
  const auto& selectable = entry.selectableApplications();
  if (target.applicationName.empty() || std::ranges::find(selectable, target.applicationName) == selectable.end())
    return std::nullopt;
  if (!isAbsolutePath(target.ideAppPath)) return std::nullopt;
  return target;
}

// ---- Reconciliation and transitions -----------------------------------------------------------------

void AppStore::reconcileSelectedProjectBuildAcceleratorPreload(
    const std::optional<std::string>& forceReleaseProjectKey) {
  if (isPreparingForApplicationTermination_) return;
  if (!forceReleaseProjectKey) {
    // A running command, another operation on the project in view, or its accelerator's own update
    // waits; the reconciliation after it catches up.
    if (foreground_->isRunning()) return;
    std::optional<std::string> inView = selectedProjectIDForBuildAcceleratorPreload;
    if (!inView && buildAcceleratorPreloadDesiredTarget_) inView = buildAcceleratorPreloadDesiredTarget_->projectID;
    if (!inView && buildAcceleratorPreloadLeaseTarget_) inView = buildAcceleratorPreloadLeaseTarget_->projectID;
    if (inView) {
      const auto entries = projectsIDEs();
      const auto found = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == *inView; });
      if (found != entries.end() && (!minimalUIThemeProjectActivity(*found).permitsScheduledReconciliation() ||
                                     buildAcceleratorForegroundOperations_.blocks(
                                         OverviewProcessGrouping::normalizedProjectPath(found->projectRoot())) ||
                                     isBuildAcceleratorUpdating(*found)))
        return;
    }
  }
  const auto wanted = selectedProjectBuildAcceleratorPreloadTarget();
  const bool forceRelease = !wanted && forceReleaseProjectKey && buildAcceleratorPreloadLeaseTarget_ &&
                            keyOf(*buildAcceleratorPreloadLeaseTarget_) == *forceReleaseProjectKey;
  const bool nothingStarted = wanted && !buildAcceleratorPreloadTask_ && !buildAcceleratorPreloadPreparedTarget_ &&
                              !buildAcceleratorPreloadLeaseTarget_;
  if (wanted == buildAcceleratorPreloadDesiredTarget_ && !nothingStarted && !forceRelease) return;

  auto previous = std::exchange(buildAcceleratorPreloadTask_, nullptr);
  if (previous) previous->cancel();
  const auto operationID = makeUUID();
  buildAcceleratorPreloadOperationID_ = operationID;
  buildAcceleratorPreloadDesiredTarget_ = wanted;
  buildAcceleratorPreloadPreparedTarget_.reset();
  std::weak_ptr<AppStore> weak = weak_from_this();
  buildAcceleratorPreloadTask_ = storeTasks_->start([weak, previous, wanted, operationID](TaskHandle task) {
    return buildAcceleratorPreloadTransitionBody(weak, std::move(task), previous, wanted, operationID);
  });
}

Async<void> AppStore::buildAcceleratorPreloadTransitionBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                            TaskHandle previous,
                                                            std::optional<BuildAcceleratorPreloadTarget> target,
                                                            std::string operationID) {
  if (previous) {
    TaskEndAwaiter ended(previous);
    co_await ended;
  }
  if (weak.expired()) co_return;
  co_await performBuildAcceleratorPreloadTransition(weak, task, std::move(target), std::move(operationID));
}

Async<void> AppStore::performBuildAcceleratorPreloadTransition(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                               std::optional<BuildAcceleratorPreloadTarget> target,
                                                               std::string operationID) {
  using Call =
      EngineResult<void> (BuildAcceleratorPreloadExecuting::*)(const BuildAcceleratorPreloadTarget&, std::stop_token);
  // The store is looked up again after every engine call; the call itself holds only the executor.
  const auto call = [&task](const std::shared_ptr<BuildAcceleratorPreloadExecuting>& executor, Call operation,
                            BuildAcceleratorPreloadTarget on) {
    return OffMainAwaiter<EngineResult<void>>(
        task->actor(), task->stopToken(),
        [executor, operation, on](std::stop_token stop) { return ((*executor).*operation)(on, std::move(stop)); });
  };
  auto store = weak.lock();
  if (!store) co_return;
  const auto current = [&] { return store->buildAcceleratorPreloadOperationID_ == operationID; };
  const auto live = [&] { return current() && !task->isCancelled(); };
  const auto clearTask = [&] {
    if (current()) store->buildAcceleratorPreloadTask_.reset();
  };
  if (!live()) co_return;
  const auto executor = store->buildAcceleratorPreloadExecutor_;

  // Release what is held for another target first.
  if (store->buildAcceleratorPreloadLeaseTarget_ && store->buildAcceleratorPreloadLeaseTarget_ != target) {
    const auto leased = *store->buildAcceleratorPreloadLeaseTarget_;
    auto releasing = call(executor, &BuildAcceleratorPreloadExecuting::releaseBuildAccelerator, leased);
    store.reset();
    const auto released = co_await releasing;
    store = weak.lock();
    if (!store) co_return;
    if (!released) {
      // The lease stays recorded, so the next transition tries this release again first.
      if (!isCancellation(released.error()) && current())
        store->publishBuildAcceleratorPreloadFailure(describe(released.error()), leased, "release");
      clearTask();
      co_return;
    }
    if (!live()) co_return;
    store->buildAcceleratorPreloadLeaseTarget_.reset();
    store->buildAcceleratorPreloadPreparedTarget_.reset();
  }

  if (!target || store->selectedProjectBuildAcceleratorPreloadTarget() != target ||
      (store->buildAcceleratorPreloadLeaseTarget_ == target &&
       store->buildAcceleratorPreloadPreparedTarget_ == target)) {
    clearTask();
    co_return;
  }
  // The lease is recorded before the prepare is sent: a broker may exist from here on.
  store->buildAcceleratorPreloadLeaseTarget_ = target;
  auto preparing = call(executor, &BuildAcceleratorPreloadExecuting::prepareBuildAccelerator, *target);
  store.reset();
  const auto prepared = co_await preparing;
  store = weak.lock();
  if (!store) co_return;
  if (prepared) {
    if (!live()) co_return;
    // Wanted no more: the lease stays, and the next reconciliation releases it.
    if (store->selectedProjectBuildAcceleratorPreloadTarget() != target) co_return;
    store->buildAcceleratorPreloadPreparedTarget_ = target;
    clearTask();
    const auto entries = store->projectsIDEs();
    const auto found =
        std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == target->projectID; });
    if (found != entries.end()) store->scheduleBuildAcceleratorInspections({*found});
    co_return;
  }
  if (isCancellation(prepared.error())) {
    clearTask();
    co_return;
  }
  if (!current()) co_return;
  // A failed prepare may have left a broker behind: give it back before reporting.
  auto releasing = call(executor, &BuildAcceleratorPreloadExecuting::releaseBuildAccelerator, *target);
  store.reset();
  const auto released = co_await releasing;
  store = weak.lock();
  if (!store) co_return;
  if (released) {
    if (!live()) co_return;
    store->buildAcceleratorPreloadLeaseTarget_.reset();
  } else if (isCancellation(released.error())) {
    co_return;
  }
  if (current()) {
    store->buildAcceleratorPreloadPreparedTarget_.reset();
    store->publishBuildAcceleratorPreloadFailure(describe(prepared.error()), *target, "prepare");
  }
  clearTask();
}

void AppStore::publishBuildAcceleratorPreloadFailure(const std::string&, const BuildAcceleratorPreloadTarget& target,
                                                     const std::string& action) {
  // The engine's own text is not shown: the message says what the user can do.
  const auto key = keyOf(target);
  if (key.empty()) return;
  // The runtime a watch proved before no longer stands: it must not confirm the plan and clear
  // this message.
  buildAcceleratorEffectiveValues_.erase(key);
  const auto diagnostic = action == "release" ? kReleaseFailure : kPrepareFailure;
  const auto entries = projectsIDEs();
  const auto found =
      std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == target.projectID; });
  const bool desired = found == entries.end() || isBuildAcceleratorGatedDesiredEnabled(*found);
  auto messages = buildAcceleratorMessages();
  messages.insert_or_assign(key, BuildAcceleratorWarningPresentation::message(desired, diagnostic));
  buildAcceleratorMessages.set(std::move(messages));
}

TaskHandle AppStore::buildAcceleratorPreloadTask(const std::string& projectKey) const {
  if (projectKey.empty()) return nullptr;
  for (const auto* target : {&buildAcceleratorPreloadDesiredTarget_, &buildAcceleratorPreloadLeaseTarget_,
                             &buildAcceleratorPreloadPreparedTarget_})
    if (*target && keyOf(**target) == projectKey) return buildAcceleratorPreloadTask_;
  return nullptr;
}

TaskHandle AppStore::beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(const IdeDiscoveryEntry& entry) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (key.empty()) return nullptr;
  const bool held =
      std::ranges::any_of(std::array{&buildAcceleratorPreloadDesiredTarget_, &buildAcceleratorPreloadLeaseTarget_,
                                     &buildAcceleratorPreloadPreparedTarget_},
                          [&](const auto* target) { return *target && keyOf(**target) == key; });
  if (!held) return nullptr;
  reconcileSelectedProjectBuildAcceleratorPreload(key);
  return buildAcceleratorPreloadTask_;
}

// ---- Foreground operations --------------------------------------------------------------------------

TaskHandle AppStore::cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(const IdeDiscoveryEntry& entry) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  // The user's own change is not interrupted.
  if (key.empty() || buildAcceleratorMutationOperationIDs_.contains(key)) return nullptr;
  const auto found = buildAcceleratorProfileTasks_.find(key);
  if (found == buildAcceleratorProfileTasks_.end() || !found->second) return nullptr;
  // It stays in the map until its own ending removes it.
  found->second->cancel();
  return found->second;
}

bool AppStore::blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                            const std::string& actionTitle) {
  if (!isBuildAcceleratorMutationPending(entry)) return false;
  statusText.set("Wait for Build Accelerator");
  serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), actionTitle + " unavailable",
      "Build Accelerator settings are still being applied and verified. Wait for the update to finish before opening "
      "the IDE.",
      std::nullopt, false});
  return true;
}

std::shared_ptr<BuildAcceleratorForegroundOperation> AppStore::beginBuildAcceleratorForegroundOperation(
    const std::string& projectRoot, const std::string& applicationName, const std::optional<std::string>& ideAppPath) {
  const auto target = BuildAcceleratorForegroundOperationTarget::make(projectRoot, applicationName, ideAppPath);
  if (!target) return nullptr;
  auto operation = std::make_shared<BuildAcceleratorForegroundOperation>();
  // From here on the project's background accelerator work does not start.
  operation->lease = buildAcceleratorForegroundOperations_.begin(*target);
  const auto& key = target->projectKey;
  operation->inspectionTask = cancelBuildAcceleratorInspection(key);
  if (const auto profile = buildAcceleratorProfileTasks_.find(key); profile != buildAcceleratorProfileTasks_.end())
    operation->profileTask = profile->second;
  operation->preloadTask = buildAcceleratorPreloadTask(key);
  for (const auto& task : operation->backgroundTasks()) task->cancel();
  return operation;
}

Async<EngineResult<void>> AppStore::awaitBuildAcceleratorForegroundPrerequisites(
    TaskHandle task, std::shared_ptr<BuildAcceleratorForegroundOperation> operation) {
  if (!operation) co_return EngineResult<void>{};
  const auto decision = co_await BuildAcceleratorForegroundPrerequisiteGate::decide(
      actor_, task, operation->backgroundTasks(), kForegroundPrerequisiteWaitNanoseconds);
  switch (decision) {
    case BuildAcceleratorForegroundPrerequisiteDecision::dispatch:
      if (task->isCancelled()) co_return std::unexpected(EngineCallError(CancellationError{}));
      co_return EngineResult<void>{};
    case BuildAcceleratorForegroundPrerequisiteDecision::reject:
      deferBuildAcceleratorForegroundOperationLeaseRelease(operation);
      co_return std::unexpected(EngineCallError(
          ProcessScannerClientInputError{std::string(BuildAcceleratorForegroundPrerequisiteTimeoutError::message)}));
    case BuildAcceleratorForegroundPrerequisiteDecision::cancelled:
      break;
  }
  deferBuildAcceleratorForegroundOperationLeaseRelease(operation);
  co_return std::unexpected(EngineCallError(CancellationError{}));
}

void AppStore::deferBuildAcceleratorForegroundOperationLeaseRelease(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) {
  if (operation->defersLeaseReleaseUntilPrerequisitesSettle) return;
  operation->defersLeaseReleaseUntilPrerequisitesSettle = true;
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The fence stays up until the background work has really ended, however long that takes.
  storeTasks_->start([weak, tasks = operation->backgroundTasks(), lease = operation->lease](TaskHandle) {
    return deferredForegroundLeaseReleaseBody(weak, tasks, lease);
  });
}

Async<void> AppStore::deferredForegroundLeaseReleaseBody(std::weak_ptr<AppStore> weak, std::vector<TaskHandle> tasks,
                                                         BuildAcceleratorForegroundOperationLease lease) {
  for (const auto& task : tasks) {
    TaskEndAwaiter ended(task);
    co_await ended;
  }
  auto store = weak.lock();
  if (!store || !store->buildAcceleratorForegroundOperations_.finish(lease)) co_return;
  const auto entries = store->projectsIDEs();
  const auto found = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) {
    return OverviewProcessGrouping::normalizedProjectPath(e.projectRoot()) == lease.target.projectKey;
  });
  if (found != entries.end()) store->resumeBuildAcceleratorAutomaticWork(*found, true);
}

void AppStore::finishBuildAcceleratorForegroundOperation(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) {
  if (operation && !operation->defersLeaseReleaseUntilPrerequisitesSettle)
    (void)buildAcceleratorForegroundOperations_.finish(operation->lease);
}

void AppStore::resumeBuildAcceleratorAutomaticWork(const IdeDiscoveryEntry& entry, bool synchronizesMissingGuidance) {
  if (OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()).empty()) return;
  if (synchronizesMissingGuidance && !buildAcceleratorGuidanceAppliedValues_.contains(
                                         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())))
    agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, true);
  scheduleBuildAcceleratorReconciliation({entry});
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  scheduleBuildAcceleratorInspections({entry});
}

}  // namespace velmora::mac
