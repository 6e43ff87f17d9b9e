// The command grid's templates and the process rows' Terminate: a server template goes through the
// one admission of server actions; any other template is a plain run in the single command slot, or
// a server-starting maintenance run that first lets the project's background Build Accelerator work
// settle and, for PolicyCenter, applies the Minimal UI Theme; a helper process is ended by the
// engine.

#include <cstdio>

#include "runner/output_retention.hpp"
#include "store/command_grid/command_grid_controller.hpp"
#include "store/failure_alerts.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {
// The flag changes the verb alone, so a refused stop and a refused start give the same advice.
std::string discoveryRequiredMessage(bool stopping) {
  return std::string("Velmora needs one fresh, unambiguous project match before ") +
         (stopping ? "stopping" : "starting or restarting") + " a server. Refresh Projects and try again.";
}
}  // namespace

CommandGridController::CommandGridController(StoreContext& context, Neighbours& neighbours,
                                             std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

// ---- The grid -------------------------------------------------------------------------------------

void CommandGridController::runConfirmed(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                                         const std::string& applicationName, const std::string& configPath,
                                         bool dryRun) {
  // The restore check stands before the split, so it covers server actions and generic templates
  // alike, dry runs included.
  if (neighbours_.blockActiveDatabaseRestore(projectRoot, std::nullopt, commandTemplate.title)) return;
  const auto action = overviewServerActionFromCommandTemplateID(commandTemplate.id);
  if (!action) {
    runConfirmedGenericTemplate(commandTemplate, projectRoot, applicationName, configPath, dryRun);
    return;
  }
  // A server action needs an exact project match. Without one, the user gets an alert and no
  // request is built.
  const auto entry = neighbours_.exactIDEEntry(projectRoot);
  if (!entry) {
    // A forced stop is worded as stopping; the remaining actions share the "starting or
    // restarting" text.
    const bool stopping = *action == OverviewServerAction::stop || *action == OverviewServerAction::forceStop;
    neighbours_.blockOverviewServerAction("Project discovery required", discoveryRequiredMessage(stopping));
    return;
  }
  OverviewServerActionRequest request;
  request.configPath = configPath;
  request.dryRun = dryRun;
  // A name of blanks trims to nothing and leaves the override unset, so the entry's own choice of
  // application stands.
  if (const std::string name(velmora::text::trim(applicationName)); !name.empty())
    request.applicationNameOverride = name;
  request.authorizesNativeAppLifecycleNotifications = true;
  request.useLocalWorkspaceStartMemoryPreference = true;
  neighbours_.runOverviewServerAction(*action, *entry, std::move(request));
}

// No value means that there is no exact project match, which differs from a state with its
// controls disabled. A non-blank application name is applied to the entry for this query.
std::optional<OverviewServerLifecycleControlsState> CommandGridController::serverCommandGridLifecycleControlsState(
    const std::string& projectRoot, const std::string& applicationName) const {
  const auto entry = neighbours_.exactIDEEntry(projectRoot);
  if (!entry) return std::nullopt;
  const std::string name(velmora::text::trim(applicationName));
  return neighbours_.overviewServerLifecycleControlsState(name.empty() ? *entry : entry->withApplicationName(name));
}

void CommandGridController::runConfirmedGenericTemplate(const EngineCommandTemplate& commandTemplate,
                                                        const std::string& projectRoot,
                                                        const std::string& applicationName,
                                                        const std::string& configPath, bool dryRun) {
  // Joins the discovered projects with their stored launch profiles by entry id. A project without
  // a stored profile still gets a row, with an empty profile, so the policy sees the full list.
  std::vector<ServerLaunchProfileProjectRow> rows;
  const auto stored = neighbours_.overviewServerLaunchProfiles();
  for (const auto& discovered : neighbours_.ideDiscoveryEntries()) {
    const auto found = stored.find(discovered.id());
    rows.push_back(
        {discovered.projectRoot(), found == stored.end() ? std::nullopt : std::optional<std::string>(found->second)});
  }
  const auto launchProfile = AutomaticLightweightModePreference::effectiveProfileForGenericServerCommand(
      projectRoot, rows, neighbours_.automaticallyAppliesLightweightMode());

  // For a plain template the three optionals below stay empty, so its arguments are built with no
  // accelerator choice and no IDE path.
  const bool serverStarting = MinimalUIThemeReconciliationPolicy::isServerStartingTemplate(commandTemplate.id);
  std::optional<IdeDiscoveryEntry> entry;
  std::optional<bool> buildAccelerator;
  std::optional<std::string> ideAppPath;
  if (serverStarting) {
    entry = neighbours_.exactIDEEntry(projectRoot);
    if (!entry) {
      neighbours_.blockOverviewServerAction("Project discovery required", discoveryRequiredMessage(false));
      return;
    }
    // The exact selection is demanded only when the accelerator is wanted. Otherwise the value
    // becomes an explicit false, which is not the same as the unset value of a plain template.
    const bool gated = neighbours_.buildAcceleratorForeground().isBuildAcceleratorGatedDesiredEnabled(*entry);
    if (gated && !neighbours_.buildAcceleratorForeground().requireExactBuildAcceleratorSelection(
                     *entry, applicationName, entry->selectedIDEAppPath(), commandTemplate.title))
      return;
    buildAccelerator = gated;
    ideAppPath = entry->selectedIDEAppPath();
  }

  auto arguments = commandTemplate.buildArguments(
      projectRoot, applicationName, neighbours_.effectiveConfigPath(configPath), dryRun, launchProfile, ideAppPath,
      buildAccelerator, neighbours_.forceCloseIDEOnTimeout(), neighbours_.blockServerStartOnLowMemory());
  // A real deletion repeats the project root as its confirmation, giving
  // "--confirm-project-delete" followed by the path. A dry run goes out without the pair.
  if (commandTemplate.id == "delete-project" && !dryRun) {
    arguments.push_back("--confirm-project-delete");
    arguments.push_back(projectRoot);
  }
  // A plain template asks for the command slot at once, with no readiness key and no completion
  // callback, and its outcome is not examined here.
  if (!serverStarting) {
    (void)neighbours_.runForegroundArguments(std::move(arguments), commandTemplate.timeoutSeconds, std::nullopt,
                                             nullptr);
    return;
  }

  // A dry run has neither a readiness key nor a foreground operation. The null operation still
  // travels through the same waiting and finishing calls below.
  std::optional<std::string> readinessKey;
  if (!dryRun) readinessKey = neighbours_.serverReadinessRefreshKey(projectRoot, applicationName);
  const bool preflight =
      MinimalUIThemeReconciliationPolicy::requiresStartPreflight(commandTemplate.id, entry->isPolicyCenter());
  // The operation begins before the task is started. From then on each exit that still has a
  // controller must finish it, or the project's automatic work would stay held back.
  std::shared_ptr<BuildAcceleratorForegroundOperation> operation;
  if (!dryRun)
    operation = neighbours_.buildAcceleratorForeground().beginBuildAcceleratorForegroundOperation(
        entry->projectRoot(), applicationName, ideAppPath);
  // The task holds the controller weakly, so a start that is still waiting does not by itself keep
  // the controller alive.
  auto weak = weakSelf(this);
  // A free task: the command slot is taken only once the prerequisites have settled.
  (void)tasks_.start([weak, arguments = std::move(arguments), timeout = commandTemplate.timeoutSeconds, readinessKey,
                      ide = *entry, operation, dryRun, preflight](TaskHandle task) {
    return runConfirmedServerStartingArguments(weak, task, arguments, timeout, readinessKey, ide, operation, dryRun,
                                               preflight);
  });
}

// Finishing comes before resuming, because automatic work passes over a project that a foreground
// operation still blocks. This pair serves the run's completion and a run that could not start.
void CommandGridController::releaseServerStartingForegroundOperation(
    const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation, const IdeDiscoveryEntry& ide) {
  neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(operation);
  neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(ide);
}

// Three stages in a fixed order: wait for the accelerator work to settle, apply the theme where it
// is required, then ask for the command slot. The parameters are taken by value so that they live
// in the coroutine's frame across the suspensions.
Async<void> CommandGridController::runConfirmedServerStartingArguments(
    std::weak_ptr<CommandGridController> weak, TaskHandle task, std::vector<std::string> arguments,
    double timeoutSeconds, std::optional<std::string> startupReadinessOwnerKey, IdeDiscoveryEntry ide,
    std::shared_ptr<BuildAcceleratorForegroundOperation> operation, bool dryRun, bool requiresMinimalUIThemePreflight) {
  {
    // The strong reference keeps the controller and its neighbours usable while the wait is
    // suspended.
    auto self = weak.lock();
    if (!self) co_return;
    auto prerequisites =
        co_await self->neighbours_.buildAcceleratorForeground().awaitBuildAcceleratorForegroundPrerequisites(task,
                                                                                                             operation);
    // Dropping the reference and locking again detects a controller that nobody else owns any
    // more: if this was the last reference, the second lock fails and the start ends.
    self.reset();
    self = weak.lock();
    if (!self) co_return;
    if (!prerequisites) {
      // A cancellation finishes the operation quietly, with no alert and no resumption. Any other
      // error finishes it, tells the user why and then lets the automatic work go on.
      if (std::holds_alternative<CancellationError>(prerequisites.error())) {
        self->neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(operation);
        co_return;
      }
      self->neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(operation);
      self->neighbours_.blockOverviewServerAction("Build Accelerator unavailable", describe(prerequisites.error()));
      self->neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(ide);
      co_return;
    }
  }
  // This reference is held to the end of the coroutine, since the neighbours reference below
  // depends on it across the theme awaits.
  auto self = weak.lock();
  if (!self) co_return;
  auto& neighbours = self->neighbours_;
  if (requiresMinimalUIThemePreflight && neighbours.requiresMinimalUIThemeStartPreflight(ide)) {
    // Re-read after every reconciliation: the setting may have changed while it ran.
    bool enabled = neighbours.isMinimalUIThemeEnabled(ide);
    // Suppose the theme is on and the user turns it off while the first pass runs. The re-read
    // gives false against true, so a second pass applies false, and the loop ends once the setting
    // matches what was applied.
    for (;;) {
      // Checked before each pass, so neither a cancelled task nor a controller whose monitoring
      // has been switched off starts another engine call.
      if (!neighbours.isMonitoringDesiredActive() || task->isCancelled()) {
        neighbours.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(operation);
        co_return;
      }
      auto reconciliation = neighbours.reconcileMinimalUIThemeForLaunch(task, ide.projectRoot(), enabled, dryRun);
      const auto theme = co_await reconciliation;
      // Monitoring is checked again because it can change during the await. If it did, the start
      // ends even when the theme was applied.
      if (!neighbours.isMonitoringDesiredActive() || !theme) {
        neighbours.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(operation);
        // Any failure ends the start; a cancellation says nothing.
        if (!theme && !std::holds_alternative<CancellationError>(theme.error()))
          neighbours.blockOverviewServerAction(
              commandExecutionFailureAlert(theme.error(), "Minimal UI Theme failed", "set-minimal-ui-theme command"));
        co_return;
      }
      const bool now = neighbours.isMinimalUIThemeEnabled(ide);
      if (now == enabled) break;
      enabled = now;
    }
  }
  std::weak_ptr<CommandGridController> completionOwner = weak;
  // The callback ignores its flag: the operation is released whether the command succeeded or
  // failed. It holds the controller weakly, so a finished run does nothing if the controller is
  // gone.
  const bool started =
      neighbours.runForegroundArguments(std::move(arguments), timeoutSeconds, std::move(startupReadinessOwnerKey),
                                        [completionOwner, operation, ide](bool) {
                                          if (auto owner = completionOwner.lock())
                                            owner->releaseServerStartingForegroundOperation(operation, ide);
                                        });
  // If the slot could not be had, the release happens here, so the project is not left blocked by
  // a command that did not run.
  if (!started) self->releaseServerStartingForegroundOperation(operation, ide);
}

// ---- The process rows -----------------------------------------------------------------------------

void CommandGridController::terminateProcess(const ProcessScanEntry& process, const IdeDiscoveryEntry& entry,
                                             const std::string& configPath, bool dryRun) {
  // The restore check applies to every kind of row, before the kind decides what terminating
  // means.
  if (neighbours_.blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Terminate process")) return;
  switch (process.kind.kind()) {
    case ProcessScanKind::Case::zedorizidStudio:
      neighbours_.closeIDE(entry, configPath, dryRun);
      return;
    case ProcessScanKind::Case::zedorizidServer: {
      // Unlike the grid's request, this one does not authorise native lifecycle notifications and
      // sets no application override.
      OverviewServerActionRequest request;
      request.configPath = configPath;
      request.dryRun = dryRun;
      request.authorizesNativeAppLifecycleNotifications = false;
      request.useLocalWorkspaceStartMemoryPreference = true;
      neighbours_.runOverviewServerAction(OverviewServerAction::stop, entry, std::move(request));
      return;
    }
    // An unrecognised row is refused outright, in a dry run as well.
    case ProcessScanKind::Case::unknown:
      context_.statusText.set("Process type is unknown");
      context_.serverActionSafetyAlert.set(
          ServerActionSafetyAlert{makeUUID(), "Process type is unknown",
                                  "This process row cannot be terminated automatically.", std::nullopt, false});
      return;
    case ProcessScanKind::Case::ideBuildHelper:
    case ProcessScanKind::Case::serverHelper:
      break;
  }
  // Only helper rows get this far. The root is passed to the engine along with the pid, so a blank
  // one ends here with an alert.
  const std::string root(velmora::text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.statusText.set("Project is missing");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Project is missing", "This process row does not have a project folder.", std::nullopt, false});
    return;
  }
  const std::string application(
      velmora::text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  // The old output is cleared before the task starts, so it does not stand beside the new status.
  // After a cancellation it stays empty.
  context_.output.set("");
  context_.statusText.set(dryRun ? "Planning process termination" : "Terminating process");
  auto weak = weakSelf(this);
  // The scanner and the engine path are copied for the task, which therefore needs no controller
  // while the engine runs.
  auto scanner = scanner_;
  auto executable = context_.locateEngine();
  const auto pid = process.pid;
  const auto kind = process.kind.wireName();
  (void)tasks_.start([weak, scanner, executable, root, application, pid, kind, dryRun](TaskHandle task) -> Async<void> {
    // Both ways to fail, no engine found and a failed call, end up in this one value, so they
    // share the reporting below.
    std::optional<EngineResult<EngineCommandResult>> result;
    if (!executable) {
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      const std::string path = *executable;
      // The blocking call runs off the main thread with copies of its inputs. The task's stop
      // token is handed on so that a cancellation can reach the scanner.
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(), [=](std::stop_token stop) {
            return scanner->terminateProcess(path, root, application, pid, kind, dryRun, 12, stop);
          });
      result = co_await run;
    }
    // If the controller has gone by now, the result is dropped unreported, although the engine may
    // already have ended the process.
    auto self = weak.lock();
    if (!self) co_return;
    auto& context = self->context_;
    // This tests the engine result inside the optional, not whether the optional is filled; one of
    // the two branches above has filled it by now.
    if (*result) {
      const auto combined = (*result)->combinedOutput();
      context.output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
      char duration[32];
      // Two decimals are kept, so a duration of 1.234 seconds reads "1.23s".
      std::snprintf(duration, sizeof duration, "%.2fs", (*result)->duration);
      context.statusText.set(std::string("Process termination completed in ") + duration);
      // The rows are refreshed after a success, planned runs included; a failure or cancellation
      // leaves the snapshot alone.
      self->neighbours_.refreshProcessSnapshotAfterIDEStateChange();
      co_return;
    }
    if (std::holds_alternative<CancellationError>(result->error())) {
      context.statusText.set("Process termination cancelled");
      co_return;
    }
    auto alert =
        commandExecutionFailureAlert(result->error(), "Process termination failed", "terminate-process command");
    // The full output is preferred when the alert carries details, and the short message stands in
    // otherwise. This has to be read before the alert is moved away below.
    context.output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    context.statusText.set("Process termination failed");
    context.serverActionSafetyAlert.set(std::move(alert));
  });
}

}  // namespace velmora::mac
