// The environment of the IDE engine settings controller (ide_engine_settings_controller.hpp): the
// user's choice for the preferred Application, written into the run configuration by the engine.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "runner/command_catalog.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/ide_engine_settings/ide_engine_settings_controller.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Passed to runSettingWrite as the limit for the engine's write; the discovery refresh afterwards
// is not covered by it.
constexpr double kSettingTimeoutSeconds = 20;

// An exact comparison: a name that differs only in case is not found.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void IDEEngineSettingsController::setEnvironmentSaveCoordinator(IDEEnvironmentSaveCoordinator coordinator) {
  // Must precede the move of the coordinator. Publishing a coordinator with the same pending keys
  // does not call the neighbours.
  const bool changed = environmentSaveCoordinator_().pendingKeys() != coordinator.pendingKeys();
  environmentSaveCoordinator_.set(std::move(coordinator));
  if (changed) neighbours_.environmentSavesChanged();
}

bool IDEEngineSettingsController::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  // Matches by entry and project without an application name, so a save for one application marks
  // the whole entry as pending.
  return std::ranges::any_of(environmentSaveCoordinator().pendingKeys(), [&](const std::string& key) {
    return IDEEnvironmentPreference::belongsToIDE(key, entry.id(), entry.projectRoot());
  });
}

// Locates the engine and runs one write off the main actor, handing failures back as the result
// instead of showing them. A controller that is gone comes back as a cancellation, an engine that
// cannot be located as its own error.
Async<EngineResult<EngineCommandResult>> IDEEngineSettingsController::runSettingWrite(
    std::weak_ptr<IDEEngineSettingsController> weak, TaskHandle task, std::vector<std::string> arguments,
    double timeoutSeconds) {
  auto store = weak.lock();
  if (!store) co_return std::unexpected(EngineCallError(CancellationError{}));
  auto executable = store->context_.locateEngine();
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  auto runner = store->context_.engineRunner();
  auto request = StoreContext::engineRunRequest(std::move(arguments), timeoutSeconds);
  request.executableURL = *executable;
  // The empty stop token can never request a stop, so cancelling the task does not interrupt a
  // write that has begun.
  OffMainAwaiter<EngineResult<EngineCommandResult>> run(
      task->actor(), std::stop_token(),
      [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
  co_return co_await run;
}

// Publishes the coordinator again even when the token is out of date; the returned flag tells the
// caller whether it may still report its result.
bool IDEEngineSettingsController::finishEnvironmentSave(const std::string& key, const std::string& token) {
  auto coordinator = environmentSaveCoordinator();
  const bool current = coordinator.finish(key, token);
  setEnvironmentSaveCoordinator(std::move(coordinator));
  return current;
}

// A true result comes with the status and alert already set, so the caller only has to return.
bool IDEEngineSettingsController::blockPendingEnvironmentSave(const IdeDiscoveryEntry& entry) {
  if (!isEnvironmentSavePending(entry)) return false;
  context_.statusText.set("Wait for environment save");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), "Environment save in progress",
      "Wait until the selected Application environment is saved before starting the server or running SQL.",
      std::nullopt, false});
  return true;
}

