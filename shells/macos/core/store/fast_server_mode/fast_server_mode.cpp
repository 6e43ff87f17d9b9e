// The Fast Server Mode controller (fast_server_mode_controller.hpp): what the switches show, the
// claim, the engine run, the change started from a switch, and the automatic mode's switches.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/output_retention.hpp"
#include "store/fast_server_mode/fast_server_mode_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Decides what a project's two Fast Server Mode switches show, and carries a switch change to the
// engine and back. A change from a switch passes a row of guards, claims the project, takes the
// foreground command slot and starts a coroutine that awaits the engine and reports the outcome.
// The claimed roots, updating IDs and requested values are shared by both kinds of change, so a
// claim has to come before the engine run, which gives it back. The automatic switch has its own
// refresh task, told apart from overtaken ones by an ID, which repeats discovery and then
// enrichment.
FastServerModeController::FastServerModeController(StoreContext& context, Neighbours& neighbours,
                                                   std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context),
      neighbours_(neighbours),
      scanner_(std::move(scanner)),
      automaticFastServerModeRefreshTaskID_(makeUUID()) {}

void FastServerModeController::loadPreferences(const UserDefaults& defaults) {
  // Sets the published value directly rather than through setAutomaticallyAppliesFastServerMode,
  // so loading neither writes the preference back nor schedules a reconciliation.
  automaticallyAppliesFastServerMode.set(AutomaticFastServerModePreference::load(defaults));
  automaticFastServerModeManualOptOutTargets_ = AutomaticFastServerModePreference::loadManualOptOutTargets(defaults);
}

// The override selected for the entry takes part in choosing the Application, so a target's id can
// change with that selection. Callers treat an empty result as nothing to change and nothing
// updating.
std::optional<AutomaticFastServerModeTarget> FastServerModeController::fastServerModeTarget(
    const IdeDiscoveryEntry& entry) const {
  return AutomaticFastServerModeTarget::make(
      entry.projectRoot(), entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
}

// A requested value wins over discovery. If discovery reports the mode off and the user has just
// switched it on, the pending true is returned and the switch does not jump back during the run.
bool FastServerModeController::isFastServerModeEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  const auto target = fastServerModeTarget(entry);
  if (target) {
    if (const auto pending = fastServerModePendingValues().find(target->id());
        pending != fastServerModePendingValues().end())
      return pending->second;
  }
  const auto mode =
      entry.fastServerMode(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
  // Either sign is enough: a project with the recipe enabled but not fully optimized still shows
  // as on. No reported mode counts as off.
  return mode && (mode->fullyOptimized || mode->projectRecipeEnabled);
}

// The pending value read here may come from a change of the mode itself, because a real mode
// change claims this switch's value as well.
bool FastServerModeController::isFastServerModeApplicationPropertiesEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  const auto target = fastServerModeTarget(entry);
  if (target) {
    if (const auto pending = fastServerModeApplicationPropertiesPendingValues().find(target->id());
        pending != fastServerModeApplicationPropertiesPendingValues().end())
      return pending->second;
  }
  const auto mode =
      entry.fastServerMode(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
  return mode && mode->applicationPropertiesEnabled();
}

// The root test makes the switch busy for a change of the other kind, or for another Application
// of the same project, neither of which puts this id in the set.
bool FastServerModeController::isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const {
  const auto target = fastServerModeTarget(entry);
  return target && (fastServerModeUpdatingIDs().contains(target->id()) ||
                    fastServerModeUpdatingProjectRoots_.contains(target->projectRoot));
}

bool FastServerModeController::isFastServerModeApplicationPropertiesUpdating(const IdeDiscoveryEntry& entry) const {
  const auto target = fastServerModeTarget(entry);
  return target && (fastServerModeApplicationPropertiesUpdatingIDs().contains(target->id()) ||
                    fastServerModeUpdatingProjectRoots_.contains(target->projectRoot));
}

}  // namespace velmora::mac

