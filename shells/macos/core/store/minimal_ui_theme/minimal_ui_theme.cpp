// The Minimal UI Theme controller (minimal_ui_theme_controller.hpp).

#include <algorithm>

#include "store/failure_alerts.hpp"
#include "store/minimal_ui_theme/minimal_ui_theme_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

// Turns a switch change or a fresh discovery into a theme run on the engine, with one stored run
// per project key. Scheduling issues a request token and starts a task; that task awaits the
// reconcile coroutine, which joins or waits out a run in flight, or starts one whose body calls
// the helper off the main thread and publishes the confirmed report. Late results are filtered by
// the token (newest request), the epoch (no cancellation since) and the operation ID (run still
// stored). Preferences must be loaded before a discovery is reconciled, because the desired value
// comes from them.
MinimalUIThemeController::MinimalUIThemeController(StoreContext& context, Neighbours& neighbours,
                                                   std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// Fills the two published values and schedules nothing; projects are brought in line by a later
// discovery or switch change.
void MinimalUIThemeController::loadPreferences(const UserDefaults& defaults) {
  usesMinimalUIThemeByDefault.set(MinimalUIThemePreference.loadDefault(defaults));
  minimalUIThemeProjectOverrides.set(MinimalUIThemePreference.loadProjectOverrides(defaults));
}

// ---- Minimal UI Theme: reconciliation ---------------------------------------------------------------

bool MinimalUIThemeController::isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const {
  const auto& overrides = minimalUIThemeProjectOverrides();
  // A missing override is passed on as nullopt, so the default decides; a stored one is handed
  // over as its string form.
  const auto it = overrides.find(keyOf(entry));
  return ProjectSwitchPreference::effectiveValue(
      it == overrides.end() ? std::nullopt : std::optional<std::string>(it->second), usesMinimalUIThemeByDefault());
}

// The published state wins over the one inside the entry, because a confirmed run updates the
// former while the entry still carries what its discovery saw.
std::optional<MinimalUIThemeState> MinimalUIThemeController::minimalUIThemeState(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeStates().find(keyOf(entry));
  if (it != minimalUIThemeStates().end()) return it->second;
  return entry.fields().minimalUITheme;
}

std::optional<std::string> MinimalUIThemeController::minimalUIThemeMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeMessages().find(keyOf(entry));
  if (it == minimalUIThemeMessages().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MinimalUIThemeController::minimalUIThemeErrorMessage(const IdeDiscoveryEntry& entry) const {
  const auto it = minimalUIThemeErrorMessages().find(keyOf(entry));
  if (it == minimalUIThemeErrorMessages().end()) return std::nullopt;
  return it->second;
}

// A key without a request state counts as not current, so a token stops being valid once its
// request has finished or the project was cancelled.
bool MinimalUIThemeController::isCurrentMinimalUIThemeRequest(const std::string& key,
                                                              const MinimalUIThemeRequestToken& token) const {
  const auto it = minimalUIThemeRequestStates_.find(key);
  return it != minimalUIThemeRequestStates_.end() && it->second.owns(token);
}

// Ends the request only if the token still owns it. An older request that completes late gets
// false and leaves the newer request's state in place; callers treat the result as permission to
// show their outcome.
bool MinimalUIThemeController::finishMinimalUIThemeRequest(const std::string& key,
                                                           const MinimalUIThemeRequestToken& token) {
  if (!isCurrentMinimalUIThemeRequest(key, token)) return false;
  minimalUIThemeRequestStates_.erase(key);
  return true;
}

// Checked after each wait on another run, since the task, the project or the request may have been
// overtaken meanwhile. A null task and an absent token each skip their own check, but the epoch
// must match.
bool MinimalUIThemeController::isMinimalUIThemeWaiterValid(
    TaskHandle task, const std::string& key, const std::string& epoch,
    const std::optional<MinimalUIThemeRequestToken>& token) const {
  if (task && task->isCancelled()) return false;
  // Cancelling a project erases its epoch, and a later request creates a different one, so a
  // waiter from before the cancellation fails here in both cases.
  const auto stored = minimalUIThemeProjectEpochs_.find(key);
  if (stored == minimalUIThemeProjectEpochs_.end() || stored->second != epoch) return false;
  return !token || isCurrentMinimalUIThemeRequest(key, *token);
}

Async<EngineResult<MinimalUIThemeReport>> MinimalUIThemeController::reconcileMinimalUITheme(
    TaskHandle task, std::string projectRoot, bool enabled, bool dryRun, Origin origin,
    std::optional<MinimalUIThemeRequestToken> token) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  // A dry run changes nothing in the project, so it needs no mutation permission; a real run is
  // refused with a cancellation error rather than a failure.
  if ((task && task->isCancelled()) || (!dryRun && !neighbours_.allowsProjectMutation(projectRoot, origin)))
    co_return cancelled;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return Result(std::unexpected(uiError("Minimal UI Theme project root is empty.")));
  if (token && !isCurrentMinimalUIThemeRequest(key, *token)) co_return cancelled;
  // The first request creates the epoch and later ones share it until a cancellation removes it.
  auto& storedEpoch = minimalUIThemeProjectEpochs_[key];
  if (storedEpoch.empty()) storedEpoch = makeUUID();
  // Copied because the map entry behind the reference can be erased while this coroutine is
  // suspended.
  const std::string epoch = storedEpoch;
  // Loops because several waiters can wake from the same run and one of them may already have
  // started the next; each must look again before starting its own, which keeps it at one run per
  // project.
  for (;;) {
    const auto inFlight = minimalUIThemeRuns_.find(key);
    if (inFlight == minimalUIThemeRuns_.end()) break;
    // Holding the shared pointer keeps the outcome readable after the run has been removed from
    // the map.
    const auto run = inFlight->second;
    TaskEndAwaiter ended(run->task);
    co_await ended;
    // Both flags must match: a dry run for enabled=true does not satisfy a real request for
    // enabled=true, which goes round the loop and starts its own run.
    if (run->desiredEnabled == enabled && run->dryRun == dryRun) {
      // An equal request shares the run: its error as it is, its report once still wanted.
      if (!run->outcome) co_return cancelled;
      if (!*run->outcome) co_return *run->outcome;
      if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
      co_return *run->outcome;
    }
    // The finished run was for something else, so this request goes on only if nothing newer has
    // replaced it.
    if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
  }
  if (!isMinimalUIThemeWaiterValid(task, key, epoch, token)) co_return cancelled;
  // No suspension lies between the last look at the map and this call, so no other request can
  // slip a run in between.
  const auto run = startMinimalUIThemeRun(key, epoch, projectRoot, enabled, dryRun, origin);
  TaskEndAwaiter ended(run->task);
  co_await ended;
  // A task that ended without writing an outcome is reported as cancelled.
  co_return run->outcome ? *run->outcome : cancelled;
}

std::shared_ptr<MinimalUIThemeRun> MinimalUIThemeController::startMinimalUIThemeRun(const std::string& key,
                                                                                    const std::string& epoch,
                                                                                    const std::string& projectRoot,
                                                                                    bool enabled, bool dryRun,
                                                                                    Origin origin) {
  auto run = std::make_shared<MinimalUIThemeRun>();
  run->operationID = makeUUID();
  run->desiredEnabled = enabled;
  run->dryRun = dryRun;
  // Registered before the task starts, because the body compares itself with this entry both to
  // accept its report and to clean up.
  minimalUIThemeRuns_[key] = run;
  insertKey(minimalUIThemeUpdatingProjectKeys, key);
  // An earlier failure is cleared at the start, so a view does not show it beside the progress
  // message.
  eraseEntry(minimalUIThemeErrorMessages, key);
  setEntry(minimalUIThemeMessages, key,
           std::string(dryRun ? "Checking the Minimal UI Theme change\u2026"
                              : "Updating the Minimal UI Theme and Web Resources\u2026"));
  // The task captures a weak reference, so a run that has not begun yet does not keep the
  // controller alive.
  const auto weak = weakSelf(this);
  run->task = tasks_.start([weak, run, key, epoch, projectRoot, origin](TaskHandle task) {
    return minimalUIThemeRunBody(weak, std::move(task), run, key, epoch, projectRoot, origin);
  });
  minimalUIThemeTasks_[key] = run->task;
  return run;
}

Async<EngineResult<MinimalUIThemeReport>> MinimalUIThemeController::minimalUIThemeRunOutcome(
    TaskHandle task, std::shared_ptr<MinimalUIThemeRun> run, std::string key, std::string epoch,
    std::string projectRoot, Origin origin) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  MinimalUIThemeController* store = this;
  const bool enabled = run->desiredEnabled;
  const bool dryRun = run->dryRun;
  // Permission is checked again because it may have changed between the request and the moment
  // this task runs.
  if (task->isCancelled() || (!dryRun && !store->neighbours_.allowsProjectMutation(projectRoot, origin)))
    co_return cancelled;
  const auto executable = store->context_.locateEngine();
  if (!executable) co_return Result(std::unexpected(EngineCallError(executable.error())));
  auto scanner = store->scanner_;
  // The helper call runs away from the main thread and receives the task's stop token, so
  // cancelling the run also reaches the call. The lambda copies its values and does not touch the
  // controller's maps.
  OffMainAwaiter<Result> engine(
      store->context_.actor(), task->stopToken(), [=, path = *executable](std::stop_token stop) {
        return scanner->setMinimalUITheme(path, projectRoot, enabled, dryRun, kMinimalUIThemeTimeoutSeconds, stop);
      });
  auto report = co_await engine;
  // An engine error is returned before the checks below, so equal waiters receive the real error.
  if (!report) co_return report;
  const auto storedEpoch = store->minimalUIThemeProjectEpochs_.find(key);
  const auto storedRun = store->minimalUIThemeRuns_.find(key);
  // The project may have been cancelled, or its run replaced, during the call. Such a report is
  // dropped before it can overwrite the published state of a successor.
  if (task->isCancelled() || storedEpoch == store->minimalUIThemeProjectEpochs_.end() || storedEpoch->second != epoch ||
      storedRun == store->minimalUIThemeRuns_.end() || storedRun->second->operationID != run->operationID)
    co_return cancelled;
  // First the report must answer this very request (same value, same mode, same project); only
  // then is it asked whether the state was reached.
  if (!report->matchesRequest(enabled, dryRun, key))
    co_return Result(std::unexpected(uiError("The helper returned a mismatched Minimal UI Theme report.")));
  if (!report->confirms(enabled, dryRun, projectRoot)) {
    // The checks go from the most specific reason to the general one: no support, then no
    // inspection, then a plain lack of confirmation.
    if (!report->supportsConfiguration)
      co_return Result(
          std::unexpected(uiError("Minimal UI Theme is no longer available for this PolicyCenter project.")));
    if (!report->inspectionAvailable)
      co_return Result(std::unexpected(uiError("The Minimal UI Theme source could not be inspected safely.")));
    co_return Result(
        std::unexpected(uiError("The helper did not confirm the requested Minimal UI Theme and Web Resources state.")));
  }
  // Records the state the run ended in. If the next discovery finds that same state, for example
  // with web resources still pending, the signatures match and no second run starts. A dry run
  // must not record one, as it would suppress the real attempt.
  if (!dryRun)
    store->minimalUIThemeFreshAttemptSignatures_[key] =
        MinimalUIThemeReconciliationPolicy::freshAttemptSignature(enabled, report->state());
  setEntry(store->minimalUIThemeStates, key, report->state());
  setEntry(store->minimalUIThemeMessages, key, report->message);
  eraseEntry(store->minimalUIThemeErrorMessages, key);
  co_return report;
}

