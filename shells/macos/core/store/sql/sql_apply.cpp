// SQL apply from the app. Preparing: the bundle's scripts are generated again, the engine plans
// exactly what would run, and the verified plan waits for the user's approval. Running: the
// approved digest is handed to a detached engine, which the controller then only follows through the
// engine's status records, every second while a job is active. The app never opens the database.

#include <algorithm>
#include <cmath>

#include "overview/overview_process_grouping.hpp"
#include "runner/command_catalog.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/sql/sql_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The plan call gets 120 seconds, while the status and cancel calls get 20. Generation commands
// use neither value: they run under the bundle's own timeout.
constexpr double kSQLApplyPlanTimeoutSeconds = 120;
constexpr double kSQLApplyStatusTimeoutSeconds = 20;
// This is 256 × 1024. It caps stderr for each engine call made through runSQLApplyEngineCommand,
// and also stdout for generation commands, whose output is not decoded here.
constexpr std::int64_t kSQLApplyCaptureLimit = 262'144;
const std::string kNoScripts = "No scripts apply to the current database schema.";
const std::string kInvalidApprovalPlan = "Engine returned an invalid SQL approval plan.";

// Wraps a plain text in the engine's error type, so failures found by the app itself (no scripts,
// an unusable plan, a failed launch) take the same path to an alert as those reported by an engine
// run.
EngineCallError messageError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// The catalog is fixed; building it anew (every step's argument lists) for each row of each status
// pass was most of what a pass cost the app besides the engine run itself.
const std::vector<SQLGenerationCommandBundle>& sqlApplyCatalogBundles() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // callers may keep references to its elements.
  static const std::vector<SQLGenerationCommandBundle> bundles = CommandCatalog::sqlGenerationBundles();
  return bundles;
}

// The mode strings in catalog order. A status pass and forgetDeletedProject both walk this list to
// form job keys, so a job whose mode is not in the catalog would be reached by neither.
const std::vector<std::string>& sqlApplyCatalogModes() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> out;
    for (const auto& bundle : sqlApplyCatalogBundles()) out.push_back(bundle.sqlApplyBundleID());
    return out;
  }();
  return modes;
}

}  // namespace

// The root is trimmed here, so " /work/a " and "/work/a" give the same key. The NUL between root
// and mode cannot occur in a path, which keeps the two parts from running together: root "/a" with
// mode "bc" can never equal root "/ab" with mode "c".
std::string SqlController::sqlApplyJobKey(std::string_view projectRoot, std::string_view bundleMode) {
  std::string key(text::trim(projectRoot));
  key += '\0';
  key += bundleMode;
  return key;
}

// Accepts a bundle only if its id is in the catalog; otherwise it tells the user and returns
// false. Callers put it last in their chain of checks, so its alert is raised only when nothing
// before it has blocked the action.
bool SqlController::validateSQLBundle(const SQLGenerationCommandBundle& bundle) {
  for (const auto& known : sqlApplyCatalogBundles())
    if (known.id == bundle.id) return true;
  context_.refuse("Command unavailable", bundle.title + " is not available as an IDE row action.");
  return false;
}

// One preparation runs at a time across all rows, so a single published key is enough to tell
// which row shows the progress.
bool SqlController::isPreparingIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle,
                                                  const IdeDiscoveryEntry& entry) const {
  const auto& key = sqlApplyPreparationKey();
  return key && *key == sqlBundleRowKey(bundle, entry);
}

// True when any mode's job is active for the entry's project. Roots are compared through
// DatabaseRestoreRowKey and not as raw strings, so this match follows the same row identity that
// database restores use.
bool SqlController::hasActiveSQLApply(const IdeDiscoveryEntry& entry) const {
  const DatabaseRestoreRowKey row(entry.projectRoot());
  return std::ranges::any_of(sqlApplyStatuses(), [&](const auto& item) {
    return isActive(item.second.phase) && DatabaseRestoreRowKey(item.second.projectRoot) == row;
  });
}

// Returns a copy of the record, or nothing when no job is tracked. The lookup needs the same root
// and mode that formed the key when the record was stored.
std::optional<SQLApplyJobStatus> SqlController::sqlApplyStatus(const SQLGenerationCommandBundle& bundle,
                                                               const IdeDiscoveryEntry& entry) const {
  const auto& statuses = sqlApplyStatuses();
  const auto found = statuses.find(sqlApplyJobKey(entry.projectRoot(), bundle.sqlApplyBundleID()));
  if (found == statuses.end()) return std::nullopt;
  return found->second;
}

bool SqlController::hasActiveSQLApplyStatuses() const {
  return std::ranges::any_of(sqlApplyStatuses(), [](const auto& item) { return isActive(item.second.phase); });
}

// ---- Preparing the approval -------------------------------------------------------------------------

