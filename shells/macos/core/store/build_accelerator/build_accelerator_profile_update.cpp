// The automatic Build Accelerator profile update of one project: admission, one
// `set-build-accelerator` run in a main-actor task, the check that its report confirms the asked
// plan for the same project and selection, and the outcome as the project's message, the status
// line and, when asked, an alert. At most one update runs a project; an ending whose identity no
// longer matches (a newer update, a reset) changes nothing.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using namespace store_workspace;

namespace {

constexpr double kSetBuildAcceleratorTimeoutSeconds = 30;

constexpr std::string_view kSelectBoth =
    "Build Accelerator is not fully active: select both an IntelliJ Application and an IntelliJ IDE application.";

}  // namespace

// A snapshot of one update's inputs, taken at admission and copied into the coroutine. The result
// is checked against these values and not against the live entry, which may change during the run.
struct BuildAcceleratorController::BuildAcceleratorProfileUpdate {
  std::string projectRoot;
  std::string applicationName;
  std::string ideAppPath;
  bool enabled = false;
  bool dryRun = false;
  bool showsFailureAlert = false;
  std::string projectKey;
  // Compared with the identity registered for the project, to tell whether this update still owns
  // the outcome.
  std::string operationID;
  // The message shown before the update, put back when the run ends without a result worth
  // showing.
  std::optional<std::string> previousMessage;
  // The progress text this update wrote itself. It is kept so the ending can tell its own message
  // from one written by someone else.
  std::string scheduledMessage;
};

std::string BuildAcceleratorController::buildAcceleratorWarningMessage(const EngineCallError& error,
                                                                       bool desiredEnabled) {
  // The store's own refusals carry their text; anything else is described.
  const auto* own = std::get_if<ProcessScannerClientInputError>(&error);
  return BuildAcceleratorWarningPresentation::message(desiredEnabled, own ? own->message : describe(error));
}

// Tells whether a report still describes what the user has selected. A project that has
// disappeared counts as changed. So does a removed IDE path: it reads as empty, while admission
// lets only a non-empty path through.
bool BuildAcceleratorController::buildAcceleratorSelectionIsCurrent(const std::string& projectKey,
                                                                    const std::string& applicationName,
                                                                    const std::string& ideAppPath) const {
  const auto entry = buildAcceleratorEntry(projectKey);
  if (!entry) return false;
  const std::string current(
      text::trim(entry->preferredApplicationName(neighbours_.selectedApplicationOverride(*entry))));
  const auto& selectable = entry->selectableApplications();
  return std::ranges::find(selectable, applicationName) != selectable.end() && applicationName == current &&
         ideAppPath == trimmedIDEAppPath(*entry).value_or("");
}

// Admits an update only when nothing else is working on the project, then records its identity,
// marks and progress message before starting the task. A refused call is not queued. Most refusals
// are silent, but a missing selection or an open IDE changes the project's message.
void BuildAcceleratorController::scheduleBuildAcceleratorProfileUpdate(const IdeDiscoveryEntry& entry, bool enabled,
                                                                       bool dryRun, bool showsFailureAlert) {
  // An engine without the broker has no plan to keep in step.
  if (!buildAcceleratorAvailable_) return;
  // A dry run changes no project, so it passes this gate even where automatic changes are not
  // allowed.
  if (!dryRun && !neighbours_.allowsAutomaticProjectMutation(entry.projectRoot())) return;
  const auto key = keyOf(entry);
  const auto override = neighbours_.selectedApplicationOverride(entry);
  if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override) ||
      !neighbours_.isLoginConfigurationReady(entry))
    return;
  // The task map doubles as the lock for one update per project. An entry stays until its owner's
  // ending erases it, so a cancelled update that is still finishing also blocks a new one.
  if (key.empty() || buildAcceleratorForegroundOperations_.blocks(key) || buildAcceleratorProfileTasks_.contains(key) ||
      buildAcceleratorMutationOperationIDs_.contains(key) || neighbours_.isGuidanceSyncRunning(key) ||
      !neighbours_.projectActivity(entry).permitsScheduledReconciliation())
    return;
  BuildAcceleratorProfileUpdate update;
  update.projectRoot = entry.projectRoot();
  update.applicationName = std::string(text::trim(entry.preferredApplicationName(override)));
  update.ideAppPath = trimmedIDEAppPath(entry).value_or("");
  const auto& selectable = entry.selectableApplications();
  if (update.applicationName.empty() || std::ranges::find(selectable, update.applicationName) == selectable.end() ||
      update.ideAppPath.empty()) {
    // Off without a selection has nothing to stop: no warning that the broker was not stopped.
    setBuildAcceleratorMessage(
        key,
        enabled ? std::optional(BuildAcceleratorWarningPresentation::message(enabled, kSelectBoth)) : std::nullopt);
    return;
  }
  if (neighbours_.isIDEOpenOpeningOrClosing(entry)) {
    // Nothing is queued: a later reconciliation pass calls again once Studio is closed.
    setBuildAcceleratorMessage(
        key, BuildAcceleratorWarningPresentation::message(
                 enabled,
                 "Close Studio so Velmora can reconcile standalone broker ownership. The saved choice will be applied "
                 "after Studio closes."));
    return;
  }
  update.enabled = enabled;
  update.dryRun = dryRun;
  update.showsFailureAlert = showsFailureAlert;
  update.projectKey = key;
  update.operationID = makeUUID();
  // Must be read before the progress message is set below, or the roll-back would restore the
  // progress text itself.
  update.previousMessage = buildAcceleratorMessage(entry);
  buildAcceleratorProfileOperationIDs_[key] = update.operationID;
  insertKey(buildAcceleratorUpdatingProjectKeys, key);
  std::string_view diagnostic = "Dry run only; the desired Build Accelerator plan has not been changed.";
  // Only a real run touches the recorded values. The effective value is dropped because whatever
  // was observed under the old plan says nothing about the new one.
  if (!dryRun) {
    buildAcceleratorAttemptedValues_[key] = enabled;
    buildAcceleratorEffectiveValues_.erase(key);
    diagnostic = "The desired Build Accelerator plan is being applied and verified.";
  }
  update.scheduledMessage = BuildAcceleratorWarningPresentation::message(enabled, diagnostic);
  setBuildAcceleratorMessage(key, update.scheduledMessage);
  const auto weak = weakSelf(this);
  buildAcceleratorProfileTasks_[key] = tasks_.start(
      [weak, update](TaskHandle task) { return buildAcceleratorProfileUpdateBody(weak, std::move(task), update); });
}

