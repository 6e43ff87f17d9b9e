// The cards' view of a running server: its coloured runtime status and the exact signed-in page
// the in-app browser may show for it; and forgetting the readiness a changed login made stale.

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "runner/engine_command.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// The lifecycle sets are looked up by the second part of the projection identity. The flags are
// then handed over together with the scanned servers, so which one wins is decided in
// OverviewProcessGrouping.
ProjectRuntimeStatus ServerLifecycleController::projectRuntimeStatus(
    const IdeDiscoveryEntry& entry, const std::vector<ProcessScanEntry>& servers) const {
  const auto key = overviewLifecycleProjectionIdentity(entry).second;
  // A restart shows as starting; only a plain Stop keeps the server counted as running.
  const bool starting = overviewStartingServerKeys().contains(key) || overviewRestartingServerKeys().contains(key);
  const bool stopping = overviewStoppingServerKeys().contains(key);
  const bool failed = overviewServerFailureState().isFailed(key);
  return OverviewProcessGrouping::projectRuntimeStatus(starting, stopping, failed, servers);
}

// Builds a target just when the project's selection and the scanned process agree on root,
// application and environment, and the scan is strong enough to prove it. Any doubt yields
// nullopt, so a caller gets an exact target or none.
std::optional<AuthenticatedServerTarget> ServerLifecycleController::authenticatedServerBrowserTarget(
    const IdeDiscoveryEntry& entry, const ProcessScanEntry& server) const {
  const auto root = normalizedProjectPath(entry.projectRoot());
  const auto preferred = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  const std::string application(text::trim(preferred));
  // An unconfirmed environment becomes an empty string here and is refused by the next test.
  const std::string environment(text::trim(
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), preferred).value_or("")));
  // Needed before the comparisons below: with an empty environment, a "gw_env" source such as
  // "NAME=" would count as a match, because the text after "=" is empty too.
  if (root.empty() || application.empty() || environment.empty()) return std::nullopt;
  if (server.kind.kind() != ProcessScanKind::Case::zedorizidServer) return std::nullopt;
  if (server.confidence != ProcessScanConfidence::high) return std::nullopt;
  if (!ExactServerBrowserTargetStatusGate::allows(server.serverStatus)) return std::nullopt;
  if (!server.hasEvidence("ui_port_owner")) return std::nullopt;
  if (server.applicationName() != application) return std::nullopt;
  // Both sides are normalized the same way, so different spellings of one path can still match. A
  // server without a project hint is refused.
  if (!server.projectHint || normalizedProjectPath(*server.projectHint) != root) return std::nullopt;
  const auto instance = server.processInstanceID();
  if (!instance) return std::nullopt;
  // "gw_env" names the environment as NAME=VALUE; a source without a name before "=" proves nothing.
  const auto gwEnv = server.evidenceSource("gw_env");
  if (!gwEnv) return std::nullopt;
  // Splits at the first "=": "A=test" has it at index 1 and yields "test", "A=b=c" yields "b=c",
  // and "=test" is refused because the name is empty.
  const auto equals = gwEnv->find('=');
  if (equals == std::string::npos || equals == 0 || gwEnv->substr(equals + 1) != environment) return std::nullopt;
  if (!server.serverURL) return std::nullopt;
  const auto url = Url::parse(*server.serverURL);
  if (!url) return std::nullopt;
  // The pid, process instance and credential revision become part of the target, so it stands for
  // one process under one login rather than for a bare address.
  auto target = AuthenticatedServerTarget::make(root, application, environment, server.pid, *instance,
                                                authenticatedServerCredentialRevision(root, application), *url,
                                                neighbours_.instanceTitle(entry));
  if (!target) return std::nullopt;
  return std::move(*target);
}

// Goes through the full target, so a plain URL is handed out under the same conditions as the
// signed-in page.
std::optional<Url> ServerLifecycleController::makeServerBrowserTarget(const IdeDiscoveryEntry& entry,
                                                                      const ProcessScanEntry& server) const {
  if (auto target = authenticatedServerBrowserTarget(entry, server)) return target->url();
  return std::nullopt;
}

}  // namespace velmora::mac

