// The Fast Server Mode controller's automatic mode (fast_server_mode_controller.hpp): the queue and
// its one runner, the requested values until discovery reports them, and the store's events.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/output_retention.hpp"
#include "store/fast_server_mode/fast_server_mode_controller.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
constexpr auto kQueuePollInterval = std::chrono::milliseconds(250);
}  // namespace

std::optional<AutomaticFastServerModeTarget> FastServerModeController::automaticFastServerModeEligibleTarget(
    const IdeDiscoveryEntry& entry) const {
  const auto application = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  AutomaticFastServerModeCandidate candidate;
  candidate.isEnabled = automaticallyAppliesFastServerMode();
  candidate.hasFreshEngineAuthority = true;
  candidate.projectRoot = entry.projectRoot();
  candidate.selectedApplicationName = application;
  candidate.selectableApplications = entry.selectableApplications();
  candidate.isPolicyCenter = entry.isPolicyCenter();
  candidate.fastServerMode = entry.fastServerMode(application);
  candidate.isEnvironmentSavePending = neighbours_.isEnvironmentSavePending(entry);
  candidate.isApplicationPortSavePending = neighbours_.isApplicationPortSavePending(entry);
  return AutomaticFastServerModePreference::eligibleTarget(candidate, automaticFastServerModeManualOptOutTargets_);
}

void FastServerModeController::scheduleAutomaticFastServerModeApplications(
    const std::vector<IdeDiscoveryEntry>& entries, bool hasFreshEngineAuthority) {
  if (!automaticallyAppliesFastServerMode() || !hasFreshEngineAuthority) return;
  for (const auto& entry : entries) {
    if (neighbours_.isPreparingForApplicationTermination() || !isAbsolutePathText(entry.projectRoot()) ||
        !IDEProjectPresentationPolicy::isVisibleProjectRoot(entry.projectRoot()))
      continue;
    const auto root = normalizedProjectPath(entry.projectRoot());
    const auto& exclusions = neighbours_.automaticProjectMutationExclusions();
    if (root.empty() || exclusions.blocksAllAutomaticMutations || exclusions.rootKeys.contains(root)) continue;
    if (neighbours_.isApplicationVMArgumentsSavePending(entry)) continue;
    const auto target = automaticFastServerModeEligibleTarget(entry);
    if (!target || automaticFastServerModeAttemptedTargets_.contains(*target) ||
        automaticFastServerModeQueuedTargets_.contains(*target) || fastServerModeUpdatingIDs().contains(target->id()) ||
        fastServerModeUpdatingProjectRoots_.contains(target->projectRoot))
      continue;
    automaticFastServerModeQueue_.push_back(*target);
    automaticFastServerModeQueuedTargets_.insert(*target);
  }
  startAutomaticFastServerModeTaskIfNeeded();
}

void FastServerModeController::startAutomaticFastServerModeTaskIfNeeded() {
  if (automaticFastServerModeTask_ || !automaticallyAppliesFastServerMode() || automaticFastServerModeQueue_.empty())
    return;
  const auto weak = weakSelf(this);
  automaticFastServerModeTask_ = tasks_.start([weak](TaskHandle task) -> Async<void> {
    if (auto store = weak.lock()) co_await store->runAutomaticFastServerModeQueue(task);
  });
}

bool FastServerModeController::hasConflictingFastServerModeWork(const AutomaticFastServerModeTarget& target) const {
  const auto& root = target.projectRoot;
  if (neighbours_.isIDEOpenCloseOrCloneActive(root)) return true;
  const auto key = OverviewProcessGrouping::lifecycleKey(root, target.applicationName);
  if (neighbours_.isServerTransitionActive(key) || neighbours_.isServerSafetyCheckActive(key)) return true;
  if (neighbours_.isServerLifecycleOperationOwned(root)) return true;
  for (const auto& entry : neighbours_.ideDiscoveryEntries()) {
    if (normalizedProjectPath(entry.projectRoot()) != root) continue;
    return neighbours_.isEnvironmentSavePending(entry) || neighbours_.isApplicationPortSavePending(entry) ||
           neighbours_.isApplicationVMArgumentsSavePending(entry);
  }
  return false;
}

