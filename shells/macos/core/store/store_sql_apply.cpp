// SQL apply from the app. Preparing: the bundle's scripts are generated again, the engine plans
// exactly what would run, and the verified plan waits for the user's approval. Running: the
// approved digest is handed to a detached engine, which the store then only follows through the
// engine's status records, every second while a job is active. The app never opens the database.

#include <algorithm>
#include <cmath>

#include "overview/overview_process_grouping.hpp"
#include "runner/command_catalog.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Takes a bundle from a row's press to a followed engine job, with the store's published values as
// the shared state. runIDEProjectSQLApply checks the row and starts a coroutine that reports to
// finishSQLApplyPreparation, which leaves a confirmation pending; runConfirmedSQLApply accepts
// only that pending confirmation and checks it again before launching. Job records sit under a key
// of root and bundle mode, and whether one of them is active decides if the polling task lives.
// The static coroutine bodies hold the store weakly and lock it again after a wait, and ids tell a
// late finish from the current one.
constexpr double kSQLApplyPlanTimeoutSeconds = 120;
constexpr double kSQLApplyStatusTimeoutSeconds = 20;
constexpr std::int64_t kSQLApplyCaptureLimit = 262'144;
const std::string kNoScripts = "No scripts apply to the current database schema.";
const std::string kInvalidApprovalPlan = "Engine returned an invalid SQL approval plan.";

// Wraps plain text in the engine's error type, so failures found here take the same alert path as
// a failed engine run.
EngineCallError messageError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

// An unconfirmed environment comes back as an empty string, which the preparation treats as a
// missing choice.
std::string confirmedEnvironment(const IdeDiscoveryEntry& entry, const std::optional<std::string>& override,
                                 const std::string& application) {
  return entry.confirmedEnvironmentName(override, application).value_or("");
}

// The catalog is fixed; building it anew (every step's argument lists) for each row of each status
// pass was most of what a pass cost the app besides the engine run itself.
const std::vector<SQLGenerationCommandBundle>& sqlApplyCatalogBundles() {
  static const std::vector<SQLGenerationCommandBundle> bundles = CommandCatalog::sqlGenerationBundles();
  return bundles;
}

// The modes keep the catalog's order, and a status pass walks them in that order for each root.
const std::vector<std::string>& sqlApplyCatalogModes() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> out;
    for (const auto& bundle : sqlApplyCatalogBundles()) out.push_back(bundle.sqlApplyBundleID());
    return out;
  }();
  return modes;
}

}  // namespace

// The NUL between the parts cannot occur in a path, so two different pairs cannot run together:
// without it "/p/a" with "b" would equal "/p/ab" with an empty mode. The root is trimmed here, so
// callers may pass the row's raw text.
std::string AppStore::sqlApplyJobKey(std::string_view projectRoot, std::string_view bundleMode) {
  std::string key(text::trim(projectRoot));
  key += '\0';
  key += bundleMode;
  return key;
}

// Only the id is compared with the catalog. A refusal is shown to the user here, so callers simply
// return on false.
bool AppStore::validateSQLBundle(const SQLGenerationCommandBundle& bundle) {
  for (const auto& known : sqlApplyCatalogBundles())
    if (known.id == bundle.id) return true;
  refuseDatabaseAction("Command unavailable", bundle.title + " is not available as an IDE row action.");
  return false;
}

bool AppStore::isPreparingIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle,
                                             const IdeDiscoveryEntry& entry) const {
  const auto& key = sqlApplyPreparationKey();
  return key && *key == sqlBundleRowKey(bundle, entry);
}

// Roots are compared as DatabaseRestoreRowKey values rather than as raw strings, and a job of one
// bundle counts for the whole row.
bool AppStore::hasActiveSQLApply(const IdeDiscoveryEntry& entry) const {
  const DatabaseRestoreRowKey row(entry.projectRoot());
  return std::ranges::any_of(sqlApplyStatuses(), [&](const auto& item) {
    return isActive(item.second.phase) && DatabaseRestoreRowKey(item.second.projectRoot) == row;
  });
}

std::optional<SQLApplyJobStatus> AppStore::sqlApplyStatus(const SQLGenerationCommandBundle& bundle,
                                                          const IdeDiscoveryEntry& entry) const {
  const auto& statuses = sqlApplyStatuses();
  const auto found = statuses.find(sqlApplyJobKey(entry.projectRoot(), bundle.sqlApplyBundleID()));
  if (found == statuses.end()) return std::nullopt;
  return found->second;
}

bool AppStore::hasActiveSQLApplyStatuses() const {
  return std::ranges::any_of(sqlApplyStatuses(), [](const auto& item) { return isActive(item.second.phase); });
}

// ---- Preparing the approval -------------------------------------------------------------------------

