// Database restore from the app: the engine plans the restore and returns a confirmation token,
// the user confirms that plan, and the engine restores with the token while its progress lines
// reach the row. Operation identifiers, not task cancellation, decide which run may publish; while
// a row prepares or restores, the actions that could touch its project are refused.

#include <algorithm>
#include <mutex>

#include "overview/overview_process_grouping.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// One hour for planning and four hours (14,400 / 3600) for the restore itself.
constexpr double kRestorePlanTimeoutSeconds = 3600;
constexpr double kRestoreExecutionTimeoutSeconds = 14'400;
// 256 × 1024. Only stderr gets an explicit limit here; stdout, which carries the report to decode,
// keeps the request's default.
constexpr std::int64_t kRestoreStderrCaptureLimit = 262'144;

const std::string kInvalidPlan = "Engine returned an invalid database restore plan. Nothing was restored.";
const std::string kInvalidCompletion = "Engine did not confirm that the database restore completed successfully.";
const std::string kInterrupted = "The restore helper was interrupted before Engine confirmed completion.";

EngineCommandRunRequest restoreRunRequest(const DatabaseRestoreRequest& request, double timeoutSeconds) {
  EngineCommandRunRequest run;
  run.arguments = request.arguments();
  run.timeoutSeconds = timeoutSeconds;
  run.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  run.stderrCaptureLimit = kRestoreStderrCaptureLimit;
  run.cooperativeSettlementDelaySeconds = 30;
  return run;
}

// Lets a report that decodes but breaks the contract travel the same error path as a failed run.
// As it is not a non-zero exit, its message becomes the alert text directly.
EngineCallError contractError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// The empty name is ruled out before the search, so it is not selectable even if the list were to
// contain it.
bool isSelectable(const IdeDiscoveryEntry& entry, const std::string& application) {
  const auto& selectable = entry.selectableApplications();
  return !application.empty() && std::find(selectable.begin(), selectable.end(), application) != selectable.end();
}

// An environment with no known capability counts as one that cannot be restored.
bool restoreSupported(const IdeDiscoveryEntry& entry, const std::string& environment) {
  const auto capability = entry.databaseCapability(environment);
  return capability && capability->restoreSupported;
}

}  // namespace

// ---- Row state -------------------------------------------------------------------------------------

std::string AppStore::databaseRestoreBackupPath(const IdeDiscoveryEntry& entry) const {
  const auto& paths = databaseRestoreBackupPaths();
  const auto found = paths.find(DatabaseRestoreRowKey(entry.projectRoot()));
  return found == paths.end() ? std::string() : found->second;
}

// Ignored while the row is active, so the path cannot drift from the one the plan or restore was
// started with. Otherwise the trimmed path is stored: " /b.bak " becomes "/b.bak", while a blank
// one removes the entry and later lookups give an empty string.
void AppStore::setDatabaseRestoreBackupPath(const std::string& path, const IdeDiscoveryEntry& entry) {
  const DatabaseRestoreRowKey key(entry.projectRoot());
  if (const auto state = databaseRestoreState(entry); state && state->isActive()) return;
  // Edited as a copy and set once, so observers see a single change with the finished map.
  auto paths = databaseRestoreBackupPaths();
  const std::string trimmed(text::trim(path));
  if (trimmed.empty())
    paths.erase(key);
  else
    paths.insert_or_assign(key, trimmed);
  databaseRestoreBackupPaths.set(std::move(paths));
}

