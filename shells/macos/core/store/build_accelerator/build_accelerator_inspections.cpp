// The read-only watch of each project's Build Accelerator through the shared observer pool: at most
// one a project, kept only while the selection and the wish it was started for are current. Each
// report it delivers fills the attempted, applied and effective values and the project's message;
// a watch that is no longer current cancels itself, and what it delivers late is dropped.

#include <unistd.h>

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "workspace_client/build_accelerator_observation.hpp"

namespace velmora::mac {

using namespace store_workspace;

// What one watch was started for, copied by value into its task and into each result it delivers.
// A watch is judged current by comparing these fields with the controller's present state, so they
// must stay as they were at the start, even when the user changes the selection or the switch
// meanwhile.
struct BuildAcceleratorController::BuildAcceleratorInspection {
  std::string projectRoot;
  std::string applicationName;
  std::string ideAppPath;
  std::string projectKey;
  bool desiredEnabled = false;
  std::string operationID;
};

// Starts a watch for each entry that is ready and has none yet. Calling it again is harmless: a
// project whose watch is still registered is skipped, and one skipped because of other work is
// picked up by a later call.
void BuildAcceleratorController::scheduleBuildAcceleratorInspections(const std::vector<IdeDiscoveryEntry>& entries) {
  context_.noteHook("scheduleBuildAcceleratorInspections");
  if (!buildAcceleratorAvailable_ || context_.userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto override = neighbours_.selectedApplicationOverride(entry);
    if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override) ||
        !neighbours_.isLoginConfigurationReady(entry))
      continue;
    const auto key = keyOf(entry);
    // Anything that may be changing the project's accelerator or its guidance keeps a watch from
    // starting, as its report could describe a state halfway through that work. The check on the
    // inspection tasks is what holds the limit of one watch a project.
    if (key.empty() || buildAcceleratorForegroundOperations_.blocks(key) || neighbours_.isProjectDeletePending(key) ||
        buildAcceleratorInspectionTasks_.contains(key) || buildAcceleratorProfileTasks_.contains(key) ||
        buildAcceleratorMutationOperationIDs_.contains(key) || neighbours_.isGuidanceSyncRunning(key) ||
        buildAcceleratorPreloadTask(key) || !neighbours_.projectActivity(entry).permitsScheduledReconciliation())
      continue;
    BuildAcceleratorInspection inspection{entry.projectRoot(),
                                          std::string(text::trim(entry.preferredApplicationName(override))),
                                          trimmedIDEAppPath(entry).value_or(""),
                                          key,
                                          isBuildAcceleratorGatedDesiredEnabled(entry),
                                          {}};
    // The name has to be one the project really offers; a preferred name that has since left the
    // selectable list counts as no selection. Without a full selection no watch starts, and the
    // effective value goes because nothing would keep it up to date.
    const auto& selectable = entry.selectableApplications();
    if (inspection.applicationName.empty() ||
        std::ranges::find(selectable, inspection.applicationName) == selectable.end() ||
        inspection.ideAppPath.empty()) {
      buildAcceleratorEffectiveValues_.erase(key);
      // Off without a selection has nothing to stop: no warning that the broker was not stopped.
      setBuildAcceleratorMessage(
          key, inspection.desiredEnabled
                   ? std::optional(BuildAcceleratorWarningPresentation::message(
                         true,
                         "Build Accelerator is not fully active: select both an IntelliJ Application and an "
                         "IntelliJ IDE application."))
                   : std::nullopt);
      continue;
    }
    // A fresh ID for each watch tells it apart from an earlier one of the same project, whose late
    // results carry the same key and perhaps the same selection. The ID map and the task map are
    // filled together here and emptied together when the watch finishes.
    inspection.operationID = makeUUID();
    buildAcceleratorInspectionOperationIDs_[key] = inspection.operationID;
    const auto weak = weakSelf(this);
    buildAcceleratorInspectionTasks_[key] = tasks_.start([weak, inspection](TaskHandle task) {
      return buildAcceleratorInspectionBody(weak, std::move(task), inspection);
    });
  }
}

