// The Build Accelerator's preload of the selected project's broker, and the fence that foreground
// operations (a server start, a Build) put around a project's background accelerator work.
//
// Only one broker is preloaded at a time. Each change of the wanted target starts a transition
// (release what is held, then prepare the new target) that waits for the previous one to end, so
// two preload engine calls are never in flight at once; an identity check after every suspension
// makes a transition that was overtaken stop without touching the targets.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using store_workspace::isCancellation;

namespace {

// Returns an owned string because callers pass temporaries such as value_or(""), and a view into
// one would dangle once the statement ends.
std::string trimmed(std::string_view text) { return std::string(velmora::text::trim(text)); }

// The emptiness test must come first, since front() on an empty view is undefined. "/opt/ide" and
// "~/ide" pass, while "ide" and "" do not. A leading "~" is accepted as written and is not
// expanded here.
bool isAbsolutePath(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '~'); }

// Leases, wanted targets and messages are matched by this normalized root rather than by the raw
// path text. An empty key means the target cannot be matched to a project, and callers give up on
// it.
std::string keyOf(const BuildAcceleratorPreloadTarget& target) { return normalizedProjectPath(target.projectRoot); }

// How long a foreground operation waits for the cancelled background work to end.
constexpr std::uint64_t kForegroundPrerequisiteWaitNanoseconds = 5'000'000'000;

// This wording holds because a failed release ends the transition before the prepare step is
// reached.
constexpr std::string_view kReleaseFailure =
    "The previously selected Build Accelerator broker could not be released, so no new row was preloaded. Retry "
    "the selection after the current broker settles.";
constexpr std::string_view kPrepareFailure =
    "The selected Build Accelerator broker could not be preloaded. The first Build can retry it.";

}  // namespace

// ---- Construction, the store's release and the app's quit ------------------------------------------

BuildAcceleratorController::BuildAcceleratorController(StoreContext& context, Neighbours& neighbours,
                                                       std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context),
      neighbours_(neighbours),
      scanner_(std::move(scanner)),
      buildAcceleratorPreloadOperationID_(makeUUID()) {}

// The two values belong together. While the flag is true a target can be wanted, and the
// transition then calls through the executor without testing it for null, so true needs a real
// executor. A transition that is already running keeps the executor it copied at its start.
void BuildAcceleratorController::setEngineSupport(bool available,
                                                  std::shared_ptr<BuildAcceleratorPreloadExecuting> preloadExecutor) {
  buildAcceleratorAvailable_ = available;
  buildAcceleratorPreloadExecutor_ = std::move(preloadExecutor);
}

// Loads the default and the per-project overrides as a pair, because the desired state is worked
// out from both. Nothing is reconciled here.
void BuildAcceleratorController::loadPreferences(const UserDefaults& defaults) {
  usesBuildAcceleratorByDefault.set(BuildAcceleratorPreference.loadDefault(defaults));
  buildAcceleratorProjectOverrides.set(BuildAcceleratorPreference.loadProjectOverrides(defaults));
}

// This only requests cancellation. The task handle, the operation identity and the recorded lease
// stay as they are, so the transition sees the stop through its own cancellation check.
void BuildAcceleratorController::cancelPreloadForRelease() {
  if (buildAcceleratorPreloadTask_) buildAcceleratorPreloadTask_->cancel();
}

// Cancelled tasks are left in their maps. The loop must not erase entries while it iterates, and
// an update's own ending removes its entry.
void BuildAcceleratorController::cancelForRelease() {
  for (const auto* tasks : {&buildAcceleratorProfileTasks_, &buildAcceleratorInspectionTasks_})
    for (const auto& [key, task] : *tasks)
      if (task) task->cancel();
}

// Copies the handles, so the caller can wait on them even after an ending has removed its entry
// from the map. The preload task is not among them and is handed over separately.
std::vector<TaskHandle> BuildAcceleratorController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  for (const auto* map : {&buildAcceleratorProfileTasks_, &buildAcceleratorInspectionTasks_})
    for (const auto& [key, task] : *map)
      if (task) tasks.push_back(task);
  return tasks;
}

