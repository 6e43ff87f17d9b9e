// Database access checks: the app never opens a database itself; it asks the engine per
// (root, Application, environment) scope, only the newest check of a scope may change its state,
// and an available answer counts for 50 s. The gates that SQL and restore actions share live here.

#include <algorithm>

#include "ide_config/database_access.hpp"
#include "ide_config/startup_presentation.hpp"
#include "runner/command_catalog.hpp"
#include "store/database/database_controller.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

constexpr std::int64_t kDatabaseAccessCaptureLimit = 262'144;

// A blank or relative path counts as no path. The access check passes an empty result on to the
// command builder, while `requireH2JavaExecutablePath` turns it into a refusal.
std::optional<std::string> absoluteJavaExecutable(const IdeDiscoveryEntry& entry) {
  const auto jdk = entry.jdkMetadata();
  if (!jdk || !jdk->javaExecutablePath) return std::nullopt;
  const std::string path(text::trim(*jdk->javaExecutablePath));
  if (path.empty() || !isAbsolutePathText(path)) return std::nullopt;
  return path;
}

// An environment without a capability record gives an empty backend, which the callers hand to
// `matches` like any other value.
std::optional<IdeDiscoveryDatabaseBackend> discoveredBackend(const IdeDiscoveryEntry& entry,
                                                             const std::string& environment) {
  const auto capability = entry.databaseCapability(environment);
  if (!capability) return std::nullopt;
  return capability->backend;
}

}  // namespace

DatabaseController::DatabaseController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

// The Application is settled first because the environment is confirmed for that Application. An
// empty environment makes `refreshDatabaseAccess` start no check.
DatabaseController::DatabaseAccessTarget DatabaseController::databaseAccessTarget(
    const IdeDiscoveryEntry& entry) const {
  DatabaseAccessTarget target;
  target.projectRoot = entry.projectRoot();
  target.applicationName = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  target.environment =
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), target.applicationName)
          .value_or("");
  return target;
}

// Filters the stored state without erasing anything. A checking or unavailable state is returned
// as it is; an available one is hidden once it is too old or its backend no longer fits.
// `requireLiveDatabaseAccess` reads through here, so a hidden answer closes that gate too.
std::optional<IDEDatabaseAccessState> DatabaseController::databaseAccessState(const IdeDiscoveryEntry& entry) const {
  const auto target = databaseAccessTarget(entry);
  const auto key = IDEDatabaseAccessScope::key(target.projectRoot, target.applicationName, target.environment);
  if (!key) return std::nullopt;
  const auto& states = databaseAccessStates();
  const auto found = states.find(*key);
  if (found == states.end()) return std::nullopt;
  const auto& state = found->second;
  if (!state.isAvailable()) return state;
  // With the 50 s limit, an answer stored at second 100 is still returned at 140 and hidden at
  // 151.
  if (!state.canRemainVisible(context_.now(), IDEDatabaseAccessRefreshCadence::maximumRetainedAvailabilityAgeSeconds))
    return std::nullopt;
  // Only available states get this far, and `finishDatabaseAccessCheck` stores those with a
  // backend, which is what the dereference relies on.
  if (!matches(*state.backend(), discoveredBackend(entry, std::string(text::trim(target.environment)))))
    return std::nullopt;
  return state;
}