// Removes the watch only if it still owns the project. If watch A was replaced by watch B, A's
// late ending finds B's ID, returns false and leaves B's entries alone; the caller then also knows
// not to publish anything.
bool BuildAcceleratorController::finishBuildAcceleratorInspection(const std::string& projectKey,
                                                                  const std::string& operationID) {
  const auto owner = buildAcceleratorInspectionOperationIDs_.find(projectKey);
  if (owner == buildAcceleratorInspectionOperationIDs_.end() || owner->second != operationID) return false;
  buildAcceleratorInspectionOperationIDs_.erase(owner);
  buildAcceleratorInspectionTasks_.erase(projectKey);
  return true;
}

// True only while the ID, the selection and the wish all match what the watch started with, and no
// other work has taken the project. A watch started with the wish on stops being current as soon
// as the gated wish reads off, even if its selection is unchanged.
bool BuildAcceleratorController::buildAcceleratorInspectionIsCurrent(const std::string& projectKey, bool desiredEnabled,
                                                                     const std::string& applicationName,
                                                                     const std::string& ideAppPath,
                                                                     const std::string& operationID) const {
  const auto owner = buildAcceleratorInspectionOperationIDs_.find(projectKey);
  if (owner == buildAcceleratorInspectionOperationIDs_.end() || owner->second != operationID) return false;
  if (!buildAcceleratorInspectionTasks_.contains(projectKey) ||
      buildAcceleratorForegroundOperations_.blocks(projectKey) || neighbours_.isProjectDeletePending(projectKey) ||
      buildAcceleratorProfileTasks_.contains(projectKey) ||
      buildAcceleratorMutationOperationIDs_.contains(projectKey) ||
      !buildAcceleratorSelectionIsCurrent(projectKey, applicationName, ideAppPath))
    return false;
  const auto entry = buildAcceleratorEntry(projectKey);
  return entry && isBuildAcceleratorGatedDesiredEnabled(*entry) == desiredEnabled;
}

// Also used by the switch's mutation for its closing inspection. Returns true only for an accepted
// report without a lifecycle warning; a rejected one leaves the attempted and applied values
// untouched and removes just the effective one.
bool BuildAcceleratorController::applyBuildAcceleratorInspectionReport(const BuildAcceleratorReport& report,
                                                                       bool desiredEnabled,
                                                                       const std::string& projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return false;
  const bool confirms = report.confirmsInspection(desiredEnabled, projectRoot);
  const bool idle = desiredEnabled && report.confirmsExpectedOnDemandIdleInspection(projectRoot);
  const bool active = report.isEffectivelyActive();
  // With the wish on, a report that confirms the plan but is neither active nor idle on demand is
  // rejected. With the wish off, confirmation alone is enough, since no activity is expected.
  const bool accepted = desiredEnabled ? idle || (confirms && active) : confirms;
  const auto publish = [&](const std::string& message) {
    buildAcceleratorEffectiveValues_.erase(key);
    setBuildAcceleratorMessage(key, message);
  };
  if (!accepted) {
    publish(report.lifecycleWarningMessage(desiredEnabled)
                .value_or(BuildAcceleratorWarningPresentation::message(report, desiredEnabled)));
    return false;
  }
  buildAcceleratorAttemptedValues_[key] = desiredEnabled;
  buildAcceleratorAppliedValues_[key] = desiredEnabled;
  // An idle on-demand accelerator is accepted but not effective: wish on and idle gives attempted
  // true, applied true, effective false. With the wish off the value is false too.
  buildAcceleratorEffectiveValues_[key] = desiredEnabled && confirms && active && !idle;
  // A warning on an accepted report keeps the attempted and applied values, but publishing it
  // erases the effective value written just above.
  if (const auto warning = report.lifecycleWarningMessage(desiredEnabled)) {
    publish(*warning);
    return false;
  }
  reconcileBuildAcceleratorConfirmationMessage(key, desiredEnabled);
  return true;
}

void BuildAcceleratorController::publishBuildAcceleratorInspectionFailure(const BuildAcceleratorInspection& inspection,
                                                                          const EngineCallError& error) {
  buildAcceleratorEffectiveValues_.erase(inspection.projectKey);
  setBuildAcceleratorMessage(inspection.projectKey, buildAcceleratorWarningMessage(error, inspection.desiredEnabled));
}