void SqlController::runIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                                          const std::string& configPath) {
  // A running command makes this a silent no-op, whereas the checks below end in a refusal the
  // user can see or in a neighbour's own block.
  if (neighbours_.isRunning()) return;
  const std::string action = "Run SQL";
  // The chain stops at the first check that blocks, so a later one does not run on top of it.
  // Pending saves block because the plan is built from the selected Application and environment,
  // which such a save may still be changing.
  if (neighbours_.blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action) ||
      neighbours_.blockPendingEnvironmentSave(entry) || neighbours_.blockPendingApplicationPortSave(entry) ||
      !validateSQLBundle(bundle))
    return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto [preferred, selectedEnvironment] = selectedApplicationAndEnvironment(entry);
  const std::string application(text::trim(preferred));
  // The selection must also be among the Applications the entry offers now; one that is merely
  // non-empty, for instance left from an earlier discovery, is refused.
  const auto& selectable = entry.selectableApplications();
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end()) {
    context_.refuse("Application required",
                    "Choose an Application before applying SQL for " + entry.displayName() + ".");
    return;
  }
  const std::string environment(text::trim(selectedEnvironment));
  if (environment.empty()) {
    context_.refuse("Environment required",
                    "Choose an environment before applying SQL for " + entry.displayName() + ".");
    return;
  }
  if (!neighbours_.requireCleanupSQLCapability(entry, environment, action)) return;
  // The capability is dereferenced without a test, so requireCleanupSQLCapability above has to
  // stay ahead of this line.
  const auto backend = entry.databaseCapability(environment)->backend;
  const auto mode = bundle.sqlApplyBundleID();
  const auto jobKey = sqlApplyJobKey(root, mode);
  const auto& statuses = sqlApplyStatuses();
  // A second run of the same bundle on the same project is ignored while its job is active. A
  // finished or failed record does not block; it is erased further down.
  if (const auto job = statuses.find(jobKey); job != statuses.end() && isActive(job->second.phase)) return;
  // Holds for the whole controller and not just this row: while one plan is being prepared or
  // waits for approval, no other preparation starts. finishSQLApplyPreparation relies on this when
  // it clears the single task, operation id and row key.
  if (sqlApplyPlanTask_ || sqlApplyToConfirm()) return;
  const auto outputDirectory = bundle.outputDirectory(root);
  if (!outputDirectory) {
    context_.refuse("Output path unavailable",
                    "The project root cannot be used to derive sql_scripts/" + bundle.outputDirectoryName + ".");
    return;
  }
  // Stays empty for SQL Server. For H2 it is set or the method has returned, which is why the H2
  // case below can dereference it.
  std::optional<std::string> java;
  if (backend == IdeDiscoveryDatabaseBackend::h2File) {
    java = neighbours_.requireH2JavaExecutablePath(entry, action);
    if (!java) return;
  }
  if (!neighbours_.requireLiveDatabaseAccess(entry, action)) return;
  const auto config = neighbours_.effectiveConfigPath(configPath);
  // The two empty braces are the generation commands and the plan command, filled in below once
  // the backend is known. The closing UUID is the operation id by which a late result is told from
  // the current one.
  SQLApplyPreparation preparation{bundle,
                                  entry,
                                  sqlBundleRowKey(bundle, entry),
                                  jobKey,
                                  root,
                                  application,
                                  environment,
                                  *outputDirectory,
                                  backend,
                                  {},
                                  {},
                                  makeUUID()};
  switch (backend) {
    case IdeDiscoveryDatabaseBackend::h2File:
      preparation.generationCommands = {bundle.buildH2BundleCommand(root, application, environment, *java)};
      break;
    case IdeDiscoveryDatabaseBackend::sqlServer:
      // The order matters: the first command produces the schema snapshot, and the second is given
      // that snapshot's path. prepareSQLApplyPlan runs them one after the other and stops at the
      // first failure.
      preparation.generationCommands = {
          bundle.buildSchemaSnapshotCommand(root, application, environment, config),
          bundle.buildSQLServerBundleCommand(root, config, bundle.schemaSnapshotPath(root))};
      break;
    // Leaves before anything is published, so an unsupported backend changes neither the row nor
    // the status text.
    case IdeDiscoveryDatabaseBackend::unsupported:
      return;
  }
  preparation.planCommand = SQLApplyCommands::plan(root, application, environment, mode, config, java);

  // From here on the state is published. The operation id is set before the task starts, because
  // finishSQLApplyPreparation drops each result whose id is not the stored one.
  sqlApplyPlanOperationID_ = preparation.operationID;
  sqlApplyPreparationKey.set(preparation.rowKey);
  auto generations = sqlGenerationStates();
  // The row's earlier generation result and job record are removed, so an old outcome is not shown
  // beside the new preparation. Each map is published only if something was erased, which spares
  // the observers an empty change.
  if (generations.erase(preparation.rowKey) > 0) sqlGenerationStates.set(std::move(generations));
  auto jobs = sqlApplyStatuses();
  if (jobs.erase(jobKey) > 0) sqlApplyStatuses.set(std::move(jobs));
  context_.statusText.set("Preparing SQL approval");
  const auto weak = weakSelf(this);
  sqlApplyPlanTask_ = tasks_.start([weak, preparation = std::move(preparation)](TaskHandle task) {
    return sqlApplyPreparationBody(weak, task, preparation);
  });
}