void AppStore::runIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                                     const std::string& configPath) {
  // The checks run before anything is changed, so a refusal leaves the row's earlier results and
  // the job records as they were.
  if (isRunning()) return;
  const std::string action = "Run SQL";
  if (blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action) ||
      blockPendingEnvironmentSave(entry) || blockPendingApplicationPortSave(entry) || !validateSQLBundle(bundle))
    return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    refuseDatabaseAction("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto preferred = entry.preferredApplicationName(selectedApplicationOverride(entry));
  const std::string application(text::trim(preferred));
  const auto& selectable = entry.selectableApplications();
  // A preferred name is not enough: it must also be among the applications this row can select.
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end()) {
    refuseDatabaseAction("Application required",
                         "Choose an Application before applying SQL for " + entry.displayName() + ".");
    return;
  }
  const std::string environment(
      text::trim(confirmedEnvironment(entry, selectedEnvironmentOverride(entry), preferred)));
  if (environment.empty()) {
    refuseDatabaseAction("Environment required",
                         "Choose an environment before applying SQL for " + entry.displayName() + ".");
    return;
  }
  if (!requireCleanupSQLCapability(entry, environment, action)) return;
  // The capability is dereferenced without a test, so the capability check just above has to stay
  // ahead of this line.
  const auto backend = entry.databaseCapability(environment)->backend;
  const auto mode = bundle.sqlApplyBundleID();
  const auto jobKey = sqlApplyJobKey(root, mode);
  const auto& statuses = sqlApplyStatuses();
  // A job already active for this root and mode ends the request without a message. The record may
  // come from a status read as well as from a launch by this store.
  if (const auto job = statuses.find(jobKey); job != statuses.end() && isActive(job->second.phase)) return;
  // One preparation and one pending approval exist at a time across the store, whatever the row.
  // The pending approval must be taken or cleared before the next plan can be made.
  if (sqlApplyPlanTask_ || sqlApplyToConfirm()) return;
  const auto outputDirectory = bundle.outputDirectory(root);
  if (!outputDirectory) {
    refuseDatabaseAction("Output path unavailable", "The project root cannot be used to derive sql_scripts/" +
                                                        bundle.outputDirectoryName + ".");
    return;
  }
  // Java is looked up only for the H2 file backend. The H2 case of the switch below can therefore
  // read it without a test, and for SQL Server the plan command gets no Java path.
  std::optional<std::string> java;
  if (backend == IdeDiscoveryDatabaseBackend::h2File) {
    java = requireH2JavaExecutablePath(entry, action);
    if (!java) return;
  }
  if (!requireLiveDatabaseAccess(entry, action)) return;
  const auto config = effectiveConfigPath(configPath);
  // The two empty lists are the generation commands and the plan command, filled in below. The
  // last value is a new operation id by which the finish recognises its own preparation.
  SQLApplyPreparation preparation{bundle, entry, sqlBundleRowKey(bundle, entry), jobKey, root, application,
                                  environment, *outputDirectory, backend, {}, {}, makeUUID()};
  switch (backend) {
    case IdeDiscoveryDatabaseBackend::h2File:
      preparation.generationCommands = {{"generate-h2-sql-bundle", "--project-root", root, "--application-name",
                                         application, "--env", environment, "--bundle", mode, "--java-path", *java,
                                         "--pretty"}};
      break;
    case IdeDiscoveryDatabaseBackend::sqlServer:
      // The order matters: the bundle command is given the schema snapshot's path, so the snapshot
      // has to be made first. The preparation body runs the list in sequence and stops at the
      // first failure.
      preparation.generationCommands = {
          bundle.buildSchemaSnapshotCommand(root, application, environment, config),
          bundle.buildSQLServerBundleCommand(root, config, bundle.schemaSnapshotPath(root))};
      break;
    case IdeDiscoveryDatabaseBackend::unsupported:
      return;
  }
  auto& plan = preparation.planCommand;
  // The config option goes in front of the subcommand, giving "--config", the path, then
  // "plan-sql-bundle". With an empty config path the command starts at the subcommand.
  if (!config.empty()) plan = {"--config", config};
  plan.insert(plan.end(), {"plan-sql-bundle", "--project-root", root, "--application-name", application, "--env",
                           environment, "--bundle", mode, "--pretty"});
  if (java) plan.insert(plan.end(), {"--java-path", *java});

  // The id is recorded before the task starts, because finishSQLApplyPreparation ignores a result
  // whose id is not the recorded one.
  sqlApplyPlanOperationID_ = preparation.operationID;
  sqlApplyPreparationKey.set(preparation.rowKey);
  auto generations = sqlGenerationStates();
  // The row's earlier generation state and job record are dropped so that old results do not stand
  // beside the new preparation. Each map is published again only if something was erased.
  if (generations.erase(preparation.rowKey) > 0) sqlGenerationStates.set(std::move(generations));
  auto jobs = sqlApplyStatuses();
  if (jobs.erase(jobKey) > 0) sqlApplyStatuses.set(std::move(jobs));
  statusText.set("Preparing SQL approval");
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The task owns a copy of the preparation and only a weak pointer to the store, so waiting for
  // the engine does not by itself depend on the caller's bundle or entry.
  sqlApplyPlanTask_ = startTask(actor_, [weak, preparation = std::move(preparation)](TaskHandle task) {
    return sqlApplyPreparationBody(weak, task, preparation);
  });
}

