// The agent guidance controller (agent_guidance_controller.hpp).

#include <algorithm>

#include "runner/output_retention.hpp"
#include "store/agent_guidance/agent_guidance_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

// Keeps the projects' AI guidance in step with the selected Application through background engine
// runs, and serves the guidance page's reads and switches. A sync request is dropped, held back,
// queued or started. A started one writes and then reads the guidance off the main actor, and its
// result counts only while its operation ID is still the project's current one. Finishing clears
// the task and ID before it starts a queued re-run; cancelling clears them too, so a late result
// is ignored. What a report says of the managed rule goes to the neighbours.
AgentGuidanceController::AgentGuidanceController(StoreContext& context, Neighbours& neighbours,
                                                 std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// ---- Agent guidance ---------------------------------------------------------------------------------

std::expected<AgentGuidanceController::ApplicationAgentsGuidanceTarget, std::string>
AgentGuidanceController::applicationAgentsGuidanceTarget(const IdeDiscoveryEntry& entry) const {
  ApplicationAgentsGuidanceTarget target;
  target.projectRoot = std::string(text::trim(entry.projectRoot()));
  if (target.projectRoot.empty()) return std::unexpected("Project root is empty.");
  target.applicationName =
      std::string(text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  // The trimmed name must equal a selectable Application exactly; a preferred name that is not in
  // the list is refused here and never reaches the engine.
  const auto selectable = entry.selectableApplications();
  if (target.applicationName.empty() || std::ranges::find(selectable, target.applicationName) == selectable.end())
    return std::unexpected("Select an IntelliJ Application before changing AI guidance.");
  const auto ide = trimmedIDEAppPath(entry);
  if (!ide) return std::unexpected("Select an IntelliJ IDE application before changing AI guidance.");
  target.ideAppPath = *ide;
  return target;
}

namespace {

// Joins the inputs of a sync into one comparable string: root "/p", Application "Web", IDE "/i"
// and the default on give "/p", "Web", "/i" and "on" with a NUL between them. NUL cannot occur in
// a path, so "/a" with "bc" stays different from "/ab" with "c".
template <class Target>
std::string guidanceSyncSignature(const Target& target, bool byDefault) {
  // Built by count because the literal "\0" would convert to an empty string.
  const std::string separator(1, '\0');
  return target.projectRoot + separator + target.applicationName + separator + target.ideAppPath + separator +
         (byDefault ? "on" : "off");
}

}  // namespace

// The checks run in order and the first that fails decides what becomes of the request. `force`
// skips only the unchanged-inputs check; a forced sync can still be dropped, held back or queued.
void AgentGuidanceController::scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force) {
  context_.noteHook("scheduleApplicationAgentsGuidanceSync");
  if (!neighbours_.monitoringDesiredActive() || !neighbours_.allowsAutomaticProjectMutation(entry.projectRoot()))
    return;
  const auto key = keyOf(entry);
  const std::string root(text::trim(entry.projectRoot()));
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  const auto selectable = entry.selectableApplications();
  if (root.empty() || application.empty() || std::ranges::find(selectable, application) == selectable.end()) return;
  const auto ide = trimmedIDEAppPath(entry);
  // Unlike the silent returns above, a missing IDE also withdraws the confirmation and tells the
  // user. The stored signature may stay, because the skip below also asks for a confirmed rule.
  if (!ide) {
    neighbours_.forgetBuildAcceleratorRule(key);
    neighbours_.showBuildAcceleratorRuleMessage(entry,
                                                "Build Accelerator AI guidance is not active: select an IntelliJ IDE "
                                                "application.");
    return;
  }
  if (neighbours_.isProjectDeletePending(key) || neighbours_.isBuildAcceleratorForegroundOperationActive(key)) return;
  const ApplicationAgentsGuidanceTarget target{root, application, *ide};
  // Skipping needs both a confirmed rule and equal inputs. Turning the default from on to off
  // changes the signature's last part, so the next sync runs.
  if (!force && neighbours_.hasConfirmedBuildAcceleratorRule(key)) {
    const auto last = lastApplicationAgentsGuidanceSyncSignatures_.find(key);
    if (last != lastApplicationAgentsGuidanceSyncSignatures_.end() &&
        last->second == guidanceSyncSignature(target, neighbours_.usesBuildAcceleratorByDefault()))
      return;
  }
  // The mark outlives this call; retryHeldBackApplicationAgentsGuidanceSyncs schedules the project
  // again from its row at that time.
  if (!neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) {
    heldBackApplicationAgentsGuidanceSyncs_.insert(key);
    return;
  }
  heldBackApplicationAgentsGuidanceSyncs_.erase(key);
  // A project has one sync at a time. The set keeps a single mark however many requests arrive, so
  // three calls during one run lead to one re-run.
  if (applicationAgentsGuidanceSyncTasks_.contains(key) || neighbours_.isBuildAcceleratorMutationPending(key)) {
    pendingApplicationAgentsGuidanceSyncs_.insert(key);
    return;
  }
  // Ties a result to its run: a cancelled run of the same project may still come back after a
  // newer one has started and must not be taken for it.
  const auto operationID = makeUUID();
  applicationAgentsGuidanceSyncOperationIDs_[key] = operationID;
  const auto weak = weakSelf(this);
  // The target and the default are captured by value now, so the signature stored at the end
  // describes what this run sent, even if the settings change meanwhile.
  applicationAgentsGuidanceSyncTasks_[key] =
      tasks_.start([weak, target, byDefault = neighbours_.usesBuildAcceleratorByDefault(), key, operationID,
                    entry](TaskHandle task) {
        return applicationAgentsGuidanceSyncBody(weak, std::move(task), target, byDefault, key, operationID, entry);
      });
}

void AgentGuidanceController::retryHeldBackApplicationAgentsGuidanceSyncs() {
  if (heldBackApplicationAgentsGuidanceSyncs_.empty()) return;
  std::set<std::string> present;
  std::vector<IdeDiscoveryEntry> quiet;
  for (const auto& entry : neighbours_.enrichmentEntries()) {
    const auto key = keyOf(entry);
    if (!heldBackApplicationAgentsGuidanceSyncs_.contains(key)) continue;
    present.insert(key);
    if (neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) quiet.push_back(entry);
  }
  // Marks of projects that have no row any more are forgotten; busy ones keep theirs. With A, B
  // and C held back and rows for a quiet A and a busy B, C is forgotten, A is scheduled and B
  // waits.
  std::erase_if(heldBackApplicationAgentsGuidanceSyncs_,
                [&](const std::string& key) { return !present.contains(key); });
  for (const auto& entry : quiet) scheduleApplicationAgentsGuidanceSync(entry);
}

bool AgentGuidanceController::applicationAgentsGuidanceSyncIsCurrent(const std::string& key,
                                                                     const std::string& operationID) const {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  return it != applicationAgentsGuidanceSyncOperationIDs_.end() && it->second == operationID &&
         applicationAgentsGuidanceSyncTasks_.contains(key);
}

// Static and given a weak pointer, so the coroutine itself does not keep the controller alive; it
// locks the pointer only for the parts that run on the main actor.
Async<void> AgentGuidanceController::applicationAgentsGuidanceSyncBody(
    std::weak_ptr<AgentGuidanceController> weak, TaskHandle task, ApplicationAgentsGuidanceTarget target,
    bool byDefault, std::string key, std::string operationID, IdeDiscoveryEntry entry) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  auto store = weak.lock();
  if (!store) co_return;
  // Starts as a cancellation, so a project that stopped allowing automatic changes since
  // scheduling ends on the same path as a stopped run, without calling the engine.
  Catalog catalog = std::unexpected(EngineCallError(CancellationError{}));
  if (store->neighbours_.allowsAutomaticProjectMutation(target.projectRoot)) {
    const auto executable = store->context_.locateEngine();
    if (!executable) {
      catalog = std::unexpected(EngineCallError(executable.error()));
    } else {
      // A local copy of the shared pointer lets the work below own the scanner without holding the
      // controller.
      auto scanner = store->scanner_;
      OffMainAwaiter<Catalog> run(
          store->context_.actor(), task->stopToken(), [=, path = *executable](std::stop_token stop) -> Catalog {
            auto synced = scanner->syncApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                                 target.ideAppPath, false, byDefault,
                                                                 kGuidanceTimeoutSeconds, stop);
            if (!synced) return std::unexpected(synced.error());
            // Checked between the two calls so that a stop during the write does not start the
            // read.
            if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
            // The adopted catalog is read back after the write; of the write's own answer only a
            // failure is used.
            auto inspected =
                scanner->inspectApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                          target.ideAppPath, byDefault, kGuidanceTimeoutSeconds, stop);
            if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
            return inspected;
          });
      // Not held across the run: a run still going when the app quits must not keep the store.
      store.reset();
      catalog = co_await run;
      // The cancel can arrive after the run has produced its answer but before this coroutine
      // resumes, so a finished catalog is discarded here too.
      if (task->isCancelled()) catalog = std::unexpected(EngineCallError(CancellationError{}));
      store = weak.lock();
      if (!store) co_return;
    }
  }
  // After a cancel the project's entries are already cleared, and after a restart they belong to
  // the newer run. Either way nothing may be touched, not even by finishing.
  if (!store->applicationAgentsGuidanceSyncIsCurrent(key, operationID)) co_return;
  if (catalog) {
    const auto state = store->neighbours_.adoptBuildAcceleratorGuidanceReport(*catalog, entry);
    // Tests whether there is a confirmed state, not its value: a rule confirmed as off is a
    // success and stores the signature as well.
    if (state)
      store->lastApplicationAgentsGuidanceSyncSignatures_[key] = guidanceSyncSignature(target, byDefault);
    else
      store->lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
    if (!state) {
      store->neighbours_.forgetBuildAcceleratorRule(key);
      store->neighbours_.showBuildAcceleratorRuleMessage(
          entry,
          "Engine returned AI-agent guidance for a different project/Application or omitted the managed Build "
          "Accelerator rule.");
    }
    // The confirmed rule carries the plan: an update when the engine has not confirmed that plan,
    // once this sync is over (an update refuses to start beside a sync of its project).
    store->finishApplicationAgentsGuidanceSync(key, operationID);
    if (state) store->neighbours_.buildAcceleratorRuleSynced(entry, *state);
    co_return;
  }
  // A cancellation and a failure both leave the file's state unknown, so confirmation and
  // signature go and the next unforced sync cannot be skipped as unchanged. Only a failure also
  // sets the status text and output.
  store->neighbours_.forgetBuildAcceleratorRule(key);
  store->lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
  if (isCancellation(catalog.error())) {
    store->neighbours_.showBuildAcceleratorRuleMessage(
        entry, "The AI-agent Build Accelerator rule was not verified before synchronization stopped.");
  } else {
    store->neighbours_.showBuildAcceleratorRuleMessage(
        entry, "The AI-agent Build Accelerator rule could not be synchronized or verified.");
    store->context_.statusText.set("Project guidance sync failed");
    store->context_.output.set(CommandOutputRetention::bounded(
        "Project guidance sync failed. The project's AGENTS.md may still reference an older Application or JDK."));
  }
  store->finishApplicationAgentsGuidanceSync(key, operationID);
}