// Detaches the preload for the quit. The new operation identity makes a suspended transition fail
// its identity check when it resumes, so it can no longer change the targets. The lease target is
// deliberately left in place, because the release for termination reads it to learn which broker
// is still held. Returns null when no transition was running.
TaskHandle BuildAcceleratorController::takePreloadTaskForTermination() {
  auto preloadTask = std::exchange(buildAcceleratorPreloadTask_, nullptr);
  buildAcceleratorPreloadOperationID_ = makeUUID();
  buildAcceleratorPreloadDesiredTarget_.reset();
  buildAcceleratorPreloadPreparedTarget_.reset();
  if (preloadTask) preloadTask->cancel();
  return preloadTask;
}

// Gives back the recorded lease during the quit and does nothing when none is held. It works from
// the lease rather than the prepared target, because a lease is recorded before the prepare call
// and so also covers a broker whose preparation never finished.
Async<void> BuildAcceleratorController::releasePreloadLeaseForApplicationTermination(TaskHandle task) {
  const auto weak = weakSelf(this);
  auto store = weak.lock();
  if (!store || !store->buildAcceleratorPreloadLeaseTarget_) co_return;
  // Copied, because the member may change while the release is awaited and the result has to be
  // judged against the target that was sent.
  const auto target = *store->buildAcceleratorPreloadLeaseTarget_;
  // The quit waits for this release; its own short time-out bounds the wait.
  OffMainAwaiter<EngineResult<void>> release(
      task->actor(), std::stop_token(),
      [executor = store->buildAcceleratorPreloadExecutor_, target](std::stop_token stop) {
        // The awaiter is given an empty stop token instead of the task's own, so cancelling the
        // quit's task does not signal this release through it.
        return executor->releaseBuildAcceleratorForApplicationTermination(target, std::move(stop));
      });
  // Drops the strong reference before suspending, so that a slow engine call does not keep the
  // controller alive. It is looked up again afterwards and may be gone.
  store.reset();
  const auto released = co_await release;
  store = weak.lock();
  if (!store) co_return;
  if (released) {
    // Clears the record only if it still names the released target. A lease recorded for another
    // target in the meantime has not been released by this call.
    if (store->buildAcceleratorPreloadLeaseTarget_ == target) {
      store->buildAcceleratorPreloadLeaseTarget_.reset();
      store->buildAcceleratorPreloadPreparedTarget_.reset();
    }
  } else {
    store->publishBuildAcceleratorPreloadFailure(describe(released.error()), target, "release");
  }
}

// ---- Desired state and selection --------------------------------------------------------------------

bool BuildAcceleratorController::isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  // Until the engine runs the broker, nothing wants it (and every start passes "off").
  if (!buildAcceleratorAvailable_) return false;
  // An override is looked up by the same kind of project key it is stored under. Without a key no
  // override could be found, so the answer is off rather than the default.
  const auto key = ProjectSwitchPreference::projectKey(entry.projectRoot());
  if (key.empty()) return false;
  const auto overrides = buildAcceleratorProjectOverrides();
  const auto found = overrides.find(key);
  // A readable override wins in both directions: with the default on and an override of false, the
  // result is off. An override that does not read as a boolean is ignored and the default applies.
  if (found != overrides.end())
    if (const auto value = ProjectSwitchPreference::boolValue(UserDefaults::PlainValue(found->second))) return *value;
  return usesBuildAcceleratorByDefault();
}

// Adds the conditions under which the saved choice may be acted on: the application choice must be
// settled and the login configuration ready. Until then the answer is false whatever the
// preference says, which also leaves the preload without a target.
bool BuildAcceleratorController::isBuildAcceleratorGatedDesiredEnabled(const IdeDiscoveryEntry& entry) const {
  if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
          entry, neighbours_.selectedApplicationOverride(entry)) ||
      !neighbours_.isLoginConfigurationReady(entry))
    return false;
  return isBuildAcceleratorDesiredEnabled(entry);
}

// Returns true without side effects when the selection is complete. Otherwise it sets the status
// line and raises an alert titled after the refused action, so a caller that gets false has
// nothing more to report.
bool BuildAcceleratorController::requireExactBuildAcceleratorSelection(const IdeDiscoveryEntry& entry,
                                                                       const std::string& applicationName,
                                                                       const std::optional<std::string>& ideAppPath,
                                                                       const std::string& actionTitle) {
  const auto application = trimmed(applicationName);
  const auto ide = trimmed(ideAppPath.value_or(""));
  const auto& selectable = entry.selectableApplications();
  // The application must be one the entry offers, compared exactly after trimming. The IDE path is
  // tested only for its form, not for whether it exists on disk.
  if (!application.empty() && std::ranges::find(selectable, application) != selectable.end() && isAbsolutePath(ide))
    return true;
  context_.statusText.set("Build Accelerator selection required");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), actionTitle + " unavailable",
                                                               std::string(BuildAcceleratorSelectionRefusal::message),
                                                               std::nullopt, false});
  return false;
}