// Plan, status and cancel replies are decoded as documents, so their callers pass no stdout limit,
// while generation output is kept up to kSQLApplyCaptureLimit. The stderr limit is the same for
// each run.
Async<EngineResult<EngineCommandResult>> AppStore::runSQLApplyEngineCommand(TaskHandle task,
                                                                           std::vector<std::string> arguments,
                                                                           double timeoutSeconds,
                                                                           std::optional<std::int64_t> stdoutLimit) {
  auto request = genericEngineRunRequest("", std::move(arguments), timeoutSeconds);
  request.stdoutCaptureLimit = stdoutLimit;
  request.stderrCaptureLimit = kSQLApplyCaptureLimit;
  co_return co_await runEngineRequest(weak_from_this(), std::move(task), std::move(request));
}

Async<void> AppStore::sqlApplyPreparationBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                              SQLApplyPreparation preparation) {
  EngineResult<SQLApplyPlan> outcome = std::unexpected(EngineCallError(CancellationError{}));
  // Names the stage an error belongs to. It stays at generation until the scripts have been
  // counted and then moves to plan, which decides how the finish reports the error.
  auto failure = SQLApplyPreparationFailure::generation;
  for (const auto& command : preparation.generationCommands) {
    auto store = weak.lock();
    // Leaving without reaching the finish is right only because the store is gone and no state is
    // left to reset. Other exits go through the label below.
    if (!store) co_return;
    auto generated =
        co_await store->runSQLApplyEngineCommand(task, command, preparation.bundle.timeoutSeconds, kSQLApplyCaptureLimit);
    if (!generated) {
      outcome = std::unexpected(generated.error());
      goto finished;
    }
  }
  {
    std::vector<std::string> expected;
    for (const auto& step : preparation.bundle.steps) expected.push_back(step.outputFileName);
    // One script is enough to go on: a bundle of three steps with a count of 1 is planned, a count
    // of 0 stops here. This still counts as a generation failure, since the stage has not moved on
    // yet.
    if (generatedSQLScriptCount(preparation.outputDirectory, expected) < 1) {
      outcome = std::unexpected(messageError(kNoScripts));
      goto finished;
    }
    failure = SQLApplyPreparationFailure::plan;
    auto store = weak.lock();
    if (!store) co_return;
    auto planned = co_await store->runSQLApplyEngineCommand(task, preparation.planCommand, kSQLApplyPlanTimeoutSeconds,
                                                            std::nullopt);
    if (!planned) {
      outcome = std::unexpected(planned.error());
      goto finished;
    }
    auto plan = SQLApplyPlan::decode(planned->stdout);
    if (!plan) {
      outcome = std::unexpected(EngineCallError(plan.error()));
      goto finished;
    }
    store = weak.lock();
    if (!store) co_return;
    // now() is in seconds and the plan's expiry in milliseconds. The product is rounded down, so
    // 12.3456 becomes 12345, and a plan that expires at 12345 is already refused at that moment.
    const auto nowMs = static_cast<std::uint64_t>(std::floor(store->now() * 1000));
    const bool bound = preparation.backend == IdeDiscoveryDatabaseBackend::sqlServer ? plan->hasValidMSSQLV3Binding()
                                                                                     : plan->hasValidH2V4Binding();
    // The plan has to repeat the root, application, environment and bundle that were asked for, so
    // an answer about another target never reaches the confirmation. It also needs at least one
    // script and a digest of exactly 64 characters.
    if (!bound || plan->projectRoot != preparation.projectRoot || plan->applicationName != preparation.applicationName ||
        plan->environment != preparation.environment || plan->bundle != preparation.bundle.sqlApplyBundleID() ||
        plan->scripts.empty() || plan->approvalDigest.size() != 64 || nowMs >= plan->expiresAtUnixMs) {
      outcome = std::unexpected(messageError(kInvalidApprovalPlan));
      goto finished;
    }
    outcome = std::move(*plan);
  }
finished:
  if (auto store = weak.lock()) store->finishSQLApplyPreparation(preparation, outcome, failure);
}