void AgentGuidanceController::finishApplicationAgentsGuidanceSync(const std::string& key,
                                                                  const std::string& operationID) {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  if (it == applicationAgentsGuidanceSyncOperationIDs_.end() || it->second != operationID) return;
  // Both entries must go before the re-run is scheduled; otherwise the scheduler would find a sync
  // still running and queue the request again instead of starting it.
  applicationAgentsGuidanceSyncOperationIDs_.erase(it);
  applicationAgentsGuidanceSyncTasks_.erase(key);
  // The mark is taken even when the checks below then drop the re-run, so it cannot fire later for
  // a project being deleted.
  if (pendingApplicationAgentsGuidanceSyncs_.erase(key) == 0) return;
  if (!neighbours_.monitoringDesiredActive() || neighbours_.isProjectDeletePending(key)) return;
  // The queued request gets its re-run, whatever the last sync confirmed.
  for (const auto& entry : neighbours_.overviewIDEs()) {
    // The re-run takes the project's present row, so it follows a selection made during the last
    // sync. Without a row there is no re-run.
    if (keyOf(entry) != key) continue;
    scheduleApplicationAgentsGuidanceSync(entry, true);
    return;
  }
}

void AgentGuidanceController::cancelApplicationAgentsGuidanceSync(const std::string& key, bool clearConfirmation) {
  if (key.empty()) return;
  // With the ID gone, a run that ends despite the cancel fails the currency check and changes
  // nothing.
  applicationAgentsGuidanceSyncOperationIDs_.erase(key);
  if (const auto task = applicationAgentsGuidanceSyncTasks_.find(key);
      task != applicationAgentsGuidanceSyncTasks_.end()) {
    if (task->second) task->second->cancel();
    applicationAgentsGuidanceSyncTasks_.erase(task);
  }
  pendingApplicationAgentsGuidanceSyncs_.erase(key);
  heldBackApplicationAgentsGuidanceSyncs_.erase(key);
  // Without clearing, the confirmed rule and the signature survive, and a later unforced sync of
  // the same inputs may be skipped.
  if (!clearConfirmation) return;
  neighbours_.forgetBuildAcceleratorRule(key);
  lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
  neighbours_.showBuildAcceleratorRuleAwaitingVerification(key);
}