// ---- Changes: the claim, the engine run, the change started from a switch ---------------------------

namespace velmora::mac {

namespace {
const std::string kMutationDisabled = "Project mutation is disabled for this Velmora process.";

// Published values are replaced whole through set, so the map is copied, edited and set. The early
// return avoids publishing an unchanged map.
void erasePending(Published<std::map<std::string, bool>>& values, const std::string& id) {
  if (!values().contains(id)) return;
  auto next = values();
  next.erase(id);
  values.set(std::move(next));
}
// A newer request for the same id overwrites the older one.
void setPending(Published<std::map<std::string, bool>>& values, const std::string& id, bool enabled) {
  auto next = values();
  next.insert_or_assign(id, enabled);
  values.set(std::move(next));
}
// Does nothing when the membership is already as asked, so releasing an id that was not held
// publishes nothing.
void setMember(Published<std::set<std::string>>& values, const std::string& id, bool member) {
  if (values().contains(id) == member) return;
  auto next = values();
  if (member)
    next.insert(id);
  else
    next.erase(id);
  values.set(std::move(next));
}

// The words of the two kinds of change.
struct ChangeKind {
  // True for a change of the application properties alone, false for a change of the mode itself.
  bool properties;
  std::string name() const { return properties ? "Fast Server Mode properties" : "Fast Server Mode"; }
  std::string commandName() const {
    return properties ? "set-fast-server-mode-properties command" : "set-fast-server-mode command";
  }
};
}  // namespace

// Both tests come before the first write, so a refusal leaves no trace. With Applications A and B
// under one root, a claim for A makes a claim for B fail on the root although B's id is not in the
// set.
bool FastServerModeController::claimFastServerModeMutation(const AutomaticFastServerModeTarget& target, bool enabled,
                                                           bool updatesApplicationProperties) {
  const auto id = target.id();
  if (fastServerModeUpdatingIDs().contains(id) || fastServerModeUpdatingProjectRoots_.contains(target.projectRoot))
    return false;
  setPending(fastServerModePendingValues, id, enabled);
  // Callers in this code pass the negated dry run: a real change of the mode moves the properties
  // switch to the same value, while a plan leaves that switch alone.
  if (updatesApplicationProperties) setPending(fastServerModeApplicationPropertiesPendingValues, id, enabled);
  setMember(fastServerModeUpdatingIDs, id, true);
  fastServerModeUpdatingProjectRoots_.insert(target.projectRoot);
  return true;
}

// Records the id in the properties set but the root in the shared set, which is what keeps the two
// kinds of change from running on one project together.
bool FastServerModeController::claimFastServerModeApplicationPropertiesMutation(
    const AutomaticFastServerModeTarget& target, bool enabled) {
  const auto id = target.id();
  if (fastServerModeApplicationPropertiesUpdatingIDs().contains(id) ||
      fastServerModeUpdatingProjectRoots_.contains(target.projectRoot))
    return false;
  setPending(fastServerModeApplicationPropertiesPendingValues, id, enabled);
  setMember(fastServerModeApplicationPropertiesUpdatingIDs, id, true);
  fastServerModeUpdatingProjectRoots_.insert(target.projectRoot);
  return true;
}

// Frees the id and the root but leaves the requested values, so after a successful change the
// switch goes on showing the requested state.
void FastServerModeController::releaseFastServerModeClaim(const AutomaticFastServerModeTarget& target,
                                                          bool properties) {
  setMember(properties ? fastServerModeApplicationPropertiesUpdatingIDs : fastServerModeUpdatingIDs, target.id(),
            false);
  fastServerModeUpdatingProjectRoots_.erase(target.projectRoot);
}

// Undoes what the matching claim wrote. A plan of the mode did not write the properties value, so
// that value is kept: it may belong to an earlier properties change still waiting for discovery.
void FastServerModeController::dropFastServerModePendingValues(const AutomaticFastServerModeTarget& target,
                                                               bool properties, bool dryRun) {
  if (properties) {
    erasePending(fastServerModeApplicationPropertiesPendingValues, target.id());
    return;
  }
  erasePending(fastServerModePendingValues, target.id());
  if (!dryRun) erasePending(fastServerModeApplicationPropertiesPendingValues, target.id());
}

// With claimAlreadyHeld false the run takes the claim itself; with true the caller must have taken
// it for the same target and kind. Either way the run releases it.
Async<EngineResult<EngineCommandResult>> FastServerModeController::performFastServerModeMutation(
    TaskHandle task, AutomaticFastServerModeTarget target, bool enabled, bool dryRun, bool claimAlreadyHeld) {
  return performFastServerModeChange(std::move(task), std::move(target), enabled, dryRun, claimAlreadyHeld, false);
}

Async<EngineResult<EngineCommandResult>> FastServerModeController::performFastServerModeApplicationPropertiesMutation(
    TaskHandle task, AutomaticFastServerModeTarget target, bool enabled, bool dryRun, bool claimAlreadyHeld) {
  return performFastServerModeChange(std::move(task), std::move(target), enabled, dryRun, claimAlreadyHeld, true);
}

Async<EngineResult<EngineCommandResult>> FastServerModeController::performFastServerModeChange(
    TaskHandle task, AutomaticFastServerModeTarget target, bool enabled, bool dryRun, bool claimAlreadyHeld,
    bool properties) {
  using Result = EngineResult<EngineCommandResult>;
  // The project policy gates real changes of the mode only; plans and properties changes go past
  // it.
  if (!properties && !dryRun && !neighbours_.allowsAutomaticProjectMutation(target.projectRoot)) {
    // A claim taken by the caller has to be given back here, or the root would stay claimed and
    // later changes of the project would be refused. Without one, nothing has been written yet.
    if (claimAlreadyHeld) {
      releaseFastServerModeClaim(target, false);
      erasePending(fastServerModePendingValues, target.id());
      erasePending(fastServerModeApplicationPropertiesPendingValues, target.id());
    }
    co_return Result(std::unexpected(EngineCallError(ProcessScannerClientInputError{kMutationDisabled})));
  }
  // A refused claim is reported as a cancellation, and the values of the change that holds the
  // project stay untouched.
  if (!claimAlreadyHeld && !(properties ? claimFastServerModeApplicationPropertiesMutation(target, enabled)
                                        : claimFastServerModeMutation(target, enabled, !dryRun)))
    co_return Result(std::unexpected(EngineCallError(CancellationError{})));
  const auto executable = context_.locateEngine();
  // From here on the claim is held whoever took it, so a failure to locate the engine has to undo
  // both the requested values and the claim.
  if (!executable) {
    dropFastServerModePendingValues(target, properties, dryRun);
    releaseFastServerModeClaim(target, properties);
    co_return Result(std::unexpected(EngineCallError(executable.error())));
  }
  // Local copies let the lambda, which runs off the main actor, capture values instead of the
  // controller; the shared pointer keeps the scanner alive for the call.
  auto scanner = scanner_;
  const std::string path = *executable;
  // The task's stop token reaches the engine call, so cancelling the task can stop the run.
  // Without a task an empty token is passed, which never requests a stop.
  OffMainAwaiter<Result> run(context_.actor(), task ? task->stopToken() : std::stop_token(), [=](std::stop_token stop) {
    return properties ? scanner->setFastServerModeApplicationProperties(
                            path, target.projectRoot, target.applicationName, enabled, dryRun, 60, stop)
                      : scanner->setFastServerMode(path, target.projectRoot, target.applicationName, enabled, dryRun,
                                                   300, stop);
  });
  auto result = co_await run;
  // After a successful real change the requested value stays in place, because discovery may still
  // report the old state; erasing it now would make the switch flip back for a moment.
  if (result) {
    // A plan changes nothing: the switch goes back to what discovery reports.
    if (dryRun)
      erasePending(properties ? fastServerModeApplicationPropertiesPendingValues : fastServerModePendingValues,
                   target.id());
  } else {
    dropFastServerModePendingValues(target, properties, dryRun);
  }
  // Success and failure both come through here, after the pending values are settled, so the next
  // claim starts from a consistent state.
  releaseFastServerModeClaim(target, properties);
  co_return result;
}

namespace {
// A non-zero exit gets details built from its status and stderr. Other errors, including other
// kinds of command error, fall through to their plain description.
ServerActionSafetyAlert changeFailureAlert(const EngineCallError& error, const ChangeKind& kind) {
  const auto title = kind.name() + " failed";
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = std::get_if<EngineCommandError::NonZeroExit>(&command->value)) {
      auto details = CommandFailureDetails::commandFailure(title, kind.commandName(), exit->status, exit->stderr);
      return ServerActionSafetyAlert{makeUUID(), details.title, details.summary, details, false};
    }
  }
  const auto description = describe(error);
  // An empty description yields no detail lines and a fixed sentence as the output, so the details
  // still have something to show.
  CommandFailureDetails details(title, std::nullopt, description,
                                description.empty() ? std::vector<std::string>{} : std::vector{description},
                                description.empty() ? "No command output was captured." : description);
  return ServerActionSafetyAlert{makeUUID(), title, description, std::move(details), false};
}
}  // namespace