void AppStore::finishSQLApplyPreparation(const SQLApplyPreparation& preparation, const EngineResult<SQLApplyPlan>& plan,
                                         SQLApplyPreparationFailure failure) {
  // A late result of a preparation that is no longer the current one must not touch anything, or
  // it would clear the newer one's task and id.
  if (sqlApplyPlanOperationID_ != preparation.operationID) return;
  // The handle and id are released before the outcome is looked at, so each of the returns below
  // leaves the store ready for another preparation.
  sqlApplyPlanTask_.reset();
  sqlApplyPlanOperationID_.reset();
  if (sqlApplyPreparationKey() == preparation.rowKey) sqlApplyPreparationKey.set(std::nullopt);
  if (plan) {
    const auto& entry = preparation.entry;
    // The selections are read again because the user can change them while the engine works.
    // Preparing for "A" and then choosing "B" drops the finished plan and leaves no confirmation
    // pending.
    const auto application = entry.preferredApplicationName(selectedApplicationOverride(entry));
    const auto environment = confirmedEnvironment(entry, selectedEnvironmentOverride(entry), application);
    if (application != preparation.applicationName || environment != preparation.environment) {
      statusText.set("SQL selection changed");
      serverActionSafetyAlert.set(ServerActionSafetyAlert{
          makeUUID(), "SQL approval expired", "Application or environment changed. Prepare the SQL plan again.",
          std::nullopt, false});
      return;
    }
    sqlApplyToConfirm.set(SQLApplyConfirmation{makeUUID(), preparation.bundle, entry, preparation.projectRoot,
                                               preparation.applicationName, preparation.environment, *plan});
    statusText.set("SQL Apply needs confirmation");
    return;
  }
  // A cancellation shows only in the status text, with no alert and no failed job record.
  if (std::holds_alternative<CancellationError>(plan.error())) {
    statusText.set("SQL approval cancelled");
    return;
  }
  // A generation failure raises an alert but adds no job record, since no plan was reached. A
  // failure at the plan stage goes on to leave a failed record under the job key.
  if (failure == SQLApplyPreparationFailure::generation) {
    presentSQLApplyFailure(commandExecutionFailureAlert(plan.error(), "SQL preparation failed", "SQL bundle generation"),
                           "SQL preparation failed");
    return;
  }
  // The record has a completion time but no start time, because the apply itself was not launched.
  SQLApplyJobStatus failed;
  failed.projectRoot = preparation.projectRoot;
  failed.bundle = preparation.bundle.sqlApplyBundleID();
  failed.phase = SQLApplyJobPhase::failed;
  failed.applicationName = preparation.applicationName;
  failed.environment = preparation.environment;
  failed.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
  failed.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
  failed.message = "SQL approval preparation failed";
  auto statuses = sqlApplyStatuses();
  statuses.insert_or_assign(preparation.jobKey, std::move(failed));
  sqlApplyStatuses.set(std::move(statuses));
  presentSQLApplyFailure(commandExecutionFailureAlert(plan.error(), "SQL approval failed", "plan-sql-bundle command"),
                         "SQL approval failed");
}

void AppStore::presentSQLApplyFailure(ServerActionSafetyAlert alert, const std::string& status) {
  statusText.set(status);
  // The full output is preferred when the alert carries details, otherwise its message is used.
  // This has to come before the alert is moved away on the next line.
  output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
  serverActionSafetyAlert.set(std::move(alert));
}

// ---- Running the approved plan ----------------------------------------------------------------------