// The shared way to the engine for generation, plan, status and cancel calls. Callers that decode
// stdout pass no limit for it, since a document cut short could not be decoded; stderr is capped
// in each case.
Async<EngineResult<EngineCommandResult>> SqlController::runSQLApplyEngineCommand(
    TaskHandle task, std::vector<std::string> arguments, double timeoutSeconds,
    std::optional<std::int64_t> stdoutLimit) {
  auto request = StoreContext::engineRunRequest(std::move(arguments), timeoutSeconds);
  request.stdoutCaptureLimit = stdoutLimit;
  request.stderrCaptureLimit = kSQLApplyCaptureLimit;
  return context_.runEngine(std::move(task), std::move(request));
}

// Runs generation, then the plan, then the checks on the plan. An empty result means the
// controller is gone and there is nobody to report to; any other end carries the plan or an error,
// along with the stage that failed, which decides how finishSQLApplyPreparation presents it.
Async<std::optional<SqlController::SQLApplyPreparationOutcome>> SqlController::prepareSQLApplyPlan(
    std::weak_ptr<SqlController> weak, TaskHandle task, const SQLApplyPreparation& preparation) {
  const auto failed = [](EngineCallError error, SQLApplyPreparationFailure failure) {
    return SQLApplyPreparationOutcome{std::unexpected(std::move(error)), failure};
  };
  for (const auto& command : preparation.generationCommands) {
    // The controller is locked anew for each command and let go between them, but held while a
    // command is awaited, since the call runs on its context.
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    auto generated = co_await self->runSQLApplyEngineCommand(task, command, preparation.bundle.timeoutSeconds,
                                                             kSQLApplyCaptureLimit);
    if (!generated) co_return failed(generated.error(), SQLApplyPreparationFailure::generation);
  }
  std::vector<std::string> expected;
  for (const auto& step : preparation.bundle.steps) expected.push_back(step.outputFileName);
  // Commands can succeed and still leave nothing to run. The expected file names come from the
  // bundle's steps, and at least one must be present; for a bundle of five steps, one script is
  // enough and zero ends the preparation before a plan is asked for.
  if (generatedSQLScriptCount(preparation.outputDirectory, expected) < 1)
    co_return failed(messageError(kNoScripts), SQLApplyPreparationFailure::generation);
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto planned =
      co_await self->runSQLApplyEngineCommand(task, preparation.planCommand, kSQLApplyPlanTimeoutSeconds, std::nullopt);
  if (!planned) co_return failed(planned.error(), SQLApplyPreparationFailure::plan);
  auto plan = SQLApplyPlan::decode(planned->stdout);
  if (!plan) co_return failed(EngineCallError(plan.error()), SQLApplyPreparationFailure::plan);
  self = weak.lock();
  if (!self) co_return std::nullopt;
  // now() is in seconds and the plan's expiry in milliseconds: 1700.2509 becomes 1700250. Flooring
  // never puts the time ahead of the clock.
  const auto nowMs = static_cast<std::uint64_t>(std::floor(self->context_.now() * 1000));
  const bool bound = preparation.backend == IdeDiscoveryDatabaseBackend::sqlServer ? plan->hasValidMSSQLV3Binding()
                                                                                   : plan->hasValidH2V4Binding();
  // The plan must echo the very request that was made: root, Application, environment and bundle.
  // It also needs the binding that fits the backend, at least one script and a digest of 64
  // characters. A plan whose expiry equals the current millisecond already counts as expired.
  if (!bound || plan->projectRoot != preparation.projectRoot || plan->applicationName != preparation.applicationName ||
      plan->environment != preparation.environment || plan->bundle != preparation.bundle.sqlApplyBundleID() ||
      plan->scripts.empty() || plan->approvalDigest.size() != 64 || nowMs >= plan->expiresAtUnixMs)
    co_return failed(messageError(kInvalidApprovalPlan), SQLApplyPreparationFailure::plan);
  // The failure stage is read only when the plan is an error, so the value given here has no
  // effect.
  co_return SQLApplyPreparationOutcome{std::move(*plan), SQLApplyPreparationFailure::plan};
}

Async<void> SqlController::sqlApplyPreparationBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                                   SQLApplyPreparation preparation) {
  // The preparation is passed on by reference and stays valid across the awaits because this
  // coroutine holds its own copy as a parameter.
  auto outcome = co_await prepareSQLApplyPlan(weak, task, preparation);
  if (!outcome) co_return;
  if (auto self = weak.lock()) self->finishSQLApplyPreparation(preparation, outcome->plan, outcome->failure);
}

