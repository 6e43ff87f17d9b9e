// The command grid's server templates and the process rows' Terminate: a server template goes
// through the one admission of server actions; a helper process is ended by the engine.

#include <cstdio>

#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
// Only the stop wording differs; every other action shares the "starting or restarting" text.
std::string discoveryRequiredMessage(bool stopping) {
  return std::string("Velmora needs one fresh, unambiguous project match before ") +
         (stopping ? "stopping" : "starting or restarting") + " a server. Refresh Projects and try again.";
}
}  // namespace

// Checks for a database restore first, so that the check covers both routes below. A template id
// that maps to no server action goes to the generic run, which looks for an exact project match
// only if the template starts a server. A mapped action needs that match here, because the server
// action works on a discovered entry and not on the bare path.
void AppStore::runConfirmed(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                            const std::string& applicationName, const std::string& configPath, bool dryRun) {
  if (database_->blockActiveDatabaseRestore(projectRoot, std::nullopt, commandTemplate.title)) return;
  const auto action = overviewServerActionFromCommandTemplateID(commandTemplate.id);
  if (!action) {
    runConfirmedGenericTemplate(commandTemplate, projectRoot, applicationName, configPath, dryRun);
    return;
  }
  const auto entry = discovery_->exactIDEEntry(projectRoot);
  if (!entry) {
    // A forced stop counts as stopping, so it gets the same wording as a plain stop.
    const bool stopping = *action == OverviewServerAction::stop || *action == OverviewServerAction::forceStop;
    serverLifecycle_->blockOverviewServerAction("Project discovery required", discoveryRequiredMessage(stopping),
                                                std::nullopt);
    return;
  }
  OverviewServerActionRequest request;
  request.configPath = configPath;
  request.dryRun = dryRun;
  // A name of only spaces leaves the override unset, so the request never carries an empty
  // application name; "  app " arrives as "app".
  if (const std::string name(velmora::text::trim(applicationName)); !name.empty())
    request.applicationNameOverride = name;
  request.authorizesNativeAppLifecycleNotifications = true;
  request.useLocalWorkspaceStartMemoryPreference = true;
  (void)serverLifecycle_->runOverviewServerAction(*action, *entry, std::move(request));
}

// Returns nothing without an exact project match. A name that is not blank after trimming replaces
// the entry's application for this query; otherwise the entry is used as discovered.
std::optional<OverviewServerLifecycleControlsState> AppStore::serverCommandGridLifecycleControlsState(
    const std::string& projectRoot, const std::string& applicationName) const {
  const auto entry = discovery_->exactIDEEntry(projectRoot);
  if (!entry) return std::nullopt;
  const std::string name(velmora::text::trim(applicationName));
  return serverLifecycle_->overviewServerLifecycleControlsState(name.empty() ? *entry
                                                                             : entry->withApplicationName(name));
}

// Chooses the route by process kind. The IDE and the server go through their own close and stop
// paths, an unknown kind is refused with an alert, and the two helper kinds break out of the
// switch to the engine call below. The restore check stands before the switch and so holds for all
// of them.
void AppStore::terminateProcess(const ProcessScanEntry& process, const IdeDiscoveryEntry& entry,
                                const std::string& configPath, bool dryRun) {
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Terminate process")) return;
  switch (process.kind.kind()) {
    case ProcessScanKind::Case::zedorizidStudio:
      ideSessions_->closeIDE(entry, configPath, dryRun);
      return;
    case ProcessScanKind::Case::zedorizidServer: {
      OverviewServerActionRequest request;
      request.configPath = configPath;
      request.dryRun = dryRun;
      // Differs from the command grid, where runConfirmed sets this flag to true for its server
      // actions.
      request.authorizesNativeAppLifecycleNotifications = false;
      request.useLocalWorkspaceStartMemoryPreference = true;
      (void)serverLifecycle_->runOverviewServerAction(OverviewServerAction::stop, entry, std::move(request));
      return;
    }
    case ProcessScanKind::Case::unknown:
      statusText.set("Process type is unknown");
      serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), "Process type is unknown",
                                                          "This process row cannot be terminated automatically.",
                                                          std::nullopt, false});
      return;
    case ProcessScanKind::Case::ideBuildHelper:
    case ProcessScanKind::Case::serverHelper:
      break;
  }
  // The root is passed to the engine call along with the pid, so a blank one ends the request
  // before any task starts.
  const std::string root(velmora::text::trim(entry.projectRoot()));
  if (root.empty()) {
    statusText.set("Project is missing");
    serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Project is missing", "This process row does not have a project folder.", std::nullopt, false});
    return;
  }
  // Unlike the root, an empty application name is not refused here and is passed on as it is.
  const std::string application(
      velmora::text::trim(entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry))));
  output.set("");
  statusText.set(dryRun ? "Planning process termination" : "Terminating process");
  // The task gets only a weak reference, so a running termination does not keep the store alive.
  // What the worker needs is copied into locals here and not read from the store later.
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto scanner = scanner_;
  // Resolved before the task starts. A failure is not reported here: the task turns it into an
  // engine error, so it ends in the same alert as a failed call.
  auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  const auto pid = process.pid;
  const auto kind = process.kind.wireName();
  (void)storeTasks_->start(
      [weak, scanner, executable, root, application, pid, kind, dryRun](TaskHandle task) -> Async<void> {
        std::optional<EngineResult<EngineCommandResult>> result;
        if (!executable) {
          result = std::unexpected(EngineCallError(executable.error()));
        } else {
          const std::string path = *executable;
          // The lambda copies its arguments and receives a stop token, which it hands to the
          // scanner so that a cancellation can reach the call.
          OffMainAwaiter<EngineResult<EngineCommandResult>> run(
              task->actor(), task->stopToken(), [=](std::stop_token stop) {
                return scanner->terminateProcess(path, root, application, pid, kind, dryRun, 12, stop);
              });
          result = co_await run;
        }
        // The store may have gone while the call ran; the outcome is then dropped, as there is
        // nothing left to show it in.
        auto store = weak.lock();
        if (!store) co_return;
        // The optional has been filled by one of the two branches above, so this tests the engine
        // result inside it: true means that the call succeeded.
        if (*result) {
          const auto combined = (*result)->combinedOutput();
          store->output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
          char duration[32];
          // Two decimals, so a duration of 1.234 is shown as 1.23s.
          std::snprintf(duration, sizeof duration, "%.2fs", (*result)->duration);
          store->statusText.set(std::string("Process termination completed in ") + duration);
          // A successful dry run comes through here as well, since this branch does not look at
          // dryRun.
          store->discovery_->refreshProcessSnapshotAfterIDEStateChange();
          co_return;
        }
        // A cancellation changes only the status line: no alert is raised, and this branch leaves
        // the output as it is.
        if (std::holds_alternative<CancellationError>(result->error())) {
          store->statusText.set("Process termination cancelled");
          co_return;
        }
        auto alert =
            commandExecutionFailureAlert(result->error(), "Process termination failed", "terminate-process command");
        // Prefers the full command output and falls back to the alert's message when there are no
        // details. The alert is moved into the store last, because this line still reads it.
        store->output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
        store->statusText.set("Process termination failed");
        store->serverActionSafetyAlert.set(std::move(alert));
      });
}

}  // namespace velmora::mac
