// The automatic Fast Server Mode: after each fresh enrichment the eligible PolicyCenter targets
// are queued, and one runner applies them one at a time while nothing else touches the project;
// a run that applied something has discovery look again. Requested values wait here until
// discovery reports them.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
constexpr auto kQueuePollInterval = std::chrono::milliseconds(250);
}  // namespace

std::optional<AutomaticFastServerModeTarget> AppStore::automaticFastServerModeEligibleTarget(
    const IdeDiscoveryEntry& entry) const {
  const auto application = entry.preferredApplicationName(selectedApplicationOverride(entry));
  AutomaticFastServerModeCandidate candidate;
  candidate.isEnabled = automaticallyAppliesFastServerMode();
  candidate.hasFreshEngineAuthority = true;
  candidate.projectRoot = entry.projectRoot();
  candidate.selectedApplicationName = application;
  candidate.selectableApplications = entry.selectableApplications();
  candidate.isPolicyCenter = entry.isPolicyCenter();
  candidate.fastServerMode = entry.fastServerMode(application);
  candidate.isEnvironmentSavePending = isEnvironmentSavePending(entry);
  candidate.isApplicationPortSavePending = isApplicationPortSavePending(entry);
  return AutomaticFastServerModePreference::eligibleTarget(candidate, automaticFastServerModeManualOptOutTargets_);
}

void AppStore::scheduleAutomaticFastServerModeApplications(const std::vector<IdeDiscoveryEntry>& entries,
                                                           bool hasFreshEngineAuthority) {
  if (!automaticallyAppliesFastServerMode() || !hasFreshEngineAuthority) return;
  for (const auto& entry : entries) {
    if (isPreparingForApplicationTermination_ || !isAbsolutePathText(entry.projectRoot()) ||
        !IDEProjectPresentationPolicy::isVisibleProjectRoot(entry.projectRoot()))
      continue;
    const auto root = normalizedProjectPath(entry.projectRoot());
    if (root.empty() || automaticProjectMutationExclusions_.blocksAllAutomaticMutations ||
        automaticProjectMutationExclusions_.rootKeys.contains(root))
      continue;
    if (isApplicationVMArgumentsSavePending(entry)) continue;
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

void AppStore::startAutomaticFastServerModeTaskIfNeeded() {
  if (automaticFastServerModeTask_ || !automaticallyAppliesFastServerMode() || automaticFastServerModeQueue_.empty())
    return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  automaticFastServerModeTask_ = storeTasks_->start([weak](TaskHandle task) -> Async<void> {
    if (auto store = weak.lock()) co_await store->runAutomaticFastServerModeQueue(task);
  });
}

bool AppStore::hasConflictingFastServerModeWork(const AutomaticFastServerModeTarget& target) const {
  const auto& root = target.projectRoot;
  if (openingIDEKeys().contains(root) || openIDETasks_.contains(root)) return true;
  if (closingIDEKeys().contains(root)) return true;
  if (cloningProjectKeys().contains(root)) return true;
  const auto key = OverviewProcessGrouping::lifecycleKey(root, target.applicationName);
  if (overviewStartingServerKeys().contains(key) || overviewStoppingServerKeys().contains(key) ||
      overviewRestartingServerKeys().contains(key) || serverActionSafetyRefreshTasks_.contains(key))
    return true;
  if (overviewServerLifecycleOperationOwnership_.contains(root)) return true;
  for (const auto& entry : ideDiscoveryEntries()) {
    if (normalizedProjectPath(entry.projectRoot()) != root) continue;
    return isEnvironmentSavePending(entry) || isApplicationPortSavePending(entry) ||
           isApplicationVMArgumentsSavePending(entry);
  }
  return false;
}

bool AppStore::isAutomaticFastServerModeTargetStillEligible(const AutomaticFastServerModeTarget& target) const {
  if (const auto pending = fastServerModePendingValues().find(target.id());
      pending != fastServerModePendingValues().end() && pending->second)
    return false;
  const auto row = std::ranges::find_if(ideDiscoveryEntries(), [&](const IdeDiscoveryEntry& entry) {
    return normalizedProjectPath(entry.projectRoot()) == target.projectRoot;
  });
  if (row == ideDiscoveryEntries().end()) return false;
  if (std::string(text::trim(row->preferredApplicationName(selectedApplicationOverride(*row)))) !=
          target.applicationName ||
      isApplicationVMArgumentsSavePending(*row))
    return false;
  return automaticFastServerModeEligibleTarget(*row) == target;
}

Async<void> AppStore::runAutomaticFastServerModeQueue(TaskHandle task) {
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
    while (automaticallyAppliesFastServerMode() && !automaticFastServerModeQueue_.empty() &&
           (foreground_->isRunning() || !serverActionSafetyRefreshTasks_.empty() ||
            !overviewStartingServerKeys().empty() || !overviewStoppingServerKeys().empty() ||
            !overviewRestartingServerKeys().empty() || !anyFree())) {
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
    foreground_->setIsRunning(true);
    automaticFastServerModeAttemptedTargets_.insert(target);
    statusText.set("Automatically applying Fast Server Mode");
    auto result = co_await performFastServerModeMutation(task, target, true, false, true);
    if (result) {
      const std::string text(text::trim(result->combinedOutput()));
      if (!text.empty()) output.set(CommandOutputRetention::bounded(text));
      statusText.set("Fast Server Mode enabled automatically");
      applied = true;
    } else if (std::holds_alternative<CancellationError>(result.error())) {
      auto pending = fastServerModePendingValues();
      if (pending.erase(target.id()) > 0) fastServerModePendingValues.set(std::move(pending));
      statusText.set("Automatic Fast Server Mode cancelled");
    } else {
      auto pending = fastServerModePendingValues();
      if (pending.erase(target.id()) > 0) fastServerModePendingValues.set(std::move(pending));
      statusText.set("Automatic Fast Server Mode failed");
      auto alert = fastServerModeFailureAlert(result.error());
      output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
      serverActionSafetyAlert.set(std::move(alert));
    }
    foreground_->setIsRunning(false);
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

void AppStore::reconcileFastServerModePendingValues(const std::vector<IdeDiscoveryEntry>& entries) {
  reconcilePending(fastServerModePendingValues, entries, [](const IdeDiscoveryFastServerMode& mode, bool requested) {
    const bool reported = mode.fullyOptimized || mode.projectRecipeEnabled;
    return requested ? reported : !mode.fullyOptimized && !mode.projectRecipeEnabled;
  });
}

void AppStore::reconcileFastServerModeApplicationPropertiesPendingValues(
    const std::vector<IdeDiscoveryEntry>& entries) {
  reconcilePending(fastServerModeApplicationPropertiesPendingValues, entries,
                   [](const IdeDiscoveryFastServerMode& mode, bool requested) {
                     return (mode.boostPropertyEnabled && mode.skipValidationPropertyEnabled) == requested;
                   });
}

}  // namespace velmora::mac