// Ends a preparation in one of five ways: a confirmation to approve, a changed selection, a
// cancellation, a generation failure or a plan failure. Only the plan failure leaves a failed job
// record on the row.
void SqlController::finishSQLApplyPreparation(const SQLApplyPreparation& preparation,
                                              const EngineResult<SQLApplyPlan>& plan,
                                              SQLApplyPreparationFailure failure) {
  // A result from an operation that has been replaced, or forgotten when monitoring stopped, must
  // not touch the state of a newer one. The handle and id are cleared next, so a new preparation
  // can start whatever the outcome.
  if (sqlApplyPlanOperationID_ != preparation.operationID) return;
  sqlApplyPlanTask_.reset();
  sqlApplyPlanOperationID_.reset();
  if (sqlApplyPreparationKey() == preparation.rowKey) sqlApplyPreparationKey.set(std::nullopt);
  if (plan) {
    const auto& entry = preparation.entry;
    // The selection is read again because the user can change it while the engine works. A plan
    // made for one environment must not be offered for approval under another.
    const auto [application, environment] = selectedApplicationAndEnvironment(entry);
    if (application != preparation.applicationName || environment != preparation.environment) {
      context_.statusText.set("SQL selection changed");
      context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
          makeUUID(), "SQL approval expired", "Application or environment changed. Prepare the SQL plan again.",
          std::nullopt, false});
      return;
    }
    sqlApplyToConfirm.set(SQLApplyConfirmation{makeUUID(), preparation.bundle, entry, preparation.projectRoot,
                                               preparation.applicationName, preparation.environment, *plan});
    context_.statusText.set("SQL Apply needs confirmation");
    return;
  }
  // Cancelling is not treated as a failure: there is no alert and no failed record, only the
  // status text.
  if (std::holds_alternative<CancellationError>(plan.error())) {
    context_.statusText.set("SQL approval cancelled");
    return;
  }
  if (failure == SQLApplyPreparationFailure::generation) {
    context_.presentFailure(
        commandExecutionFailureAlert(plan.error(), "SQL preparation failed", "SQL bundle generation"),
        "SQL preparation failed");
    return;
  }
  // A failed plan is kept as a job record under the job key, so the row goes on showing it after
  // the alert is closed. It has a completion time but no start time, since no job ever ran.
  SQLApplyJobStatus failed;
  failed.projectRoot = preparation.projectRoot;
  failed.bundle = preparation.bundle.sqlApplyBundleID();
  failed.phase = SQLApplyJobPhase::failed;
  failed.applicationName = preparation.applicationName;
  failed.environment = preparation.environment;
  failed.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
  failed.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
  failed.message = "SQL approval preparation failed";
  auto statuses = sqlApplyStatuses();
  statuses.insert_or_assign(preparation.jobKey, std::move(failed));
  sqlApplyStatuses.set(std::move(statuses));
  context_.presentFailure(commandExecutionFailureAlert(plan.error(), "SQL approval failed", "plan-sql-bundle command"),
                          "SQL approval failed");
}

// ---- Running the approved plan ----------------------------------------------------------------------