Async<void> MinimalUIThemeController::minimalUIThemeRunBody(std::weak_ptr<MinimalUIThemeController> weak,
                                                            TaskHandle task, std::shared_ptr<MinimalUIThemeRun> run,
                                                            std::string key, std::string epoch, std::string projectRoot,
                                                            Origin origin) {
  using Result = EngineResult<MinimalUIThemeReport>;
  const Result cancelled = std::unexpected(EngineCallError(CancellationError{}));
  // The strong reference lives until the body ends, so the controller cannot go away while the
  // helper is working.
  auto store = weak.lock();
  if (!store) {
    run->outcome = cancelled;
    co_return;
  }
  auto body = store->minimalUIThemeRunOutcome(task, run, key, epoch, projectRoot, origin);
  // The outcome is written before the task ends, which is what lets waiters read it as soon as
  // their wait is over.
  run->outcome = co_await body;
  // Only the run still stored cleans up: a cancelled and replaced one leaves its successor alone.
  if (const auto stored = store->minimalUIThemeRuns_.find(key);
      stored != store->minimalUIThemeRuns_.end() && stored->second == run) {
    store->minimalUIThemeRuns_.erase(stored);
    store->minimalUIThemeTasks_.erase(key);
    eraseEntry(store->minimalUIThemeUpdatingProjectKeys, key);
  }
}