ServerActionSafetyAlert FastServerModeController::fastServerModeFailureAlert(const EngineCallError& error) {
  return changeFailureAlert(error, ChangeKind{false});
}

ServerActionSafetyAlert FastServerModeController::fastServerModeApplicationPropertiesFailureAlert(
    const EngineCallError& error) {
  return changeFailureAlert(error, ChangeKind{true});
}

// The one place that assigns the execution, so the neighbours hear of each real change of it and
// of nothing else.
void FastServerModeController::setFastServerModeLifecycleExecution(
    std::optional<FastServerModeLifecycleExecution> execution) {
  if (execution == fastServerModeLifecycleExecution_) return;
  fastServerModeLifecycleExecution_ = std::move(execution);
  neighbours_.lifecycleExecutionChanged();
}

// Needs both the slot and the execution. The start records the execution before raising the
// running flag, and the end lowers the flag before clearing the execution, so either half alone
// gives no root.
std::optional<std::string> FastServerModeController::activeFastServerModeLifecycleMutation() const {
  if (!neighbours_.isForegroundRunning() || !fastServerModeLifecycleExecution_) return std::nullopt;
  return fastServerModeLifecycleExecution_->target.projectRoot;
}

bool FastServerModeController::isFastServerModeLifecycleMutationPending(const IdeDiscoveryEntry& entry) const {
  const auto target = fastServerModeTarget(entry);
  if (!target) return false;
  // The claim ends with the engine run, but the execution lasts until the discovery refresh after
  // it is done. Testing both keeps the project pending for that stretch too.
  if (fastServerModeUpdatingProjectRoots_.contains(target->projectRoot)) return true;
  return fastServerModeLifecycleExecution_ &&
         fastServerModeLifecycleExecution_->target.projectRoot == target->projectRoot;
}

