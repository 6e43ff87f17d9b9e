// Database restore from the app: the engine plans the restore and returns a confirmation token,
// the user confirms that plan, and the engine restores with the token while its progress lines
// reach the row. Operation identifiers, not task cancellation, decide which run may publish; while
// a row prepares or restores, the actions that could touch its project are refused.

#include <algorithm>
#include <mutex>
#include <set>

#include "overview/overview_process_grouping.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/output_retention.hpp"
#include "store/database/database_controller.hpp"
#include "store/failure_alerts.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The dry run may take up to one hour and the restore itself up to four (14,400 s); both limits
// are passed through restoreRunRequest.
constexpr double kRestorePlanTimeoutSeconds = 3600;
constexpr double kRestoreExecutionTimeoutSeconds = 14'400;
constexpr std::int64_t kRestoreStderrCaptureLimit = 262'144;

// Shown when the dry run ends without an engine error but its report is not a confirmation plan,
// describes another selection or carries no token.
const std::string kInvalidPlan = "Engine returned an invalid database restore plan. Nothing was restored.";
const std::string kInvalidCompletion = "Engine did not confirm that the database restore completed successfully.";
const std::string kInterrupted = "The restore helper was interrupted before Engine confirmed completion.";

// Both engine runs are built here, so the plan and the restore differ only in their arguments and
// time limit. The mode inside the request decides which of the two the arguments describe.
EngineCommandRunRequest restoreRunRequest(const DatabaseRestoreRequest& request, double timeoutSeconds) {
  EngineCommandRunRequest run;
  run.arguments = request.arguments();
  run.timeoutSeconds = timeoutSeconds;
  run.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
  run.stderrCaptureLimit = kRestoreStderrCaptureLimit;
  run.cooperativeSettlementDelaySeconds = 30;
  return run;
}

// Wraps a broken engine contract as an ordinary call error, so a report that decodes but fails the
// checks takes the same failure path as a failed command.
EngineCallError contractError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// The name must match a selectable application exactly, case included. An empty name is never
// selectable, so callers need no separate check for it.
bool isSelectable(const IdeDiscoveryEntry& entry, const std::string& application) {
  const auto& selectable = entry.selectableApplications();
  return !application.empty() && std::find(selectable.begin(), selectable.end(), application) != selectable.end();
}

// An environment without a known capability counts as unsupported, the same as one that reports
// restore as unavailable.
bool restoreSupported(const IdeDiscoveryEntry& entry, const std::string& environment) {
  const auto capability = entry.databaseCapability(environment);
  return capability && capability->restoreSupported;
}

}  // namespace

// ---- Row state -------------------------------------------------------------------------------------

std::string DatabaseController::databaseRestoreBackupPath(const IdeDiscoveryEntry& entry) const {
  // Rows are keyed by project root, not by display name. An empty result means that no backup file
  // has been chosen for the row.
  const auto& paths = databaseRestoreBackupPaths();
  const auto found = paths.find(DatabaseRestoreRowKey(entry.projectRoot()));
  return found == paths.end() ? std::string() : found->second;
}

void DatabaseController::setDatabaseRestoreBackupPath(const std::string& path, const IdeDiscoveryEntry& entry) {
  const DatabaseRestoreRowKey key(entry.projectRoot());
  // The path is frozen while the row is active. The prepared plan was made for one backup file,
  // and isCurrentDatabaseRestoreRequest later compares the stored path with it.
  if (const auto state = databaseRestoreState(entry); state && state->isActive()) return;
  auto paths = databaseRestoreBackupPaths();
  // A path of blanks only removes the entry instead of storing an empty one, so "no entry" is how
  // a cleared choice is kept.
  const std::string trimmed(text::trim(path));
  if (trimmed.empty())
    paths.erase(key);
  else
    paths.insert_or_assign(key, trimmed);
  databaseRestoreBackupPaths.set(std::move(paths));
}