// Returned by value: callers keep a snapshot that stays valid when the published map is replaced.
std::optional<DatabaseRestoreRowState> AppStore::databaseRestoreState(const IdeDiscoveryEntry& entry) const {
  const auto& states = databaseRestoreStates();
  const auto found = states.find(DatabaseRestoreRowKey(entry.projectRoot()));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// A missing state removes the row's entry, which is how a cancelled or dismissed operation leaves
// the row with nothing to show.
void AppStore::setDatabaseRestoreRowState(const DatabaseRestoreRowKey& key,
                                          std::optional<DatabaseRestoreRowState> state) {
  auto states = databaseRestoreStates();
  if (state)
    states.insert_or_assign(key, std::move(*state));
  else
    states.erase(key);
  setDatabaseRestoreStates(std::move(states));
}

// The map holds the identifier of the row's latest operation. If planning registered A and
// confirming replaced it with B, a late callback carrying A gets false, and so does any callback
// once the entry is erased.
bool AppStore::isCurrentDatabaseRestoreOperation(const DatabaseRestoreRowKey& key,
                                                 const std::string& operationID) const {
  const auto found = databaseRestoreOperationIDs_.find(key);
  return found != databaseRestoreOperationIDs_.end() && found->second == operationID;
}

void AppStore::presentDatabaseRestoreInputError(const std::string& title, const std::string& message) {
  refuseDatabaseAction(title, message);
}

// ---- Preparing the plan ------------------------------------------------------------------------------

void AppStore::requestIDEProjectDatabaseRestore(const IdeDiscoveryEntry& entry) {
  // The checks run from passing conflicts to missing input, and nothing is registered until all
  // have passed, so a refusal leaves no operation or row state to undo.
  if (isEnvironmentSavePending(entry)) {
    presentDatabaseRestoreInputError("Environment save in progress",
                                     "Wait until the selected Application environment is saved before starting the "
                                     "server or running SQL.");
    // Set after the refusal, so this is the text the status line ends up with.
    statusText.set("Wait for environment save");
    return;
  }
  // Server starts and stops are tracked by project and application together, while opening,
  // closing and cloning use the IDE key, so both keys are needed for the test below.
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(
      entry.projectRoot(), entry.preferredApplicationName(selectedApplicationOverride(entry)));
  const auto ideKey = openingIDEKey(entry);
  if (isRunning() || isIDEOpenOperationActive(entry) || closingIDEKeys().contains(ideKey) ||
      cloningProjectKeys().contains(ideKey) || overviewStartingServerKeys().contains(lifecycleKey) ||
      overviewStoppingServerKeys().contains(lifecycleKey) || sql_->hasActiveSQLApply(entry)) {
    presentDatabaseRestoreInputError("Database restore unavailable",
                                     "Wait for the current project operation to finish before preparing a restore.");
    return;
  }
  // Looks at every row, because the store has room for one pending confirmation. A plan waiting
  // for its answer still has the preparing phase and so counts too; a row that is already
  // restoring does not.
  const bool anyPreparing = std::ranges::any_of(databaseRestoreStates(), [](const auto& item) {
    return item.second.phase == DatabaseRestoreOperationPhase::preparing;
  });
  if (databaseRestoreToConfirm() || anyPreparing) {
    presentDatabaseRestoreInputError("Restore confirmation pending",
                                     "Confirm or cancel the prepared database restore before preparing another one.");
    return;
  }
  // Preparing rows were caught above, so this covers the row's other active state. It returns
  // silently and leaves the progress on screen untouched.
  if (const auto state = databaseRestoreState(entry); state && state->isActive()) return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    presentDatabaseRestoreInputError("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  // Resolved before the environment, since the confirmed environment is looked up for this
  // application; the capability check then depends on that environment.
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  if (!isSelectable(entry, application)) {
    presentDatabaseRestoreInputError("Application required", "Choose an Application before restoring the database for " +
                                                                 entry.displayName() + ".");
    return;
  }
  const std::string environment(
      text::trim(entry.confirmedEnvironmentName(selectedEnvironmentOverride(entry), application).value_or("")));
  if (environment.empty()) {
    presentDatabaseRestoreInputError("Environment required", "Choose an environment before restoring the database for " +
                                                                 entry.displayName() + ".");
    return;
  }
  if (!restoreSupported(entry, environment)) {
    presentDatabaseRestoreInputError("Database restore unavailable",
                                     "Restore is unavailable for the selected database environment. Refresh Projects "
                                     "if the database configuration changed.");
    return;
  }
  if (!requireLiveDatabaseAccess(entry, "Restore database")) return;
  const std::string backupPath(text::trim(databaseRestoreBackupPath(entry)));
  if (backupPath.empty()) {
    presentDatabaseRestoreInputError("Backup file required",
                                     "Choose an H2 or MSSQL backup file before preparing the restore.");
    return;
  }
  const DatabaseRestoreRowKey key(root);
  // The identifier is registered before the task starts, so the body finds itself current when it
  // comes to publish.
  const auto operationID = makeUUID();
  databaseRestoreOperationIDs_.insert_or_assign(key, operationID);
  setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing,
                                                          "Preparing restore plan", std::nullopt});
  statusText.set("Preparing database restore");
  // A snapshot of the trimmed selection. It is compared with the live selection when the plan
  // arrives and again when the user confirms.
  DatabaseRestoreRequest request{root, application, environment, backupPath, DatabaseRestoreRequest::DryRun{}};
  // Captured weakly so that a plan which may run for an hour does not keep the store alive.
  std::weak_ptr<AppStore> weak = weak_from_this();
  databaseRestoreTasks_.insert_or_assign(
      key, startTask(actor_, [weak, key, operationID, name = entry.displayName(), request](TaskHandle task) {
        return databaseRestorePlanBody(weak, task, key, operationID, name, request);
      }));
}