bool FastServerModeController::isAutomaticFastServerModeTargetStillEligible(
    const AutomaticFastServerModeTarget& target) const {
  if (const auto pending = fastServerModePendingValues().find(target.id());
      pending != fastServerModePendingValues().end() && pending->second)
    return false;
  const auto& entries = neighbours_.ideDiscoveryEntries();
  const auto row = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& entry) {
    return normalizedProjectPath(entry.projectRoot()) == target.projectRoot;
  });
  if (row == entries.end()) return false;
  if (std::string(text::trim(row->preferredApplicationName(neighbours_.selectedApplicationOverride(*row)))) !=
          target.applicationName ||
      neighbours_.isApplicationVMArgumentsSavePending(*row))
    return false;
  return automaticFastServerModeEligibleTarget(*row) == target;
}

Async<void> FastServerModeController::runAutomaticFastServerModeQueue(TaskHandle task) {
  bool applied = false;
  const auto anyFree = [this] {
    return std::ranges::any_of(automaticFastServerModeQueue_,
                               [this](const auto& target) { return !hasConflictingFastServerModeWork(target); });
  };
  const auto live = [&] {
    return automaticallyAppliesFastServerMode() && !automaticFastServerModeQueue_.empty() && !task->isCancelled();
  };
  while (live()) {
    // Nothing else may be under way: a store command, a safety check, a server transition.
    while (
        automaticallyAppliesFastServerMode() && !automaticFastServerModeQueue_.empty() &&
        (neighbours_.isForegroundRunning() || neighbours_.isAnyServerTransitionOrSafetyCheckActive() || !anyFree())) {
      if (task->isCancelled()) {
        automaticFastServerModeTask_.reset();
        co_return;
      }
      auto pause = sleepFor(task, kQueuePollInterval);
      co_await pause;
    }
    if (!live() || !anyFree()) break;
    // The first target free of conflicts; the blocked ones keep their places in front.
    const auto next = std::ranges::find_if(automaticFastServerModeQueue_, [this](const auto& target) {
      return !hasConflictingFastServerModeWork(target);
    });
    const auto target = *next;
    automaticFastServerModeQueue_.erase(next);
    automaticFastServerModeQueuedTargets_.erase(target);
    if (automaticFastServerModeManualOptOutTargets_.contains(target) ||
        automaticFastServerModeAttemptedTargets_.contains(target) ||
        !isAutomaticFastServerModeTargetStillEligible(target) || !claimFastServerModeMutation(target, true, true))
      continue;

    const FastServerModeLifecycleExecution execution{makeUUID(), target};
    setFastServerModeLifecycleExecution(execution);
    isAutomaticallyApplyingFastServerMode.set(true);
    neighbours_.setForegroundRunning(true);
    automaticFastServerModeAttemptedTargets_.insert(target);
    context_.statusText.set("Automatically applying Fast Server Mode");
    auto result = co_await performFastServerModeMutation(task, target, true, false, true);
    if (result) {
      const std::string text(text::trim(result->combinedOutput()));
      if (!text.empty()) context_.output.set(CommandOutputRetention::bounded(text));
      context_.statusText.set("Fast Server Mode enabled automatically");
      applied = true;
    } else if (std::holds_alternative<CancellationError>(result.error())) {
      auto pending = fastServerModePendingValues();
      if (pending.erase(target.id()) > 0) fastServerModePendingValues.set(std::move(pending));
      context_.statusText.set("Automatic Fast Server Mode cancelled");
    } else {
      auto pending = fastServerModePendingValues();
      if (pending.erase(target.id()) > 0) fastServerModePendingValues.set(std::move(pending));
      context_.statusText.set("Automatic Fast Server Mode failed");
      auto alert = fastServerModeFailureAlert(result.error());
      context_.output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
      context_.serverActionSafetyAlert.set(std::move(alert));
    }
    neighbours_.setForegroundRunning(false);
    isAutomaticallyApplyingFastServerMode.set(false);
    if (fastServerModeLifecycleExecution_ == execution) setFastServerModeLifecycleExecution(std::nullopt);
    auto yielded = sleepFor(task, std::chrono::nanoseconds(0));
    co_await yielded;
  }
  automaticFastServerModeTask_.reset();
  if (automaticallyAppliesFastServerMode() && !automaticFastServerModeQueue_.empty() && !task->isCancelled())
    startAutomaticFastServerModeTaskIfNeeded();
  else if (applied && automaticallyAppliesFastServerMode())
    scheduleAutomaticFastServerModeFreshReconciliation();
}