void AppStore::runConfirmedSQLApply(const SQLApplyConfirmation& record) {
  // A copy: the record may be the pending one, which is cleared below.
  const SQLApplyConfirmation confirmation = record;
  const auto& entry = confirmation.ide;
  const auto& plan = confirmation.plan;
  const auto mode = confirmation.bundle.sqlApplyBundleID();
  const auto capability = entry.databaseCapability(confirmation.environment);
  const auto& pending = sqlApplyToConfirm();
  const auto nowMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
  const auto application = entry.preferredApplicationName(selectedApplicationOverride(entry));
  const auto environment = confirmedEnvironment(entry, selectedEnvironmentOverride(entry), application);
  // What held when the plan was made is tested again, because the confirmation may have stayed
  // open for some time. The id ties the call to the pending confirmation, and a plan expiring at
  // 5000 is accepted at 4999 and refused at 5000. The capability is tested first, so the later
  // reads of it in this chain and in the switch below see a value.
  bool valid = capability && pending && pending->id == confirmation.id && nowMs < plan.expiresAtUnixMs &&
               plan.projectRoot == confirmation.projectRoot && plan.applicationName == confirmation.applicationName &&
               plan.environment == confirmation.environment && plan.bundle == mode &&
               application == confirmation.applicationName && environment == confirmation.environment &&
               capability->cleanupSQLSupported;
  if (valid) {
    // Each backend has its own form of binding, and the plan must carry the one for the backend
    // the row reports now, not the one it reported during preparation.
    switch (capability->backend) {
      case IdeDiscoveryDatabaseBackend::sqlServer: valid = plan.hasValidMSSQLV3Binding(); break;
      case IdeDiscoveryDatabaseBackend::h2File: valid = plan.hasValidH2V4Binding(); break;
      case IdeDiscoveryDatabaseBackend::unsupported: valid = false; break;
    }
  }
  if (!valid) {
    // The pending confirmation is cleared on refusal too. If it stayed, runIDEProjectSQLApply
    // would return at once and the user could not prepare the new plan the alert asks for.
    sqlApplyToConfirm.set(std::nullopt);
    serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "SQL approval expired", "Prepare and review the SQL plan again before running it.", std::nullopt,
        false});
    return;
  }
  // The key function trims the raw root, so this is the same key under which the preparation
  // looked for an active job.
  const auto jobKey = sqlApplyJobKey(entry.projectRoot(), mode);
  // The engine gets the digest of the approved plan instead of a list of scripts, so the command
  // names what was approved and not merely which bundle to run.
  std::vector<std::string> arguments{"apply-sql-bundle",
                                     "--project-root",
                                     confirmation.projectRoot,
                                     "--application-name",
                                     confirmation.applicationName,
                                     "--env",
                                     confirmation.environment,
                                     "--bundle",
                                     mode,
                                     "--approval-digest",
                                     plan.approvalDigest,
                                     "--pretty"};
  // The tool paths are taken from the approved plan rather than looked up again, so the run is
  // told to use the same executables the plan names.
  if (capability->backend == IdeDiscoveryDatabaseBackend::h2File)
    arguments.insert(arguments.end(),
                     {"--java-path", plan.h2->java.canonicalPath, "--h2-jar-path", plan.h2->jar.canonicalPath});
  else
    arguments.insert(arguments.end(), {"--sqlcmd-path", plan.executor.canonicalPath});
  // Clearing the value also ends what the pending reference pointed at. The code below reads only
  // the copy made at the top.
  sqlApplyToConfirm.set(std::nullopt);
  SQLApplyJobStatus status;
  status.projectRoot = confirmation.projectRoot;
  status.bundle = mode;
  // The record is published as running before the launch, so the row shows an active job at once
  // and a second request for the same root and mode is turned away. Polling also relies on it,
  // since it runs only while an active record exists.
  status.phase = SQLApplyJobPhase::running;
  status.applicationName = confirmation.applicationName;
  status.environment = confirmation.environment;
  status.startedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
  status.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
  status.message = "Starting approved SQL snapshot";
  auto statuses = sqlApplyStatuses();
  statuses.insert_or_assign(jobKey, status);
  sqlApplyStatuses.set(std::move(statuses));
  statusText.set("SQL Apply started");
  // Success means only that the detached process was started. How the apply itself ends is learned
  // from the status records.
  if (auto launched = launchDetachedEngineProcess(arguments); !launched) {
    status.phase = SQLApplyJobPhase::failed;
    // The start time set a moment ago is taken back, because no process ran. The same key is
    // overwritten, so the running record does not remain beside the failed one.
    status.startedAtUnixMs.reset();
    status.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
    status.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(now() * 1000));
    status.message = "Approved SQL snapshot could not be started";
    statuses = sqlApplyStatuses();
    statuses.insert_or_assign(jobKey, status);
    sqlApplyStatuses.set(std::move(statuses));
    auto alert = commandExecutionFailureAlert(messageError(launched.error()), "SQL Apply failed",
                                              "apply-sql-bundle command");
    statusText.set("SQL Apply failed");
    // The failed record is already stored at this point, so polling is not kept alive on behalf of
    // a job that never started.
    reconcileSQLApplyStatusPolling();
    output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    serverActionSafetyAlert.set(std::move(alert));
    return;
  }
  reconcileSQLApplyStatusPolling();
  std::weak_ptr<AppStore> weak = weak_from_this();
  const auto runID = makeUUID();
  // The task is kept under its own run id, so launches close together do not replace each other's
  // handles. The lambda copies the bundle and entry, because the local confirmation is gone when
  // this method returns.
  sqlApplyLaunchRefreshTasks_.insert_or_assign(
      runID, startTask(actor_, [weak, bundle = confirmation.bundle, entry, runID](TaskHandle task) {
        return sqlApplyLaunchRefreshBody(weak, task, bundle, entry, runID);
      }));
}

// ---- Following the job ------------------------------------------------------------------------------