// Returns a copy, so callers may hold it across later changes to the state map. No value means
// that the row has nothing to show.
std::optional<DatabaseRestoreRowState> DatabaseController::databaseRestoreState(const IdeDiscoveryEntry& entry) const {
  const auto& states = databaseRestoreStates();
  const auto found = states.find(DatabaseRestoreRowKey(entry.projectRoot()));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// Passing no state removes the row. The change goes through setDatabaseRestoreStates rather than
// straight to the stored map, because that is where a change of activity is noticed and reported.
void DatabaseController::setDatabaseRestoreRowState(const DatabaseRestoreRowKey& key,
                                                    std::optional<DatabaseRestoreRowState> state) {
  auto states = databaseRestoreStates();
  if (state)
    states.insert_or_assign(key, std::move(*state));
  else
    states.erase(key);
  setDatabaseRestoreStates(std::move(states));
}

// The test that decides whether a run may still publish. It fails both when a newer run has
// replaced the identifier and when the identifier was erased by a finish, a dismissal or the
// deletion of the project.
bool DatabaseController::isCurrentDatabaseRestoreOperation(const DatabaseRestoreRowKey& key,
                                                           const std::string& operationID) const {
  const auto found = databaseRestoreOperationIDs_.find(key);
  return found != databaseRestoreOperationIDs_.end() && found->second == operationID;
}

// ---- Preparing the plan ------------------------------------------------------------------------------

void DatabaseController::requestIDEProjectDatabaseRestore(const IdeDiscoveryEntry& entry) {
  // The checks run from the cheapest conflict to the missing inputs, and each refusal returns
  // before any state is written. A refused request therefore leaves the row as it was.
  if (neighbours_.isEnvironmentSavePending(entry)) {
    context_.refuse("Environment save in progress",
                    "Wait until the selected Application environment is saved before starting the "
                    "server or running SQL.");
    context_.statusText.set("Wait for environment save");
    return;
  }
  if (neighbours_.isProjectOperationActive(entry)) {
    context_.refuse("Database restore unavailable",
                    "Wait for the current project operation to finish before preparing a restore.");
    return;
  }
  // There is a single confirmation slot for the whole store, so a plan being prepared on any row
  // blocks a new one. Without this check, a second plan could overwrite the first while the user
  // is reading it.
  const bool anyPreparing = std::ranges::any_of(databaseRestoreStates(), [](const auto& item) {
    return item.second.phase == DatabaseRestoreOperationPhase::preparing;
  });
  if (databaseRestoreToConfirm() || anyPreparing) {
    context_.refuse("Restore confirmation pending",
                    "Confirm or cancel the prepared database restore before preparing another one.");
    return;
  }
  // A row that is active in spite of the checks above is left alone without an alert.
  if (const auto state = databaseRestoreState(entry); state && state->isActive()) return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  // The user's override goes into the entry's own choice of name, and the result is trimmed.
  // isCurrentDatabaseRestoreRequest derives the names in the same way; the two must stay alike or
  // every plan would look outdated.
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  if (!isSelectable(entry, application)) {
    context_.refuse("Application required",
                    "Choose an Application before restoring the database for " + entry.displayName() + ".");
    return;
  }
  // The environment is looked up for the chosen application, so the application has to be settled
  // first. A missing name and a blank one both end in the refusal below.
  const std::string environment(text::trim(
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), application).value_or("")));
  if (environment.empty()) {
    context_.refuse("Environment required",
                    "Choose an environment before restoring the database for " + entry.displayName() + ".");
    return;
  }
  if (!restoreSupported(entry, environment)) {
    context_.refuse("Database restore unavailable",
                    "Restore is unavailable for the selected database environment. Refresh Projects "
                    "if the database configuration changed.");
    return;
  }
  if (!requireLiveDatabaseAccess(entry, "Restore database")) return;
  const std::string backupPath(text::trim(databaseRestoreBackupPath(entry)));
  if (backupPath.empty()) {
    context_.refuse("Backup file required", "Choose an H2 or MSSQL backup file before preparing the restore.");
    return;
  }
  const DatabaseRestoreRowKey key(root);
  // The identifier is recorded before the task starts, because the task body compares against it
  // before it publishes anything.
  const auto operationID = makeUUID();
  databaseRestoreOperationIDs_.insert_or_assign(key, operationID);
  setDatabaseRestoreRowState(
      key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing, "Preparing restore plan", std::nullopt});
  context_.statusText.set("Preparing database restore");
  // DryRun makes this request ask for a plan only. The same request is kept in the confirmation
  // and later switched to Execute.
  DatabaseRestoreRequest request{root, application, environment, backupPath, DatabaseRestoreRequest::DryRun{}};
  const auto weak = weakSelf(this);
  // The task gets a weak pointer and copies of its inputs, so a running plan does not keep the
  // controller alive and does not follow later edits to the row.
  databaseRestoreTasks_.insert_or_assign(
      key, tasks_.start([weak, key, operationID, name = entry.displayName(), request](TaskHandle task) {
        return databaseRestorePlanBody(weak, task, key, operationID, name, request);
      }));
}

