// Command-grid templates that are not server lifecycle actions: a plain run in the store's single
// command slot, or a server-starting maintenance run that first lets the project's background
// Build Accelerator work settle and, for PolicyCenter, applies the Minimal UI Theme.

#include "store/app_store.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {
constexpr std::string_view kServerStartDiscoveryRequired =
    "Velmora needs one fresh, unambiguous project match before starting or restarting a server. Refresh Projects "
    "and try again.";
}  // namespace

// Settles the launch profile, the project match and the Build Accelerator wish before it builds
// any arguments, so a refusal on the way leaves nothing started. Templates that start no server
// then go straight to the command slot. The others continue in a task, which waits for the
// prerequisites before it takes the slot.
void AppStore::runConfirmedGenericTemplate(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                                           const std::string& applicationName, const std::string& configPath,
                                           bool dryRun) {
  std::vector<ServerLaunchProfileProjectRow> rows;
  const auto stored = idePreferences_->overviewServerLaunchProfiles();
  // Every discovered project yields a row, and one without a stored profile carries an empty
  // value, so the profile choice below sees all the roots.
  for (const auto& discovered : ideDiscoveryEntries()) {
    const auto found = stored.find(discovered.id());
    rows.push_back(
        {discovered.projectRoot(), found == stored.end() ? std::nullopt : std::optional<std::string>(found->second)});
  }
  const auto launchProfile = AutomaticLightweightModePreference::effectiveProfileForGenericServerCommand(
      projectRoot, rows, automaticallyAppliesLightweightMode());

  const bool serverStarting = MinimalUIThemeReconciliationPolicy::isServerStartingTemplate(commandTemplate.id);
  std::optional<IdeDiscoveryEntry> entry;
  // Stays empty for templates that start no server, so the argument builder receives no value at
  // all, which differs from an explicit false.
  std::optional<bool> buildAccelerator;
  std::optional<std::string> ideAppPath;
  if (serverStarting) {
    entry = discovery_->exactIDEEntry(projectRoot);
    if (!entry) {
      serverLifecycle_->blockOverviewServerAction("Project discovery required",
                                                  std::string(kServerStartDiscoveryRequired), std::nullopt);
      return;
    }
    const bool gated = buildAccelerator_->isBuildAcceleratorGatedDesiredEnabled(*entry);
    // The exact selection is demanded only when the wish is on. With it off the run continues and
    // passes false.
    if (gated && !buildAccelerator_->requireExactBuildAcceleratorSelection(
                     *entry, applicationName, entry->selectedIDEAppPath(), commandTemplate.title))
      return;
    buildAccelerator = gated;
    ideAppPath = entry->selectedIDEAppPath();
  }

  auto arguments = commandTemplate.buildArguments(projectRoot, applicationName, effectiveConfigPath(configPath), dryRun,
                                                  launchProfile, ideAppPath, buildAccelerator, forceCloseIDEOnTimeout(),
                                                  blockServerStartOnLowMemory());
  // A real deletion repeats the root as its confirmation, for example --confirm-project-delete
  // /work/app. A dry run goes without the flag.
  if (commandTemplate.id == "delete-project" && !dryRun) {
    arguments.push_back("--confirm-project-delete");
    arguments.push_back(projectRoot);
  }
  if (!serverStarting) {
    (void)foreground_->runArguments(std::move(arguments), commandTemplate.timeoutSeconds, std::nullopt, nullptr,
                                    nullptr);
    return;
  }

  // A dry run gets neither a readiness key nor a foreground operation; both stay empty and are
  // passed on like that.
  std::optional<std::string> readinessKey;
  if (!dryRun) readinessKey = ServerLifecycleController::serverReadinessRefreshKey(projectRoot, applicationName);
  // The entry can be dereferenced from here on: only server-starting templates get this far, and
  // they returned above if no match was found.
  const bool preflight =
      MinimalUIThemeReconciliationPolicy::requiresStartPreflight(commandTemplate.id, entry->isPolicyCenter());
  std::shared_ptr<BuildAcceleratorForegroundOperation> operation;
  // Begun before the task is started, so the operation already exists when the task comes to wait
  // for its prerequisites.
  if (!dryRun)
    operation =
        buildAccelerator_->beginBuildAcceleratorForegroundOperation(entry->projectRoot(), applicationName, ideAppPath);
  std::weak_ptr<AppStore> weak = weak_from_this();
  // A free task: the command slot is taken only once the prerequisites have settled.
  (void)storeTasks_->start([weak, arguments = std::move(arguments), timeout = commandTemplate.timeoutSeconds,
                            readinessKey, ide = *entry, operation, dryRun, preflight](TaskHandle task) {
    return runConfirmedServerStartingArguments(weak, task, arguments, timeout, readinessKey, ide, operation, dryRun,
                                               preflight);
  });
}