// Works out from current state which broker should be held. Each failed condition gives an empty
// target, and reconciliation reads empty as "hold nothing", so a project that is being opened or
// deleted loses its preload by the same path as one that is deselected. Transitions call this
// again before and after preparing, to see whether their target is still wanted.
std::optional<BuildAcceleratorPreloadTarget> BuildAcceleratorController::selectedProjectBuildAcceleratorPreloadTarget()
    const {
  if (selectedProjectBuildAcceleratorPreloadIsDryRun || !selectedProjectIDForBuildAcceleratorPreload)
    return std::nullopt;
  const auto entries = neighbours_.projectsIDEs();
  const auto found = std::ranges::find_if(
      entries, [&](const IdeDiscoveryEntry& e) { return e.id() == *selectedProjectIDForBuildAcceleratorPreload; });
  if (found == entries.end()) return std::nullopt;
  const auto& entry = *found;
  if (!neighbours_.allowsAutomaticProjectMutation(entry.projectRoot())) return std::nullopt;
  if (!isBuildAcceleratorGatedDesiredEnabled(entry)) return std::nullopt;
  // An IDE that is open, opening or closing rules the preload out. This is also what turns the
  // release before an IDE open into a real release.
  if (neighbours_.isIDEOpenOpeningOrClosing(entry)) return std::nullopt;
  // The fields are trimmed here because targets are compared as whole values. Stray whitespace
  // would otherwise look like a different target and cause a needless release and prepare.
  BuildAcceleratorPreloadTarget target{
      entry.id(), trimmed(entry.projectRoot()),
      trimmed(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))),
      trimmed(entry.selectedIDEAppPath().value_or(""))};
  const auto key = keyOf(target);
  if (key.empty() || neighbours_.isProjectDeletePending(key)) return std::nullopt;
  if (!isAbsolutePath(target.projectRoot)) return std::nullopt;
  const auto& selectable = entry.selectableApplications();
  if (target.applicationName.empty() || std::ranges::find(selectable, target.applicationName) == selectable.end())
    return std::nullopt;
  if (!isAbsolutePath(target.ideAppPath)) return std::nullopt;
  return target;
}

// ---- Reconciliation and transitions -----------------------------------------------------------------