// Cancels the project's run and forgets its bookkeeping at once, without waiting for the task.
// With the epoch and request state gone, old waiters and scheduled bodies end without publishing
// anything, and a new request can start immediately.
void MinimalUIThemeController::cancelMinimalUIThemeReconciliation(const std::string& key, bool clearPresentation) {
  if (const auto run = minimalUIThemeRuns_.find(key); run != minimalUIThemeRuns_.end() && run->second->task)
    run->second->task->cancel();
  minimalUIThemeRuns_.erase(key);
  minimalUIThemeTasks_.erase(key);
  // Dropping the signature lets the next discovery try this project again even if its state has
  // not changed.
  minimalUIThemeFreshAttemptSignatures_.erase(key);
  minimalUIThemeHeldBackKeys_.erase(key);
  minimalUIThemeRequestStates_.erase(key);
  minimalUIThemeProjectEpochs_.erase(key);
  eraseEntry(minimalUIThemeUpdatingProjectKeys, key);
  if (clearPresentation) {
    eraseEntry(minimalUIThemeStates, key);
    eraseEntry(minimalUIThemeMessages, key);
    eraseEntry(minimalUIThemeErrorMessages, key);
  }
}

// Does for all projects what the single cancellation does for one. The published values are set
// only when they hold something, so an idle call publishes no change.
void MinimalUIThemeController::cancelAllMinimalUIThemeReconciliations(bool clearPresentation) {
  context_.noteHook("cancelAllMinimalUIThemeReconciliations");
  for (const auto& [key, run] : minimalUIThemeRuns_)
    if (run->task) run->task->cancel();
  minimalUIThemeRuns_.clear();
  minimalUIThemeTasks_.clear();
  minimalUIThemeFreshAttemptSignatures_.clear();
  minimalUIThemeHeldBackKeys_.clear();
  minimalUIThemeRequestStates_.clear();
  minimalUIThemeProjectEpochs_.clear();
  if (!minimalUIThemeUpdatingProjectKeys().empty()) minimalUIThemeUpdatingProjectKeys.set({});
  if (clearPresentation) {
    if (!minimalUIThemeStates().empty()) minimalUIThemeStates.set({});
    if (!minimalUIThemeMessages().empty()) minimalUIThemeMessages.set({});
    if (!minimalUIThemeErrorMessages().empty()) minimalUIThemeErrorMessages.set({});
  }
}

