// The Application port of the IDE engine settings controller (ide_engine_settings_controller.hpp):
// written by the engine, confirmed by an exact rediscovery of the one project.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/command_catalog.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/ide_engine_settings/ide_engine_settings_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Applies to the engine's write only; the rediscovery that follows is bounded by its attempts.
constexpr double kPortTimeoutSeconds = 20;
constexpr int kConfirmationAttempts = 3;
// Waited between attempts only: three attempts have two pauses, 500 ms in all on top of the scans.
constexpr auto kConfirmationPause = std::chrono::milliseconds(250);

// A missing entry gives nullopt, not 0, so two lookups without a port compare equal and neither
// equals a real port.
std::optional<std::uint16_t> portOf(const IdeDiscoveryEntry& entry, const std::string& application) {
  const auto& ports = entry.fields().applicationServerPorts;
  const auto found = ports.find(application);
  if (found == ports.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void IDEEngineSettingsController::setApplicationPortSaveCoordinator(IDEApplicationPortSaveCoordinator coordinator) {
  // Compared before the move below empties the argument. Only a change in the set of pending keys
  // is passed on, and only once the new coordinator is published, so a neighbour that reads it
  // back sees the new state.
  const bool changed = applicationPortSaveCoordinator_().pendingKeys() != coordinator.pendingKeys();
  applicationPortSaveCoordinator_.set(std::move(coordinator));
  if (changed) neighbours_.portSavesChanged();
}

bool IDEEngineSettingsController::isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const {
  // No application name enters the check, so a pending save for one application blocks the whole
  // IDE entry.
  return std::ranges::any_of(applicationPortSaveCoordinator().pendingKeys(), [&](const std::string& key) {
    return IDEApplicationPortScope::belongsToIDE(key, entry.id(), entry.projectRoot());
  });
}

// True tells the caller to stop; the status and the alert explaining why have then already been
// set.
bool IDEEngineSettingsController::blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) {
  if (!isApplicationPortSavePending(entry)) return false;
  context_.statusText.set("Wait for port save");
  context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), "Port save in progress",
      "Wait until the selected Application port is saved before starting the server or running SQL.", std::nullopt,
      false});
  return true;
}

// Works on a copy and publishes it. False means the token was not the current one for the key, and
// the callers then end without reporting a result.
bool IDEEngineSettingsController::finishApplicationPortSave(const std::string& key, const std::string& token) {
  auto coordinator = applicationPortSaveCoordinator();
  const bool current = coordinator.finish(key, token);
  setApplicationPortSaveCoordinator(std::move(coordinator));
  return current;
}

// Runs through its guards first, claims the save key, then starts writeApplicationPort. Several
// guards return without a message, so a call may have no visible effect. Once the key is claimed,
// each way out has to release it through finishApplicationPortSave, or the entry stays blocked.
void IDEEngineSettingsController::setApplicationPort(std::uint16_t port, const IdeDiscoveryEntry& entry,
                                                     const std::string& configPath) {
  if (neighbours_.isMinimalUIThemeUpdating(entry)) {
    context_.statusText.set("Wait for Web Resources");
    return;
  }
  if (neighbours_.blockActiveDatabaseRestore(entry, "Change port")) return;
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  // The preferred application, override included, must be the one the entry itself names;
  // otherwise the port would be written for a different application than the entry shows.
  if (application != entry.applicationName()) return;
  const auto& entries = neighbours_.ideDiscoveryEntries();
  // The entry is the caller's view and may be old, so its counterpart in the current discovery
  // list is looked up by id and project root.
  const auto live = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& candidate) {
    return candidate.id() == entry.id() && candidate.projectRoot() == entry.projectRoot();
  });
  // The editor showed a value discovery has since changed.
  if (live == entries.end() || portOf(*live, application) != portOf(entry, application)) return;
  const auto& selectable = entry.selectableApplications();
  const auto current = portOf(entry, application);
  // With a current port of 8080, a request for 8080 or 0 stops here and 9090 goes on. An
  // application without a discovered port cannot be given one this way.
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end() ||
      !current || *current == port || port == 0)
    return;
  const auto key = IDEApplicationPortScope::key(entry.id(), entry.projectRoot(), application);
  if (!key) return;
  // Keeps the port write from overlapping another configuration change for the same entry.
  if (neighbours_.isEnvironmentSavePending(entry) || isApplicationVMArgumentsSavePending(entry) ||
      neighbours_.isFastServerModeUpdating(entry)) {
    context_.statusText.set("Wait for Application configuration save");
    return;
  }
  const bool serverRuns = neighbours_.isServerOfEntryRunning(entry);
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), application);
  // The running check is paired with the transition check, so a server on its way up or down
  // blocks the change too.
  if (serverRuns || neighbours_.isServerTransitionActive(lifecycleKey)) {
    context_.statusText.set("Stop the selected server before changing its port");
    return;
  }
  auto coordinator = applicationPortSaveCoordinator();
  // Begun on a copy: without a token the function returns and the published coordinator is
  // unchanged.
  const auto token = coordinator.begin(*key);
  if (!token) return;
  setApplicationPortSaveCoordinator(std::move(coordinator));
  // Done before the write starts and not undone if the write fails.
  neighbours_.invalidateAuthenticatedServerBrowser(entry.projectRoot(), application);
  const std::string root(text::trim(entry.projectRoot()));
  // The key is already claimed here, so it is released before leaving.
  if (root.empty() || application.empty()) {
    (void)finishApplicationPortSave(*key, *token);
    return;
  }
  auto arguments = EngineCommandTemplate::buildSetApplicationPortCommand(root, application, port,
                                                                         neighbours_.effectiveConfigPath(configPath));
  context_.statusText.set("Saving port");
  const auto weak = weakSelf(this);
  (void)tasks_.start(
      [weak, arguments = std::move(arguments), root, application, port, key = *key, token = *token](TaskHandle task) {
        return writeApplicationPort(weak, task, arguments, root, application, port, key, token);
      });
}