// Holds the controller strongly only while setting up and while handling the end, never during the
// wait, so a long watch does not keep it alive. Results arrive through the receiver; the awaited
// value itself is the error that ended the watch.
Async<void> BuildAcceleratorController::buildAcceleratorInspectionBody(std::weak_ptr<BuildAcceleratorController> weak,
                                                                       TaskHandle task,
                                                                       BuildAcceleratorInspection inspection) {
  auto store = weak.lock();
  if (!store) co_return;
  // Captures the shared pointer by reference, so the call after the wait uses the pointer locked
  // again there. A cancelled watch removes its entries without a message.
  const auto ended = [&](const BuildAcceleratorWatchError& error) {
    if (isCancellation(error)) {
      (void)store->finishBuildAcceleratorInspection(inspection.projectKey, inspection.operationID);
      return;
    }
    // Currency has to be read before finishing, because finishing erases the ID that the check
    // looks up; in the other order no failure would ever be published.
    const bool current = store->buildAcceleratorInspectionIsCurrent(inspection.projectKey, inspection.desiredEnabled,
                                                                    inspection.applicationName, inspection.ideAppPath,
                                                                    inspection.operationID);
    if (store->finishBuildAcceleratorInspection(inspection.projectKey, inspection.operationID) && current) {
      const auto* call = std::get_if<EngineCallError>(&error);
      store->publishBuildAcceleratorInspectionFailure(inspection, call ? *call : uiError(describe(error)));
    }
  };
  const auto executable = store->context_.locateEngine();
  if (!executable) {
    ended(EngineCallError(executable.error()));
    co_return;
  }
  MainActor* actor = &store->context_.actor();
  // Each result hops to the main actor before it touches any state.
  BuildAcceleratorWatchReceive receive = [weak, inspection, actor](const BuildAcceleratorWatchResult& result) {
    actor->post([weak, inspection, result] {
      const auto store = weak.lock();
      if (!store) return;
      const auto& key = inspection.projectKey;
      if (!store->buildAcceleratorInspectionIsCurrent(key, inspection.desiredEnabled, inspection.applicationName,
                                                      inspection.ideAppPath, inspection.operationID)) {
        // Stale: the watch ends, and its ending removes it.
        const auto owner = store->buildAcceleratorInspectionOperationIDs_.find(key);
        // Cancels only its own task: a late result of an older watch must not stop the newer one
        // registered under the same key. The entries stay until the cancelled body ends and
        // finishes the watch.
        if (owner != store->buildAcceleratorInspectionOperationIDs_.end() && owner->second == inspection.operationID)
          if (const auto found = store->buildAcceleratorInspectionTasks_.find(key);
              found != store->buildAcceleratorInspectionTasks_.end() && found->second)
            found->second->cancel();
        return;
      }
      // Neither branch ends the watch. After a failed result the entries remain, so a later good
      // report can fill the effective value again.
      if (result) {
        (void)store->applyBuildAcceleratorInspectionReport(*result, inspection.desiredEnabled, inspection.projectRoot);
        return;
      }
      const auto* call = std::get_if<EngineCallError>(&result.error());
      store->buildAcceleratorEffectiveValues_.erase(key);
      store->setBuildAcceleratorMessage(key, call ? buildAcceleratorWarningMessage(*call, inspection.desiredEnabled)
                                                  : BuildAcceleratorWarningPresentation::message(
                                                        inspection.desiredEnabled, describe(result.error())));
    });
  };
  OffMainAwaiter<BuildAcceleratorWatchError> watching(
      store->context_.actor(), task->stopToken(), [path = *executable, inspection, receive](std::stop_token stop) {
        return BuildAcceleratorObserverClient::watchShared(path, inspection.projectRoot, inspection.applicationName,
                                                           inspection.ideAppPath, static_cast<std::int32_t>(::getpid()),
                                                           receive, std::move(stop));
      });
  // The awaiter above needed the controller's context to be built; from here the wait goes on
  // without a strong reference.
  store.reset();
  const auto error = co_await watching;
  store = weak.lock();
  if (!store) co_return;
  ended(error);
}

}  // namespace velmora::mac