void BuildAcceleratorController::reconcileSelectedProjectBuildAcceleratorPreload(
    const std::optional<std::string>& forceReleaseProjectKey) {
  // During a quit the lease is given back by the termination release, so no new transition may
  // start and compete with it.
  if (neighbours_.isPreparingForApplicationTermination()) return;
  // A forced release skips these waits, because the operation that asks for it is itself the
  // reason the project is busy.
  if (!forceReleaseProjectKey) {
    // A running command, another operation on the project in view, or its accelerator's own update
    // waits; the reconciliation after it catches up.
    if (neighbours_.isForegroundRunning()) return;
    // After a deselection there is no selected project, but its broker may still be held. The
    // wanted target and then the lease name the project whose activity has to be respected before
    // that broker is released.
    std::optional<std::string> inView = selectedProjectIDForBuildAcceleratorPreload;
    if (!inView && buildAcceleratorPreloadDesiredTarget_) inView = buildAcceleratorPreloadDesiredTarget_->projectID;
    if (!inView && buildAcceleratorPreloadLeaseTarget_) inView = buildAcceleratorPreloadLeaseTarget_->projectID;
    if (inView) {
      const auto entries = neighbours_.projectsIDEs();
      const auto found = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == *inView; });
      if (found != entries.end() && (!neighbours_.projectActivity(*found).permitsScheduledReconciliation() ||
                                     buildAcceleratorForegroundOperations_.blocks(
                                         OverviewProcessGrouping::normalizedProjectPath(found->projectRoot())) ||
                                     isBuildAcceleratorUpdating(*found)))
        return;
    }
  }
  const auto wanted = selectedProjectBuildAcceleratorPreloadTarget();
  // Covers a lease left behind by a failed release. If the wanted target is already empty and is
  // empty again now, the comparison below sees no change, yet the broker is still recorded as
  // held. A matching key makes the release run again.
  const bool forceRelease = !wanted && forceReleaseProjectKey && buildAcceleratorPreloadLeaseTarget_ &&
                            keyOf(*buildAcceleratorPreloadLeaseTarget_) == *forceReleaseProjectKey;
  // Lets an unchanged target be tried again. After a failed prepare whose broker was given back,
  // the task, lease and prepared target are all empty while the wanted target still stands.
  // Equality alone would then block every later attempt. A lease that is still recorded does not
  // count as nothing started.
  const bool nothingStarted = wanted && !buildAcceleratorPreloadTask_ && !buildAcceleratorPreloadPreparedTarget_ &&
                              !buildAcceleratorPreloadLeaseTarget_;
  if (wanted == buildAcceleratorPreloadDesiredTarget_ && !nothingStarted && !forceRelease) return;

  auto previous = std::exchange(buildAcceleratorPreloadTask_, nullptr);
  // Cancelling only asks the old transition to stop. The new one receives its handle and waits for
  // its end, which keeps engine calls from overlapping.
  if (previous) previous->cancel();
  const auto operationID = makeUUID();
  // The identity changes before the new task is created, so from here on the old transition fails
  // its check wherever it resumes.
  buildAcceleratorPreloadOperationID_ = operationID;
  buildAcceleratorPreloadDesiredTarget_ = wanted;
  // The prepared mark is dropped but the lease is not, because the lease is the only record of
  // which broker the new transition must release first.
  buildAcceleratorPreloadPreparedTarget_.reset();
  const auto weak = weakSelf(this);
  // The lambda only forwards to a static coroutine that takes its arguments by value. They
  // therefore live in the coroutine's frame and do not depend on the lambda's captures.
  buildAcceleratorPreloadTask_ = tasks_.start([weak, previous, wanted, operationID](TaskHandle task) {
    return buildAcceleratorPreloadTransitionBody(weak, std::move(task), previous, wanted, operationID);
  });
}

Async<void> BuildAcceleratorController::buildAcceleratorPreloadTransitionBody(
    std::weak_ptr<BuildAcceleratorController> weak, TaskHandle task, TaskHandle previous,
    std::optional<BuildAcceleratorPreloadTarget> target, std::string operationID) {
  // Waits for the end of the previous transition, not just for its cancellation, because its
  // engine call may still be running after the stop request. Chained handles keep the order: with
  // A, B and C started in quick succession, C waits for B and B waits for A.
  if (previous) {
    TaskEndAwaiter ended(previous);
    co_await ended;
  }
  if (weak.expired()) co_return;
  co_await performBuildAcceleratorPreloadTransition(weak, task, std::move(target), std::move(operationID));
}

// Runs release, prepare and, after a failed prepare, a clean-up release. The lease target says
// what may exist in the engine, and the prepared target says what is known to be ready. The lease
// is cleared only after a successful release by a transition that is still live, so an interrupted
// one errs towards releasing again.
Async<void> BuildAcceleratorController::performBuildAcceleratorPreloadTransition(
    std::weak_ptr<BuildAcceleratorController> weak, TaskHandle task,
    std::optional<BuildAcceleratorPreloadTarget> target, std::string operationID) {
  using Call =
      EngineResult<void> (BuildAcceleratorPreloadExecuting::*)(const BuildAcceleratorPreloadTarget&, std::stop_token);
  // The store is looked up again after every engine call; the call itself holds only the executor.
  const auto call = [&task](const std::shared_ptr<BuildAcceleratorPreloadExecuting>& executor, Call operation,
                            BuildAcceleratorPreloadTarget on) {
    // The stop token lets a cancelled transition interrupt its engine call. The executor and
    // target are captured by value because the work runs off the main actor and may outlast the
    // controller.
    return OffMainAwaiter<EngineResult<void>>(
        task->actor(), task->stopToken(),
        [executor, operation, on](std::stop_token stop) { return ((*executor).*operation)(on, std::move(stop)); });
  };
  auto store = weak.lock();
  if (!store) co_return;
  // Reads through the local store pointer, so it may be called only while that pointer is held,
  // never between store.reset() and the next successful lock.
  const auto current = [&] { return store->buildAcceleratorPreloadOperationID_ == operationID; };
  const auto live = [&] { return current() && !task->isCancelled(); };
  // Only the owning transition may empty the task slot. An overtaken one would otherwise drop the
  // handle of its successor, and the transition after that could not wait for it.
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
    // If the transition was overtaken during a successful release, the lease stays recorded. The
    // next transition then releases it again, or prepares it again if it is the new target.
    if (!live()) co_return;
    store->buildAcceleratorPreloadLeaseTarget_.reset();
    store->buildAcceleratorPreloadPreparedTarget_.reset();
  }

  // The release may have taken long enough for the selection or a gate to change, so the target is
  // worked out afresh. An empty target ends here, as does one that is already leased and prepared.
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
    // An overtaken transition leaves the lease alone, because its successor needs it to find the
    // broker this prepare has just produced.
    if (!live()) co_return;
    // Wanted no more: the lease stays, and the next reconciliation releases it.
    if (store->selectedProjectBuildAcceleratorPreloadTarget() != target) co_return;
    // Set only after a confirmed prepare for a target that is still wanted, so a prepared target
    // always comes with a lease on the same target.
    store->buildAcceleratorPreloadPreparedTarget_ = target;
    clearTask();
    const auto entries = store->neighbours_.projectsIDEs();
    const auto found =
        std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == target->projectID; });
    if (found != entries.end()) store->scheduleBuildAcceleratorInspections({*found});
    co_return;
  }
  // A cancelled prepare may still have reached the engine. The lease is kept, so the next
  // transition that wants something else releases it.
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
  // If the clean-up release fails as well, the lease stays recorded, but the message below still
  // reports the prepare, which was the first failure.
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