Async<void> DatabaseController::databaseRestorePlanBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                                        DatabaseRestoreRowKey key, std::string operationID,
                                                        std::string projectName, DatabaseRestoreRequest request) {
  // From here until the engine answers, the user may change the selection, start over or close the
  // store, so everything after this wait is checked again.
  auto result = co_await runEngine(weak, task, restoreRunRequest(request, kRestorePlanTimeoutSeconds));
  // Only a starting value: each branch below replaces it with the engine's error, a decoding
  // error, a contract error or the accepted report.
  EngineResult<DatabaseRestoreReport> outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto report = DatabaseRestoreReport::decode(result->stdout); !report) {
    // The engine's command succeeded but its output could not be read as a report, which counts as
    // a failed preparation.
    outcome = std::unexpected(EngineCallError(report.error()));
  } else if (!report->isConfirmationPlan() || !request.matchesSelectionIdentity(*report) ||
             !report->executionConfirmationToken()) {
    outcome = std::unexpected(contractError(kInvalidPlan));
  } else {
    outcome = std::move(*report);
  }
  // The controller may be gone, or the row may belong to a newer run. In both cases the result is
  // dropped without touching the row, which then shows the newer run's state.
  auto self = weak.lock();
  if (!self || !self->isCurrentDatabaseRestoreOperation(key, operationID)) co_return;
  if (!outcome) {
    // Cancelling a preparation is not an error: the dry run only plans, so the row is cleared
    // without an alert.
    if (std::holds_alternative<CancellationError>(outcome.error())) {
      self->databaseRestoreTasks_.erase(key);
      self->databaseRestoreOperationIDs_.erase(key);
      self->setDatabaseRestoreRowState(key, std::nullopt);
      co_return;
    }
    self->finishDatabaseRestoreFailure(key, operationID, "Database restore preparation failed",
                                       "restore-database dry-run", outcome.error());
    co_return;
  }
  // The task is finished, but its operation identifier stays recorded while the plan waits for the
  // user. Confirming replaces it and dismissing erases it.
  self->databaseRestoreTasks_.erase(key);
  // The plan is only worth showing if the row still asks for the same thing. If the user switched
  // from environment "test" to "demo" during the dry run, the plan for "test" is discarded here.
  if (!self->isCurrentDatabaseRestoreRequest(request, key)) {
    self->databaseRestoreOperationIDs_.erase(key);
    self->setDatabaseRestoreRowState(
        key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed,
                                     "Selection changed; prepare the restore again", std::nullopt});
    self->context_.statusText.set("Database restore selection changed");
    co_return;
  }
  // The phase stays "preparing" while the plan waits for an answer. That keeps the row active,
  // blocks further restore requests and is the phase runConfirmedDatabaseRestore expects to find.
  self->setDatabaseRestoreRowState(
      key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing, "Ready for confirmation", std::nullopt});
  // The confirmation has its own identifier, so a later confirm can be matched to exactly this
  // plan and not just to this row.
  self->databaseRestoreToConfirm.set(
      DatabaseRestoreConfirmation{makeUUID(), key, projectName, std::move(request), std::move(*outcome)});
  self->context_.statusText.set("Database restore needs confirmation");
}

bool DatabaseController::isCurrentDatabaseRestoreRequest(const DatabaseRestoreRequest& request,
                                                         const DatabaseRestoreRowKey& key) const {
  // The first row with the key decides the answer. If the project is no longer listed, the loop
  // ends without a match and the request counts as outdated.
  for (const auto& entry : neighbours_.overviewIDEs()) {
    if (DatabaseRestoreRowKey(entry.projectRoot()) != key) continue;
    const std::string application(
        text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
    const std::string environment(text::trim(
        entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), application).value_or("")));
    const std::string backupPath(text::trim(databaseRestoreBackupPath(entry)));
    // Restore support is tested again, because a refresh may have changed the environment's
    // capability while the names stayed the same.
    return application == request.applicationName && environment == request.environment &&
           backupPath == request.backupPath && restoreSupported(entry, environment);
  }
  return false;
}