// Works without the store until the engine has answered: run, decode and validate first, then lock
// the store and publish. Only a plan that passes all of these becomes a confirmation; the other
// endings clear the row, mark it failed, or change nothing when the operation is stale.
Async<void> AppStore::databaseRestorePlanBody(std::weak_ptr<AppStore> weak, TaskHandle task, DatabaseRestoreRowKey key,
                                              std::string operationID, std::string projectName,
                                              DatabaseRestoreRequest request) {
  auto result = co_await runEngineRequest(weak, task, restoreRunRequest(request, kRestorePlanTimeoutSeconds));
  // A starting value only; each branch below replaces it.
  EngineResult<DatabaseRestoreReport> outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto report = DatabaseRestoreReport::decode(result->stdout); !report) {
    outcome = std::unexpected(EngineCallError(report.error()));
  } else if (!report->isConfirmationPlan() || !request.matchesSelectionIdentity(*report) ||
             !report->executionConfirmationToken()) {
    // Decoding alone is not enough. The report must be a confirmation plan, match the requested
    // selection and carry a token, since without the token the later restore could not be started.
    outcome = std::unexpected(contractError(kInvalidPlan));
  } else {
    // `report` was declared in an earlier condition of this chain and stays in scope here, so the
    // plan can be moved out without decoding twice.
    outcome = std::move(*report);
  }
  auto store = weak.lock();
  // The wait may have outlasted the store or the operation. Dismissing or replacing the operation
  // changes the identifier, and the row's state then belongs to someone else, so it is left alone.
  if (!store || !store->isCurrentDatabaseRestoreOperation(key, operationID)) co_return;
  if (!outcome) {
    // Cancelled planning ends quietly: the row loses its state and no alert appears. The restore
    // run treats cancellation differently and reports it as a failure.
    if (std::holds_alternative<CancellationError>(outcome.error())) {
      store->databaseRestoreTasks_.erase(key);
      store->databaseRestoreOperationIDs_.erase(key);
      store->setDatabaseRestoreRowState(key, std::nullopt);
      co_return;
    }
    store->finishDatabaseRestoreFailure(key, operationID, "Database restore preparation failed",
                                        "restore-database dry-run", outcome.error());
    co_return;
  }
  // Only the task is forgotten here. The identifier stays, because the operation is still current
  // while it waits for the user.
  store->databaseRestoreTasks_.erase(key);
  // The selection can change while the engine plans. A plan made for environment "test" is
  // discarded if the row now says "staging", so the user is not asked to confirm something no
  // longer selected.
  if (!store->isCurrentDatabaseRestoreRequest(request, key)) {
    store->databaseRestoreOperationIDs_.erase(key);
    store->setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed,
                                                                   "Selection changed; prepare the restore again",
                                                                   std::nullopt});
    store->statusText.set("Database restore selection changed");
    co_return;
  }
  // The phase stays at preparing although the plan is ready: this holds back other plans, and
  // confirming requires this phase.
  store->setDatabaseRestoreRowState(
      key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing, "Ready for confirmation", std::nullopt});
  // The request and the report are moved as their last use. The confirmation keeps them together,
  // so confirming can check one against the other again.
  store->databaseRestoreToConfirm.set(
      DatabaseRestoreConfirmation{makeUUID(), key, projectName, std::move(request), std::move(*outcome)});
  store->statusText.set("Database restore needs confirmation");
}