void FastServerModeController::setFastServerModeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  startFastServerModeChange(enabled, entry, dryRun, false);
}

void FastServerModeController::setFastServerModeApplicationPropertiesEnabled(bool enabled,
                                                                             const IdeDiscoveryEntry& entry,
                                                                             bool dryRun) {
  startFastServerModeChange(enabled, entry, dryRun, true);
}

// The guards run before the claim, so leaving at one of them needs no clean-up. Once the claim is
// taken, the coroutine has to run to its end to free the slot.
void FastServerModeController::startFastServerModeChange(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun,
                                                         bool properties) {
  const ChangeKind kind{properties};
  // This guard and the pending save guard may tell the user something, so calling them is more
  // than a query.
  if (neighbours_.blockActiveDatabaseRestore(entry, "Change " + kind.name())) return;
  if (!entry.isPolicyCenter()) return;
  if (neighbours_.showsPendingApplicationSave(entry)) return;
  const auto target = fastServerModeTarget(entry);
  if (!target) return;
  // Server transitions are looked up by root and Application together, while ownership by a server
  // action is looked up by root alone.
  const auto key = OverviewProcessGrouping::lifecycleKey(target->projectRoot, target->applicationName);
  if (neighbours_.isForegroundRunning()) return;
  if (neighbours_.isServerTransitionActive(key)) return;
  if (neighbours_.isServerLifecycleOperationOwned(target->projectRoot)) return;
  const auto& updating = properties ? fastServerModeApplicationPropertiesUpdatingIDs() : fastServerModeUpdatingIDs();
  // Leaves quietly for a project already being changed, before the Application check below can
  // raise an alert.
  if (updating.contains(target->id()) || fastServerModeUpdatingProjectRoots_.contains(target->projectRoot)) return;
  if (neighbours_.isIDEOpenCloseOrCloneActive(neighbours_.ideKey(entry))) return;
  const auto& selectable = entry.selectableApplications();
  // The target's Application must still be one the entry offers; a name outside the list stops
  // here with an alert instead of reaching the engine.
  if (std::find(selectable.begin(), selectable.end(), target->applicationName) == selectable.end()) {
    context_.statusText.set("Application required");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Application required", "Choose a PolicyCenter Application before changing " + kind.name() + ".",
        std::nullopt, false});
    return;
  }
  // Claimed before the task starts, so the switch shows the request at once and a second click is
  // refused. The coroutine is therefore told that the claim is already held.
  if (!(properties ? claimFastServerModeApplicationPropertiesMutation(*target, enabled)
                   : claimFastServerModeMutation(*target, enabled, !dryRun)))
    return;
  // The fresh id makes two runs on the same target unequal, which the end of the coroutine relies
  // on.
  const FastServerModeLifecycleExecution execution{makeUUID(), *target};
  setFastServerModeLifecycleExecution(execution);
  neighbours_.setForegroundRunning(true);
  context_.output.set("");
  context_.statusText.set((dryRun ? "Planning " : "Updating ") + kind.name());
  // The task holds the controller weakly and gets its own copy of the entry, since the caller's
  // reference may be gone by the time the coroutine runs.
  const auto weak = weakSelf(this);
  neighbours_.setForegroundTask(tasks_.start([weak, execution, enabled, dryRun, entry, properties](TaskHandle task) {
    return fastServerModeChangeBody(weak, task, execution, enabled, dryRun, entry, properties);
  }));
}