// ---- Minimal UI Theme: switches and scheduling ------------------------------------------------------

namespace {
// An unknown state counts as not changeable, so nothing is scheduled before a discovery or a
// report has supplied one.
bool supportsThemeChanges(const std::optional<MinimalUIThemeState>& state) {
  return state && state->supportsConfiguration && state->inspectionAvailable;
}
}  // namespace

void MinimalUIThemeController::setMinimalUIThemeEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto key = keyOf(entry);
  if (!neighbours_.isIDEActionable(entry) || !entry.isPolicyCenter() || key.empty() ||
      !supportsThemeChanges(minimalUIThemeState(entry)))
    return;
  // The user gets a status text here, since scheduling would otherwise drop the request silently.
  // The check comes before the preference is written, so a refused switch leaves the override as
  // it was.
  if (!neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) {
    context_.statusText.set("Wait for the current project operation");
    return;
  }
  if (!dryRun) {
    auto overrides = minimalUIThemeProjectOverrides();
    // Without a value to store the project's entry is removed, and the project follows the default
    // again.
    if (auto stored = MinimalUIThemePreference.persistedOverride(enabled, usesMinimalUIThemeByDefault()))
      overrides[key] = *stored;
    else
      overrides.erase(key);
    // The choice is saved before the run and is not rolled back if the run fails. A later
    // discovery then still sees a mismatch and can make an automatic attempt.
    MinimalUIThemePreference.persistProjectOverrides(overrides, context_.userDefaults());
    minimalUIThemeProjectOverrides.set(std::move(overrides));
    // The user's action lifts the block on repeats, so an earlier automatic attempt with the same
    // signature does not hold back a later one.
    minimalUIThemeFreshAttemptSignatures_.erase(key);
  }
  scheduleMinimalUIThemeReconciliation(entry, enabled, dryRun, Origin::explicitAction, true);
}