EngineResult<SQLApplyJobStatus> AppStore::decodeSQLApplyStatus(std::string_view output) {
  auto status = decodeDocument(output, SQLApplyJobStatus::decode);
  if (!status) return std::unexpected(EngineCallError(status.error()));
  return std::move(*status);
}

Async<void> AppStore::refreshSQLApplyStatus(TaskHandle task, SQLGenerationCommandBundle bundle, IdeDiscoveryEntry entry) {
  co_await refreshSQLApplyStatusOf(std::move(task), std::string(text::trim(entry.projectRoot())),
                                   bundle.sqlApplyBundleID());
}

// The root and mode are taken by value, since the coroutine still needs them after the wait, when
// a caller's strings might be gone.
Async<void> AppStore::refreshSQLApplyStatusOf(TaskHandle task, std::string root, std::string mode) {
  if (root.empty()) co_return;
  const auto jobKey = sqlApplyJobKey(root, mode);
  std::weak_ptr<AppStore> weak = weak_from_this();
  std::vector<std::string> arguments{"sql-apply-status", "--project-root", root, "--bundle", mode, "--pretty"};
  auto result = co_await runSQLApplyEngineCommand(task, std::move(arguments), kSQLApplyStatusTimeoutSeconds, std::nullopt);
  auto store = weak.lock();
  if (!store) co_return;
  auto status = result ? store->decodeSQLApplyStatusReply(jobKey, std::move(result->stdout))
                        : EngineResult<SQLApplyJobStatus>(std::unexpected(result.error()));
  if (status) {
    store->storeSQLApplyStatus(*status, jobKey);
    co_return;
  }
  // A failed read changes only a job that is shown as active. With no record, or with a finished
  // one, the error is dropped, so a full refresh does not fill the rows with failures.
  auto statuses = store->sqlApplyStatuses();
  const auto tracked = statuses.find(jobKey);
  if (tracked == statuses.end() || !isActive(tracked->second.phase)) co_return;
  SQLApplyJobStatus failed;
  failed.projectRoot = root;
  failed.bundle = mode;
  failed.phase = SQLApplyJobPhase::failed;
  failed.updatedAtUnixMs = static_cast<std::uint64_t>(std::floor(store->now() * 1000));
  failed.completedAtUnixMs = static_cast<std::uint64_t>(std::floor(store->now() * 1000));
  failed.message = describe(status.error());
  // This writes into the local copy of the map. The views see the change only when the copy is set
  // on the next line.
  tracked->second = std::move(failed);
  store->sqlApplyStatuses.set(std::move(statuses));
  store->reconcileSQLApplyStatusPolling();
}

// A running job answers with the same bytes pass after pass until it moves on, and the same bytes
// decode to the same record: the last reply under each job key is kept beside its record. A job
// the engine no longer knows leaves nothing behind.
EngineResult<SQLApplyJobStatus> AppStore::decodeSQLApplyStatusReply(const std::string& jobKey, std::string output) {
  auto& replies = sqlApplyStatusReplies_;
  // The comparison covers the whole reply text, so a single changed byte leads to a new decode.
  if (const auto held = replies.find(jobKey); held != replies.end() && held->second.first == output)
    return held->second.second;
  auto status = decodeSQLApplyStatus(output);
  // A reply that fails to decode also removes the held one, so a kept entry always pairs a reply
  // with the record decoded from it.
  if (status && status->phase != SQLApplyJobPhase::notFound)
    replies.insert_or_assign(jobKey, std::pair{std::move(output), *status});
  else
    replies.erase(jobKey);
  return status;
}

void AppStore::storeSQLApplyStatus(const SQLApplyJobStatus& status, const std::string& fallbackKey) {
  // The record may name its root differently from the request. It is then stored under its own key
  // and the entry under the requested key is removed, so one job does not appear twice.
  const auto ownKey = sqlApplyJobKey(status.projectRoot, status.bundle);
  // A poll that brings nothing new publishes nothing (the views would redraw every second), and
  // the usual reply of a running job, the record already held, is found so without copying them all.
  const auto& current = sqlApplyStatuses();
  // For a job the engine does not know, unchanged means that neither key is held. Otherwise the
  // same record must sit under its own key and no entry may be left under a differing requested
  // key, because that entry would still have to be removed.
  const bool unchanged = status.phase == SQLApplyJobPhase::notFound
                             ? !current.contains(fallbackKey) && !current.contains(ownKey)
                             : (ownKey == fallbackKey || !current.contains(fallbackKey)) && [&] {
                                 const auto held = current.find(ownKey);
                                 return held != current.end() && held->second == status;
                               }();
  if (unchanged) {
    // Polling is reconciled even when nothing is published, because the monitoring state may have
    // changed since the last reply.
    reconcileSQLApplyStatusPolling();
    return;
  }
  // Copied only now that a change is certain. The published map is replaced as a whole and not
  // edited in place.
  auto statuses = current;
  if (status.phase == SQLApplyJobPhase::notFound) {
    statuses.erase(fallbackKey);
    statuses.erase(ownKey);
  } else {
    statuses.insert_or_assign(ownKey, status);
    if (ownKey != fallbackKey) statuses.erase(fallbackKey);
  }
  sqlApplyStatuses.set(std::move(statuses));
  reconcileSQLApplyStatusPolling();
}