Async<void> FastServerModeController::fastServerModeChangeBody(std::weak_ptr<FastServerModeController> weak,
                                                               TaskHandle task,
                                                               FastServerModeLifecycleExecution execution, bool enabled,
                                                               bool dryRun, IdeDiscoveryEntry entry, bool properties) {
  const ChangeKind kind{properties};
  // Held to the end of the coroutine, so the controller outlives both awaits, whose code uses its
  // members.
  auto store = weak.lock();
  if (!store) co_return;
  // Refers to the coroutine's own by-value parameter, which lives in its frame and stays valid
  // across the awaits.
  const auto& target = execution.target;
  auto result = co_await store->performFastServerModeChange(task, target, enabled, dryRun, true, properties);
  if (result) {
    const std::string combined(text::trim(result->combinedOutput()));
    // Empty output is skipped, leaving the text cleared at the start; longer output is cut to the
    // retention bound.
    if (!combined.empty()) store->context_.output.set(CommandOutputRetention::bounded(combined));
    store->context_.statusText.set(kind.name() + (dryRun ? " plan completed" : enabled ? " enabled" : " disabled"));
    if (!dryRun) {
      // Only a real change of the mode counts as the user's manual choice for the automatic mode;
      // plans and properties changes leave the opt-outs as they are.
      if (!properties) {
        store->updateAutomaticFastServerModeManualOptOut(target, enabled);
        store->neighbours_.clearSkipProductModelVerificationState(entry);
      }
      // Looks again so that discovery can report the new state. The outcome is ignored because the
      // change itself has already succeeded. The command slot stays taken while this runs.
      if (store->neighbours_.isProcessMonitoringActive() && !store->neighbours_.ideDiscoverySignature().empty())
        (void)co_await store->neighbours_.refreshIDEDiscoveryNow(task, target.projectRoot, target.applicationName,
                                                                 store->neighbours_.ideDiscoverySignature());
    }
  } else if (std::holds_alternative<CancellationError>(result.error())) {
    erasePending(
        properties ? store->fastServerModeApplicationPropertiesPendingValues : store->fastServerModePendingValues,
        target.id());
    // A cancellation goes to the status line alone: no alert is raised and no output is written.
    store->context_.statusText.set(kind.name() + " cancelled");
  } else {
    erasePending(
        properties ? store->fastServerModeApplicationPropertiesPendingValues : store->fastServerModePendingValues,
        target.id());
    store->context_.statusText.set(kind.name() + " failed");
    auto alert = changeFailureAlert(result.error(), kind);
    // The output shows the full details when the alert has them, otherwise its message. It is read
    // before the alert is moved away below.
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.serverActionSafetyAlert.set(std::move(alert));
  }
  store->neighbours_.setForegroundRunning(false);
  // Clears the execution only while it is still this run's. Lowering the flag above frees the
  // slot, and an execution recorded since then must not be wiped.
  if (store->fastServerModeLifecycleExecution_ == execution) store->setFastServerModeLifecycleExecution(std::nullopt);
  store->neighbours_.releaseForegroundTask(task);
}