void MinimalUIThemeController::setUsesMinimalUIThemeByDefault(bool enabled, bool dryRun) {
  if (enabled == usesMinimalUIThemeByDefault()) return;
  if (!dryRun) {
    // Must be set before scheduling, because the scheduler for current projects reads the new
    // default from this value.
    usesMinimalUIThemeByDefault.set(enabled);
    MinimalUIThemePreference.persistDefault(enabled, context_.userDefaults());
    scheduleMinimalUIThemeReconciliationForCurrentProjects();
    return;
  }
  // A dry run leaves the stored default alone and plans the passed value for projects without an
  // override, as the others would not be affected by the change.
  for (const auto& entry : neighbours_.projectsIDEs()) {
    if (!entry.isPolicyCenter() || minimalUIThemeProjectOverrides().contains(keyOf(entry)) ||
        !supportsThemeChanges(minimalUIThemeState(entry)))
      continue;
    scheduleMinimalUIThemeReconciliation(entry, enabled, true, Origin::automatic, true);
  }
}

void MinimalUIThemeController::scheduleMinimalUIThemeReconciliationForCurrentProjects() {
  for (const auto& entry : neighbours_.projectsIDEs()) {
    const auto key = keyOf(entry);
    if (!entry.isPolicyCenter() || key.empty() || minimalUIThemeProjectOverrides().contains(key)) continue;
    // Cleared even when the project cannot be changed now, so a discovery that later finds it
    // configurable may act on the new default.
    minimalUIThemeFreshAttemptSignatures_.erase(key);
    // Failures of these runs appear in the project's messages but raise no alert, since one switch
    // can touch many projects.
    if (supportsThemeChanges(minimalUIThemeState(entry)))
      scheduleMinimalUIThemeReconciliation(entry, usesMinimalUIThemeByDefault(), false, Origin::automatic, false);
  }
}