Async<void> AppStore::refreshSQLApplyStatuses(TaskHandle task, std::vector<std::string> roots, bool includeInactive) {
  // One pass runs at a time, and a caller that arrives during it returns at once without queueing.
  // The flag must be lowered on each exit where the store still exists, or later passes would all
  // be turned away.
  if (isSQLApplyStatusBusy_) co_return;
  isSQLApplyStatusBusy_ = true;
  std::weak_ptr<AppStore> weak = weak_from_this();
  for (const auto& root : roots) {
    for (const auto& mode : sqlApplyCatalogModes()) {
      auto store = weak.lock();
      if (!store) co_return;
      // Tested before each root and mode, so a cancelled pass stops between engine runs instead of
      // going through the remaining rows.
      if (task->isCancelled() || !store->monitoringDesiredActive_) {
        store->isSQLApplyStatusBusy_ = false;
        co_return;
      }
      // The map is read again in each round, because the wait below can lead to a new one being
      // published.
      const auto& statuses = store->sqlApplyStatuses();
      const auto tracked = statuses.find(sqlApplyJobKey(root, mode));
      const bool active = tracked != statuses.end() && isActive(tracked->second.phase);
      // Engine runs follow one another. With 3 roots, 4 modes and one active job among them, a
      // polling pass makes 1 run and a full pass makes 12.
      if (active || includeInactive) co_await store->refreshSQLApplyStatusOf(task, root, mode);
    }
  }
  if (auto store = weak.lock()) store->isSQLApplyStatusBusy_ = false;
}

// The overview's rows are discovery's rows with the user's names over them: the same rows, in the
// same order, with the same roots. Only the roots matter to a status run, and the names cost a text
// segmentation per row on every pass.
std::vector<std::string> AppStore::sqlApplyOverviewRowRoots() const {
  std::vector<std::string> roots;
  roots.reserve(ideDiscoveryEntries().size());
  // A blank root stays in the list as an empty string; refreshSQLApplyStatusOf returns on it
  // before running the engine.
  for (const auto& entry : ideDiscoveryEntries()) roots.emplace_back(text::trim(entry.projectRoot()));
  return roots;
}

// Call this after a change to the records or to the monitoring state. It starts polling when
// monitoring is wanted and a job is active, and otherwise cancels it, apart from the busy case
// below.
void AppStore::reconcileSQLApplyStatusPolling() {
  if (monitoringDesiredActive_) {
    if (hasActiveSQLApplyStatuses()) {
      startSQLApplyStatusPollingIfNeeded();
      return;
    }
    // A pass can reach this method from inside the polling task, when its reply finishes the last
    // active job. Cancelling then would cut off the rest of that pass, so the decision is left to
    // the reconcile call that follows the pass.
    if (isSQLApplyStatusBusy_) return;
  }
  if (sqlApplyStatusTask_) sqlApplyStatusTask_->cancel();
  sqlApplyStatusTask_.reset();
}

void AppStore::startSQLApplyStatusPollingIfNeeded() {
  // A held handle means the loop is already running, so repeated calls do not start a second one.
  if (sqlApplyStatusTask_) return;
  sqlApplyStatusPollingID_ = makeUUID();
  std::weak_ptr<AppStore> weak = weak_from_this();
  sqlApplyStatusTask_ = startTask(actor_, [weak, id = sqlApplyStatusPollingID_](TaskHandle task) {
    return sqlApplyStatusPollingBody(weak, task, id);
  });
}