// ---- Confirming and restoring ------------------------------------------------------------------------

void DatabaseController::runConfirmedDatabaseRestore(const DatabaseRestoreConfirmation& record) {
  // A copy: the record may be the pending one, which is cleared below.
  const DatabaseRestoreConfirmation confirmation = record;
  const auto& pending = databaseRestoreToConfirm();
  const auto& states = databaseRestoreStates();
  const auto state = states.find(confirmation.rowKey);
  const auto token = confirmation.report.executionConfirmationToken();
  // Everything that was true when the plan was offered must still hold: same pending record, row
  // still preparing, report still matching the request, selection unchanged and a token present.
  // The end check on the iterator has to stay ahead of the phase test that dereferences it.
  const bool valid = pending && pending->id == confirmation.id && state != states.end() &&
                     state->second.phase == DatabaseRestoreOperationPhase::preparing &&
                     confirmation.report.isConfirmationPlan() &&
                     confirmation.request.matchesSelectionIdentity(confirmation.report) &&
                     isCurrentDatabaseRestoreRequest(confirmation.request, confirmation.rowKey) && token.has_value();
  if (!valid) {
    // A plan that fails the checks is withdrawn completely: the slot is emptied, the identifier
    // erased and the row marked failed, so the user can prepare again at once.
    databaseRestoreToConfirm.set(std::nullopt);
    databaseRestoreOperationIDs_.erase(confirmation.rowKey);
    setDatabaseRestoreRowState(confirmation.rowKey,
                               DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed,
                                                       "Restore plan expired; prepare it again", std::nullopt});
    context_.refuse("Restore plan expired", "Prepare the database restore again before confirming it.");
    return;
  }
  const auto key = confirmation.rowKey;
  // The restore gets an identifier of its own, which makes anything still carrying the plan's
  // identifier outdated.
  const auto operationID = makeUUID();
  databaseRestoreOperationIDs_.insert_or_assign(key, operationID);
  databaseRestoreToConfirm.set(std::nullopt);
  setDatabaseRestoreRowState(
      key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::restoring, "Restoring database", std::nullopt});
  context_.statusText.set("Restoring database");
  auto request = confirmation.request;
  // Only the mode changes. Project, application, environment and backup file stay those of the
  // confirmed plan, and the token ties this run to it.
  request.mode = DatabaseRestoreRequest::Execute{*token};
  const auto weak = weakSelf(this);
  databaseRestoreTasks_.insert_or_assign(key, tasks_.start([weak, key, operationID, request](TaskHandle task) {
    return databaseRestoreExecutionBody(weak, task, key, operationID, request);
  }));
}

