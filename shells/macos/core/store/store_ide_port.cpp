// The Application port of a project's run configuration: a change is accepted only while nothing
// else touches the entry and no server of it runs, written by the engine, and confirmed by an
// exact rediscovery of the one project before the rediscovered entry is published.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

constexpr double kPortTimeoutSeconds = 20;
constexpr int kConfirmationAttempts = 3;
constexpr auto kConfirmationPause = std::chrono::milliseconds(250);

std::optional<std::uint16_t> portOf(const IdeDiscoveryEntry& entry, const std::string& application) {
  const auto& ports = entry.fields().applicationServerPorts;
  const auto found = ports.find(application);
  if (found == ports.end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool AppStore::blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) {
  if (!isApplicationPortSavePending(entry)) return false;
  statusText.set("Wait for port save");
  serverActionSafetyAlert.set(ServerActionSafetyAlert{
      makeUUID(), "Port save in progress",
      "Wait until the selected Application port is saved before starting the server or running SQL.", std::nullopt,
      false});
  return true;
}

bool AppStore::finishApplicationPortSave(const std::string& key, const std::string& token) {
  auto coordinator = applicationPortSaveCoordinator();
  const bool current = coordinator.finish(key, token);
  setApplicationPortSaveCoordinator(std::move(coordinator));
  return current;
}

void AppStore::setApplicationPort(std::uint16_t port, const IdeDiscoveryEntry& entry, const std::string& configPath) {
  if (minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
          OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()))) {
    statusText.set("Wait for Web Resources");
    return;
  }
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Change port")) return;
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  if (application != entry.applicationName()) return;
  const auto& entries = ideDiscoveryEntries();
  const auto live = std::ranges::find_if(entries, [&](const IdeDiscoveryEntry& candidate) {
    return candidate.id() == entry.id() && candidate.projectRoot() == entry.projectRoot();
  });
  // The editor showed a value discovery has since changed.
  if (live == entries.end() || portOf(*live, application) != portOf(entry, application)) return;
  const auto& selectable = entry.selectableApplications();
  const auto current = portOf(entry, application);
  if (application.empty() || std::find(selectable.begin(), selectable.end(), application) == selectable.end() ||
      !current || *current == port || port == 0)
    return;
  const auto key = IDEApplicationPortScope::key(entry.id(), entry.projectRoot(), application);
  if (!key) return;
  if (isEnvironmentSavePending(entry) || ideEngineSettings_->isApplicationVMArgumentsSavePending(entry) ||
      fastServerMode_->isFastServerModeUpdating(entry)) {
    statusText.set("Wait for Application configuration save");
    return;
  }
  const OverviewProcessGrouping grouping(processPresentation().snapshot, std::vector<IdeDiscoveryEntry>{entry});
  const bool serverRuns = std::ranges::any_of(grouping.ideGroups, [&](const OverviewIDEGroup& group) {
    return group.ide.id() == entry.id() && !group.servers.empty();
  });
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), application);
  if (serverRuns || overviewStartingServerKeys().contains(lifecycleKey) ||
      overviewStoppingServerKeys().contains(lifecycleKey)) {
    statusText.set("Stop the selected server before changing its port");
    return;
  }
  auto coordinator = applicationPortSaveCoordinator();
  const auto token = coordinator.begin(*key);
  if (!token) return;
  setApplicationPortSaveCoordinator(std::move(coordinator));
  invalidateAuthenticatedServerBrowser(entry.projectRoot(), application);
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty() || application.empty()) {
    (void)finishApplicationPortSave(*key, *token);
    return;
  }
  auto arguments =
      EngineCommandTemplate::buildSetApplicationPortCommand(root, application, port, effectiveConfigPath(configPath));
  statusText.set("Saving port");
  std::weak_ptr<AppStore> weak = weak_from_this();
  (void)storeTasks_->start(
      [weak, arguments = std::move(arguments), root, application, port, key = *key, token = *token](TaskHandle task) {
        return writeApplicationPort(weak, task, arguments, root, application, port, key, token);
      });
}