// Drops the running, queued and held-back work of each project but keeps confirmations and
// signatures.
void AgentGuidanceController::cancelAllApplicationAgentsGuidanceSyncs() {
  applicationAgentsGuidanceSyncOperationIDs_.clear();
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_)
    if (task) task->cancel();
  applicationAgentsGuidanceSyncTasks_.clear();
  pendingApplicationAgentsGuidanceSyncs_.clear();
  heldBackApplicationAgentsGuidanceSyncs_.clear();
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>
AgentGuidanceController::inspectApplicationAgentsGuidanceCatalog(TaskHandle task, IdeDiscoveryEntry entry) {
  // No item means a read; the two flags have no effect then.
  return applicationAgentsGuidanceCatalogCall(weakSelf(this), std::move(task), std::move(entry), std::nullopt, false,
                                              false);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AgentGuidanceController::setApplicationAgentsGuidanceItem(
    TaskHandle task, std::string itemIdentifier, bool enabled, IdeDiscoveryEntry entry, bool dryRun) {
  return applicationAgentsGuidanceCatalogCall(weakSelf(this), std::move(task), std::move(entry),
                                              std::move(itemIdentifier), enabled, dryRun);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>
AgentGuidanceController::applicationAgentsGuidanceCatalogCall(std::weak_ptr<AgentGuidanceController> weak,
                                                              TaskHandle task, IdeDiscoveryEntry entry,
                                                              std::optional<std::string> item, bool enabled,
                                                              bool dryRun) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  // The page's call may run after the store is gone; then there is nothing to read or change.
  auto self = weak.lock();
  if (!self) co_return Catalog(std::unexpected(EngineCallError(CancellationError{})));
  // The managed Build Accelerator rule changes together with the plan.
  if (item == "build-accelerator") {
    // The change is requested while the controller is held, and the hold is released before the
    // wait, which may be long.
    auto changing = self->neighbours_.performBuildAcceleratorMutation(task, enabled, entry, dryRun);
    self.reset();
    co_return co_await changing;
  }
  const auto target = self->applicationAgentsGuidanceTarget(entry);
  if (!target) co_return Catalog(std::unexpected(uiError(target.error())));
  const auto executable = self->context_.locateEngine();
  if (!executable) co_return Catalog(std::unexpected(EngineCallError(executable.error())));
  auto scanner = self->scanner_;
  // A call without a task gets an empty stop token and cannot be stopped through it. The default
  // is read here, on the main actor, because the work runs off it.
  OffMainAwaiter<Catalog> run(
      self->context_.actor(), task ? task->stopToken() : std::stop_token(),
      [=, t = *target, path = *executable,
       byDefault = self->neighbours_.usesBuildAcceleratorByDefault()](std::stop_token stop) {
        return item ? scanner->setApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath, *item,
                                                            enabled, dryRun, byDefault, kGuidanceTimeoutSeconds, stop)
                    : scanner->inspectApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath,
                                                                byDefault, kGuidanceTimeoutSeconds, stop);
      });
  // Not held across the run: a run still going when the app quits must not keep the store.
  self.reset();
  auto catalog = co_await run;
  // Only adopting the report needs the controller; the page gets its answer even if the controller
  // has gone.
  self = weak.lock();
  // A dry-run switch adopts nothing.
  if (self && catalog && !(item && dryRun))
    if (const auto state = self->neighbours_.adoptBuildAcceleratorGuidanceReport(*catalog, entry))
      self->neighbours_.buildAcceleratorRuleRead(entry, *state);
  co_return catalog;
}

// ---- The store's cross-concern events ---------------------------------------------------------------

std::set<std::string> AgentGuidanceController::projectKeysWithSyncWork() const {
  // A union, because a request queued behind the user's own Build Accelerator change has a mark
  // but no task or ID. Held-back projects are not counted.
  std::set<std::string> keys;
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_) keys.insert(key);
  for (const auto& [key, id] : applicationAgentsGuidanceSyncOperationIDs_) keys.insert(key);
  keys.insert(pendingApplicationAgentsGuidanceSyncs_.begin(), pendingApplicationAgentsGuidanceSyncs_.end());
  return keys;
}

std::vector<TaskHandle> AgentGuidanceController::tasksForTermination() const {
  // Returns copies of the handles, so the caller can still wait for them after the map has
  // changed.
  std::vector<TaskHandle> tasks;
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_)
    if (task) tasks.push_back(task);
  return tasks;
}

void AgentGuidanceController::cancelForRelease() {
  // Only signals the tasks; unlike cancelAllApplicationAgentsGuidanceSyncs it leaves the maps and
  // sets as they are.
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_)
    if (task) task->cancel();
}

}  // namespace velmora::mac