// ---- The automatic mode's switches ------------------------------------------------------------------

void FastServerModeController::setAutomaticallyAppliesFastServerMode(bool enabled) {
  // Setting the present value again neither saves nor starts a new check.
  if (automaticallyAppliesFastServerMode() == enabled) return;
  automaticallyAppliesFastServerMode.set(enabled);
  AutomaticFastServerModePreference::persist(enabled, context_.userDefaults());
  if (!enabled) {
    if (automaticFastServerModeRefreshTask_) automaticFastServerModeRefreshTask_->cancel();
    automaticFastServerModeRefreshTask_.reset();
    // Cancelling is only a request. A new ID also makes a refresh that is suspended right now fail
    // its currency test when it resumes.
    automaticFastServerModeRefreshTaskID_ = makeUUID();
    // The queue and the set of queued targets describe the same requests, so they are emptied
    // together.
    automaticFastServerModeQueue_.clear();
    automaticFastServerModeQueuedTargets_.clear();
    context_.statusText.set("Automatic Fast Server Mode disabled");
    return;
  }
  // Forgets earlier attempts, so switching the mode on again starts without a record of targets
  // already tried.
  automaticFastServerModeAttemptedTargets_.clear();
  context_.statusText.set("Checking Fast Server Mode");
  // Has to follow the assignment above, because the scheduling returns at once while the switch is
  // off.
  scheduleAutomaticFastServerModeFreshReconciliation();
}

void FastServerModeController::scheduleAutomaticFastServerModeFreshReconciliation() {
  // Without monitoring or a discovery signature there is nothing to refresh against, and a refresh
  // already in flight is left alone.
  if (!automaticallyAppliesFastServerMode() || !neighbours_.isProcessMonitoringActive() ||
      neighbours_.ideDiscoverySignature().empty())
    return;
  if (automaticFastServerModeRefreshTask_) automaticFastServerModeRefreshTask_->cancel();
  const auto taskID = makeUUID();
  // Stored before the task starts, because the body compares its own ID with this member before
  // each attempt.
  automaticFastServerModeRefreshTaskID_ = taskID;
  const auto weak = weakSelf(this);
  // The signature, root and Application are captured as they are now, so the run can notice when
  // the context has moved on.
  automaticFastServerModeRefreshTask_ = tasks_.start(
      [weak, signature = neighbours_.ideDiscoverySignature(), root = neighbours_.ideMembershipProjectRoot(),
       application = neighbours_.ideMembershipApplicationName(), taskID](TaskHandle task) {
        return automaticFastServerModeFreshReconciliationBody(weak, task, signature, root, application, taskID);
      });
}