Async<void> AppStore::writeApplicationPort(std::weak_ptr<AppStore> weak, TaskHandle task,
                                           std::vector<std::string> arguments, std::string projectRoot,
                                           std::string applicationName, std::uint16_t port, std::string key,
                                           std::string operationID) {
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  if (auto store = weak.lock())
    result = co_await store->runSettingEngineCommand(task, std::move(arguments), kPortTimeoutSeconds, {});
  else
    co_return;
  auto store = weak.lock();
  if (!store) co_return;
  if (!result) {
    if (!store->finishApplicationPortSave(key, operationID)) co_return;
    auto alert = commandExecutionFailureAlert(result.error(), "Port save failed", "set-application-port command");
    store->statusText.set("Port save failed");
    store->output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->serverActionSafetyAlert.set(std::move(alert));
    co_return;
  }
  const std::string combined(text::trim(result->combinedOutput()));
  auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
  std::expected<IdeDiscoveryEntry, EngineCallError> confirmed = std::unexpected(
      executable ? EngineCallError(CancellationError{}) : EngineCallError(executable.error()));
  if (executable)
    confirmed = co_await store->discoverApplicationPortAfterWrite(task, *executable, projectRoot, applicationName, port);
  store = weak.lock();
  if (!store || !store->finishApplicationPortSave(key, operationID)) co_return;
  if (!combined.empty()) store->output.set(CommandOutputRetention::bounded(combined));
  if (confirmed) {
    store->publishApplicationPortDiscovery(*confirmed, applicationName);
    store->statusText.set("Port saved");
    co_return;
  }
  store->statusText.set("Port saved; refresh pending");
  if (!std::holds_alternative<CancellationError>(confirmed.error()))
    store->serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Port saved",
        "The Application port was saved, but the Projects view could not refresh it yet. The value will update "
        "after the next successful project scan.",
        std::nullopt, false});
}

Async<std::expected<IdeDiscoveryEntry, EngineCallError>> AppStore::discoverApplicationPortAfterWrite(
    TaskHandle task, std::string executable, std::string projectRoot, std::string applicationName,
    std::uint16_t port) {
  const EngineCallError unconfirmed(
      ProcessScannerClientInputError{"The updated Application port could not be confirmed by project discovery."});
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  for (int attempt = 1;; ++attempt) {
    std::optional<EngineCallError> failure;
    if (const auto cachePath = ideDiscoveryCachePath(); !cachePath) {
      failure = unconfirmed;
    } else {
      auto scanner = scanner_;
      OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
          task->actor(), task->stopToken(), [scanner, executable, path = *cachePath, projectRoot](std::stop_token stop) {
            return scanner->discoverExactIDEProject(executable, path, projectRoot, std::move(stop));
          });
      auto snapshot = co_await discover;
      if (task->isCancelled()) co_return std::unexpected(EngineCallError(CancellationError{}));
      if (snapshot && snapshot->coverage == IdeDiscoveryCoverage::complete && snapshot->entries.size() == 1 &&
          OverviewProcessGrouping::normalizedProjectPath(snapshot->entries.front().projectRoot()) == root &&
          portOf(snapshot->entries.front(), applicationName) == port)
        co_return snapshot->entries.front();
      failure = unconfirmed;
    }
    if (attempt == kConfirmationAttempts) co_return std::unexpected(*failure);
    auto pause = sleepFor(task, kConfirmationPause);
    if (!co_await pause) co_return std::unexpected(EngineCallError(CancellationError{}));
  }
}

void AppStore::publishApplicationPortDiscovery(const IdeDiscoveryEntry& entry, const std::string& applicationName) {
  publishExactIDEEntry(entry, applicationName);
}

void AppStore::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                    const std::optional<std::string>& readinessApplication) {
  (void)ideMembershipCoordinator_.acceptExactPresentEntries({entry}, {entry.projectRoot()});
  auto entries = IDEMembershipReconciler::upsertingExactEntry(ideDiscoveryEntries(), entry);
  handOffReconciledEntries(entries);
  setIdeDiscoveryEntries(std::move(entries));
  reconcileIDEApplicationSelections();
  reconcileIDEEnvironmentSelections();
  reconcileOverviewServerLifecycleState(false);
  reconcileIdeaBuildMonitors();
  sql_->scheduleFullSQLApplyStatusRefresh();
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
  apdAccess_->scheduleAPDAccessRefreshes();
  addValidatedProjectRoots({entry});
  ideMembershipCacheReplacementRequired_ = true;
  if (readinessApplication) cancelServerReadinessRefresh(entry.projectRoot(), *readinessApplication);
  restartProcessPresentation();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

}  // namespace velmora::mac