void SqlController::runConfirmedSQLApply(const SQLApplyConfirmation& record) {
  // A copy: the record may be the pending one, which is cleared below.
  const SQLApplyConfirmation confirmation = record;
  const auto& entry = confirmation.ide;
  const auto& plan = confirmation.plan;
  const auto mode = confirmation.bundle.sqlApplyBundleID();
  const auto capability = entry.databaseCapability(confirmation.environment);
  // This is a reference to the published value, so the id comparison below must come before the
  // pending confirmation is cleared.
  const auto& pending = sqlApplyToConfirm();
  const auto nowMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
  const auto [application, environment] = selectedApplicationAndEnvironment(entry);
  // Everything is checked again at the moment of approval, as the dialog may have stood open for
  // long. The record must be the one still pending, the plan unexpired and the selection
  // unchanged. The capability test comes first because the last term and the switch dereference
  // it.
  bool valid = capability && pending && pending->id == confirmation.id && nowMs < plan.expiresAtUnixMs &&
               plan.projectRoot == confirmation.projectRoot && plan.applicationName == confirmation.applicationName &&
               plan.environment == confirmation.environment && plan.bundle == mode &&
               application == confirmation.applicationName && environment == confirmation.environment &&
               capability->cleanupSQLSupported;
  if (valid) {
    switch (capability->backend) {
      case IdeDiscoveryDatabaseBackend::sqlServer:
        valid = plan.hasValidMSSQLV3Binding();
        break;
      case IdeDiscoveryDatabaseBackend::h2File:
        valid = plan.hasValidH2V4Binding();
        break;
      case IdeDiscoveryDatabaseBackend::unsupported:
        valid = false;
        break;
    }
  }
  // The pending confirmation is dropped as well, so the same plan cannot be tried again and a new
  // one has to be prepared.
  if (!valid) {
    sqlApplyToConfirm.set(std::nullopt);
    context_.serverActionSafetyAlert.set(
        ServerActionSafetyAlert{makeUUID(), "SQL approval expired",
                                "Prepare and review the SQL plan again before running it.", std::nullopt, false});
    return;
  }
  const auto jobKey = sqlApplyJobKey(entry.projectRoot(), mode);
  // The approved digest and the executable paths are taken from the plan and not looked up anew,
  // so the engine is started with what the user approved: Java and the jar for H2, the executor
  // for SQL Server.
  const auto arguments = capability->backend == IdeDiscoveryDatabaseBackend::h2File
                             ? SQLApplyCommands::applyH2(confirmation.projectRoot, confirmation.applicationName,
                                                         confirmation.environment, mode, plan.approvalDigest,
                                                         plan.h2->java.canonicalPath, plan.h2->jar.canonicalPath)
                             : SQLApplyCommands::applySQLServer(confirmation.projectRoot, confirmation.applicationName,
                                                                confirmation.environment, mode, plan.approvalDigest,
                                                                plan.executor.canonicalPath);
  // Cleared before the launch, so a repeated confirmation finds nothing pending and is refused by
  // the check above.
  sqlApplyToConfirm.set(std::nullopt);
  SQLApplyJobStatus status;
  status.projectRoot = confirmation.projectRoot;
  status.bundle = mode;
  status.phase = SQLApplyJobPhase::running;
  status.applicationName = confirmation.applicationName;
  status.environment = confirmation.environment;
  status.startedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
  status.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
  status.message = "Starting approved SQL snapshot";
  auto statuses = sqlApplyStatuses();
  // The running record is stored before the engine has written any status. It shows the start at
  // once, and it is also what makes reconcileSQLApplyStatusPolling see an active job and begin to
  // poll.
  statuses.insert_or_assign(jobKey, status);
  sqlApplyStatuses.set(std::move(statuses));
  context_.statusText.set("SQL Apply started");
  // If the launch fails, the record just stored is overwritten under the same key. The start time
  // is removed because nothing ran, and the phase becomes failed, so the job no longer counts as
  // active.
  if (auto launched = context_.launchDetachedEngine(arguments); !launched) {
    status.phase = SQLApplyJobPhase::failed;
    status.startedAtUnixMs.reset();
    status.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
    status.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(context_.now() * 1000));
    status.message = "Approved SQL snapshot could not be started";
    // Read again from the published state, because the local map was moved away when the running
    // record was set.
    statuses = sqlApplyStatuses();
    statuses.insert_or_assign(jobKey, status);
    sqlApplyStatuses.set(std::move(statuses));
    auto alert =
        commandExecutionFailureAlert(messageError(launched.error()), "SQL Apply failed", "apply-sql-bundle command");
    context_.statusText.set("SQL Apply failed");
    reconcileSQLApplyStatusPolling();
    // The output text is taken from the alert before the alert is moved into the published state;
    // swapping these two lines would read a moved-from alert.
    context_.output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    context_.serverActionSafetyAlert.set(std::move(alert));
    return;
  }
  reconcileSQLApplyStatusPolling();
  const auto weak = weakSelf(this);
  const auto runID = makeUUID();
  // Each launch gets its own entry under a fresh id, so launches for several projects can overlap
  // and each refresh removes only itself when it is done.
  sqlApplyLaunchRefreshTasks_.insert_or_assign(
      runID, tasks_.start([weak, bundle = confirmation.bundle, entry, runID](TaskHandle task) {
        return sqlApplyLaunchRefreshBody(weak, task, bundle, entry, runID);
      }));
}

// ---- Following the job ------------------------------------------------------------------------------

EngineResult<SQLApplyJobStatus> SqlController::decodeSQLApplyStatus(std::string_view output) {
  auto status = decodeDocument(output, SQLApplyJobStatus::decode);
  if (!status) return std::unexpected(EngineCallError(status.error()));
  return std::move(*status);
}

Async<void> SqlController::refreshSQLApplyStatus(TaskHandle task, SQLGenerationCommandBundle bundle,
                                                 IdeDiscoveryEntry entry) {
  co_await refreshSQLApplyStatusOf(std::move(task), std::string(text::trim(entry.projectRoot())),
                                   bundle.sqlApplyBundleID());
}

