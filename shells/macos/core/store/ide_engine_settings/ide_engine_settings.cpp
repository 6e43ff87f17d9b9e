// The IDE engine settings controller (ide_engine_settings_controller.hpp): the VM arguments with
// the heap limit, and the IDE plug-ins.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "overview/overview_process_grouping.hpp"
#include "store/ide_engine_settings/ide_engine_settings_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Limit handed to the client for both the inspect and the save of VM arguments. The plug-in calls
// get the longer one below.
constexpr double kVMArgumentsTimeoutSeconds = 20;
constexpr double kPluginsTimeoutSeconds = 30;

// Wraps a message as the settings' own kind of failure, used when a precondition refuses the
// request. Failing to locate the engine is reported as an EngineCallError instead, so the caller
// can tell the two apart.
IDEApplicationVMArgumentsFailure refusal(std::string message) {
  return IDEApplicationVMArgumentsError{std::move(message)};
}

}  // namespace

IDEEngineSettingsController::IDEEngineSettingsController(
    StoreContext& context, Neighbours& neighbours, std::shared_ptr<IDEApplicationVMArgumentsClient> vmArgumentsClient,
    std::shared_ptr<IDEPluginClient> pluginClient, std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context),
      neighbours_(neighbours),
      applicationVMArgumentsClient_(std::move(vmArgumentsClient)),
      idePluginClient_(std::move(pluginClient)),
      scanner_(std::move(scanner)) {}

// Every change of the saves in flight goes through here, both when a save begins and when it
// finishes. The neighbour is told only when the set of pending keys differs, so storing an
// equivalent coordinator does not disturb the lifecycle's presentation.
void IDEEngineSettingsController::setApplicationVMArgumentsSaveCoordinator(
    IDEApplicationVMArgumentsSaveCoordinator coordinator) {
  // Compared before the set below, which replaces the old value and moves the new one away.
  const bool changed = applicationVMArgumentsSaveCoordinator_().pendingKeys() != coordinator.pendingKeys();
  applicationVMArgumentsSaveCoordinator_.set(std::move(coordinator));
  if (changed) neighbours_.vmArgumentsSavesChanged();
}

// Matches on the entry's id and project root without naming an Application. A save running for one
// Application of the entry therefore counts as pending for its other Applications too.
bool IDEEngineSettingsController::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return std::ranges::any_of(applicationVMArgumentsSaveCoordinator().pendingKeys(), [&](const std::string& key) {
    return IDEApplicationVMArgumentsScope::belongsToIDE(key, entry.id(), entry.projectRoot());
  });
}

// Resolves what the engine calls act on, as a pair of root and Application. Inspect and save both
// go through it, so they refuse the same entries with the same messages.
std::expected<std::pair<std::string, std::string>, std::string>
IDEEngineSettingsController::applicationVMArgumentsTarget(const IdeDiscoveryEntry& entry) const {
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) return std::unexpected("Project root is empty.");
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  // A remembered override may name an Application the entry no longer offers, so the trimmed name
  // must match a selectable one exactly. With "A" and "B" selectable, " A " passes as "A", while
  // "C" or a blank name is refused.
  const auto& selectable = entry.selectableApplications();
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end())
    return std::unexpected("Select an Application before editing VM arguments.");
  return std::pair{root, application};
}

// Without a pending save it returns false and touches nothing. Otherwise it also sets the status
// text and raises the alert, so the caller only has to stop.
bool IDEEngineSettingsController::blockPendingApplicationVMArgumentsSave(const IdeDiscoveryEntry& entry) {
  if (!isApplicationVMArgumentsSavePending(entry)) return false;
  context_.statusText.set("Wait for VM arguments save");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), "VM arguments save in progress",
      "Wait until the selected Application VM arguments are saved before starting the server.", std::nullopt, false});
  return true;
}

// Works on a copy and publishes it through the setter, which is what notifies the neighbour once
// the key is gone. The token is the one begin() returned for this key.
bool IDEEngineSettingsController::finishApplicationVMArgumentsSave(const std::string& key, const std::string& token) {
  auto coordinator = applicationVMArgumentsSaveCoordinator();
  const bool current = coordinator.finish(key, token);
  setApplicationVMArgumentsSaveCoordinator(std::move(coordinator));
  return current;
}

// Takes no save token and publishes nothing, so it leaves the pending state alone. The entry and
// path arrive by value because the coroutine outlives the call that started it.
Async<IDEEngineSettingsController::VMArgumentsResult> IDEEngineSettingsController::inspectApplicationVMArguments(
    TaskHandle task, IdeDiscoveryEntry entry, std::string configPath) {
  const auto target = applicationVMArgumentsTarget(entry);
  if (!target) co_return std::unexpected(refusal(target.error()));
  auto executable = context_.locateEngine();
  if (!executable) co_return std::unexpected(IDEApplicationVMArgumentsFailure(EngineCallError(executable.error())));
  auto client = applicationVMArgumentsClient_;
  const auto config = neighbours_.effectiveConfigPath(configPath);
  // The work leaves the actor here, so the lambda owns copies of all it needs and a share of the
  // client, and never touches the controller.
  OffMainAwaiter<VMArgumentsResult> run(
      task->actor(), task->stopToken(), [client, path = *executable, target = *target, config](std::stop_token stop) {
        return client->inspect(path, target.first, target.second, config, kVMArgumentsTimeoutSeconds, std::move(stop));
      });
  co_return co_await run;
}