// Turns a failure into the project's message, stored under the project key. The error text is
// accepted but not used.
void BuildAcceleratorController::publishBuildAcceleratorPreloadFailure(const std::string&,
                                                                       const BuildAcceleratorPreloadTarget& target,
                                                                       const std::string& action) {
  // The engine's own text is not shown: the message says what the user can do.
  const auto key = keyOf(target);
  if (key.empty()) return;
  // The runtime a watch proved before no longer stands: it must not confirm the plan and clear
  // this message.
  buildAcceleratorEffectiveValues_.erase(key);
  const auto diagnostic = action == "release" ? kReleaseFailure : kPrepareFailure;
  const auto entries = neighbours_.projectsIDEs();
  const auto found =
      std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == target.projectID; });
  // A project that is no longer listed has no preference to consult, so its message is worded as
  // for a desired accelerator.
  const bool desired = found == entries.end() || isBuildAcceleratorGatedDesiredEnabled(*found);
  auto messages = buildAcceleratorMessages();
  messages.insert_or_assign(key, BuildAcceleratorWarningPresentation::message(desired, diagnostic));
  buildAcceleratorMessages.set(std::move(messages));
}

// There is a single task slot, so each project involved in the transition gets the same handle.
// While switching from A to B, the lease names A and the wanted target names B, and asking for
// either returns that one task. A foreground operation on A therefore also cancels and waits for
// the switch to B.
TaskHandle BuildAcceleratorController::buildAcceleratorPreloadTask(const std::string& projectKey) const {
  if (projectKey.empty()) return nullptr;
  for (const auto* target : {&buildAcceleratorPreloadDesiredTarget_, &buildAcceleratorPreloadLeaseTarget_,
                             &buildAcceleratorPreloadPreparedTarget_})
    if (*target && keyOf(**target) == projectKey) return buildAcceleratorPreloadTask_;
  return nullptr;
}

// Returns the task the IDE open should wait for, or null when this project holds nothing. The
// forced reconciliation leads to a release only if the wanted target has already become empty or
// different, so the IDE must be reported as opening before this is called.
TaskHandle BuildAcceleratorController::beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(
    const IdeDiscoveryEntry& entry) {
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

TaskHandle BuildAcceleratorController::cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(
    const IdeDiscoveryEntry& entry) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  // The user's own change is not interrupted.
  if (key.empty() || buildAcceleratorMutationOperationIDs_.contains(key)) return nullptr;
  // The handle is returned so that the caller can wait for the update to end. Cancellation alone
  // does not mean the engine call has stopped.
  const auto found = buildAcceleratorProfileTasks_.find(key);
  if (found == buildAcceleratorProfileTasks_.end() || !found->second) return nullptr;
  // It stays in the map until its own ending removes it.
  found->second->cancel();
  return found->second;
}