// Asks the engine for one job's status and stores the answer. The parameters are taken by value
// because the coroutine outlives its caller's arguments, and after the await the controller is
// reached only through the weak pointer.
Async<void> SqlController::refreshSQLApplyStatusOf(TaskHandle task, std::string root, std::string mode) {
  if (root.empty()) co_return;
  const auto jobKey = sqlApplyJobKey(root, mode);
  const auto weak = weakSelf(this);
  auto result = co_await runSQLApplyEngineCommand(task, SQLApplyCommands::status(root, mode),
                                                  kSQLApplyStatusTimeoutSeconds, std::nullopt);
  auto self = weak.lock();
  if (!self) co_return;
  auto status = result ? self->decodeSQLApplyStatusReply(jobKey, std::move(result->stdout))
                       : EngineResult<SQLApplyJobStatus>(std::unexpected(result.error()));
  if (status) {
    self->storeSQLApplyStatus(*status, jobKey);
    co_return;
  }
  // The map is read after the await, since other tasks may have changed it meanwhile. A failed
  // status call is recorded only over a job still tracked as active; for a finished or untracked
  // job it changes nothing, so a full refresh does not create failures for projects that never ran
  // SQL.
  auto statuses = self->sqlApplyStatuses();
  const auto tracked = statuses.find(jobKey);
  if (tracked == statuses.end() || !isActive(tracked->second.phase)) co_return;
  SQLApplyJobStatus failed;
  failed.projectRoot = root;
  failed.bundle = mode;
  failed.phase = SQLApplyJobPhase::failed;
  failed.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(self->context_.now() * 1000));
  failed.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(self->context_.now() * 1000));
  failed.message = describe(status.error());
  tracked->second = std::move(failed);
  self->sqlApplyStatuses.set(std::move(statuses));
  self->reconcileSQLApplyStatusPolling();
}

// A running job answers with the same bytes pass after pass until it moves on, and the same bytes
// decode to the same record: the last reply under each job key is kept beside its record. A job
// the engine no longer knows leaves nothing behind.
EngineResult<SQLApplyJobStatus> SqlController::decodeSQLApplyStatusReply(const std::string& jobKey,
                                                                         std::string output) {
  auto& replies = sqlApplyStatusReplies_;
  if (const auto held = replies.find(jobKey); held != replies.end() && held->second.first == output)
    return held->second.second;
  auto status = decodeSQLApplyStatus(output);
  if (status && status->phase != SQLApplyJobPhase::notFound)
    replies.insert_or_assign(jobKey, std::pair{std::move(output), *status});
  else
    replies.erase(jobKey);
  return status;
}

// Stores a decoded status under the key made from its own root and bundle. The fallback key is the
// one the job was asked for under; the two can differ when the engine reports the root in another
// spelling, and then the record moves to its own key. Each path ends by reconciling the polling,
// as the phase may have changed.
void SqlController::storeSQLApplyStatus(const SQLApplyJobStatus& status, const std::string& fallbackKey) {
  const auto ownKey = sqlApplyJobKey(status.projectRoot, status.bundle);
  // A poll that brings nothing new publishes nothing (the views would redraw every second), and
  // the usual reply of a running job, the record already held, is found so without copying them all.
  const auto& current = sqlApplyStatuses();
  // For a job the engine does not know, unchanged means that neither key holds a record. Otherwise
  // it means that the held record is equal and that no leftover sits under a differing fallback
  // key; such a leftover has to be erased even if the record itself is the same.
  const bool unchanged = status.phase == SQLApplyJobPhase::notFound
                             ? !current.contains(fallbackKey) && !current.contains(ownKey)
                             : (ownKey == fallbackKey || !current.contains(fallbackKey)) && [&] {
                                 const auto held = current.find(ownKey);
                                 return held != current.end() && held->second == status;
                               }();
  if (unchanged) {
    reconcileSQLApplyStatusPolling();
    return;
  }
  auto statuses = current;
  if (status.phase == SQLApplyJobPhase::notFound) {
    statuses.erase(fallbackKey);
    statuses.erase(ownKey);
  } else {
    statuses.insert_or_assign(ownKey, status);
    // Without this the job would be listed twice, and an active record left under the old key
    // would keep the polling alive.
    if (ownKey != fallbackKey) statuses.erase(fallbackKey);
  }
  sqlApplyStatuses.set(std::move(statuses));
  reconcileSQLApplyStatusPolling();
}