Async<void> DatabaseController::databaseRestoreExecutionBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                                             DatabaseRestoreRowKey key, std::string operationID,
                                                             DatabaseRestoreRequest request) {
  auto run = restoreRunRequest(request, kRestoreExecutionTimeoutSeconds);
  // One decoder per run; chunks arrive on the runner's thread, events are published on the main one.
  auto decoder = std::make_shared<std::pair<std::mutex, DatabaseRestoreProgressStreamDecoder>>();
  MainActor& actor = task->actor();
  // Runs for each piece of stderr output. Decoding happens here under the lock, while row changes
  // are posted to the main actor, where the controller's state is used.
  run.stderrStreamOutput = [&actor, weak, decoder, key, operationID](std::string_view text) {
    std::vector<DatabaseRestoreProgressEvent> events;
    {
      // The lock covers the decoder alone and is released before posting, so the runner's thread
      // does not hold it while it hands over events.
      std::lock_guard hold(decoder->first);
      events = decoder->second.consume(text);
    }
    // A piece of output may complete no event, and then there is nothing to post.
    if (events.empty()) return;
    actor.post([weak, key, operationID, events = std::move(events)] {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& event : events) {
        // Tested before every event, not once per batch. Events that were queued before the run
        // ended must not put a finished row back to "restoring".
        if (!self->isCurrentDatabaseRestoreOperation(key, operationID)) return;
        self->setDatabaseRestoreRowState(
            key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::restoring, event.message, event});
        self->context_.statusText.set("Restoring database: " + std::to_string(event.boundedPercent()) + "%");
      }
    });
  };
  auto result = co_await runEngine(weak, task, std::move(run));
  EngineResult<DatabaseRestoreReport> outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto report = DatabaseRestoreReport::decode(result->stdout); !report) {
    outcome = std::unexpected(EngineCallError(report.error()));
  } else if (!report->isSuccessfulExecution() || !request.matchesSelectionIdentity(*report)) {
    // A command that ends without error is not enough. The report must itself state a successful
    // execution and name the same selection, otherwise the restore is shown as failed.
    outcome = std::unexpected(contractError(kInvalidCompletion));
  } else {
    outcome = std::move(*report);
  }
  auto self = weak.lock();
  // The identifier is not tested yet, because the failure path below does so inside
  // finishDatabaseRestoreFailure and the success path does so right after it.
  if (!self) co_return;
  if (!outcome) {
    // Unlike a cancelled preparation, a cancelled restore is reported as a failure. The engine may
    // already have begun, and no report confirms how it ended.
    if (std::holds_alternative<CancellationError>(outcome.error()))
      self->finishDatabaseRestoreFailure(key, operationID, "Database restore interrupted", "restore-database command",
                                         contractError(kInterrupted));
    else
      self->finishDatabaseRestoreFailure(key, operationID, "Database restore failed", "restore-database command",
                                         outcome.error());
    co_return;
  }
  if (!self->isCurrentDatabaseRestoreOperation(key, operationID)) co_return;
  // Erased before the final state is set, so progress events that are still queued find no
  // matching identifier and are dropped.
  self->databaseRestoreTasks_.erase(key);
  self->databaseRestoreOperationIDs_.erase(key);
  // Blank warnings are removed first, so a report with nothing but blank warnings ends as a plain
  // success.
  std::vector<std::string> warnings;
  for (const auto& warning : outcome->warnings)
    if (const auto trimmed = text::trim(warning); !trimmed.empty()) warnings.emplace_back(trimmed);
  if (warnings.empty()) {
    self->setDatabaseRestoreRowState(key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::succeeded,
                                                                  "Database restored successfully", std::nullopt});
    self->context_.statusText.set("Database restored");
    co_return;
  }
  // The warnings are joined twice, on one line for the row and one per line for the alert. For "A"
  // and "B", the row text ends in "A • B" and the alert shows them on two lines.
  std::string row, alert;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    row += (i ? " \u2022 " : "") + warnings[i];
    alert += (i ? "\n" : "") + warnings[i];
  }
  self->setDatabaseRestoreRowState(key,
                                   DatabaseRestoreRowState{DatabaseRestoreOperationPhase::succeededWithWarnings,
                                                           "Database restored with warnings: " + row, std::nullopt});
  self->context_.statusText.set("Database restored with warnings");
  self->context_.serverActionSafetyAlert.set(
      ServerActionSafetyAlert{makeUUID(), "Database restored with warnings", alert, std::nullopt, false});
}

void DatabaseController::dismissDatabaseRestoreConfirmation() {
  // A copy, because the slot is cleared next and the row key is still needed after that.
  const auto confirmation = databaseRestoreToConfirm();
  if (!confirmation) return;
  databaseRestoreToConfirm.set(std::nullopt);
  databaseRestoreOperationIDs_.erase(confirmation->rowKey);
  // Only a row that is still preparing is cleared, so dismissing cannot wipe the state of a
  // restore that is running or has ended.
  const auto& states = databaseRestoreStates();
  if (const auto state = states.find(confirmation->rowKey);
      state != states.end() && state->second.phase == DatabaseRestoreOperationPhase::preparing)
    setDatabaseRestoreRowState(confirmation->rowKey, std::nullopt);
  context_.statusText.set("Database restore cancelled");
}

// ---- Failures and the guard --------------------------------------------------------------------------

void DatabaseController::finishDatabaseRestoreFailure(const DatabaseRestoreRowKey& key, const std::string& operationID,
                                                      const std::string& title, const std::string& commandName,
                                                      const EngineCallError& error) {
  // An outdated run ends here, without an alert or a change to the row. Both task bodies rely on
  // this for their failures.
  if (!isCurrentDatabaseRestoreOperation(key, operationID)) return;
  databaseRestoreTasks_.erase(key);
  databaseRestoreOperationIDs_.erase(key);
  // A pending confirmation for the same row is withdrawn, since its plan must not stay confirmable
  // next to a failed row. Other rows' confirmations are left alone.
  if (const auto& pending = databaseRestoreToConfirm(); pending && pending->rowKey == key)
    databaseRestoreToConfirm.set(std::nullopt);
  // Built before the row state because the row shows the alert's message; the alert itself is
  // moved away last.
  auto alert = databaseRestoreFailureAlert(title, commandName, error);
  setDatabaseRestoreRowState(
      key, DatabaseRestoreRowState{DatabaseRestoreOperationPhase::failed, alert.message, std::nullopt});
  context_.statusText.set(title);
  context_.serverActionSafetyAlert.set(std::move(alert));
}