// The choice passes the guards, claims a key in the coordinator and is then written by
// writeSelectedEnvironmentName. The guards for blank, unknown or unchanged names return silently,
// before any key is claimed.
void IDEEngineSettingsController::setSelectedEnvironmentName(const std::string& name, const IdeDiscoveryEntry& entry,
                                                             const std::string& configPath) {
  if (neighbours_.isMinimalUIThemeUpdating(entry)) {
    context_.statusText.set("Wait for Web Resources");
    return;
  }
  if (neighbours_.isFastServerModeUpdating(entry)) {
    context_.statusText.set("Wait for Fast Server Mode");
    return;
  }
  if (neighbours_.blockActiveDatabaseRestore(entry, "Change environment")) return;
  const auto trimmed = text::trim(name);
  if (trimmed.empty()) return;
  const auto preferred = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  // From here on the spelling found among the entry's options is compared and written, not the
  // text passed in.
  const auto option = IDEEnvironmentPreference::offeredSpelling(entry.environmentOptions(preferred), trimmed);
  if (!option) return;
  const auto key = IDEEnvironmentPreference::key(entry.id(), entry.projectRoot(), preferred);
  if (!key) return;
  // Checked for the entry as a whole, since begin below is given the key of one application only.
  if (isEnvironmentSavePending(entry)) return;
  if (neighbours_.showsPendingApplicationSave(entry)) return;
  // Without a confirmed environment the current name counts as empty text.
  const auto current =
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), preferred).value_or("");
  // Case is ignored, so choosing "DEV" while "dev" is confirmed writes nothing.
  if (unicode::caseInsensitiveEqual(*option, current)) return;
  auto coordinator = environmentSaveCoordinator();
  // Begun on a copy that is published only when a token was given.
  const auto operationID = coordinator.begin(*key);
  if (!operationID) return;
  setEnvironmentSaveCoordinator(std::move(coordinator));
  // Database access and the signed-in browser are invalidated before the write starts, so neither
  // is kept from the old environment while it runs.
  neighbours_.invalidateDatabaseAccess(entry);
  neighbours_.invalidateAuthenticatedServerBrowser(entry.projectRoot(), preferred);
  const std::string root(text::trim(entry.projectRoot()));
  const std::string application(text::trim(preferred));
  // These checks come after the claim, so leaving here has to release the key first.
  if (root.empty() || application.empty() || !contains(entry.selectableApplications(), application)) {
    (void)finishEnvironmentSave(*key, *operationID);
    return;
  }
  auto arguments = EngineCommandTemplate::buildSetApplicationEnvironmentCommand(
      root, application, *option, neighbours_.effectiveConfigPath(configPath));
  context_.statusText.set("Saving environment");
  // The closure copies the entry and strings because the write outlives this call and its
  // reference parameters.
  const auto weak = weakSelf(this);
  (void)tasks_.start([weak, arguments = std::move(arguments), key = *key, operationID = *operationID, option = *option,
                      entry, root, application](TaskHandle task) {
    return writeSelectedEnvironmentName(weak, task, arguments, key, operationID, option, entry, root, application);
  });
}

// Waits for the write, releases the key, then reports either the failure or the saved choice.
Async<void> IDEEngineSettingsController::writeSelectedEnvironmentName(
    std::weak_ptr<IDEEngineSettingsController> weak, TaskHandle task, std::vector<std::string> arguments,
    std::string key, std::string operationID, std::string option, IdeDiscoveryEntry entry, std::string projectRoot,
    std::string applicationName) {
  auto result = co_await runSettingWrite(weak, task, std::move(arguments), kSettingTimeoutSeconds);
  auto store = weak.lock();
  if (!store) co_return;
  // Released before the result is examined, so success and failure both unblock the entry. A token
  // that is no longer current ends here silently.
  if (!store->finishEnvironmentSave(key, operationID)) co_return;
  if (!result) {
    auto alert =
        commandExecutionFailureAlert(result.error(), "Environment save failed", "set-application-environment command");
    store->context_.statusText.set("Environment save failed");
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    co_return;
  }
  // The neighbours get the saved choice before the discovery refresh, so they need not wait for
  // the scan to learn it.
  store->neighbours_.environmentSaved(key, option, entry, projectRoot, applicationName);
  store->context_.statusText.set("Environment saved");
  const std::string combined(text::trim(result->combinedOutput()));
  // A write that printed nothing leaves the earlier output in place.
  if (!combined.empty()) store->context_.output.set(CommandOutputRetention::bounded(combined));
  // The key is already free, so another environment save can begin while this refresh runs; the
  // port save, in contrast, stays pending until its rediscovery ends.
  co_await store->neighbours_.refreshDiscoveryAfterSave(task);
}

}  // namespace velmora::mac