// Walks each root with each catalog mode, one engine call at a time. With includeInactive unset,
// only jobs tracked as active are asked for; with it set, three roots and four modes make twelve
// calls, which also finds jobs the app has no record of.
Async<void> SqlController::refreshSQLApplyStatuses(TaskHandle task, std::vector<std::string> roots,
                                                   bool includeInactive) {
  // Only one pass runs at a time, shared by the polling and the full refresh. A caller that
  // arrives during a pass returns at once without asking anything.
  if (isSQLApplyStatusBusy_) co_return;
  isSQLApplyStatusBusy_ = true;
  const auto weak = weakSelf(this);
  for (const auto& root : roots) {
    for (const auto& mode : sqlApplyCatalogModes()) {
      auto self = weak.lock();
      if (!self) co_return;
      // Checked before each call, so a stop takes effect between two jobs. The flag has to be
      // cleared on this exit too, or no later pass would ever start.
      if (task->isCancelled() || !self->neighbours_.monitoringDesiredActive()) {
        self->isSQLApplyStatusBusy_ = false;
        co_return;
      }
      // Looked up again on each round, because the await below lets other tasks change the
      // statuses.
      const auto& statuses = self->sqlApplyStatuses();
      const auto tracked = statuses.find(sqlApplyJobKey(root, mode));
      const bool active = tracked != statuses.end() && isActive(tracked->second.phase);
      if (active || includeInactive) co_await self->refreshSQLApplyStatusOf(task, root, mode);
    }
  }
  if (auto self = weak.lock()) self->isSQLApplyStatusBusy_ = false;
}

// The overview's rows are discovery's rows with the user's names over them: the same rows, in the
// same order, with the same roots. Only the roots matter to a status run, and the names cost a text
// segmentation per row on every pass.
std::vector<std::string> SqlController::sqlApplyOverviewRowRoots() const {
  std::vector<std::string> roots;
  const auto& entries = neighbours_.ideDiscoveryEntries();
  roots.reserve(entries.size());
  for (const auto& entry : entries) roots.emplace_back(text::trim(entry.projectRoot()));
  return roots;
}

// Brings the polling in line with the state, and may be called at any time: it starts polling when
// monitoring is wanted and a job is active, and otherwise stops it.
void SqlController::reconcileSQLApplyStatusPolling() {
  if (neighbours_.monitoringDesiredActive()) {
    if (hasActiveSQLApplyStatuses()) {
      startSQLApplyStatusPollingIfNeeded();
      return;
    }
    // A pass stores its results through storeSQLApplyStatus, which calls back here. Without this
    // line, the pass that sees the last active job finish would cancel its own task before
    // reaching the remaining rows. The polling body reconciles again once the pass is over.
    if (isSQLApplyStatusBusy_) return;
  }
  if (sqlApplyStatusTask_) sqlApplyStatusTask_->cancel();
  sqlApplyStatusTask_.reset();
}

void SqlController::startSQLApplyStatusPollingIfNeeded() {
  // An existing task is left alone, so repeated calls do not add pollers. The new id belongs to
  // this run and lets its body tell later whether the stored handle is still its own.
  if (sqlApplyStatusTask_) return;
  sqlApplyStatusPollingID_ = makeUUID();
  const auto weak = weakSelf(this);
  sqlApplyStatusTask_ = tasks_.start(
      [weak, id = sqlApplyStatusPollingID_](TaskHandle task) { return sqlApplyStatusPollingBody(weak, task, id); });
}

Async<void> SqlController::sqlApplyStatusPollingBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                                     std::string pollingID) {
  for (;;) {
    auto self = weak.lock();
    if (task->isCancelled() || !self) break;
    // While monitoring is not wanted the engine is not asked, but the loop stays as long as a job
    // is active and its task is not cancelled.
    if (self->neighbours_.monitoringDesiredActive()) {
      auto roots = self->sqlApplyOverviewRowRoots();
      if (!roots.empty()) co_await self->refreshSQLApplyStatuses(task, std::move(roots), false);
      self->reconcileSQLApplyStatusPolling();
    }
    if (!self->hasActiveSQLApplyStatuses()) break;
    // The strong reference is given up before the sleep, so a waiting poller does not keep the
    // controller alive. The sleep's result is ignored because the top of the loop checks for
    // cancellation and for a released controller.
    self.reset();
    auto slept = sleepFor(task, std::chrono::nanoseconds(1'000'000'000));
    (void)co_await slept;
  }
  // A cancelled run can end after a newer one has started. Comparing ids keeps it from clearing
  // the newer run's handle, which would allow a second poller beside it.
  if (auto self = weak.lock(); self && self->sqlApplyStatusPollingID_ == pollingID) self->sqlApplyStatusTask_.reset();
}

void SqlController::scheduleFullSQLApplyStatusRefresh() {
  // One full refresh at a time: the handle stays set until the body clears it at its end, or until
  // forgetAfterMonitoringStop drops it.
  if (!neighbours_.monitoringDesiredActive() || sqlApplyFullStatusTask_) return;
  const auto weak = weakSelf(this);
  sqlApplyFullStatusTask_ = tasks_.start([weak](TaskHandle task) { return sqlApplyFullRefreshBody(weak, task); });
}

// Coroutine bodies take their state as parameters: a capturing lambda is gone once it has returned
// the coroutine.
Async<void> SqlController::sqlApplyFullRefreshBody(std::weak_ptr<SqlController> weak, TaskHandle task) {
  if (auto self = weak.lock(); self && self->neighbours_.monitoringDesiredActive() && !task->isCancelled()) {
    auto roots = self->sqlApplyOverviewRowRoots();
    if (!roots.empty()) co_await self->refreshSQLApplyStatuses(task, std::move(roots), true);
    self->reconcileSQLApplyStatusPolling();
  }
  if (auto self = weak.lock()) self->sqlApplyFullStatusTask_.reset();
}

Async<void> SqlController::sqlApplyLaunchRefreshBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                                     SQLGenerationCommandBundle bundle, IdeDiscoveryEntry entry,
                                                     std::string runID) {
  // Waits 350 ms so the detached engine has a moment to write its first status, then asks once for
  // this job alone. The call does not go through the pass and its busy flag, so it is made even
  // while a pass is under way.
  auto slept = sleepFor(task, std::chrono::nanoseconds(350'000'000));
  (void)co_await slept;
  if (auto self = weak.lock()) co_await self->refreshSQLApplyStatus(task, std::move(bundle), std::move(entry));
  if (auto self = weak.lock()) self->sqlApplyLaunchRefreshTasks_.erase(runID);
}

// ---- Cancelling -------------------------------------------------------------------------------------

void SqlController::cancelIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) {
  if (neighbours_.blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Cancel SQL") ||
      !validateSQLBundle(bundle))
    return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) return;
  const auto mode = bundle.sqlApplyBundleID();
  // Only the text changes here. The job's record stays as it is until the engine answers, so the
  // polling goes on following it.
  context_.statusText.set("SQL Apply cancelling");
  const auto weak = weakSelf(this);
  (void)tasks_.start([weak, root, mode](TaskHandle task) {
    return sqlApplyCancelBody(weak, task, SQLApplyCommands::cancel(root, mode), sqlApplyJobKey(root, mode));
  });
}