ServerActionSafetyAlert DatabaseController::databaseRestoreFailureAlert(const std::string& title,
                                                                        const std::string& commandName,
                                                                        const EngineCallError& error) {
  // A command that ran and exited with an error has a status and stderr to show, so its details
  // come from those. Every other error has only its description.
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
      auto details = CommandFailureDetails::commandFailure(title, commandName, exit->status, exit->stderr);
      return ServerActionSafetyAlert{makeUUID(), details.title, details.summary, std::move(details), false};
    }
  }
  const std::string description(text::trim(describe(error)));
  // With an empty description, the details list no lines and the output field says that nothing
  // was captured, so the alert does not open on an empty box.
  CommandFailureDetails details(
      title, std::nullopt, description, description.empty() ? std::vector<std::string>{} : std::vector{description},
      CommandOutputRetention::bounded(description.empty() ? "No command output was captured." : description));
  return ServerActionSafetyAlert{makeUUID(), title, description, std::move(details), false};
}

bool DatabaseController::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                    const std::optional<std::string>& projectName,
                                                    const std::string& action) {
  // The result tells the caller whether to stop: true means that the alert has been shown and the
  // action must not go ahead. An unknown or inactive row returns false and shows nothing.
  const auto& states = databaseRestoreStates();
  const auto state = states.find(DatabaseRestoreRowKey(projectRoot));
  if (state == states.end() || !state->second.isActive()) return false;
  // A missing name and a blank one both become "this project", which gives "Wait for the database
  // restore for this project to finish."
  const std::string trimmed(projectName ? text::trim(*projectName) : std::string_view());
  const std::string name = trimmed.empty() ? "this project" : trimmed;
  context_.statusText.set("Database restore in progress");
  context_.serverActionSafetyAlert.set(
      ServerActionSafetyAlert{makeUUID(), action + " unavailable",
                              "Wait for the database restore for " + name + " to finish.", std::nullopt, false});
  return true;
}

// ---- The store's cross-concern events ------------------------------------------------------------

void DatabaseController::setDatabaseRestoreStates(std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState> states) {
  // Only the set of active rows is compared, not the whole states. A progress change from 40 to 41
  // percent keeps the row active and so does not disturb the neighbours.
  const auto activeRows = [](const std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState>& rows) {
    std::set<DatabaseRestoreRowKey> active;
    for (const auto& [key, state] : rows)
      if (state.isActive()) active.insert(key);
    return active;
  };
  // Compared before the new map is moved into place; afterwards the old rows would be gone.
  const bool changed = activeRows(databaseRestoreStates_()) != activeRows(states);
  databaseRestoreStates_.set(std::move(states));
  // Sent after the new states are stored, so neighbours that read them in response see the current
  // rows.
  if (changed) neighbours_.databaseRestoreActivityChanged();
}

void DatabaseController::forgetAccessChecks() {
  databaseAccessProbeOperationIDs_.clear();
  databaseAccessStates.set({});
}

void DatabaseController::forgetDeletedProject(const DatabaseRestoreRowKey& key) {
  // The stored maps are replaced only if the project had an entry, which avoids publishing a
  // change when nothing changed.
  if (auto paths = databaseRestoreBackupPaths(); paths.erase(key) > 0) databaseRestoreBackupPaths.set(std::move(paths));
  if (auto states = databaseRestoreStates(); states.erase(key) > 0) setDatabaseRestoreStates(std::move(states));
  // With the identifier gone, a run that is still going can end but can no longer publish to the
  // deleted project's row.
  databaseRestoreOperationIDs_.erase(key);
  databaseRestoreTasks_.erase(key);  // dropped, not cancelled
  if (const auto& pending = databaseRestoreToConfirm(); pending && pending->rowKey == key)
    databaseRestoreToConfirm.set(std::nullopt);
}

}  // namespace velmora::mac