// Derives application, environment and path with the same fallbacks and trimming as the original
// request, so an unchanged selection compares equal. The first entry with this key decides, and a
// row that has left the overview gives false.
bool AppStore::isCurrentDatabaseRestoreRequest(const DatabaseRestoreRequest& request,
                                               const DatabaseRestoreRowKey& key) const {
  for (const auto& entry : overviewIDEs()) {
    if (DatabaseRestoreRowKey(entry.projectRoot()) != key) continue;
    const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
    const std::string environment(
        text::trim(entry.confirmedEnvironmentName(selectedEnvironmentOverride(entry), application).value_or("")));
    const std::string backupPath(text::trim(databaseRestoreBackupPath(entry)));
    return application == request.applicationName && environment == request.environment &&
           backupPath == request.backupPath && restoreSupported(entry, environment);
  }
  return false;
}

// ---- Confirming and restoring ------------------------------------------------------------------------

void AppStore::runConfirmedDatabaseRestore(const DatabaseRestoreConfirmation& record) {
  // A copy: the record may be the pending one, which is cleared below.
  const DatabaseRestoreConfirmation confirmation = record;
  // These refer to the live published values, which the `set` calls below change. Everything
  // needed from them is therefore gathered into `valid` first.
  const auto& pending = databaseRestoreToConfirm();
  const auto& states = databaseRestoreStates();
  const auto state = states.find(confirmation.rowKey);
  const auto token = confirmation.report.executionConfirmationToken();
  // The identifier ties the record to the prompt now pending, so one kept from an earlier prompt
  // is refused even for the same row. The selection is compared once more because it may have
  // changed while the prompt was open.
  const bool valid = pending && pending->id == confirmation.id && state != states.end() &&
                     state->second.phase == DatabaseRestoreOperationPhase::preparing &&
                     confirmation.report.isConfirmationPlan() &&
                     confirmation.request.matchesSelectionIdentity(confirmation.report) &&
                     isCurrentDatabaseRestoreRequest(confirmation.request, confirmation.rowKey) && token.has_value();
  if (!valid) {
    databaseRestoreToConfirm.set(std::nullopt);
    databaseRestoreOperationIDs_.erase(confirmation.rowKey);
    setDatabaseRestoreRowState(confirmation.rowKey,
                               DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed,
                                                       "Restore plan expired; prepare it again", std::nullopt});
    presentDatabaseRestoreInputError("Restore plan expired", "Prepare the database restore again before confirming it.");
    return;
  }
  const auto key = confirmation.rowKey;
  // A fresh identifier replaces the one from planning, so work still carrying the old one can no
  // longer publish to this row.
  const auto operationID = makeUUID();
  databaseRestoreOperationIDs_.insert_or_assign(key, operationID);
  databaseRestoreToConfirm.set(std::nullopt);
  setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::restoring,
                                                          "Restoring database", std::nullopt});
  statusText.set("Restoring database");
  auto request = confirmation.request;
  // Only the mode changes. Application, environment and backup path stay those of the confirmed
  // plan, and the token names that plan to the engine.
  request.mode = DatabaseRestoreRequest::Execute{*token};
  std::weak_ptr<AppStore> weak = weak_from_this();
  databaseRestoreTasks_.insert_or_assign(key, startTask(actor_, [weak, key, operationID, request](TaskHandle task) {
                                           return databaseRestoreExecutionBody(weak, task, key, operationID, request);
                                         }));
}