// Checks whether the project may be worked on now, then issues the token and starts the task. A
// refused request returns silently, so callers that owe the user an explanation must check the
// activity themselves.
void MinimalUIThemeController::scheduleMinimalUIThemeReconciliation(const IdeDiscoveryEntry& entry, bool enabled,
                                                                    bool dryRun, Origin origin,
                                                                    bool showsFailureAlert) {
  if (!dryRun && !neighbours_.allowsProjectMutation(entry.projectRoot(), origin)) return;
  const auto key = keyOf(entry);
  if (key.empty() || !entry.isPolicyCenter() ||
      !neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation())
    return;
  // A real request supersedes a held-back one (and the state it was found with).
  if (!dryRun) minimalUIThemeHeldBackKeys_.erase(key);
  // Issued before the task starts, so an older request loses its claim at once. Switching on and
  // then quickly off leaves the off token current, and the on request ends without showing a
  // result.
  const auto token = minimalUIThemeRequestStates_[key].begin(enabled, dryRun);
  const auto weak = weakSelf(this);
  tasks_.start([weak, entry, enabled, dryRun, origin, token, key, showsFailureAlert](TaskHandle task) {
    return scheduledMinimalUIThemeBody(weak, std::move(task), entry, enabled, dryRun, origin, token, key,
                                       showsFailureAlert);
  });
}

Async<void> MinimalUIThemeController::scheduledMinimalUIThemeBody(std::weak_ptr<MinimalUIThemeController> weak,
                                                                  TaskHandle task, IdeDiscoveryEntry entry,
                                                                  bool enabled, bool dryRun, Origin origin,
                                                                  MinimalUIThemeRequestToken token, std::string key,
                                                                  bool showsFailureAlert) {
  auto store = weak.lock();
  if (!store) co_return;
  auto reconciliation = store->reconcileMinimalUITheme(task, entry.projectRoot(), enabled, dryRun, origin, token);
  const auto result = co_await reconciliation;
  if (!store->finishMinimalUIThemeRequest(key, token)) co_return;  // a newer request owns the project
  // The run has already published the state and message, so success adds only the status text of a
  // dry run.
  if (result) {
    if (dryRun) store->context_.statusText.set("Minimal UI Theme plan completed");
    co_return;
  }
  // Cancellation gets its own message and no error entry. It is reached while the token is still
  // current, for example when the project may not be changed.
  if (isCancellation(result.error())) {
    setEntry(store->minimalUIThemeMessages, key, std::string("Minimal UI Theme update was cancelled."));
    if (showsFailureAlert) store->context_.statusText.set("Minimal UI Theme cancelled");
    co_return;
  }
  auto alert = commandExecutionFailureAlert(result.error(), "Minimal UI Theme failed", "set-minimal-ui-theme command");
  // Replaces the progress message the run left behind and also fills the error entry, whether or
  // not an alert is shown.
  setEntry(store->minimalUIThemeMessages, key, alert.message);
  setEntry(store->minimalUIThemeErrorMessages, key, alert.message);
  if (showsFailureAlert) store->context_.presentFailure(alert, alert.title);
}

bool MinimalUIThemeController::requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const {
  return entry.isPolicyCenter() && supportsThemeChanges(minimalUIThemeState(entry));
}

