// The Application settings that live in the run configuration and the IDE rather than in the app:
// the VM arguments with the server heap limit, and the IDE plug-ins. The engine clients do the
// work; the store resolves the target, refuses while other work touches the entry, gates the
// saves per scope and refreshes what depends on the run configuration afterwards.

#include "ide_config/scope_keys.hpp"
#include "runner/engine_binary_locator.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Finds the engine binary and runs each client call off the main actor while the coroutine waits
// for the result. A VM arguments save also claims its scope in the save coordinator before it
// first suspends, gives the claim back on each later return path, and refreshes the dependent
// state after success. blockPendingApplicationVMArgumentsSave reads the other side of that claim
// to hold back a server start. The plug-in calls take no claim.
constexpr double kVMArgumentsTimeoutSeconds = 20;
constexpr double kPluginsTimeoutSeconds = 30;

// Makes the failure that carries the store's own message, as distinct from an EngineCallError,
// which is used when the engine binary cannot be resolved.
IDEApplicationVMArgumentsFailure refusal(std::string message) {
  return IDEApplicationVMArgumentsError{std::move(message)};
}

}  // namespace

// Gives the trimmed root and Application name, or the reason why there is no target. Both
// inspecting and saving go through it, so they agree on which Application is meant.
std::expected<std::pair<std::string, std::string>, std::string> AppStore::applicationVMArgumentsTarget(
    const IdeDiscoveryEntry& entry) const {
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) return std::unexpected("Project root is empty.");
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  const auto& selectable = entry.selectableApplications();
  // A preferred name that is no longer selectable is refused here instead of reaching the engine.
  // The match is exact after trimming: " Api " is looked up as "Api", but "api" would not match
  // it.
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end())
    return std::unexpected("Select an Application before editing VM arguments.");
  return std::pair{root, application};
}

// True means that the caller must stop. It also sets the status text and raises an alert, so it
// belongs where a server start was asked for, not in a silent check.
bool AppStore::blockPendingApplicationVMArgumentsSave(const IdeDiscoveryEntry& entry) {
  if (!isApplicationVMArgumentsSavePending(entry)) return false;
  statusText.set("Wait for VM arguments save");
  // A fresh id makes a repeated refusal a new alert, although its text is the same.
  serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), "VM arguments save in progress",
      "Wait until the selected Application VM arguments are saved before starting the server.", std::nullopt, false});
  return true;
}

// Works on a local copy of the coordinator, so the release takes effect only when the copy is
// stored back, which happens even if finish returns false. The result passes on what finish said
// about the token.
bool AppStore::finishApplicationVMArgumentsSave(const std::string& key, const std::string& token) {
  auto coordinator = applicationVMArgumentsSaveCoordinator();
  const bool current = coordinator.finish(key, token);
  setApplicationVMArgumentsSaveCoordinator(std::move(coordinator));
  return current;
}

// Takes no claim, so it can run while a save is pending. The target and configuration path are
// fixed before the wait, so a selection changed meanwhile does not alter this request.
Async<AppStore::VMArgumentsResult> AppStore::inspectApplicationVMArguments(TaskHandle task, IdeDiscoveryEntry entry,
                                                                           std::string configPath) {
  const auto target = applicationVMArgumentsTarget(entry);
  if (!target) co_return std::unexpected(refusal(target.error()));
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) co_return std::unexpected(IDEApplicationVMArgumentsFailure(EngineCallError(executable.error())));
  auto client = applicationVMArgumentsClient_;
  const auto config = effectiveConfigPath(configPath);
  // The lambda captures its own copies and not the store, because it runs off the main actor.
  OffMainAwaiter<VMArgumentsResult> run(
      task->actor(), task->stopToken(), [client, path = *executable, target = *target, config](std::stop_token stop) {
        return client->inspect(path, target.first, target.second, config, kVMArgumentsTimeoutSeconds, std::move(stop));
      });
  co_return co_await run;
}