// Progress comes from stderr while the command runs, and the verdict from the report on stdout
// once it has ended. Progress lines alone do not mark the restore as succeeded.
Async<void> AppStore::databaseRestoreExecutionBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                   DatabaseRestoreRowKey key, std::string operationID,
                                                   DatabaseRestoreRequest request) {
  auto run = restoreRunRequest(request, kRestoreExecutionTimeoutSeconds);
  // One decoder per run; chunks arrive on the runner's thread, events are published on the main one.
  auto decoder = std::make_shared<std::pair<std::mutex, DatabaseRestoreProgressStreamDecoder>>();
  MainActor& actor = task->actor();
  // Called off the main actor, so it only decodes here. The store is locked and changed inside the
  // posted block.
  run.stderrStreamOutput = [&actor, weak, decoder, key, operationID](std::string_view text) {
    std::vector<DatabaseRestoreProgressEvent> events;
    {
      // The lock covers the decoder alone and is released before posting, so the runner's thread
      // does not hold it while handing over events.
      std::lock_guard hold(decoder->first);
      events = decoder->second.consume(text);
    }
    // A chunk may complete no event, and then there is nothing to post.
    if (events.empty()) return;
    actor.post([weak, key, operationID, events = std::move(events)] {
      auto store = weak.lock();
      if (!store) return;
      for (const auto& event : events) {
        // Posted events can arrive after the run has been settled. By then the identifier is gone,
        // so late progress cannot turn a finished row back into a restoring one.
        if (!store->isCurrentDatabaseRestoreOperation(key, operationID)) return;
        store->setDatabaseRestoreRowState(
            key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::restoring, event.message, event});
        store->statusText.set("Restoring database: " + std::to_string(event.boundedPercent()) + "%");
      }
    });
  };
  auto result = co_await runEngineRequest(weak, task, std::move(run));
  EngineResult<DatabaseRestoreReport> outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto report = DatabaseRestoreReport::decode(result->stdout); !report) {
    outcome = std::unexpected(EngineCallError(report.error()));
  } else if (!report->isSuccessfulExecution() || !request.matchesSelectionIdentity(*report)) {
    // A run that ended without an error still fails here unless its report states a successful
    // execution for the same selection.
    outcome = std::unexpected(contractError(kInvalidCompletion));
  } else {
    outcome = std::move(*report);
  }
  auto store = weak.lock();
  if (!store) co_return;
  // Failures need no check for being current at this point, as `finishDatabaseRestoreFailure`
  // makes it itself; the success path makes its own below.
  if (!outcome) {
    // Cancellation becomes a visible failure with its own wording, because the engine did not
    // confirm completion and the user has to know the outcome is open.
    if (std::holds_alternative<CancellationError>(outcome.error()))
      store->finishDatabaseRestoreFailure(key, operationID, "Database restore interrupted", "restore-database command",
                                          contractError(kInterrupted));
    else
      store->finishDatabaseRestoreFailure(key, operationID, "Database restore failed", "restore-database command",
                                          outcome.error());
    co_return;
  }
  // Past this check both entries are erased before the final state is published, which also shuts
  // out progress events still queued.
  if (!store->isCurrentDatabaseRestoreOperation(key, operationID)) co_return;
  store->databaseRestoreTasks_.erase(key);
  store->databaseRestoreOperationIDs_.erase(key);
  std::vector<std::string> warnings;
  // Blank warnings are dropped, so {"", " x "} leaves just "x", and a list of blanks counts as a
  // plain success.
  for (const auto& warning : outcome->warnings)
    if (const auto trimmed = text::trim(warning); !trimmed.empty()) warnings.emplace_back(trimmed);
  if (warnings.empty()) {
    store->setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::succeeded,
                                                                   "Database restored successfully", std::nullopt});
    store->statusText.set("Database restored");
    co_return;
  }
  // The same warnings are joined in two ways: "A" and "B" become "A • B" for the single-line row,
  // and two separate lines for the alert. The index test leaves out the separator before the
  // first.
  std::string row, alert;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    row += (i ? " \u2022 " : "") + warnings[i];
    alert += (i ? "\n" : "") + warnings[i];
  }
  store->setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::succeededWithWarnings,
                                                                 "Database restored with warnings: " + row,
                                                                 std::nullopt});
  store->statusText.set("Database restored with warnings");
  store->serverActionSafetyAlert.set(
      ServerActionSafetyAlert{makeUUID(), "Database restored with warnings", alert, std::nullopt, false});
}