void MinimalUIThemeController::reconcileMinimalUIThemesFromFreshDiscovery(const std::vector<IdeDiscoveryEntry>& entries,
                                                                          bool hasFreshEngineAuthority) {
  // Automatic changes need a discovery with fresh engine authority, and none are made while the
  // main window is set to dry run.
  if (!hasFreshEngineAuthority || context_.userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto key = keyOf(entry);
    const auto& state = entry.fields().minimalUITheme;
    if (!entry.isPolicyCenter() || key.empty() || !state) continue;
    // Removed first and added again below if other work still holds the project, so the set
    // reflects the latest look.
    minimalUIThemeHeldBackKeys_.erase(key);
    setEntry(minimalUIThemeStates, key, *state);
    const bool desired = isMinimalUIThemeEnabled(entry);
    const bool mismatch = state->effectiveEnabled != desired;
    const bool supported = state->supportsConfiguration && state->inspectionAvailable;
    // A change can be needed without a mismatch: with desired=false and effectiveEnabled=false, a
    // managed block still present makes this true, so the block's removal is attempted.
    const bool needed =
        supported && (state->webResourcesPending || mismatch || (!desired && state->managedBlockPresent));
    if (!needed) {
      // A settled project loses its old error, while one that cannot be configured or inspected
      // keeps it.
      if (supported && !mismatch && !state->webResourcesPending) eraseEntry(minimalUIThemeErrorMessages, key);
      continue;
    }
    const auto signature = MinimalUIThemeReconciliationPolicy::freshAttemptSignature(desired, *state);
    // The signature combines the desired value with the state found. If an automatic attempt fails
    // and the next discovery yields the same signature, the project is skipped instead of being
    // retried on every discovery.
    if (const auto stored = minimalUIThemeFreshAttemptSignatures_.find(key);
        stored != minimalUIThemeFreshAttemptSignatures_.end() && stored->second == signature)
      continue;
    // Skipped without storing a signature, so a later discovery can judge the project again after
    // the run ends.
    if (minimalUIThemeRuns_.contains(key)) continue;
    if (!neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) {
      // No signature is stored here either; otherwise the retry would take the project for one
      // already attempted.
      minimalUIThemeHeldBackKeys_.insert(key);
      continue;
    }
    // Stored first: an attempt the scheduler refuses (an excluded root) is not repeated either.
    minimalUIThemeFreshAttemptSignatures_[key] = signature;
    scheduleMinimalUIThemeReconciliation(entry, desired, false, Origin::automatic, false);
  }
}

void MinimalUIThemeController::retryHeldBackMinimalUIThemeReconciliations() {
  if (minimalUIThemeHeldBackKeys_.empty()) return;
  // Collected first, because reconciling removes keys from the held-back set that this loop is
  // reading.
  std::vector<IdeDiscoveryEntry> quiet;
  std::set<std::string> present;
  for (const auto& entry : neighbours_.ideDiscoveryEntries()) {
    const auto key = keyOf(entry);
    if (!minimalUIThemeHeldBackKeys_.contains(key)) continue;
    present.insert(key);
    if (neighbours_.minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) quiet.push_back(entry);
  }
  // A held-back project that no longer appears among the discovered entries is dropped, so its key
  // does not linger.
  std::erase_if(minimalUIThemeHeldBackKeys_, [&](const std::string& key) { return !present.contains(key); });
  // Passes through the full discovery check again, so a project that has become settled starts no
  // run. If dry run is now on, that check returns early and the keys stay held back.
  if (!quiet.empty()) reconcileMinimalUIThemesFromFreshDiscovery(quiet, true);
}

}  // namespace velmora::mac

// ---- The store's cross-concern events ---------------------------------------------------------------

namespace velmora::mac {

void MinimalUIThemeController::forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey) {
  auto overrides = ProjectSwitchPreference::removingProject(projectRoot, minimalUIThemeProjectOverrides());
  // Saved only when the deletion really removed an override; the reconciliation below is cancelled
  // either way.
  if (overrides != minimalUIThemeProjectOverrides()) {
    minimalUIThemeProjectOverrides.set(overrides);
    MinimalUIThemePreference.persistProjectOverrides(overrides, context_.userDefaults());
  }
  cancelMinimalUIThemeReconciliation(projectKey, true);
}

// Returns copies of the handles without cancelling them, so the caller can still wait after a run
// has removed itself from the map.
std::vector<TaskHandle> MinimalUIThemeController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  for (const auto& [key, task] : minimalUIThemeTasks_)
    if (task) tasks.push_back(task);
  return tasks;
}

// Only requests cancellation; the map entries stay, and a run whose body still holds the
// controller removes its own when it ends.
void MinimalUIThemeController::cancelForRelease() {
  for (const auto& [key, task] : minimalUIThemeTasks_)
    if (task) task->cancel();
}

}  // namespace velmora::mac