// ---- The store's cross-concern events -------------------------------------------------------------

void FastServerModeController::dropAutomaticQueue() {
  automaticFastServerModeRefreshTaskID_ = makeUUID();
  automaticFastServerModeQueue_.clear();
  automaticFastServerModeQueuedTargets_.clear();
}

void FastServerModeController::cancelAutomaticWorkForContextChange() {
  if (automaticFastServerModeRefreshTask_) automaticFastServerModeRefreshTask_->cancel();
  automaticFastServerModeRefreshTask_.reset();
  dropAutomaticQueue();
}

void FastServerModeController::forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey) {
  if (auto optOuts = AutomaticFastServerModePreference::removingManualOptOuts(
          projectRoot, automaticFastServerModeManualOptOutTargets_);
      optOuts != automaticFastServerModeManualOptOutTargets_) {
    automaticFastServerModeManualOptOutTargets_ = std::move(optOuts);
    AutomaticFastServerModePreference::persistManualOptOutTargets(automaticFastServerModeManualOptOutTargets_,
                                                                  context_.userDefaults());
  }
  const auto ofRoot = [&](const AutomaticFastServerModeTarget& target) { return target.projectRoot == projectKey; };
  std::erase_if(automaticFastServerModeQueue_, ofRoot);
  std::erase_if(automaticFastServerModeQueuedTargets_, ofRoot);
  std::erase_if(automaticFastServerModeAttemptedTargets_, ofRoot);
  fastServerModeUpdatingProjectRoots_.erase(projectKey);
}

std::vector<TaskHandle> FastServerModeController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  for (const auto& task : {automaticFastServerModeTask_, automaticFastServerModeRefreshTask_})
    if (task) tasks.push_back(task);
  return tasks;
}

void FastServerModeController::cancelForRelease() {
  if (automaticFastServerModeRefreshTask_) automaticFastServerModeRefreshTask_->cancel();
}

// ---- Requested values until discovery reports them ---------------------------------------------------

namespace {
template <class Matched>
void reconcilePending(Published<std::map<std::string, bool>>& published, const std::vector<IdeDiscoveryEntry>& entries,
                      Matched matched) {
  auto values = published();
  for (const auto& entry : entries)
    for (const auto& application : entry.selectableApplications()) {
      const auto target = AutomaticFastServerModeTarget::make(entry.projectRoot(), application);
      if (!target) continue;
      const auto requested = values.find(target->id());
      if (requested == values.end()) continue;
      // Without a reported state the request stays.
      const auto mode = entry.fastServerMode(application);
      if (mode && matched(*mode, requested->second)) values.erase(requested);
    }
  if (values != published()) published.set(std::move(values));
}
}  // namespace

void FastServerModeController::reconcileFastServerModePendingValues(const std::vector<IdeDiscoveryEntry>& entries) {
  reconcilePending(fastServerModePendingValues, entries, [](const IdeDiscoveryFastServerMode& mode, bool requested) {
    const bool reported = mode.fullyOptimized || mode.projectRecipeEnabled;
    return requested ? reported : !mode.fullyOptimized && !mode.projectRecipeEnabled;
  });
}

void FastServerModeController::reconcileFastServerModeApplicationPropertiesPendingValues(
    const std::vector<IdeDiscoveryEntry>& entries) {
  reconcilePending(fastServerModeApplicationPropertiesPendingValues, entries,
                   [](const IdeDiscoveryFastServerMode& mode, bool requested) {
                     return (mode.boostPropertyEnabled && mode.skipValidationPropertyEnabled) == requested;
                   });
}

}  // namespace velmora::mac