void AppStore::dismissDatabaseRestoreConfirmation() {
  // Taken as a copy, so the row key is still there after the published confirmation is cleared.
  const auto confirmation = databaseRestoreToConfirm();
  if (!confirmation) return;
  databaseRestoreToConfirm.set(std::nullopt);
  // Without its identifier the prepared operation is no longer current, so nothing still carrying
  // it can publish.
  databaseRestoreOperationIDs_.erase(confirmation->rowKey);
  const auto& states = databaseRestoreStates();
  // Only a row still preparing is cleared; one that has moved to another phase keeps its state.
  if (const auto state = states.find(confirmation->rowKey);
      state != states.end() && state->second.phase == DatabaseRestoreOperationPhase::preparing)
    setDatabaseRestoreRowState(confirmation->rowKey, std::nullopt);
  statusText.set("Database restore cancelled");
}

// ---- Failures and the guard --------------------------------------------------------------------------

void AppStore::finishDatabaseRestoreFailure(const DatabaseRestoreRowKey& key, const std::string& operationID,
                                            const std::string& title, const std::string& commandName,
                                            const EngineCallError& error) {
  // A stale failure is dropped entirely, with no alert, so an old run cannot disturb a newer
  // operation on the same row.
  if (!isCurrentDatabaseRestoreOperation(key, operationID)) return;
  databaseRestoreTasks_.erase(key);
  databaseRestoreOperationIDs_.erase(key);
  // The pending confirmation is withdrawn only if it belongs to this row; another project's prompt
  // stays open.
  if (const auto& pending = databaseRestoreToConfirm(); pending && pending->rowKey == key)
    databaseRestoreToConfirm.set(std::nullopt);
  // Built first because its message is also the row's text, and moved into the published alert
  // last.
  auto alert = databaseRestoreFailureAlert(title, commandName, error);
  setDatabaseRestoreRowState(key,
                             DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed, alert.message, std::nullopt});
  statusText.set(title);
  serverActionSafetyAlert.set(std::move(alert));
}

// A non-zero exit gets details made from its status and stderr. Any other error, such as a failed
// decode or a broken contract, has only its description, which then serves as message, detail and
// output.
ServerActionSafetyAlert AppStore::databaseRestoreFailureAlert(const std::string& title, const std::string& commandName,
                                                              const EngineCallError& error) {
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
      auto details = CommandFailureDetails::commandFailure(title, commandName, exit->status, exit->stderr);
      // Braced initialisers are evaluated left to right, so title and summary are read before
      // `details` is moved. Putting the move earlier in the list would break that.
      return ServerActionSafetyAlert{makeUUID(), details.title, details.summary, std::move(details), false};
    }
  }
  // The trimmed view points into the temporary text from `describe`, so it has to be copied into a
  // string within this statement.
  const std::string description(text::trim(describe(error)));
  // An empty description gives an empty list, and the output then says that nothing was captured
  // instead of being blank.
  CommandFailureDetails details(title, std::nullopt, description,
                                description.empty() ? std::vector<std::string>{} : std::vector{description},
                                CommandOutputRetention::bounded(description.empty() ? "No command output was captured."
                                                                                    : description));
  return ServerActionSafetyAlert{makeUUID(), title, description, std::move(details), false};
}

// The guard for other actions on a project. True means the action must not go on and the user has
// already been told why; false means no active restore was found for this root, and nothing is
// published.
bool AppStore::blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                          const std::string& action) {
  const auto& states = databaseRestoreStates();
  const auto state = states.find(DatabaseRestoreRowKey(projectRoot));
  if (state == states.end() || !state->second.isActive()) return false;
  // A missing name and a blank one are treated alike, and the message then speaks of "this
  // project".
  const std::string trimmed(projectName ? text::trim(*projectName) : std::string_view());
  const std::string name = trimmed.empty() ? "this project" : trimmed;
  statusText.set("Database restore in progress");
  // The action forms the title, so "Start server" reads "Start server unavailable".
  serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), action + " unavailable", "Wait for the database restore for " + name + " to finish.", std::nullopt,
      false});
  return true;
}

}  // namespace velmora::mac