// Runs in three stages: the engine call, an ownership check, and the outcome. Nothing shared is
// changed before the ownership check, so an update that has been replaced can finish its call and
// leave no trace.
Async<void> BuildAcceleratorController::buildAcceleratorProfileUpdateBody(
    std::weak_ptr<BuildAcceleratorController> weak, TaskHandle task, BuildAcceleratorProfileUpdate update) {
  enum class Ending { confirmed, cancelled, failed };
  auto store = weak.lock();
  if (!store) co_return;
  // Starting from cancelled covers the case where automatic changes were disallowed between
  // admission and this point. The engine is then not called, and the ending rolls the marks back.
  Ending ending = Ending::cancelled;
  std::optional<EngineCallError> failure;
  std::optional<std::string> lifecycleWarning;
  bool onDemandIdle = false;
  if (update.dryRun || store->neighbours_.allowsAutomaticProjectMutation(update.projectRoot)) {
    const auto executable = store->context_.locateEngine();
    if (!executable) {
      ending = Ending::failed;
      failure = EngineCallError(executable.error());
    } else {
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<BuildAcceleratorReport>> run(
          store->context_.actor(), task->stopToken(), [scanner, update, path = *executable](std::stop_token stop) {
            return scanner->setBuildAccelerator(path, update.projectRoot, update.applicationName, update.ideAppPath,
                                                update.enabled, update.dryRun, kSetBuildAcceleratorTimeoutSeconds,
                                                std::move(stop));
          });
      // The controller is released while the engine runs. The call itself holds the scanner and a
      // copy of the update, so it does not need the controller.
      store.reset();
      auto report = co_await run;
      store = weak.lock();
      if (!store) co_return;
      if (!report) {
        ending = isCancellation(report.error()) ? Ending::cancelled : Ending::failed;
        failure = report.error();
      } else if (!report->confirmsUpdate(update.enabled, update.dryRun, update.projectRoot)) {
        ending = Ending::failed;
        failure = uiError(report->unconfirmedUpdateMessage());
      } else if (!store->buildAcceleratorSelectionIsCurrent(update.projectKey, update.applicationName,
                                                            update.ideAppPath)) {
        // The report is about a selection no longer shown.
        ending = Ending::cancelled;
      } else {
        ending = Ending::confirmed;
        lifecycleWarning = report->lifecycleWarningMessage(update.enabled);
        onDemandIdle = report->isExpectedOnDemandIdle();
      }
    }
  }

  const auto& key = update.projectKey;
  const auto owner = store->buildAcceleratorProfileOperationIDs_.find(key);
  // A missing or different identity means a reset or a newer update has taken over. The marks and
  // messages now belong to it, so this ending must not clear them.
  if (owner == store->buildAcceleratorProfileOperationIDs_.end() || owner->second != update.operationID) co_return;
  store->buildAcceleratorProfileOperationIDs_.erase(owner);
  store->buildAcceleratorProfileTasks_.erase(key);
  eraseEntry(store->buildAcceleratorUpdatingProjectKeys, key);
  const auto now = [&]() -> std::optional<std::string> {
    const auto it = store->buildAcceleratorMessages().find(key);
    if (it == store->buildAcceleratorMessages().end()) return std::nullopt;
    return it->second;
  }();
  // Another writer's message meanwhile is kept; only our own progress text is rolled back.
  const auto restored = now == update.scheduledMessage ? update.previousMessage : now;

  switch (ending) {
    case Ending::cancelled:
      store->setBuildAcceleratorMessage(key, restored);
      // Takes back the attempted value recorded at admission. The last applied value stays,
      // because a cancelled run confirmed nothing new.
      if (!update.dryRun) store->buildAcceleratorAttemptedValues_.erase(key);
      co_return;
    case Ending::failed: {
      // The failure is set on each path that leads to this ending, so it can be dereferenced here.
      const auto warning = buildAcceleratorWarningMessage(*failure, update.enabled);
      const std::string title = update.dryRun ? "Build Accelerator dry run failed" : "Build Accelerator update failed";
      if (update.dryRun) {
        store->setBuildAcceleratorMessage(key, restored);
      } else {
        // After a failed real run the state of the plan is unknown, so the earlier applied value
        // is dropped along with the attempted one. A dry run changed neither and only restores the
        // message.
        store->buildAcceleratorAttemptedValues_.erase(key);
        store->buildAcceleratorAppliedValues_.erase(key);
        store->setBuildAcceleratorMessage(key, warning);
      }
      store->context_.statusText.set(title);
      if (update.showsFailureAlert)
        store->context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(title, warning));
      co_return;
    }
    case Ending::confirmed:
      break;
  }
  // A confirmed dry run proves only that the engine accepted the request. None of the recorded
  // values may change, and background work is not resumed.
  if (update.dryRun) {
    store->setBuildAcceleratorMessage(key, restored);
    store->context_.statusText.set("Build Accelerator dry run completed");
    co_return;
  }
  store->buildAcceleratorAttemptedValues_[key] = update.enabled;
  store->buildAcceleratorAppliedValues_[key] = update.enabled;
  // On-demand idle means the plan is on but no broker runs yet, so the effective value is known to
  // be false. In the other cases it is unknown and is left without an entry, which is different
  // from false.
  if (update.enabled && onDemandIdle)
    store->buildAcceleratorEffectiveValues_[key] = false;  // the broker starts on the first Build
  else
    store->buildAcceleratorEffectiveValues_.erase(key);
  std::optional<std::string> guidanceMessage;
  const auto guidance = store->buildAcceleratorGuidanceAppliedValues_.find(key);
  if (guidance == store->buildAcceleratorGuidanceAppliedValues_.end()) {
    guidanceMessage =
        BuildAcceleratorWarningPresentation::messageAfterConfirmedProfileUpdate(restored, false, update.enabled);
  } else if (guidance->second != update.enabled || !update.enabled || !onDemandIdle) {
    guidanceMessage = BuildAcceleratorWarningPresentation::messageAfterConfirmedProfileUpdate(
        restored, guidance->second == update.enabled, update.enabled);
  }
  std::optional<std::string> watcherMessage;
  // An idle broker has no runtime for the watcher to confirm, so this text would never be settled
  // and is left out.
  if (!onDemandIdle)
    watcherMessage = BuildAcceleratorWarningPresentation::message(
        update.enabled,
        "The desired plan is confirmed. The read-only watcher has not yet confirmed the effective Build Accelerator "
        "runtime.");
  // The first text present wins: the engine's lifecycle warning, then guidance, then the pending
  // watcher note. With none of them, for example an enabled idle broker with matching guidance and
  // no warning, the project gets an empty message.
  store->setBuildAcceleratorMessage(key, lifecycleWarning  ? lifecycleWarning
                                         : guidanceMessage ? guidanceMessage
                                                           : watcherMessage);
  // Runs after the message is set, because it reconsiders the text just written against the
  // recorded values.
  store->reconcileBuildAcceleratorConfirmationMessage(key, update.enabled);
  // The update's task and identity were removed above, so the project no longer counts as updating
  // when its background work is scheduled again. Passing false skips the synchronization of
  // missing guidance.
  if (const auto entry = store->buildAcceleratorEntry(key)) store->resumeBuildAcceleratorAutomaticWork(*entry, false);
}

}  // namespace velmora::mac