// Makes the new check the newest of its scope: its identifier overwrites that of an earlier check,
// which may go on running but whose result is then dropped. Identifier and state are set before
// the task starts, so its completion finds them. A blank root or environment, or an Application
// the entry does not list as selectable, returns null before anything is registered.
TaskHandle DatabaseController::refreshDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& configPath) {
  auto target = databaseAccessTarget(entry);
  target.projectRoot = std::string(text::trim(target.projectRoot));
  target.applicationName = std::string(text::trim(target.applicationName));
  target.environment = std::string(text::trim(target.environment));
  const auto& selectable = entry.selectableApplications();
  if (target.projectRoot.empty() || target.environment.empty() ||
      std::find(selectable.begin(), selectable.end(), target.applicationName) == selectable.end())
    return nullptr;
  const auto key = IDEDatabaseAccessScope::key(target.projectRoot, target.applicationName, target.environment);
  if (!key) return nullptr;
  const auto operationID = makeUUID();
  databaseAccessProbeOperationIDs_.insert_or_assign(*key, operationID);
  auto states = databaseAccessStates();
  const auto stored = states.find(*key);
  // An answer that still counts stays in place during the recheck, so the gates do not close for
  // the length of each probe. An available answer 20 s old is kept; one 60 s old is replaced by
  // the checking state, as is a failed one.
  const bool fresh = stored != states.end() && stored->second.isAvailable() &&
                     stored->second.canRemainVisible(
                         context_.now(), IDEDatabaseAccessRefreshCadence::maximumRetainedAvailabilityAgeSeconds);
  if (!fresh) {
    states.insert_or_assign(*key, IDEDatabaseAccessState(IDEDatabaseAccessPhase::checking));
    databaseAccessStates.set(std::move(states));
  }
  auto arguments = EngineCommandTemplate::buildDatabaseAccessCheckCommand(
      target.projectRoot, target.applicationName, target.environment, neighbours_.effectiveConfigPath(configPath),
      absoluteJavaExecutable(entry));
  // The task holds a weak reference and copies of its inputs, so a running check does not keep the
  // controller alive.
  const auto weak = weakSelf(this);
  return tasks_.start([weak, entry, target, key = *key, operationID, arguments](TaskHandle task) {
    return databaseAccessCheckBody(weak, task, entry, target, key, operationID, arguments);
  });
}

// Turns one engine run into a backend or an error and leaves it to `finishDatabaseAccessCheck` to
// decide whether that may still be published. The parameters are taken by value because the
// coroutine can outlive its caller's frame once it suspends.
Async<void> DatabaseController::databaseAccessCheckBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                                        IdeDiscoveryEntry entry, DatabaseAccessTarget target,
                                                        std::string key, std::string operationID,
                                                        std::vector<std::string> arguments) {
  auto request =
      StoreContext::engineRunRequest(std::move(arguments), IDEDatabaseAccessRefreshCadence::probeTimeoutSeconds);
  request.stdoutCaptureLimit = kDatabaseAccessCaptureLimit;
  request.stderrCaptureLimit = kDatabaseAccessCaptureLimit;
  auto result = co_await runEngine(weak, task, std::move(request));
  // Only a starting value: each of the four branches below assigns the outcome.
  EngineResult<IDEDatabaseAccessBackend> outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto report = IDEDatabaseAccessReport::decode(result->stdout); !report) {
    outcome = std::unexpected(report.error());
  } else if (!report->matches(target.projectRoot, target.applicationName, target.environment) ||
             !matches(report->backend, discoveredBackend(entry, target.environment))) {
    // A report that decodes well is still turned into an error when it names another scope or a
    // backend that discovery does not confirm, so the scope ends as unavailable and not with
    // another database's answer.
    outcome = std::unexpected(EngineCallError(
        ProcessScannerClientInputError{"The database access report does not match the selected project database."}));
  } else {
    outcome = report->backend;
  }
  if (auto self = weak.lock()) self->finishDatabaseAccessCheck(entry, target, key, operationID, outcome);
}