// The order is: refuse, take the token, write off the actor, refresh, release the token. Nothing
// suspends before the token is published, so a second call on the same actor cannot slip in
// between the checks and the claim.
Async<IDEEngineSettingsController::VMArgumentsResult> IDEEngineSettingsController::saveApplicationVMArguments(
    TaskHandle task, std::string vmArguments, std::string expectedRevision,
    std::optional<IDEApplicationMemoryLimitEdit> memoryLimitEdit, IdeDiscoveryEntry entry, std::string configPath) {
  // Checked for the whole entry, which is wider than the coordinator's check per key further down.
  if (isApplicationVMArgumentsSavePending(entry) || neighbours_.isOtherApplicationConfigurationChangeActive(entry))
    co_return std::unexpected(refusal("Wait for the current Application configuration change."));
  const auto target = applicationVMArgumentsTarget(entry);
  if (!target) co_return std::unexpected(refusal(target.error()));
  const auto [root, application] = *target;
  // Server transitions are tracked per root and Application, so this one check concerns just the
  // selected Application and not the entire entry.
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(root, application);
  if (neighbours_.isServerTransitionActive(lifecycleKey))
    co_return std::unexpected(refusal("Wait for the current server Start, Stop, or Restart to finish."));
  const auto key = IDEApplicationVMArgumentsScope::key(entry.id(), root, application);
  if (!key) co_return std::unexpected(refusal("Unable to identify the selected Application."));
  // begin() changes a local copy. If it gives no token the copy is dropped and the published state
  // stays as it was.
  auto coordinator = applicationVMArgumentsSaveCoordinator();
  const auto token = coordinator.begin(*key);
  if (!token) co_return std::unexpected(refusal("VM arguments are already being saved."));
  // From here on the save is visible as pending, and every exit below must finish the token. An
  // exit that forgot to would leave the entry blocked for later saves.
  setApplicationVMArgumentsSaveCoordinator(std::move(coordinator));
  // Done ahead of the write, so it also happens when the save then fails.
  neighbours_.invalidateDatabaseAccess(entry);
  auto executable = context_.locateEngine();
  if (!executable) {
    (void)finishApplicationVMArgumentsSave(*key, *token);
    co_return std::unexpected(IDEApplicationVMArgumentsFailure(EngineCallError(executable.error())));
  }
  auto client = applicationVMArgumentsClient_;
  const auto config = neighbours_.effectiveConfigPath(configPath);
  OffMainAwaiter<VMArgumentsResult> run(task->actor(), task->stopToken(),
                                        [client, path = *executable, root, application, expectedRevision, vmArguments,
                                         memoryLimitEdit, config](std::stop_token stop) {
                                          return client->save(path, root, application, expectedRevision, vmArguments,
                                                              memoryLimitEdit, config, kVMArgumentsTimeoutSeconds,
                                                              std::move(stop));
                                        });
  auto result = co_await run;
  // A failed save releases the token and returns the client's error without any refresh.
  if (!result) {
    (void)finishApplicationVMArgumentsSave(*key, *token);
    co_return result;
  }
  // The refreshes run while the key is still pending. Releasing it first would let another save of
  // the entry start before discovery has caught up with the new run configuration.
  neighbours_.refreshAfterVMArgumentsSave(root, application);
  co_await neighbours_.refreshDiscoveryAfterSave(task);
  (void)finishApplicationVMArgumentsSave(*key, *token);
  // The caller gets the snapshot from the save itself. Nothing from the refreshes is mixed into
  // it.
  co_return result;
}

// Reads the IDE application path and project root from the entry when the call is made and copies
// them into the lambda, so a later selection change does not affect a running inspection.
Async<EngineResult<IDEPluginSnapshot>> IDEEngineSettingsController::inspectIDEPlugins(TaskHandle task,
                                                                                      IdeDiscoveryEntry entry) {
  auto executable = context_.locateEngine();
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  auto client = idePluginClient_;
  OffMainAwaiter<EngineResult<IDEPluginSnapshot>> run(
      task->actor(), task->stopToken(),
      [client, path = *executable, ideAppPath = entry.selectedIDEAppPath(),
       root = entry.projectRoot()](std::stop_token stop) {
        return client->inspect(path, ideAppPath, root, kPluginsTimeoutSeconds, std::move(stop));
      });
  co_return co_await run;
}

// The IDE path comes from the caller and not from the entry's present selection. If the user
// picked another IDE after loading the catalog, the change still goes to the IDE that catalog
// describes.
Async<EngineResult<IDEPluginApplyReport>> IDEEngineSettingsController::applyIDEPluginChanges(
    TaskHandle task, IDEPluginChangeRequest request, std::string ideAppPath, IdeDiscoveryEntry entry) {
  const std::string path(text::trim(ideAppPath));
  // A path of blanks only is empty after trimming and is refused before the engine is looked up.
  if (path.empty())
    co_return std::unexpected(EngineCallError(
        ProcessScannerClientInputError{"The loaded plugin catalog did not identify an IDE application."}));
  auto executable = context_.locateEngine();
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  auto client = idePluginClient_;
  // The request is copied into the lambda, since the work runs off the actor. The report or error
  // comes back as the client gave it.
  OffMainAwaiter<EngineResult<IDEPluginApplyReport>> run(
      task->actor(), task->stopToken(),
      [client, engine = *executable, path, root = entry.projectRoot(), request](std::stop_token stop) {
        return client->apply(engine, path, root, request, false, kPluginsTimeoutSeconds, std::move(stop));
      });
  co_return co_await run;
}

}  // namespace velmora::mac