// The loop ends on cancellation, when the store is gone, or when no record is active after a pass.
// While monitoring is off it makes no engine runs.
Async<void> AppStore::sqlApplyStatusPollingBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string pollingID) {
  for (;;) {
    auto store = weak.lock();
    if (task->isCancelled() || !store) break;
    if (store->monitoringDesiredActive_) {
      auto roots = store->sqlApplyOverviewRowRoots();
      if (!roots.empty()) co_await store->refreshSQLApplyStatuses(task, std::move(roots), false);
      // The pass has lowered its busy flag by now, so this call can really stop polling if the
      // last job has finished.
      store->reconcileSQLApplyStatusPolling();
    }
    if (!store->hasActiveSQLApplyStatuses()) break;
    // The strong pointer is given up before the sleep, so a waiting loop does not keep the store
    // alive.
    store.reset();
    // The result of the sleep is ignored because the top of the loop tests for cancellation
    // itself.
    auto slept = sleepFor(task, std::chrono::nanoseconds(1'000'000'000));
    (void)co_await slept;
  }
  // Polling may have been stopped and started again while this body was winding down. The id check
  // keeps the old body from dropping the new task's handle.
  if (auto store = weak.lock(); store && store->sqlApplyStatusPollingID_ == pollingID) store->sqlApplyStatusTask_.reset();
}

// A request made while a full refresh is still held is dropped, not queued.
void AppStore::scheduleFullSQLApplyStatusRefresh() {
  if (!monitoringDesiredActive_ || sqlApplyFullStatusTask_) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  sqlApplyFullStatusTask_ = startTask(actor_, [weak](TaskHandle task) { return sqlApplyFullRefreshBody(weak, task); });
}

// Coroutine bodies take their state as parameters: a capturing lambda is gone once it has returned
// the coroutine.
Async<void> AppStore::sqlApplyFullRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task) {
  if (auto store = weak.lock(); store && store->monitoringDesiredActive_ && !task->isCancelled()) {
    auto roots = store->sqlApplyOverviewRowRoots();
    // Passing true asks about inactive jobs as well, which is how a job this store did not launch
    // gets a record. If one turns out to be active, the reconcile call starts polling for it.
    if (!roots.empty()) co_await store->refreshSQLApplyStatuses(task, std::move(roots), true);
    store->reconcileSQLApplyStatusPolling();
  }
  // The handle is cleared even when the refresh was skipped; otherwise
  // scheduleFullSQLApplyStatusRefresh would refuse every later request.
  if (auto store = weak.lock()) store->sqlApplyFullStatusTask_.reset();
}

Async<void> AppStore::sqlApplyLaunchRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                SQLGenerationCommandBundle bundle, IdeDiscoveryEntry entry,
                                                std::string runID) {
  // Waits 350 ms to give the detached engine a moment before the first status read. The read goes
  // straight to this one job and does not pass through the busy flag, so a pass in progress does
  // not suppress it.
  auto slept = sleepFor(task, std::chrono::nanoseconds(350'000'000));
  (void)co_await slept;
  if (auto store = weak.lock()) co_await store->refreshSQLApplyStatus(task, std::move(bundle), std::move(entry));
  // Removes this run's own entry, so the map does not grow with each launch.
  if (auto store = weak.lock()) store->sqlApplyLaunchRefreshTasks_.erase(runID);
}

// ---- Cancelling -------------------------------------------------------------------------------------

void AppStore::cancelIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) {
  // No active record is required here, so a cancel can be sent for a job whose state this store
  // has not read yet.
  if (blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Cancel SQL") || !validateSQLBundle(bundle))
    return;
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) return;
  const auto mode = bundle.sqlApplyBundleID();
  statusText.set("SQL Apply cancelling");
  std::weak_ptr<AppStore> weak = weak_from_this();
  (void)startTask(actor_, [weak, root, mode](TaskHandle task) {
    // The job key is only the fallback for storing the reply. A reply that names its root
    // differently is filed under its own key.
    return sqlApplyCancelBody(weak, task, {"cancel-sql-apply", "--project-root", root, "--bundle", mode, "--pretty"},
                              sqlApplyJobKey(root, mode));
  });
}

Async<void> AppStore::sqlApplyCancelBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                         std::vector<std::string> arguments, std::string jobKey) {
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  if (auto store = weak.lock())
    result = co_await store->runSQLApplyEngineCommand(task, std::move(arguments), kSQLApplyStatusTimeoutSeconds,
                                                      std::nullopt);
  else
    co_return;
  auto store = weak.lock();
  if (!store) co_return;
  // The reply is decoded directly and not through the held status replies, which belong to the
  // status command's output.
  auto status = result ? decodeSQLApplyStatus(result->stdout) : EngineResult<SQLApplyJobStatus>(std::unexpected(result.error()));
  if (status) {
    // The reply's record is stored like a status reply, so a job that is still winding down stays
    // active and polling follows it to its end.
    store->storeSQLApplyStatus(*status, jobKey);
    store->statusText.set("SQL Apply cancel requested");
    co_return;
  }
  // The job's record is left as it was: a cancel that failed says nothing about the job, which may
  // still be running and is still followed.
  store->presentSQLApplyFailure(
      commandExecutionFailureAlert(status.error(), "SQL Apply cancel failed", "cancel-sql-apply command"),
      "SQL Apply cancel failed");
}

}  // namespace velmora::mac