// Returns true when the open must be refused, having already set the status and the alert. It does
// not queue the open for later.
bool BuildAcceleratorController::blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                                              const std::string& actionTitle) {
  if (!isBuildAcceleratorMutationPending(entry)) return false;
  context_.statusText.set("Wait for Build Accelerator");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), actionTitle + " unavailable",
      "Build Accelerator settings are still being applied and verified. Wait for the update to finish before opening "
      "the IDE.",
      std::nullopt, false});
  return true;
}

// Raises the fence and cancels the project's inspection, profile update and preload, but does not
// wait for them. Returns null when no valid target can be made. The waiting and finishing methods
// both accept null, so callers need no special case.
std::shared_ptr<BuildAcceleratorForegroundOperation>
BuildAcceleratorController::beginBuildAcceleratorForegroundOperation(const std::string& projectRoot,
                                                                     const std::string& applicationName,
                                                                     const std::optional<std::string>& ideAppPath) {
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

// Succeeds only when the background work has settled in time and the calling task is not
// cancelled. On a time-out or cancellation the fence is not lowered at once but handed to a task
// that outlives this call, because the cancelled work may still be talking to the engine.
Async<EngineResult<void>> BuildAcceleratorController::awaitBuildAcceleratorForegroundPrerequisites(
    TaskHandle task, std::shared_ptr<BuildAcceleratorForegroundOperation> operation) {
  if (!operation) co_return EngineResult<void>{};
  const auto decision = co_await BuildAcceleratorForegroundPrerequisiteGate::decide(
      context_.actor(), task, operation->backgroundTasks(), kForegroundPrerequisiteWaitNanoseconds);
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

void BuildAcceleratorController::deferBuildAcceleratorForegroundOperationLeaseRelease(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) {
  // The flag makes the hand-over happen once. It also tells the normal finish to leave the lease
  // alone, so the fence cannot drop early.
  if (operation->defersLeaseReleaseUntilPrerequisitesSettle) return;
  operation->defersLeaseReleaseUntilPrerequisitesSettle = true;
  const auto weak = weakSelf(this);
  // The fence stays up until the background work has really ended, however long that takes.
  tasks_.start([weak, tasks = operation->backgroundTasks(), lease = operation->lease](TaskHandle) {
    return deferredForegroundLeaseReleaseBody(weak, tasks, lease);
  });
}

Async<void> BuildAcceleratorController::deferredForegroundLeaseReleaseBody(
    std::weak_ptr<BuildAcceleratorController> weak, std::vector<TaskHandle> tasks,
    BuildAcceleratorForegroundOperationLease lease) {
  // Waiting for the tasks one after another is enough: the loop ends when the slowest has ended,
  // whatever their order.
  for (const auto& task : tasks) {
    TaskEndAwaiter ended(task);
    co_await ended;
  }
  auto store = weak.lock();
  // Work resumes only if this call really ended the lease. The project is then looked up again by
  // key, because the list may have changed during the wait.
  if (!store || !store->buildAcceleratorForegroundOperations_.finish(lease)) co_return;
  const auto entries = store->neighbours_.projectsIDEs();
  const auto found = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& e) {
    return OverviewProcessGrouping::normalizedProjectPath(e.projectRoot()) == lease.target.projectKey;
  });
  if (found != entries.end()) store->resumeBuildAcceleratorAutomaticWork(*found, true);
}

// Does nothing for a null operation or for one whose release was deferred. It only lowers the
// fence, and background work is not restarted from here.
void BuildAcceleratorController::finishBuildAcceleratorForegroundOperation(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) {
  if (operation && !operation->defersLeaseReleaseUntilPrerequisitesSettle)
    (void)buildAcceleratorForegroundOperations_.finish(operation->lease);
}

// Restarts the work that a foreground operation or an update held back. Each scheduler applies its
// own gates again, so calling this while something else still blocks the project starts nothing
// that is not allowed.
void BuildAcceleratorController::resumeBuildAcceleratorAutomaticWork(const IdeDiscoveryEntry& entry,
                                                                     bool synchronizesMissingGuidance) {
  if (OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()).empty()) return;
  // Guidance is synchronized only when no applied value is recorded for the project. A recorded
  // value, even one of false, counts as present.
  if (synchronizesMissingGuidance && !buildAcceleratorGuidanceAppliedValues_.contains(
                                         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())))
    neighbours_.scheduleGuidanceSync(entry, true);
  scheduleBuildAcceleratorReconciliation({entry});
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  scheduleBuildAcceleratorInspections({entry});
}

}  // namespace velmora::mac