// Success stores the backend with the time of arrival, not of the start. An error other than
// cancellation stores unavailable, even over an earlier answer that still counted.
void DatabaseController::finishDatabaseAccessCheck(const IdeDiscoveryEntry& entry, const DatabaseAccessTarget& probed,
                                                   const std::string& key, const std::string& operationID,
                                                   const EngineResult<IDEDatabaseAccessBackend>& outcome) {
  // If check B starts while A runs in the same scope, B's identifier has replaced A's and A's
  // result ends here, whatever it says. An identifier removed by `invalidateDatabaseAccess` has
  // the same effect.
  const auto current = databaseAccessProbeOperationIDs_.find(key);
  if (current == databaseAccessProbeOperationIDs_.end() || current->second != operationID) return;
  databaseAccessProbeOperationIDs_.erase(current);
  auto states = databaseAccessStates();
  if (outcome) {
    // The user's choices can change while the engine runs. A success for a target that is no
    // longer selected removes the scope's state instead of marking it available.
    const auto now = databaseAccessTarget(entry);
    if (now.applicationName != probed.applicationName || now.environment != probed.environment)
      states.erase(key);
    else
      states.insert_or_assign(key, IDEDatabaseAccessState(IDEDatabaseAccessPhase::available, *outcome, context_.now()));
  } else if (std::holds_alternative<CancellationError>(outcome.error())) {
    // Cancellation says nothing about the database, so an earlier answer kept during the recheck
    // stays with its old time. A checking mark must go, because this was the scope's newest check
    // and no other would clear it.
    const auto stored = states.find(key);
    if (stored == states.end() || stored->second.phase() != IDEDatabaseAccessPhase::checking) return;
    states.erase(stored);
  } else {
    states.insert_or_assign(key, IDEDatabaseAccessState(IDEDatabaseAccessPhase::unavailable));
  }
  databaseAccessStates.set(std::move(states));
}

// Covers the root's scopes for all Applications and environments, relying on scope keys that begin
// with the normalised root and a null character. Running tasks are not cancelled; with their
// identifiers gone, their results are ignored on arrival.
void DatabaseController::invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) {
  const std::string trimmed(text::trim(entry.projectRoot()));
  if (trimmed.empty()) return;
  const auto root = normalizedProjectPath(trimmed);
  if (root.empty()) return;
  // The separator belongs to the prefix: "/w/p" must not reach the scopes of "/w/p2".
  const auto prefix = root + '\0';
  const auto under = [&](const std::string& key) { return key.starts_with(prefix); };
  std::erase_if(databaseAccessProbeOperationIDs_, [&](const auto& item) { return under(item.first); });
  auto states = databaseAccessStates();
  // The published map is written only when at least one state was removed.
  if (std::erase_if(states, [&](const auto& item) { return under(item.first); }) > 0)
    databaseAccessStates.set(std::move(states));
}

// Starts no check of its own: a missing, checking, failed, aged or mismatched state refuses the
// action until a later check succeeds.
bool DatabaseController::requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action) {
  const auto state = databaseAccessState(entry);
  if (state && state->isAvailable()) return true;
  context_.refuse("Database unavailable", action + " requires a current successful database connection check.");
  return false;
}

// Judges the environment the caller passes, which need not be the one selected for the entry, and
// uses only what discovery reported, not the result of an access check.
bool DatabaseController::requireCleanupSQLCapability(const IdeDiscoveryEntry& entry, const std::string& environment,
                                                     const std::string& action) {
  const auto capability = entry.databaseCapability(environment);
  if (capability && capability->cleanupSQLSupported) return true;
  // The H2 conditions are named only when discovery reports an H2 file; a missing capability or
  // another backend gets the general text.
  if (capability && capability->backend == IdeDiscoveryDatabaseBackend::h2File)
    context_.refuse("SQL unavailable",
                    action +
                        " requires a safe project-local H2 file with an empty password and no active lock. "
                        "Refresh Projects after correcting the H2 configuration.");
  else
    context_.refuse("SQL unavailable", action +
                                           " is unavailable for the selected database environment. Refresh "
                                           "Projects if the database configuration changed.");
  return false;
}

// Returns the path itself, so the caller can run the same executable that passed the gate. A JDK
// that is named but has a blank or relative Java path is refused without the extra sentence.
std::optional<std::string> DatabaseController::requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry,
                                                                           const std::string& action) {
  if (auto path = absoluteJavaExecutable(entry)) return path;
  // Say why when the project names no JDK at all: the Application's own JRE is not the project's.
  const std::string why = entry.jdkMetadata()
                              ? ""
                              : " The project names no JDK of its own (the project SDK in its Studio settings, "
                                ".idea/misc.xml); the JRE an Application runs with is not used for H2.";
  context_.refuse("H2 Java unavailable", action +
                                             " needs the Java executable from the selected project JDK. Refresh "
                                             "Projects after the JDK is configured." +
                                             why);
  return std::nullopt;
}

}  // namespace velmora::mac
