/*
 * Takes a mode request from a synchronous setter, which checks it and marks it pending, to a
 * posted coroutine that works through the executors and commits the mode once the work succeeds or
 * a status query shows the target state. Transitions, status refreshes, reconciliation passes and
 * deletion steps share one gate, so their executor calls do not interleave, and one counter, which
 * drives the busy flag. The managed roots record which exclusions the controller made and may
 * therefore remove. Each finished transition asks for a reconciliation pass, which brings those
 * roots in line with the committed mode. One error text serves them all, and an ownership flag
 * tells whether a later successful pass may clear it.
 */
#include "spotlight/spotlight_indexing_controller.hpp"

#include <algorithm>

namespace velmora::mac {

namespace {

using Mode = SpotlightIndexingMode;
using State = SpotlightIndexingSystemState;
using ExecutionError = SpotlightIndexingExecutionError;
using ExclusionError = SpotlightProjectExclusionError;

namespace texts {
const std::string systemUnavailable = "System-wide Spotlight indexing controls are unavailable on this Mac.";
const std::string projectUnavailable = "Spotlight project exclusions are unavailable on this Mac.";
const std::string projectRetry =
    "Spotlight project exclusions could not be updated. The operation will be retried when project membership "
    "changes.";
// This text and the conflict text are recognised by comparison in isSystemStatusErrorMessage, and
// the two project texts in the reconciliation loop, so no other failure may reuse their wording.
const std::string undetermined = "Spotlight indexing state could not be determined.";
const std::string conflict =
    "Spotlight indexing and its Data/Preboot Privacy entries conflict. Choose a mode to repair them.";
const std::string cancelled = "Administrator authorization was cancelled. Spotlight indexing was not changed.";
const std::string timedOut = "The Spotlight operation timed out. The setting was not saved.";
const std::string unverified =
    "Spotlight indexing and the Data/Preboot Privacy entries could not be verified. The setting was not saved.";
const std::string disableFailed =
    "Couldn\u2019t disable Spotlight indexing for the system volumes. The setting was not saved.";
const std::string enableFailed =
    "Couldn\u2019t enable Spotlight indexing for the requested mode. The setting was not saved.";
}  // namespace texts

// Points into the passed error, or is null when it holds the other kind, so the error must outlive
// the pointer.
const ExecutionError* executionError(const SpotlightError& error) { return std::get_if<ExecutionError>(&error.value); }
const ExclusionError* exclusionError(const SpotlightError& error) { return std::get_if<ExclusionError>(&error.value); }

// Everything but the unavailable error gets the retry text, including an execution error.
std::string projectProblemText(const SpotlightError& error) {
  const auto* e = exclusionError(error);
  return e != nullptr && *e == ExclusionError::unavailable ? texts::projectUnavailable : texts::projectRetry;
}

// Normal and projectsOnly both match an enabled system, so the system state alone cannot tell them
// apart. Mixed and unknown match no mode.
bool matches(State state, Mode mode) {
  return mode == Mode::systemWideDisabled ? state == State::disabled : state == State::enabled;
}

SpotlightError failure(ExclusionError e) { return SpotlightError{e}; }

}  // namespace

// Construction.

SpotlightIndexingController::SpotlightIndexingController(MainActor& actor, UserDefaults& userDefaults, Configuration c)
    : actor_(actor),
      userDefaults_(userDefaults),
      modePreferenceKey_(std::move(c.modePreferenceKey)),
      legacyPreferenceKey_(std::move(c.legacyPreferenceKey)),
      managedProjectRootsKey_(std::move(c.managedProjectRootsKey)),
      executor_(std::move(c.executor)),
      projectExclusionExecutor_(std::move(c.projectExclusionExecutor)),
      statusQuery_(c.statusQuery ? std::move(c.statusQuery)
                                 : std::dynamic_pointer_cast<SpotlightIndexingStatusQuerying>(executor_)),
      isAvailable_(c.isAvailable),
      projectExclusionsAreAvailable_(c.projectExclusionsAreAvailable),
      operationGate_(actor),
      mode_(SpotlightIndexingPreference::loadMode(userDefaults, modePreferenceKey_, legacyPreferenceKey_)),
      managedProjectRoots_(
          SpotlightIndexingPreference::loadManagedProjectRoots(userDefaults, managedProjectRootsKey_)) {}

std::shared_ptr<SpotlightIndexingController> SpotlightIndexingController::make(MainActor& actor,
                                                                               UserDefaults& userDefaults,
                                                                               Configuration configuration) {
  // The constructor is private, which rules out std::make_shared. The object must be owned by a
  // shared_ptr, because the posted tasks rely on weak_from_this and the deletion methods on
  // shared_from_this.
  return std::shared_ptr<SpotlightIndexingController>(
      new SpotlightIndexingController(actor, userDefaults, std::move(configuration)));
}

std::shared_ptr<SpotlightIndexingController> SpotlightIndexingController::make(
    MainActor& actor, UserDefaults& userDefaults, const std::string& preferenceKey,
    std::shared_ptr<SpotlightIndexingCommandExecuting> executor, bool isAvailable) {
  Configuration c;
  c.legacyPreferenceKey = preferenceKey;
  c.executor = std::move(executor);
  // Project exclusions stay marked unavailable in this configuration, so the checks on that flag
  // turn project work away before it reaches this executor.
  c.projectExclusionExecutor = std::make_shared<UnavailableSpotlightProjectExclusionExecutor>();
  c.isAvailable = isAvailable;
  return make(actor, userDefaults, std::move(c));
}

// The flag lives in its own shared allocation, so a reconciliation task still waiting in the
// actor's queue can read it after the controller is gone.
SpotlightIndexingController::~SpotlightIndexingController() { *projectReconciliationCancelled_ = true; }

// Published values.

void SpotlightIndexingController::setMode_(Mode mode) {
  // Observers are told before the write, so one that reads the mode inside the callback still sees
  // the old value. The other setters keep the same order.
  if (objectWillChange) objectWillChange();
  mode_ = mode;
}
void SpotlightIndexingController::setBusy(bool busy) {
  // Unlike the other setters, this one stays silent when nothing changes, so overlapping
  // operations do not notify observers again.
  if (busy == isBusy_) return;
  if (objectWillChange) objectWillChange();
  isBusy_ = busy;
}
void SpotlightIndexingController::setErrorMessage(std::optional<std::string> text) {
  if (objectWillChange) objectWillChange();
  errorMessage_ = std::move(text);
}
void SpotlightIndexingController::setPendingMode(std::optional<Mode> mode) {
  if (objectWillChange) objectWillChange();
  pendingMode_ = mode;
}
void SpotlightIndexingController::setUnresolved(bool unresolved) {
  if (objectWillChange) objectWillChange();
  systemStatusIsUnresolved_ = unresolved;
}

// A pending mode wins even while the status is unresolved, so a repair shows its target at once.
// With nothing pending, an unresolved status gives no mode, and isDisabled and
// projectExclusionsEnabled are then both false.
std::optional<Mode> SpotlightIndexingController::presentedMode() const {
  if (pendingMode_) return pendingMode_;
  if (systemStatusIsUnresolved_) return std::nullopt;
  return mode_;
}

bool SpotlightIndexingController::isDisabled() const { return presentedMode() == Mode::systemWideDisabled; }
bool SpotlightIndexingController::projectExclusionsEnabled() const { return presentedMode() == Mode::projectsOnly; }

// A current error comes first. Otherwise a committed mode that this Mac cannot carry out, for
// example one loaded from the preferences, is explained without being stored as an error.
std::optional<std::string> SpotlightIndexingController::statusMessage() const {
  if (errorMessage_) return errorMessage_;
  if (mode_ == Mode::projectsOnly && !projectExclusionsAreAvailable_) return texts::projectUnavailable;
  if (mode_ == Mode::systemWideDisabled && !isAvailable_) return texts::systemUnavailable;
  return std::nullopt;
}

std::string SpotlightIndexingController::errorMessage(const SpotlightError& error, Mode desiredMode) {
  if (const auto* e = executionError(error)) {
    if (*e == ExecutionError::authorizationCancelled) return texts::cancelled;
    if (*e == ExecutionError::timedOut) return texts::timedOut;
    if (*e == ExecutionError::verificationFailed) return texts::unverified;
  }
  // Reached by the remaining execution errors as well, which get the general text for the
  // direction of the change. Exclusion errors go on to the project texts.
  if (exclusionError(error) == nullptr) {
    return desiredMode == Mode::systemWideDisabled ? texts::disableFailed : texts::enableFailed;
  }
  return projectProblemText(error);
}

bool SpotlightIndexingController::isSystemStatusErrorMessage(const std::optional<std::string>& text) {
  return text && (*text == texts::conflict || *text == texts::undetermined);
}

// Bookkeeping.

void SpotlightIndexingController::beginOperation() {
  // A count rather than a flag, because a reconciliation can begin while a transition is still
  // running: the count goes 1, 2, 1, 0 and busy drops only at the last step.
  ++activeOperationCount_;
  setBusy(true);
}

void SpotlightIndexingController::endOperation() {
  activeOperationCount_ = std::max(activeOperationCount_ - 1, 0);
  setBusy(activeOperationCount_ > 0);
}

// Ends the pending and unresolved states and stores the mode for the next launch. The error text
// is left to the caller, which knows whether a problem remains.
void SpotlightIndexingController::commitMode(Mode mode) {
  setMode_(mode);
  setPendingMode(std::nullopt);
  setUnresolved(false);
  SpotlightIndexingPreference::persistMode(mode, userDefaults_, modePreferenceKey_, legacyPreferenceKey_);
}

void SpotlightIndexingController::markSystemStatusUnresolved(State state) {
  // The committed mode is kept, but with nothing pending and the flag set it is no longer
  // presented. The next setMode then counts as a repair, even for that same mode.
  setPendingMode(std::nullopt);
  setUnresolved(true);
  projectReconciliationOwnsError_ = false;
  setErrorMessage(state == State::mixed ? texts::conflict : texts::undetermined);
}

void SpotlightIndexingController::storeManagedRoots() {
  // Writes the whole set, and is called after each single change, so an interruption between two
  // roots does not lose track of an exclusion already made.
  SpotlightIndexingPreference::persistManagedProjectRoots(managedProjectRoots_, userDefaults_, managedProjectRootsKey_);
}

bool SpotlightIndexingController::transitionNeedsSystemControl(Mode from, Mode to) const {
  // While the status is unresolved, every transition needs system control, even normal to
  // projectsOnly, because the real state has to be set again.
  return to == Mode::systemWideDisabled || from == Mode::systemWideDisabled || systemStatusIsUnresolved_;
}

bool SpotlightIndexingController::transitionNeedsProjectControl(Mode from, Mode to) const {
  // Going to systemWideDisabled never requires it: applyModeTransition reports leftover roots
  // there as a side problem. Going from disabled to normal requires it only when managed roots
  // remain to be removed.
  return to != Mode::systemWideDisabled &&
         (from == Mode::projectsOnly || to == Mode::projectsOnly || !managedProjectRoots_.empty());
}

// Executor calls, each resumed on the main actor.

Async<SpotlightResult<void>> SpotlightIndexingController::administratorCommand(bool settingDisabled) {
  const auto command = SpotlightIndexingPreference::administratorCommand(settingDisabled);
  // The callback captures copies of the executor and the command, so it does not depend on the
  // controller's members.
  auto executor = executor_;
  CallbackAwaiter<SpotlightResult<void>> executed(
      actor_, [executor, command](auto reply) { executor->execute(command, std::move(reply)); });
  auto result = co_await executed;
  co_return result;
}

// The root is taken by value because a coroutine may suspend, and a reference parameter could
// outlive the caller's string.
Async<SpotlightResult<void>> SpotlightIndexingController::setExcluded(bool excluded, std::string root) {
  auto executor = projectExclusionExecutor_;
  CallbackAwaiter<SpotlightResult<void>> set(
      actor_, [executor, excluded, root](auto reply) { executor->setExcluded(excluded, root, std::move(reply)); });
  auto result = co_await set;
  co_return result;
}

Async<SpotlightResult<SpotlightPaths>> SpotlightIndexingController::normalizedExcludedPaths() {
  auto executor = projectExclusionExecutor_;
  CallbackAwaiter<SpotlightResult<SpotlightPaths>> reading(
      actor_, [executor](auto reply) { executor->excludedPaths(std::move(reply)); });
  auto read = co_await reading;
  if (!read) co_return std::unexpected(read.error());
  SpotlightPaths normalized;
  for (const auto& path : *read) {
    // Entries that cannot be normalised are left out. The rest take the same form as the known
    // project roots, which is what makes the contains checks on this set meaningful.
    if (auto n = SpotlightIndexingPreference::normalizedProjectRoot(path)) normalized.insert(std::move(*n));
  }
  co_return normalized;
}

// Mode transitions.

void SpotlightIndexingController::setMode(Mode mode) {
  // A request made during any operation, a reconciliation included, is dropped and not queued.
  if (isBusy_) return;
  // Choosing the committed mode again does something only while the status is unresolved, where it
  // serves as a repair.
  if (mode == mode_ && !systemStatusIsUnresolved_) return;
  if (transitionNeedsSystemControl(mode_, mode) && !isAvailable_) {
    projectReconciliationOwnsError_ = false;
    setErrorMessage(texts::systemUnavailable);
    return;
  }
  if (transitionNeedsProjectControl(mode_, mode) && !projectExclusionsAreAvailable_) {
    projectReconciliationOwnsError_ = false;
    setErrorMessage(texts::projectUnavailable);
    return;
  }
  const Mode previous = mode_;
  const bool repairing = systemStatusIsUnresolved_;
  projectReconciliationOwnsError_ = false;
  setErrorMessage(std::nullopt);
  // The pending mode and the busy state are set before the task is posted, so a second setMode
  // arriving before the task starts is turned away.
  setPendingMode(mode);
  beginOperation();
  actor_.post([weak = weak_from_this(), previous, mode, repairing] {
    // The values are passed as parameters, not captured: a coroutine keeps its parameters in its
    // own frame, while the captures would vanish with the temporary lambda at the first
    // suspension.
    launch(
        [](std::weak_ptr<SpotlightIndexingController> weak, Mode previous, Mode target, bool repairing) -> Async<void> {
          // The locked pointer keeps the controller alive until the transition ends. If the
          // controller is already gone, nothing runs.
          if (auto self = weak.lock()) co_await self->performModeTransition(previous, target, repairing);
        }(weak, previous, mode, repairing));
  });
}

void SpotlightIndexingController::setDisabled(bool disabled) {
  if (disabled) {
    // Turning this off acts only from systemWideDisabled, so setDisabled(false) leaves
    // projectsOnly as it is.
    setMode(Mode::systemWideDisabled);
  } else if (mode_ == Mode::systemWideDisabled) {
    setMode(Mode::normal);
  }
}

void SpotlightIndexingController::setProjectExclusionsEnabled(bool enabled) {
  if (enabled) {
    setMode(Mode::projectsOnly);
  } else if (mode_ == Mode::projectsOnly) {
    setMode(Mode::normal);
  }
}

Async<void> SpotlightIndexingController::performModeTransition(Mode previous, Mode target, bool repairing) {
  co_await operationGate_.lock();
  // The result has two levels. An outer error means the mode was not applied. A value means it
  // was, and may still carry a problem with the project folders.
  auto applied = co_await applyModeTransition(previous, target, repairing);
  if (applied) {
    commitMode(target);
    if (*applied) {
      // The first star reaches the optional problem, the second the error inside it. The mode
      // stays committed, and the reconciliation is made owner of the text so that a later
      // successful pass clears it.
      setErrorMessage(projectProblemText(**applied));
      projectReconciliationOwnsError_ = true;
    } else {
      setErrorMessage(std::nullopt);
      projectReconciliationOwnsError_ = false;
    }
  } else {
    const bool usedSystemControl = repairing || transitionNeedsSystemControl(previous, target);
    co_await resolveFailedModeTransition(applied.error(), previous, target, usedSystemControl);
  }
  // Every path has to release the gate, or the next operation would wait for it forever. The pass
  // requested below takes the same gate.
  operationGate_.unlock();
  endOperation();
  requestProjectReconciliation();
}

Async<SpotlightResult<SpotlightIndexingController::ProjectProblem>> SpotlightIndexingController::applyModeTransition(
    Mode previous, Mode target, bool force) {
  if (target == Mode::systemWideDisabled) {
    // Indexing goes off first, and only then are the managed exclusions removed. A failed removal
    // does not undo the disabling, so it comes back as a problem and not as an error.
    if (auto disabled = co_await administratorCommand(true); !disabled) co_return std::unexpected(disabled.error());
    if (projectExclusionsAreAvailable_) {
      // Mode::normal wants no exclusions, so this removes the managed ones. The committed mode is
      // not touched here.
      auto removed = co_await reconcileProjectExclusions(Mode::normal);
      co_return removed ? ProjectProblem() : ProjectProblem(removed.error());
    }
    co_return managedProjectRoots_.empty() ? ProjectProblem() : ProjectProblem(failure(ExclusionError::unavailable));
  }
  // A repair is handled like a return from disabled, so the enabling command is sent even if the
  // committed mode already implies enabled indexing.
  const bool fromSystem = previous == Mode::systemWideDisabled || force;
  if (target == Mode::projectsOnly && fromSystem) {
    // Folders are excluded before indexing comes back.
    if (auto excluded = co_await reconcileProjectExclusions(Mode::projectsOnly); !excluded) {
      // Takes back what was excluded before the failure. The outcome is ignored in favour of the
      // first error; roots that could not be removed stay managed and are tried again by the next
      // pass.
      co_await reconcileProjectExclusions(Mode::normal);
      co_return std::unexpected(excluded.error());
    }
    if (auto enabled = co_await administratorCommand(false); !enabled) {
      co_await reconcileProjectExclusions(Mode::normal);
      co_return std::unexpected(enabled.error());
    }
    co_return ProjectProblem();
  }
  if (target == Mode::normal && fromSystem) {
    if (!managedProjectRoots_.empty()) {
      if (!projectExclusionsAreAvailable_) co_return std::unexpected(failure(ExclusionError::unavailable));
      // Removal comes before enabling here, so a failure leaves indexing off and the previous mode
      // in place.
      if (auto removed = co_await reconcileProjectExclusions(Mode::normal); !removed) {
        co_return std::unexpected(removed.error());
      }
    }
    if (auto enabled = co_await administratorCommand(false); !enabled) co_return std::unexpected(enabled.error());
    co_return ProjectProblem();
  }
  // Only normal and projectsOnly without a repair get here, so no administrator command is needed.
  // If excluding fails halfway, the mode stays normal and the pass requested afterwards removes
  // the folders already excluded.
  if (auto reconciled = co_await reconcileProjectExclusions(target); !reconciled) {
    co_return std::unexpected(reconciled.error());
  }
  co_return ProjectProblem();
}

Async<void> SpotlightIndexingController::resolveFailedModeTransition(SpotlightError error, Mode previous, Mode target,
                                                                     bool usedSystemControl) {
  // Points into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across the wait below.
  const auto* execution = executionError(error);
  if (usedSystemControl && execution != nullptr && *execution != ExecutionError::authorizationCancelled) {
    // The system may have changed anyway: look at it.
    std::optional<SpotlightResult<State>> state;
    if (statusQuery_) {
      auto query = statusQuery_;
      CallbackAwaiter<SpotlightResult<State>> asking(actor_,
                                                     [query](auto reply) { query->currentState(std::move(reply)); });
      state = co_await asking;
    }
    // Covers both having nobody to ask and a query that failed. The committed mode is then no
    // longer presented as current.
    if (!state || !*state) {
      setPendingMode(std::nullopt);
      setUnresolved(true);
      projectReconciliationOwnsError_ = false;
      setErrorMessage(texts::undetermined);
      co_return;
    }
    if (matches(**state, target)) {
      // The command reported a failure, yet the system is in the target state, so the change
      // counts as done. Example: disabling times out, the query answers disabled, and
      // systemWideDisabled is committed without an error.
      commitMode(target);
      projectReconciliationOwnsError_ = false;
      setErrorMessage(std::nullopt);
    } else if (matches(**state, previous)) {
      // The system is still as it was before, so the old mode is shown again along with the reason
      // for the failure.
      setPendingMode(std::nullopt);
      setUnresolved(false);
      projectReconciliationOwnsError_ = false;
      setErrorMessage(errorMessage(error, target));
    } else {
      markSystemStatusUnresolved(**state);
    }
    co_return;
  }
  // Reached for a cancelled authorization and for exclusion errors. The unresolved flag is left
  // alone, so a cancelled repair is still waiting to be made.
  setPendingMode(std::nullopt);
  projectReconciliationOwnsError_ = false;
  setErrorMessage(errorMessage(error, target));
}

// Status refresh.

void SpotlightIndexingController::refreshSystemStatus() {
  if (isBusy_ || !statusQuery_) return;
  // Marked busy before posting, so neither a second refresh nor a mode change can slip in ahead of
  // the task.
  beginOperation();
  actor_.post([weak = weak_from_this(), query = statusQuery_] {
    launch([](std::weak_ptr<SpotlightIndexingController> weak,
              std::shared_ptr<SpotlightIndexingStatusQuerying> query) -> Async<void> {
      if (auto self = weak.lock()) co_await self->performSystemStatusRefresh(std::move(query));
    }(weak, query));
  });
}

Async<void> SpotlightIndexingController::performSystemStatusRefresh(
    std::shared_ptr<SpotlightIndexingStatusQuerying> query) {
  co_await operationGate_.lock();
  CallbackAwaiter<SpotlightResult<State>> asking(actor_,
                                                 [query](auto reply) { query->currentState(std::move(reply)); });
  const auto state = co_await asking;
  bool committed = false;
  if (!state) {
    setPendingMode(std::nullopt);
    setUnresolved(true);
    projectReconciliationOwnsError_ = false;
    setErrorMessage(texts::undetermined);
  } else if (*state == State::mixed || *state == State::unknown) {
    markSystemStatusUnresolved(*state);
  } else if (*state == State::enabled && mode_ == Mode::systemWideDisabled) {
    // An enabled system cannot say whether projects were meant to be excluded, so the fallback is
    // normal.
    commitMode(Mode::normal);
    committed = true;
  } else if (*state == State::disabled && mode_ != Mode::systemWideDisabled) {
    commitMode(Mode::systemWideDisabled);
    committed = true;
  } else {
    setUnresolved(false);
    // The system agrees with the committed mode. Only the two status texts are cleared; a project
    // or command error stays visible.
    if (isSystemStatusErrorMessage(errorMessage_)) setErrorMessage(std::nullopt);
  }
  if (committed) {
    projectReconciliationOwnsError_ = false;
    setErrorMessage(std::nullopt);
  }
  operationGate_.unlock();
  endOperation();
  // The mode changed without a transition, so the managed exclusions still fit the old one.
  // Requested after the gate is released, because the pass needs it.
  if (committed) requestProjectReconciliation();
}

// Project exclusions.

void SpotlightIndexingController::setProjectRoots(const std::set<std::string>& roots) {
  knownProjectRoots_.clear();
  for (const auto& root : roots) {
    if (auto n = SpotlightIndexingPreference::normalizedProjectRoot(root)) knownProjectRoots_.insert(std::move(*n));
  }
  // A root that leaves the known list loses its deletion mark, so a project that later appears at
  // the same path can be excluded again.
  std::erase_if(preparedForDeletionRoots_, [&](const auto& root) { return !knownProjectRoots_.contains(root); });
  requestProjectReconciliation();
}

void SpotlightIndexingController::requestProjectReconciliation() {
  // Requests are merged: while a task is queued or running, a new one only sets this flag, and
  // several together cause one further round.
  projectReconciliationRequested_ = true;
  if (projectReconciliationTaskRunning_) return;
  projectReconciliationTaskRunning_ = true;
  actor_.post([weak = weak_from_this(), cancelled = projectReconciliationCancelled_] {
    if (*cancelled) return;
    launch([](std::weak_ptr<SpotlightIndexingController> weak) -> Async<void> {
      if (auto self = weak.lock()) co_await self->runProjectReconciliationLoop();
    }(weak));
  });
}

Async<void> SpotlightIndexingController::runProjectReconciliationLoop() {
  const auto cancelled = projectReconciliationCancelled_;
  while (projectReconciliationRequested_ && !*cancelled) {
    // Cleared before the work, so a request that arrives during one of the waits below starts
    // another round and is not lost.
    projectReconciliationRequested_ = false;
    if (!projectExclusionsAreAvailable_) {
      // The missing support is reported only when it matters: the mode calls for exclusions, or
      // managed ones remain that cannot be removed.
      if (mode_ == Mode::projectsOnly || !managedProjectRoots_.empty()) {
        projectReconciliationOwnsError_ = true;
        setErrorMessage(texts::projectUnavailable);
      }
      break;
    }
    beginOperation();
    co_await operationGate_.lock();
    // The mode is read after the gate is obtained, so it is the one committed by any transition
    // this pass had to wait for.
    const auto reconciled = co_await reconcileProjectExclusions(mode_);
    if (reconciled) {
      // Clears the text only if a pass owns it and it is still one of the project texts. An error
      // set by someone else survives a successful pass.
      if (projectReconciliationOwnsError_ &&
          (errorMessage_ == texts::projectUnavailable || errorMessage_ == texts::projectRetry)) {
        setErrorMessage(std::nullopt);
      }
      projectReconciliationOwnsError_ = false;
    } else {
      projectReconciliationOwnsError_ = true;
      setErrorMessage(projectProblemText(reconciled.error()));
    }
    operationGate_.unlock();
    endOperation();
  }
  projectReconciliationTaskRunning_ = false;
  if (projectReconciliationRequested_ && !*cancelled) requestProjectReconciliation();
}

Async<SpotlightResult<void>> SpotlightIndexingController::reconcileProjectExclusions(Mode target) {
  // Stays empty for every mode but projectsOnly. Example for projectsOnly: wanted /p/a and /p/b,
  // managed and excluded /p/b and /p/c. /p/a is excluded and recorded, /p/b is skipped, /p/c is
  // removed and forgotten, leaving /p/a and /p/b managed.
  SpotlightPaths wanted;
  if (target == Mode::projectsOnly) {
    for (const auto& root : knownProjectRoots_) {
      if (!preparedForDeletionRoots_.contains(root)) wanted.insert(root);
    }
  }
  auto excluded = co_await normalizedExcludedPaths();
  if (!excluded) co_return std::unexpected(excluded.error());
  std::optional<SpotlightError> firstError;
  const auto keep = [&](const SpotlightError& e) {
    // Work goes on with the other roots after a failure, and the first error is the one returned.
    if (!firstError) firstError = e;
  };
  for (const auto& root : wanted) {          // ascending path text
    if (excluded->contains(root)) continue;  // an exclusion the user made stays the user's
    auto set = co_await setExcluded(true, root);
    if (!set) keep(set.error());
    // The list is read back after each change, since a successful reply alone does not count as
    // proof.
    if (auto after = co_await normalizedExcludedPaths()) {
      excluded = std::move(after);
    } else {
      keep(after.error());
      continue;
    }
    if (excluded->contains(root)) {
      // Ownership is recorded only if the call succeeded and the root is listed. After a failed
      // call the entry might be someone else's, and a managed entry would later be removed.
      if (set) {
        managedProjectRoots_.insert(root);
        storeManagedRoots();
      }
    } else {
      keep(failure(ExclusionError::verificationFailed));
    }
  }
  // Collected in a separate set because the loop below erases from managedProjectRoots_, which
  // would invalidate an iteration over it.
  SpotlightPaths unwanted;
  for (const auto& root : managedProjectRoots_) {
    if (!wanted.contains(root)) unwanted.insert(root);
  }
  for (const auto& root : unwanted) {
    // A managed root already missing from the list needs no call and is simply forgotten below.
    if (excluded->contains(root)) {
      if (auto set = co_await setExcluded(false, root); !set) keep(set.error());
      if (auto after = co_await normalizedExcludedPaths()) {
        excluded = std::move(after);
      } else {
        keep(after.error());
        continue;
      }
    }
    if (excluded->contains(root)) {
      // The root stays managed, so a later pass tries the removal again.
      keep(failure(ExclusionError::verificationFailed));
    } else {
      managedProjectRoots_.erase(root);
      storeManagedRoots();
    }
  }
  if (firstError) co_return std::unexpected(*firstError);
  co_return SpotlightResult<void>();
}

Async<SpotlightResult<void>> SpotlightIndexingController::ensureExcluded(bool wanted, std::string root) {
  auto current = co_await normalizedExcludedPaths();
  if (!current) co_return std::unexpected(current.error());
  // Nothing is sent when the list already agrees.
  if (current->contains(root) == wanted) co_return SpotlightResult<void>();
  auto set = co_await setExcluded(wanted, root);
  auto after = co_await normalizedExcludedPaths();
  if (!after) co_return std::unexpected(after.error());
  if (after->contains(root) == wanted) co_return SpotlightResult<void>();
  // The list read back decides: a failed call whose effect is nevertheless there has already
  // returned success above. Here the effect is missing, so the call's own error is given, or
  // verificationFailed if it claimed success.
  co_return std::unexpected(set ? failure(ExclusionError::verificationFailed) : set.error());
}

Async<SpotlightResult<bool>> SpotlightIndexingController::prepareForProjectDeletion(std::string root) {
  // Keeps the controller alive across the waits, as these coroutines are awaited directly and have
  // no posted task holding it.
  const auto self = shared_from_this();
  const auto n = SpotlightIndexingPreference::normalizedProjectRoot(root);
  if (!n) co_return std::unexpected(failure(ExclusionError::invalidProjectRoot));
  if (!projectExclusionsAreAvailable_) {
    // A managed exclusion cannot be removed without support, so the preparation fails. An
    // unmanaged root is only marked, and false says that nothing was removed.
    if (managedProjectRoots_.contains(*n)) co_return std::unexpected(failure(ExclusionError::unavailable));
    preparedForDeletionRoots_.insert(*n);
    co_return false;
  }
  beginOperation();
  co_await operationGate_.lock();
  // Read after the gate is obtained, because a pass that ran in the meantime may have changed the
  // ownership.
  const bool wasOwned = managedProjectRoots_.contains(*n);
  if (!wasOwned) {
    preparedForDeletionRoots_.insert(*n);
  } else if (auto removed = co_await ensureExcluded(false, *n)) {
    managedProjectRoots_.erase(*n);
    storeManagedRoots();
    // The mark is set before the gate is released, so a waiting pass cannot exclude the folder
    // again while it is being deleted.
    preparedForDeletionRoots_.insert(*n);
  } else {
    // The root stays managed and unmarked, so it is still treated as an ordinary project.
    operationGate_.unlock();
    projectReconciliationOwnsError_ = false;
    setErrorMessage(projectProblemText(removed.error()));
    endOperation();
    co_return std::unexpected(removed.error());
  }
  operationGate_.unlock();
  endOperation();
  // The caller has to hand this value to the restore method if the deletion fails, since the
  // ownership record itself is already gone.
  co_return wasOwned;
}

Async<SpotlightResult<void>> SpotlightIndexingController::restoreProjectExclusionAfterUnsuccessfulDeletion(
    std::string root, bool wasOwned) {
  const auto self = shared_from_this();
  const auto n = SpotlightIndexingPreference::normalizedProjectRoot(root);
  if (!n) co_return std::unexpected(failure(ExclusionError::invalidProjectRoot));
  beginOperation();
  co_await operationGate_.lock();
  // From here on passes treat the root as a normal project again, whatever the outcome below.
  preparedForDeletionRoots_.erase(*n);
  SpotlightResult<void> outcome;
  // The exclusion returns only if the controller owned it, the mode still calls for it and the
  // project is still known. Otherwise the outcome keeps its default, which is success.
  if (wasOwned && mode_ == Mode::projectsOnly && knownProjectRoots_.contains(*n)) {
    if (!projectExclusionsAreAvailable_) {
      outcome = std::unexpected(failure(ExclusionError::unavailable));
    } else if (outcome = co_await ensureExcluded(true, *n); outcome) {
      managedProjectRoots_.insert(*n);
      storeManagedRoots();
    }
  }
  operationGate_.unlock();
  if (!outcome) {
    // Not owned by the reconciliation, so the pass requested below does not clear this text even
    // if it succeeds.
    projectReconciliationOwnsError_ = false;
    setErrorMessage(projectProblemText(outcome.error()));
  }
  endOperation();
  requestProjectReconciliation();
  co_return outcome;
}

}  // namespace velmora::mac