Async<void> FastServerModeController::automaticFastServerModeFreshReconciliationBody(
    std::weak_ptr<FastServerModeController> weak, TaskHandle task, std::string signature, std::string projectRoot,
    std::string applicationName, std::string taskID) {
  // Each loop pauses at most 40 times for 250 ms, so a scanner that stays busy costs about 10
  // seconds of waiting per loop, plus the time of the calls.
  constexpr int kAttempts = 40;
  constexpr auto kRetryPause = std::chrono::milliseconds(250);
  // False when the controller is gone, the task is cancelled or a newer refresh has taken over the
  // ID. The null test comes first and guards the member access.
  const auto current = [&](const std::shared_ptr<FastServerModeController>& store) {
    return store && !task->isCancelled() && store->automaticFastServerModeRefreshTaskID_ == taskID;
  };
  // Discovery first; a busy scanner is tried again shortly, an overtaken run at once.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto store = weak.lock();
    if (!current(store)) break;
    // Ends the discovery loop only; the enrichment loop below makes its own currency test.
    if (store->neighbours_.processPollingSignature() != signature || !store->neighbours_.isProcessMonitoringActive())
      break;
    const auto outcome =
        co_await store->neighbours_.refreshIDEDiscoveryNow(task, projectRoot, applicationName, signature);
    if (outcome == IDEMembershipRefreshResult::completed) break;
    if (outcome == IDEMembershipRefreshResult::busy) {
      // Gives up the strong reference before sleeping, so a waiting refresh does not keep the
      // controller alive. The next attempt locks it again.
      store.reset();
      auto pause = sleepFor(task, kRetryPause);
      co_await pause;
    }
  }
  // Then the enrichment, which queues what still needs the mode.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto store = weak.lock();
    if (!current(store)) break;
    const auto outcome = co_await store->neighbours_.refreshIDEEnrichment(task, signature);
    // Only a busy scanner is worth another try here; unlike in the discovery loop, any other
    // outcome ends the work.
    if (outcome != ScannerRefreshResult::busy) break;
    store.reset();
    auto pause = sleepFor(task, kRetryPause);
    co_await pause;
  }
  // Drops the handle only while the ID is still this run's; otherwise it would discard the handle
  // of the refresh that replaced it.
  if (auto store = weak.lock(); store && store->automaticFastServerModeRefreshTaskID_ == taskID)
    store->automaticFastServerModeRefreshTask_.reset();
}

void FastServerModeController::updateAutomaticFastServerModeManualOptOut(const AutomaticFastServerModeTarget& target,
                                                                         bool manuallyEnabled) {
  auto next = AutomaticFastServerModePreference::applyingManualSelection(manuallyEnabled, target,
                                                                         automaticFastServerModeManualOptOutTargets_);
  // A choice that leaves the opt-outs as they were is not saved again, and a queued request for
  // the target stays.
  if (next == automaticFastServerModeManualOptOutTargets_) return;
  automaticFastServerModeManualOptOutTargets_ = std::move(next);
  AutomaticFastServerModePreference::persistManualOptOutTargets(automaticFastServerModeManualOptOutTargets_,
                                                                context_.userDefaults());
  // The new manual choice outranks an automatic request still waiting for the same target.
  removeQueuedAutomaticFastServerModeRequest(target);
}

void FastServerModeController::removeQueuedAutomaticFastServerModeRequest(const AutomaticFastServerModeTarget& target) {
  // Removed from both containers, since a target left in the set alone would still count as
  // queued.
  std::erase(automaticFastServerModeQueue_, target);
  automaticFastServerModeQueuedTargets_.erase(target);
}

}  // namespace velmora::mac