// Checks, claims, writes, then refreshes. There is no suspension between the first check and the
// stored claim, so no other main-actor work can slip in and start a competing save.
Async<AppStore::VMArgumentsResult> AppStore::saveApplicationVMArguments(
    TaskHandle task, std::string vmArguments, std::string expectedRevision,
    std::optional<IDEApplicationMemoryLimitEdit> memoryLimitEdit, IdeDiscoveryEntry entry, std::string configPath) {
  // Restores are looked up by project root, so an active one blocks the save for each Application
  // of that project. An entry that is in the map but not active does not block.
  const auto restore = database_->databaseRestoreStates().find(DatabaseRestoreRowKey(entry.projectRoot()));
  if (isEnvironmentSavePending(entry) || isApplicationPortSavePending(entry) ||
      isApplicationVMArgumentsSavePending(entry) || fastServerMode_->isFastServerModeUpdating(entry) ||
      minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
          OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())) ||
      (restore != database_->databaseRestoreStates().end() && restore->second.isActive()))
    co_return std::unexpected(refusal("Wait for the current Application configuration change."));
  const auto target = applicationVMArgumentsTarget(entry);
  if (!target) co_return std::unexpected(refusal(target.error()));
  const auto [root, application] = *target;
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(root, application);
  // The key combines root and Application, so this looks at the selected Application's server and
  // not at the project as a whole.
  if (overviewStartingServerKeys().contains(lifecycleKey) || overviewStoppingServerKeys().contains(lifecycleKey))
    co_return std::unexpected(refusal("Wait for the current server Start, Stop, or Restart to finish."));
  const auto key = IDEApplicationVMArgumentsScope::key(entry.id(), root, application);
  // Without a key the save could not be claimed, so it is refused instead of running untracked.
  if (!key) co_return std::unexpected(refusal("Unable to identify the selected Application."));
  auto coordinator = applicationVMArgumentsSaveCoordinator();
  // begin changes only the local copy. A refusal therefore leaves the stored coordinator as it
  // was, and a granted token counts once the copy is set below.
  const auto token = coordinator.begin(*key);
  if (!token) co_return std::unexpected(refusal("VM arguments are already being saved."));
  setApplicationVMArgumentsSaveCoordinator(std::move(coordinator));
  // Runs before the engine is looked up, so database access is invalidated even when the save then
  // fails.
  database_->invalidateDatabaseAccess(entry);
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  // The claim is already stored, so this return has to release it; otherwise the scope would stay
  // pending and later saves would be refused.
  if (!executable) {
    (void)finishApplicationVMArgumentsSave(*key, *token);
    co_return std::unexpected(IDEApplicationVMArgumentsFailure(EngineCallError(executable.error())));
  }
  auto client = applicationVMArgumentsClient_;
  const auto config = effectiveConfigPath(configPath);
  OffMainAwaiter<VMArgumentsResult> run(task->actor(), task->stopToken(),
                                        [client, path = *executable, root, application, expectedRevision, vmArguments,
                                         memoryLimitEdit, config](std::stop_token stop) {
                                          return client->save(path, root, application, expectedRevision, vmArguments,
                                                              memoryLimitEdit, config, kVMArgumentsTimeoutSeconds,
                                                              std::move(stop));
                                        });
  auto result = co_await run;
  // A failed save releases the claim and skips the refreshes below, which are meant for a changed
  // configuration.
  if (!result) {
    (void)finishApplicationVMArgumentsSave(*key, *token);
    co_return result;
  }
  invalidateAuthenticatedServerBrowser(root, application);
  cancelServerReadinessRefresh(root, application);
  restartProcessPresentation();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
  // The refresh is awaited before the claim is released, so the Application counts as pending
  // until discovery has run again. It is skipped when monitoring is off or no discovery signature
  // is held. Its result is dropped, because the save has already succeeded and that is what the
  // caller is told.
  if (isProcessMonitoringActive() && !ideDiscoverySignature_.empty())
    (void)co_await refreshIDEDiscoveryNow(task, ideMembershipProjectRoot_, ideMembershipApplicationName_,
                                          ideDiscoverySignature_, true, false);
  (void)finishApplicationVMArgumentsSave(*key, *token);
  co_return result;
}

// Needs no selected Application: the IDE path and the project root come straight from the entry
// and are read before the work leaves the main actor.
Async<EngineResult<IDEPluginSnapshot>> AppStore::inspectIDEPlugins(TaskHandle task, IdeDiscoveryEntry entry) {
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  auto client = idePluginClient_;
  OffMainAwaiter<EngineResult<IDEPluginSnapshot>> run(
      task->actor(), task->stopToken(),
      [client, path = *executable, ideAppPath = entry.selectedIDEAppPath(), root = entry.projectRoot()](
          std::stop_token stop) { return client->inspect(path, ideAppPath, root, kPluginsTimeoutSeconds, std::move(stop)); });
  co_return co_await run;
}

// The IDE path comes from the caller's loaded catalog and not from the entry's current selection,
// so the changes go to the IDE whose plug-ins were listed even if the selection has moved since.
// The entry supplies only the project root.
Async<EngineResult<IDEPluginApplyReport>> AppStore::applyIDEPluginChanges(TaskHandle task,
                                                                          IDEPluginChangeRequest request,
                                                                          std::string ideAppPath,
                                                                          IdeDiscoveryEntry entry) {
  const std::string path(text::trim(ideAppPath));
  // A path of nothing but spaces trims to empty and is refused before the engine is looked up.
  if (path.empty())
    co_return std::unexpected(EngineCallError(
        ProcessScannerClientInputError{"The loaded plugin catalog did not identify an IDE application."}));
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  auto client = idePluginClient_;
  OffMainAwaiter<EngineResult<IDEPluginApplyReport>> run(
      task->actor(), task->stopToken(),
      [client, engine = *executable, path, root = entry.projectRoot(), request](std::stop_token stop) {
        return client->apply(engine, path, root, request, false, kPluginsTimeoutSeconds, std::move(stop));
      });
  co_return co_await run;
}

}  // namespace velmora::mac