// Writes the port, then rediscovers the project to confirm it. The key stays pending through both
// stages, so blockPendingApplicationPortSave keeps refusing until the confirmation has ended one
// way or the other.
Async<void> IDEEngineSettingsController::writeApplicationPort(std::weak_ptr<IDEEngineSettingsController> weak,
                                                              TaskHandle task, std::vector<std::string> arguments,
                                                              std::string projectRoot, std::string applicationName,
                                                              std::uint16_t port, std::string key,
                                                              std::string operationID) {
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  // This reference lasts through the wait, so the controller stays alive until the engine returns.
  if (auto store = weak.lock()) {
    // As the other setting writes, the run is not tied to the task's cancellation.
    auto executable = store->context_.locateEngine();
    if (!executable) {
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      auto runner = store->context_.engineRunner();
      auto request = StoreContext::engineRunRequest(std::move(arguments), kPortTimeoutSeconds);
      request.executableURL = *executable;
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), std::stop_token(),
          [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
      result = co_await run;
    }
  } else {
    co_return;
  }
  auto store = weak.lock();
  if (!store) co_return;
  if (!result) {
    // The key is released before the failure is shown. If the token is no longer current, status,
    // output and alert are left alone.
    if (!store->finishApplicationPortSave(key, operationID)) co_return;
    auto alert = commandExecutionFailureAlert(result.error(), "Port save failed", "set-application-port command");
    store->context_.statusText.set("Port save failed");
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    co_return;
  }
  const std::string combined(text::trim(result->combinedOutput()));
  auto executable = store->context_.locateEngine();
  // Holds the location error, or a cancellation as a starting value that the discovery result
  // replaces.
  std::expected<IdeDiscoveryEntry, EngineCallError> confirmed =
      std::unexpected(executable ? EngineCallError(CancellationError{}) : EngineCallError(executable.error()));
  // The discovery is a member coroutine that uses neighbours_ and scanner_ after its waits; the
  // local store keeps the controller alive meanwhile.
  if (executable)
    confirmed =
        co_await store->discoverApplicationPortAfterWrite(task, *executable, projectRoot, applicationName, port);
  store = weak.lock();
  if (!store || !store->finishApplicationPortSave(key, operationID)) co_return;
  if (!combined.empty()) store->context_.output.set(CommandOutputRetention::bounded(combined));
  // What gets published is the entry the scan returned, not one patched with the requested port.
  if (confirmed) {
    store->neighbours_.publishExactIDEEntry(*confirmed, applicationName);
    store->context_.statusText.set("Port saved");
    co_return;
  }
  // The write itself succeeded, so a missing confirmation is not reported as a failed save. A
  // cancelled confirmation changes the status only; other errors also raise the alert.
  store->context_.statusText.set("Port saved; refresh pending");
  if (!std::holds_alternative<CancellationError>(confirmed.error()))
    store->context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Port saved",
        "The Application port was saved, but the Projects view could not refresh it yet. The value will update "
        "after the next successful project scan.",
        std::nullopt, false});
}

Async<std::expected<IdeDiscoveryEntry, EngineCallError>> IDEEngineSettingsController::discoverApplicationPortAfterWrite(
    TaskHandle task, std::string executable, std::string projectRoot, std::string applicationName, std::uint16_t port) {
  // Stands in for whatever error a scan returns, so the caller sees either this error or a
  // cancellation.
  const EngineCallError unconfirmed(
      ProcessScannerClientInputError{"The updated Application port could not be confirmed by project discovery."});
  // Both paths are normalized before they are compared, so a difference in spelling alone does not
  // reject the right project.
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  for (int attempt = 1;; ++attempt) {
    std::optional<EngineCallError> failure;
    // Asked again on each attempt; a missing cache path uses up an attempt like a failed scan.
    if (const auto cachePath = neighbours_.ideDiscoveryCachePath(); !cachePath) {
      failure = unconfirmed;
    } else {
      auto scanner = scanner_;
      // Unlike the write, the scan takes the task's stop token: the port is already written, so
      // abandoning the scan loses only the confirmation.
      OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
          task->actor(), task->stopToken(),
          [scanner, executable, path = *cachePath, projectRoot](std::stop_token stop) {
            return scanner->discoverExactIDEProject(executable, path, projectRoot, std::move(stop));
          });
      auto snapshot = co_await discover;
      // Checked before the snapshot is looked at, so a scan that finishes after a cancellation is
      // not reported as confirmed.
      if (task->isCancelled()) co_return std::unexpected(EngineCallError(CancellationError{}));
      // Only a complete scan with exactly this one project and the new port counts. After a change
      // to 9090, a scan still showing 8080 leads to another attempt.
      if (snapshot && snapshot->coverage == IdeDiscoveryCoverage::complete && snapshot->entries.size() == 1 &&
          OverviewProcessGrouping::normalizedProjectPath(snapshot->entries.front().projectRoot()) == root &&
          portOf(snapshot->entries.front(), applicationName) == port)
        co_return snapshot->entries.front();
      failure = unconfirmed;
    }
    // Tested before the pause, so the third miss returns at once.
    if (attempt == kConfirmationAttempts) co_return std::unexpected(*failure);
    auto pause = sleepFor(task, kConfirmationPause);
    if (!co_await pause) co_return std::unexpected(EngineCallError(CancellationError{}));
  }
}

}  // namespace velmora::mac