// Ends the operation before resuming the project's automatic work, the same order as on the
// prerequisite failure path. Used both by the completion callback and where the run could not be
// started.
void AppStore::releaseServerStartingForegroundOperation(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation, const IdeDiscoveryEntry& ide) {
  buildAccelerator_->finishBuildAcceleratorForegroundOperation(operation);
  buildAccelerator_->resumeBuildAcceleratorAutomaticWork(ide, true);
}

Async<void> AppStore::runConfirmedServerStartingArguments(
    std::weak_ptr<AppStore> weak, TaskHandle task, std::vector<std::string> arguments, double timeoutSeconds,
    std::optional<std::string> startupReadinessOwnerKey, IdeDiscoveryEntry ide,
    std::shared_ptr<BuildAcceleratorForegroundOperation> operation, bool dryRun, bool requiresMinimalUIThemePreflight) {
  {
    auto store = weak.lock();
    if (!store) co_return;
    auto prerequisites =
        co_await store->buildAccelerator_->awaitBuildAcceleratorForegroundPrerequisites(task, operation);
    // Gives up the reference held across the wait before asking for a new one. If it was the last,
    // the store is destroyed here, the lock fails and the coroutine ends without touching it.
    store.reset();
    store = weak.lock();
    if (!store) co_return;
    if (!prerequisites) {
      // A cancellation finishes the operation quietly, with no alert and no resumed automatic
      // work. Any other error does both, after finishing the operation.
      if (std::holds_alternative<CancellationError>(prerequisites.error())) {
        store->buildAccelerator_->finishBuildAcceleratorForegroundOperation(operation);
        co_return;
      }
      store->buildAccelerator_->finishBuildAcceleratorForegroundOperation(operation);
      store->serverLifecycle_->blockOverviewServerAction("Build Accelerator unavailable",
                                                         describe(prerequisites.error()), std::nullopt);
      store->buildAccelerator_->resumeBuildAcceleratorAutomaticWork(ide, true);
      co_return;
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  // The flag was worked out from the template and the project when the run was requested; the
  // second question is put to the store now, after the prerequisites have settled.
  if (requiresMinimalUIThemePreflight && store->minimalUITheme_->requiresMinimalUIThemeStartPreflight(ide)) {
    // Re-read after every reconciliation: the setting may have changed while it ran.
    bool enabled = store->minimalUITheme_->isMinimalUIThemeEnabled(ide);
    // Repeats until the setting read after a pass equals the value that the pass applied. If it
    // starts as true and is switched off during the first pass, the new reading is false, so a
    // second pass applies false and the loop ends once the next reading is still false.
    for (;;) {
      // Checked before each pass, so a cancelled task or stopped monitoring begins no further
      // reconciliation.
      if (!store->monitoringDesiredActive_ || task->isCancelled()) {
        store->buildAccelerator_->finishBuildAcceleratorForegroundOperation(operation);
        co_return;
      }
      auto reconciliation = store->minimalUITheme_->reconcileMinimalUITheme(
          task, ide.projectRoot(), enabled, dryRun, AppStoreAutomaticProjectMutationPolicy::Origin::explicitAction,
          std::nullopt);
      const auto theme = co_await reconciliation;
      // Monitoring is tested again because it may have stopped during the wait. In that case the
      // start ends without an alert, even if the theme was applied.
      if (!store->monitoringDesiredActive_ || !theme) {
        store->buildAccelerator_->finishBuildAcceleratorForegroundOperation(operation);
        // Any failure ends the start; a cancellation says nothing.
        if (!theme && !std::holds_alternative<CancellationError>(theme.error()))
          store->serverLifecycle_->blockOverviewServerAction(
              commandExecutionFailureAlert(theme.error(), "Minimal UI Theme failed", "set-minimal-ui-theme command"));
        co_return;
      }
      const bool now = store->minimalUITheme_->isMinimalUIThemeEnabled(ide);
      if (now == enabled) break;
      enabled = now;
    }
  }
  std::weak_ptr<AppStore> completionStore = weak;
  const bool started =
      store->foreground_->runArguments(std::move(arguments), timeoutSeconds, std::move(startupReadinessOwnerKey),
                                       nullptr, [completionStore, operation, ide](bool) {
                                         // The success flag is ignored: the operation is released
                                         // whether the command succeeded or failed. The callback
                                         // holds the store weakly, so a pending run does not keep
                                         // it alive.
                                         if (auto owner = completionStore.lock())
                                           owner->releaseServerStartingForegroundOperation(operation, ide);
                                       });
  // Without a started run the release cannot be left to its completion, so it happens here;
  // otherwise the operation would stay open and the automatic work would not be resumed.
  if (!started) store->releaseServerStartingForegroundOperation(operation, ide);
}

}  // namespace velmora::mac