namespace velmora::mac {

namespace {
// Applied to stdout and stderr separately, so one command may retain up to twice this amount.
constexpr std::int64_t kInvalidationCaptureLimit = 262'144;
}  // namespace

// Withdraws what was known under the old login at once, then lets the engine reset readiness in a
// background task. The scope counts as pending until the newest task for it settles.
void ServerLifecycleController::scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                                                    const std::vector<std::string>& applicationNames) {
  const auto root = normalizedProjectPath(entry.projectRoot());
  std::vector<std::string> names;
  // Keeps trimmed names the entry can select, once each and in the given order. If just "a" is
  // selectable, {" a ", "a", "x"} becomes {"a"}, so one command is run.
  for (const auto& given : applicationNames) {
    const std::string name(text::trim(given));
    if (name.empty() || std::ranges::find(entry.selectableApplications(), name) == entry.selectableApplications().end())
      continue;
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  // A scan in flight was taken under the old login: it may no longer publish.
  constexpr std::uint64_t kPublishDelay = 350'000'000;
  // With nothing to reset, no task starts and no scope becomes pending, but the process picture is
  // still discarded and the browser reconciled with no target.
  if (root.empty() || names.empty()) {
    neighbours_.discardProcessPictureAfterLoginChange();
    reconcileAuthenticatedServerBrowser(std::nullopt);
    neighbours_.scheduleAccountDeviceSnapshotPublish(kPublishDelay);
    return;
  }
  const auto scope = neighbours_.configurationScopeKey(entry);
  for (const auto& name : names) {
    cancelServerReadinessRefresh(root, name);
    invalidateAuthenticatedServerBrowser(root, name);
  }
  // One reset per scope: the older task is cancelled, and the new operation ID makes its ending be
  // ignored even if it finishes anyway.
  if (const auto previous = readinessInvalidationTasks_.find(scope); previous != readinessInvalidationTasks_.end())
    previous->second->cancel();
  const auto operationID = makeUUID();
  readinessInvalidationOperationIDs_.insert_or_assign(scope, operationID);
  // Marked pending before the task starts, so settling has an entry to remove and cannot run ahead
  // of it.
  auto pending = readinessInvalidationPendingScopes();
  pending.insert(scope);
  readinessInvalidationPendingScopes.set(std::move(pending));
  // A new attempt clears the earlier failure, so the scope is not shown as failed and pending at
  // once.
  if (readinessInvalidationFailedScopes().contains(scope)) {
    auto failed = readinessInvalidationFailedScopes();
    failed.erase(scope);
    readinessInvalidationFailedScopes.set(std::move(failed));
  }
  // Called after both scope sets are updated, so the preload decision can see the reset as
  // pending.
  neighbours_.reconcileSelectedProjectBuildAcceleratorPreload();
  neighbours_.discardProcessPictureAfterLoginChange();
  neighbours_.scheduleAccountDeviceSnapshotPublish(kPublishDelay);
  std::vector<std::vector<std::string>> commands;
  for (const auto& name : names)
    commands.push_back(EngineCommandTemplate::buildInvalidateServerReadinessCommand(root, name, ""));
  auto weak = weakSelf(this);
  readinessInvalidationTasks_.insert_or_assign(
      scope, tasks_.start([weak, commands = std::move(commands), scope, operationID](TaskHandle task) {
        return readinessInvalidationTaskBody(weak, task, commands, scope, operationID);
      }));
}

// The operation ID, task handle and pending mark are removed together; leaving one behind would
// make the scope look busy or let a finished operation still count as current.
void ServerLifecycleController::settleReadinessInvalidation(const std::string& scope) {
  readinessInvalidationOperationIDs_.erase(scope);
  readinessInvalidationTasks_.erase(scope);
  auto pending = readinessInvalidationPendingScopes();
  pending.erase(scope);
  readinessInvalidationPendingScopes.set(std::move(pending));
}

// Parameters are taken by value so the coroutine owns them across its suspensions; references to
// the caller's locals would dangle once the task is suspended.
Async<void> ServerLifecycleController::readinessInvalidationTaskBody(std::weak_ptr<ServerLifecycleController> weak,
                                                                     TaskHandle task,
                                                                     std::vector<std::vector<std::string>> commands,
                                                                     std::string scope, std::string operationID) {
  std::optional<EngineCallError> error;
  {
    auto store = weak.lock();
    if (!store) co_return;
    auto executable = store->context_.locateEngine();
    if (!executable) error = EngineCallError(executable.error());
    auto runner = store->context_.engineRunner();
    // The strong reference is released before the first await, so the commands do not keep the
    // controller alive. The runner and the engine path were taken out beforehand.
    store.reset();
    // Commands run one after another and stop at the first error: if the second of three fails,
    // the third is not started and the whole scope counts as failed.
    for (std::size_t i = 0; !error && i < commands.size(); ++i) {
      // Recorded as an error so the loop ends, yet of a kind that raises no alert below.
      if (task->isCancelled()) {
        error = EngineCallError(CancellationError{});
        break;
      }
      EngineCommandRunRequest request;
      request.executableURL = *executable;
      request.arguments = commands[i];
      // The timeout applies to one command, so a reset covering several applications can take
      // correspondingly longer.
      request.timeoutSeconds = 20;
      request.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::cancellationOrTimeoutWins;
      request.stdoutCaptureLimit = kInvalidationCaptureLimit;
      request.stderrCaptureLimit = kInvalidationCaptureLimit;
      request.cooperativeSettlementDelaySeconds = 30;
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      auto result = co_await run;
      if (!result) error = result.error();
    }
  }
  // The controller may have gone while the commands ran, so it is locked again before its state is
  // touched.
  auto store = weak.lock();
  if (!store) co_return;
  // Only the scope's newest invalidation settles it.
  const auto current = store->readinessInvalidationOperationIDs_.find(scope);
  // A superseded run leaves here without changing anything, since the pending mark now belongs to
  // its successor.
  if (current == store->readinessInvalidationOperationIDs_.end() || current->second != operationID) co_return;
  store->settleReadinessInvalidation(scope);
  if (!error) {
    auto failed = store->readinessInvalidationFailedScopes();
    if (failed.erase(scope) > 0) store->readinessInvalidationFailedScopes.set(std::move(failed));
  } else if (!std::holds_alternative<CancellationError>(*error)) {
    // Cancellation skips this branch, so a reset stopped on purpose is settled without a failed
    // mark or an alert.
    auto failed = store->readinessInvalidationFailedScopes();
    failed.insert(scope);
    store->readinessInvalidationFailedScopes.set(std::move(failed));
    auto alert =
        commandExecutionFailureAlert(*error, "Login readiness reset failed", "invalidate-server-readiness command");
    store->context_.statusText.set("Login readiness reset failed");
    // Prefers the full output and falls back to the message when the alert has no details. Has to
    // read the alert before it is moved into serverActionSafetyAlert below.
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.serverActionSafetyAlert.set(std::move(alert));
  }
  // Reached after success, failure and cancellation alike, because the scope is no longer pending
  // in each case.
  store->neighbours_.reconcileSelectedProjectBuildAcceleratorPreload();
}

}  // namespace velmora::mac