Async<void> SqlController::sqlApplyCancelBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                              std::vector<std::string> arguments, std::string jobKey) {
  // The result type needs an initial value; it is replaced by the engine's answer, or the
  // coroutine returns before it is read.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  if (auto self = weak.lock())
    result = co_await self->runSQLApplyEngineCommand(task, std::move(arguments), kSQLApplyStatusTimeoutSeconds,
                                                     std::nullopt);
  else
    co_return;
  auto self = weak.lock();
  if (!self) co_return;
  auto status =
      result ? decodeSQLApplyStatus(result->stdout) : EngineResult<SQLApplyJobStatus>(std::unexpected(result.error()));
  if (status) {
    // The answer is a status record like that of a poll. It can still name an active phase, in
    // which case the polling follows the job to its end; this is why the text says requested and
    // not cancelled.
    self->storeSQLApplyStatus(*status, jobKey);
    self->context_.statusText.set("SQL Apply cancel requested");
    co_return;
  }
  self->context_.presentFailure(
      commandExecutionFailureAlert(status.error(), "SQL Apply cancel failed", "cancel-sql-apply command"),
      "SQL Apply cancel failed");
}

// ---- The store's cross-concern events ------------------------------------------------------------

void SqlController::cancelForMonitoringStop() {
  for (const auto* task : {&sqlApplyStatusTask_, &sqlApplyFullStatusTask_, &sqlApplyPlanTask_})
    if (*task) (*task)->cancel();
}

// Clearing the operation id makes a preparation that still finishes drop its result, and the fresh
// polling id keeps an old poller from clearing a later one's handle. Job records and a pending
// confirmation are left in place.
void SqlController::forgetAfterMonitoringStop() {
  sqlApplyStatusTask_.reset();
  sqlApplyFullStatusTask_.reset();
  sqlApplyPlanTask_.reset();
  sqlApplyPlanOperationID_.reset();
  sqlApplyPreparationKey.set(std::nullopt);
  sqlApplyStatusPollingID_ = makeUUID();
}

void SqlController::forgetDeletedProject(const std::string& trimmedRoot) {
  auto statuses = sqlApplyStatuses();
  bool changed = false;
  // The erase stands before the "||" so that it runs for each mode. With the operands swapped, the
  // first hit would short-circuit the rest and leave the other modes' records behind.
  for (const auto& mode : sqlApplyCatalogModes())
    changed = statuses.erase(sqlApplyJobKey(trimmedRoot, mode)) > 0 || changed;
  if (changed) sqlApplyStatuses.set(std::move(statuses));
}

// Unlike the stop of monitoring, this also cancels the refreshes waiting after a launch. No state
// is cleared, since the controller itself is going away.
void SqlController::cancelForRelease() {
  for (const auto* task : {&sqlApplyStatusTask_, &sqlApplyFullStatusTask_, &sqlApplyPlanTask_})
    if (*task) (*task)->cancel();
  for (const auto& [id, task] : sqlApplyLaunchRefreshTasks_) task->cancel();
}

}  // namespace velmora::mac
