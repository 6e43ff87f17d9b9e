// The IDE sessions controller (ide_sessions_controller.hpp).

#include "store/ide_sessions/ide_sessions_controller.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine_client/open_ide.hpp"
#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/command_catalog.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace {

// The full run can report a runtime install on its way, so it gets two hours (7200 s). The
// focus-only check and the monitoring preparation end after thirty seconds.
constexpr double kOpenIDETimeoutSeconds = 7200;
constexpr double kFocusOnlyTimeoutSeconds = 30;
constexpr double kPrepareMonitoringTimeoutSeconds = 30;
// The watch pauses this long after each scan and tests the limit only at the start of a round.
// That allows at most about 200 rounds (120 s / 0.6 s), fewer by the time the scans take.
constexpr auto kWindowWatchPause = std::chrono::milliseconds(600);
constexpr auto kWindowWatchLimit = std::chrono::seconds(120);
constexpr std::int64_t kWindowWatchScanLimit = 64;

// Each call makes a new id, so the same text raised twice gives two distinct alerts. There are no
// failure details to attach, hence the nullopt.
ServerActionSafetyAlert plainAlert(std::string title, std::string message) {
  return ServerActionSafetyAlert{makeUUID(), std::move(title), std::move(message), std::nullopt, false};
}

// The open's own refusal of what the engine reported.
EngineCallError openRefusal(std::string message) {
  // The input error type matters: openIDEFailureAlert shows its message word for word, while other
  // errors go through a diagnostic.
  return EngineCallError(ProcessScannerClientInputError{std::move(message)});
}

}  // namespace

// Everything one open needs, fixed when openIDE accepts it. The open may wait a long time for a
// Build, and preferences changed meanwhile do not alter its command lines. The task body holds it
// by shared pointer, so it outlives the row it was made from.
struct IDESessionsController::OpenIDERequest {
  std::string key;
  // Tells this open from a later one under the same key. Whatever ends the open or publishes its
  // progress compares it with openIDETaskIDs_ first.
  std::string operationID;
  std::string projectRoot;
  IdeDiscoveryEntry entry{IdeDiscoveryEntry::Fields{}};
  std::string applicationName;
  // Two keys with different reach: this one is made from project and Application and files the
  // install progress, while projectKey is the project path alone and serves the launch records and
  // the match with the Build.
  std::string lifecycleKey;
  std::string projectKey;
  bool dryRun = false;
  // Whether the process snapshot showed the IDE open when the request was made. It is not read
  // again after the waits.
  bool wasOpen = false;
  bool lightweightIDE = false;
  bool buildAccelerator = false;
  std::vector<std::string> arguments;
  std::vector<std::string> focusOnlyArguments;
  std::optional<IDEOpenBuildPrerequisite> buildPrerequisite;
  std::shared_ptr<OpenIDEExecuting> executor;
};

IDESessionsController::IDESessionsController(StoreContext& context, Neighbours& neighbours,
                                             std::shared_ptr<ProcessScannerClient> scanner,
                                             std::shared_ptr<OpenIDEExecuting> openIDEExecutor)
    : StoreController(context),
      neighbours_(neighbours),
      scanner_(std::move(scanner)),
      openIDEExecutor_(std::move(openIDEExecutor)) {}

// ---- Open IDE ----------------------------------------------------------------------------------------

void IDESessionsController::setOpeningIDEKeys(std::set<std::string> keys) {
  // The comparison must come before set, which moves the new keys away. The neighbours hear only
  // of a real change.
  const bool changed = openingIDEKeys_() != keys;
  openingIDEKeys_.set(std::move(keys));
  if (changed) neighbours_.openingIDEKeysChanged();
}

// Works on a copy and publishes it only when the key really came or went, so clearing a key that
// is not there notifies nobody.
void IDESessionsController::setOpeningIDE(bool opening, const std::string& key) {
  auto keys = openingIDEKeys();
  const bool changed = opening ? keys.insert(key).second : keys.erase(key) > 0;
  if (changed) setOpeningIDEKeys(std::move(keys));
}

// Checks that the open may start, freezes its inputs in a request, registers its id and progress
// key, marks the row as opening and only then starts the task. The opening mark outlives the task:
// after a real launch it stays until the window watch ends.
void IDESessionsController::openIDE(const IdeDiscoveryEntry& entry, bool dryRun) {
  if (blockIDEOpenOperation(entry)) return;
  if (text::trim(entry.projectRoot()).empty()) {
    context_.statusText.set("Project is missing");
    context_.serverActionSafetyAlert.set(
        plainAlert("Project is missing", "This IDE row does not have a project folder."));
    return;
  }
  const auto key = openingIDEKey(entry);
  if (key.empty()) {
    context_.statusText.set("Project is missing");
    return;
  }
  // Either sign is enough, because they do not end together: once the engine has finished, the
  // task is gone but the key stays marked while the window watch runs. A repeated request is
  // dropped without a message.
  if (openingIDEKeys().contains(key) || openIDETasks_.contains(key)) return;
  if (closingIDEKeys().contains(key) || closeIDETasks_.contains(key)) {
    context_.serverActionSafetyAlert.set(
        plainAlert("Open IDE unavailable", "Wait for this IDE to finish closing, then try opening it again."));
    return;
  }
  auto request = std::make_shared<OpenIDERequest>();
  request->key = key;
  request->operationID = makeUUID();
  request->projectRoot = entry.projectRoot();
  request->entry = entry;
  // The same override decides the Application name here and the Build accelerator test below, so
  // both refer to one choice.
  const auto override = neighbours_.selectedApplicationOverride(entry);
  request->applicationName = entry.openIDEApplicationName(entry.preferredApplicationName(override));
  request->lifecycleKey = OverviewProcessGrouping::lifecycleKey(request->projectRoot, request->applicationName);
  request->projectKey = OverviewProcessGrouping::normalizedProjectPath(request->projectRoot);
  request->dryRun = dryRun;
  request->lightweightIDE = neighbours_.isLightweightIDEDesiredEnabled(entry);
  // The accelerator is asked for only when all three hold: no Application choice is still needed,
  // the login configuration is ready and the switch is on. If one fails, the IDE still opens,
  // without it.
  request->buildAccelerator = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override) &&
                              neighbours_.isLoginConfigurationReady(entry) &&
                              neighbours_.isBuildAcceleratorDesiredEnabled(entry);
  const auto ideAppPath = entry.selectedIDEAppPath();
  const bool powerSaveMode = neighbours_.openIDEPowerSaveMode(entry);
  // The two command lines differ only in the dry-run flag and the last argument, which asks to
  // focus an IDE that is already open and not launch one. The focus-only one passes false for dry
  // run because dry runs skip that check.
  request->arguments =
      ProcessScannerClient::openIDEArguments(request->projectRoot, request->applicationName, "", dryRun, ideAppPath,
                                             powerSaveMode, request->lightweightIDE, request->buildAccelerator, false);
  request->focusOnlyArguments =
      ProcessScannerClient::openIDEArguments(request->projectRoot, request->applicationName, "", false, ideAppPath,
                                             powerSaveMode, request->lightweightIDE, request->buildAccelerator, true);
  request->executor = openIDEExecutor_;
  // The id has to be registered before the task runs, since finishOpenIDETask and the progress
  // posts treat an unregistered open as ended.
  openIDETaskIDs_[key] = request->operationID;
  // Remembered per row so that the progress can be removed later by the row's key alone, even if
  // another Application is selected by then.
  openIDERuntimeInstallProgressKeys_[key] = request->lifecycleKey;
  // A figure left under the same project and Application would otherwise show as this open's
  // progress before the engine has reported anything.
  if (openIDERuntimeInstallProgress().contains(request->lifecycleKey)) {
    auto progress = openIDERuntimeInstallProgress();
    progress.erase(request->lifecycleKey);
    openIDERuntimeInstallProgress.set(std::move(progress));
  }
  request->wasOpen = isIDEOpen(entry);
  request->buildPrerequisite = neighbours_.ideOpenBuildPrerequisite(entry);
  setOpeningIDE(true, key);
  if (request->buildPrerequisite) context_.statusText.set("Open IDE will start after Build");
  // A task starts on a later turn of the actor, so it is in `openIDETasks_` before it acts and a
  // cancellation by key always reaches it.
  auto weak = weakSelf(this);
  openIDETasks_[key] = tasks_.start([weak, request](TaskHandle task) { return openIDETaskBody(weak, task, request); });
}

// Clears the open's bookkeeping if it is still the current one, and returns false otherwise.
// Example: open A is cancelled and B starts under the same key; when A fails late, the stored id
// is B's, so A changes nothing. The opening mark is left alone: the caller must then stop the
// watch or start one.
bool IDESessionsController::finishOpenIDETask(const std::string& key, const std::string& operationID) {
  const auto found = openIDETaskIDs_.find(key);
  if (found == openIDETaskIDs_.end() || found->second != operationID) return false;
  openIDETasks_.erase(key);
  openIDETaskIDs_.erase(found);
  dropOpenIDERuntimeInstallProgress(key);
  return true;
}

// Goes from the row's key to the lifecycle key and from there to the published progress. The row's
// link is erased last, because the iterator into it supplies the key used before. Does nothing for
// a row without an open.
void IDESessionsController::dropOpenIDERuntimeInstallProgress(const std::string& key) {
  const auto progressKey = openIDERuntimeInstallProgressKeys_.find(key);
  if (progressKey == openIDERuntimeInstallProgressKeys_.end()) return;
  if (openIDERuntimeInstallProgress().contains(progressKey->second)) {
    auto progress = openIDERuntimeInstallProgress();
    progress.erase(progressKey->second);
    openIDERuntimeInstallProgress.set(std::move(progress));
  }
  openIDERuntimeInstallProgressKeys_.erase(progressKey);
}

// Clears the state at once, without waiting for the task to end. With its id gone, the task's own
// ending finds itself no longer current and stays silent. It also works when the task is over and
// only the window watch remains. A caller that must wait for the task has to take its handle
// beforehand, as closeIDE does.
void IDESessionsController::cancelOpenIDE(const std::string& key) {
  if (const auto task = openIDETasks_.find(key); task != openIDETasks_.end()) {
    if (task->second) task->second->cancel();
    openIDETasks_.erase(task);
  }
  openIDETaskIDs_.erase(key);
  dropOpenIDERuntimeInstallProgress(key);
  stopIDEWindowWatch(key, std::nullopt);
}

// Turns an error into the alert in order of how much is known: a non-zero exit is first tried as
// "no compatible IDE found" and then described as a general command failure; a refusal keeps its
// own message; anything else gets the diagnostic text.
ServerActionSafetyAlert IDESessionsController::openIDEFailureAlert(const EngineCallError& error) {
  if (const auto* command = std::get_if<EngineCommandError>(&error)) {
    if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
      auto details = OpenIDEFailurePresentation::compatibleIDENotFoundDetails(exit->status, exit->stderr);
      if (!details)
        details =
            CommandFailureDetails::commandFailure("Open IDE failed", "open-ide command", exit->status, exit->stderr);
      return ServerActionSafetyAlert{makeUUID(), details->title, details->summary, *details, false};
    }
  }
  const auto* refusal = std::get_if<ProcessScannerClientInputError>(&error);
  const std::string message = refusal ? refusal->message : LightweightIDEWarningPresentation::diagnostic(error);
  // With an empty message the detail list stays empty and the full output says that nothing was
  // captured, so the details never show a blank output.
  CommandFailureDetails details(
      "Open IDE failed", std::nullopt, message,
      message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message},
      CommandOutputRetention::bounded(message.empty() ? "No command output was captured." : message));
  return ServerActionSafetyAlert{makeUUID(), "Open IDE failed", message, std::move(details), false};
}

// The app's own open comes before the server's install progress. The key must be built from the
// Application name exactly as openIDE builds it, or the progress of a running open would not be
// found.
std::optional<PortableRuntimeInstallProgress> IDESessionsController::runtimeInstallProgress(
    const IdeDiscoveryEntry& entry) const {
  const auto application =
      entry.openIDEApplicationName(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
  if (const auto found =
          openIDERuntimeInstallProgress().find(OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), application));
      found != openIDERuntimeInstallProgress().end())
    return found->second;
  return neighbours_.serverRuntimeInstallProgress(entry);
}

// The common end of an open that did not succeed. fullRun says whether the failure belongs to the
// engine's main run and so counts in the launch records; the focus-only check, the wait for the
// Build and cancellations pass false. An open that is no longer current leaves no record and no
// alert.
void IDESessionsController::failOpenIDE(const OpenIDERequest& request, const EngineCallError& error, bool fullRun) {
  if (!finishOpenIDETask(request.key, request.operationID)) return;
  if (fullRun) {
    neighbours_.recordLightweightIDELaunchFailure(error, request.projectKey, request.lightweightIDE);
    // A failed dry run is recorded for the lightweight mode but not for the Build accelerator,
    // which also needs a project key.
    if (!request.dryRun && !request.projectKey.empty()) {
      neighbours_.recordBuildAcceleratorLaunchFailure(request.projectKey, error, request.buildAccelerator);
    }
  }
  // A cancellation ends quietly, with no alert.
  if (!std::holds_alternative<CancellationError>(error))
    context_.serverActionSafetyAlert.set(openIDEFailureAlert(error));
  // Needed even though no watch was started for this open: stopping also takes the opening mark
  // off the row, which would otherwise stay blocked.
  stopIDEWindowWatch(request.key, std::nullopt);
}

// Runs one open: with a Build in the way, first the focus-only check and then the wait for the
// Build; after that the accelerator's background work is ended, the engine runs, and a window
// watch takes over. The body is static and locks its weak reference again after each wait, so an
// open in progress does not keep the controller alive; if the controller is gone, the body just
// returns.
Async<void> IDESessionsController::openIDETaskBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task,
                                                   std::shared_ptr<OpenIDERequest> request) {
  // Cancelled before it started: its canceller has cleared the state.
  if (task->isCancelled()) co_return;
  MainActor& actor = task->actor();
  // Passes false for fullRun, so a cancellation is not written down as a failed launch.
  const auto cancelled = [&] {
    if (auto store = weak.lock()) store->failOpenIDE(*request, CancellationError{}, false);
  };
  const auto& prerequisite = request->buildPrerequisite;
  if (prerequisite && !request->dryRun) {
    // A Studio already open is brought forward at once and the Build goes on.
    auto executor = request->executor;
    auto arguments = request->focusOnlyArguments;
    OffMainAwaiter<EngineResult<EngineCommandResult>> check(
        actor, task->stopToken(), [executor, arguments](std::stop_token stop) {
          return executor->executeOpenIDE(arguments, {}, kFocusOnlyTimeoutSeconds, {}, std::move(stop));
        });
    auto result = co_await check;
    // The controller may have gone during the check, so it is locked only now and tested before
    // use.
    auto store = weak.lock();
    if (!store) co_return;
    if (!result) {
      store->failOpenIDE(*request, result.error(), false);
      co_return;
    }
    auto report = ProcessScannerClient::decodeOpenIDEReport(result->stdout);
    if (!report) {
      store->failOpenIDE(*request, report.error(), false);
      co_return;
    }
    // Three ways on: "focused" ends the open here, "unavailable" falls through to the wait for the
    // Build, and any other answer is refused.
    const auto outcome = report->focusExistingOnlyOutcome();
    if (outcome == OpenIDEFocusExistingOnlyOutcome::focused) {
      // A focus reported without an app path counts as a failure, just as the full run's report
      // does.
      if (text::trim(report->ideAppPath.value_or("")).empty()) {
        store->failOpenIDE(*request, openRefusal("Engine focused the IDE without reporting the resolved IntelliJ app."),
                           false);
        co_return;
      }
      // No watch follows a focus, so stopIDEWindowWatch is what clears the opening mark. The guard
      // keeps an open that was cancelled meanwhile from changing the status line.
      if (store->finishOpenIDETask(request->key, request->operationID)) {
        store->stopIDEWindowWatch(request->key, std::nullopt);
        store->context_.statusText.set("IDE focused; Build continues");
      }
      co_return;
    }
    if (outcome != OpenIDEFocusExistingOnlyOutcome::unavailable) {
      store->failOpenIDE(*request, openRefusal("Engine returned an unsupported result for the focus-only IDE check."),
                         false);
      co_return;
    }
  }
  // Dry runs wait here too, although they skip the focus-only check above.
  if (prerequisite) {
    LaunchGateAwaiter settled(actor, prerequisite->buildTerminalGate, task->stopToken());
    // False means the wait ended without the gate opening. The task is tested as well, since a
    // cancellation can arrive just as the gate opens.
    const bool open = co_await settled;
    if (!open || task->isCancelled()) {
      cancelled();
      co_return;
    }
    auto store = weak.lock();
    if (!store) co_return;
    // An open gate alone is not enough: the Build must belong to this project and must no longer
    // hold its lease. Otherwise the IDE would start while the project is still owned by a Build.
    if (prerequisite->projectKey != request->projectKey ||
        store->neighbours_.hasRetainedAppOwnedBuildLease(request->entry)) {
      store->failOpenIDE(
          *request, openRefusal("The exact Build terminal settled without releasing active project ownership."), false);
      co_return;
    }
  }
  {
    auto store = weak.lock();
    if (!store) co_return;
    // Both pieces of work are started before either is waited for.
    auto profileUpdate = store->neighbours_.cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(request->entry);
    TaskHandle preloadRelease;
    // The preload is released only for a real open, and then only after a Build or when the IDE
    // was not open yet. Example: an IDE already open with no Build before it keeps its preload,
    // and the handle stays empty.
    if (!request->dryRun && (prerequisite || !request->wasOpen))
      preloadRelease = store->neighbours_.beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(request->entry);
    // Gives up the strong reference before the waits, so they do not keep the controller alive.
    store.reset();
    TaskEndAwaiter profileEnded(profileUpdate);
    co_await profileEnded;
    TaskEndAwaiter releaseEnded(preloadRelease);
    co_await releaseEnded;
    // The two waits yield no result to test, so a cancellation during them has to be looked for
    // here, before the engine is run.
    if (task->isCancelled()) {
      cancelled();
      co_return;
    }
  }
  // Only a real run sets the progress variable; a dry run passes an empty environment.
  std::map<std::string, std::string> environment;
  if (!request->dryRun) environment.emplace(PortableRuntimeInstallProgress::environmentKey, "1");
  // Progress lines come on the runner's thread; each chunk's last one is published on the actor
  // while this open is current.
  auto decoder = std::make_shared<PortableRuntimeInstallProgressStreamDecoder>();
  // The decoder is shared by all chunks of this run and lives as long as the sink. Only the last
  // entry of a chunk is posted: if a chunk decodes to 10, 20 and 30 percent, the row goes straight
  // to 30.
  TextStream progressSink = [decoder, weak, &actor, key = request->key, operationID = request->operationID,
                             lifecycleKey = request->lifecycleKey](std::string_view text) {
    auto decoded = decoder->consume(text);
    if (decoded.empty()) return;
    actor.post([weak, key, operationID, lifecycleKey, progress = std::move(decoded.back())] {
      auto store = weak.lock();
      if (!store) return;
      // A post can reach the actor after the open has ended or been cancelled. Without this test
      // it would put back the progress that was just removed.
      const auto current = store->openIDETaskIDs_.find(key);
      if (current == store->openIDETaskIDs_.end() || current->second != operationID) return;
      auto all = store->openIDERuntimeInstallProgress();
      all.insert_or_assign(lifecycleKey, progress);
      store->openIDERuntimeInstallProgress.set(std::move(all));
    });
  };
  auto executor = request->executor;
  auto arguments = request->arguments;
  OffMainAwaiter<EngineResult<EngineCommandResult>> run(
      actor, task->stopToken(), [executor, arguments, environment, progressSink](std::stop_token stop) {
        return executor->executeOpenIDE(arguments, environment, kOpenIDETimeoutSeconds, progressSink, std::move(stop));
      });
  auto result = co_await run;
  auto store = weak.lock();
  if (!store) co_return;
  if (!result) {
    // A cancelled run is not a launch failure, so fullRun is false for it and true for every other
    // error.
    store->failOpenIDE(*request, result.error(), !std::holds_alternative<CancellationError>(result.error()));
    co_return;
  }
  // From here on the engine has finished, so an unreadable report or a missing app path counts as
  // a failure of the full run.
  auto report = ProcessScannerClient::decodeOpenIDEReport(result->stdout);
  if (!report) {
    store->failOpenIDE(*request, report.error(), true);
    co_return;
  }
  const std::string ideAppPath(text::trim(report->ideAppPath.value_or("")));
  // The window watch finds the process by this path and could not recognise the IDE without it.
  if (ideAppPath.empty()) {
    store->failOpenIDE(*request, openRefusal("Engine completed Open IDE without reporting the resolved IntelliJ app."),
                       true);
    co_return;
  }
  // Both results are recorded before the test that the open is still current, so a launch the
  // engine has completed is kept even if the row's open was cancelled in the meantime.
  store->neighbours_.recordLightweightIDELaunchResult(*result, request->projectRoot, request->projectKey,
                                                      request->lightweightIDE, request->dryRun);
  store->neighbours_.recordBuildAcceleratorLaunchResult(*result, request->projectRoot, request->projectKey,
                                                        request->buildAccelerator, request->dryRun);
  if (!store->finishOpenIDETask(request->key, request->operationID)) co_return;
  // A dry run starts nothing and an activated IDE is already there, so the opening mark goes at
  // once. For any other launch the mark stays until the watch has seen the new process.
  if (request->dryRun || report->launchKind == "activate_existing_ide")
    store->stopIDEWindowWatch(request->key, std::nullopt);
  else
    store->startIDEWindowWatch(request->key, request->projectRoot, request->applicationName, ideAppPath);
}

// ---- The window watch --------------------------------------------------------------------------------

void IDESessionsController::startIDEWindowWatch(const std::string& key, const std::string& projectRoot,
                                                const std::string& applicationName,
                                                const std::optional<std::string>& ideAppPath) {
  // The earlier watch is only cancelled; its entries are overwritten below. When it ends it passes
  // its own id, which no longer matches, so it cannot clear the new watch's state.
  if (const auto running = openingIDEWindowWatchTasks_.find(key); running != openingIDEWindowWatchTasks_.end())
    if (running->second) running->second->cancel();
  const auto watchID = makeUUID();
  openingIDEWindowWatchIDs_[key] = watchID;
  auto weak = weakSelf(this);
  openingIDEWindowWatchTasks_[key] =
      tasks_.start([weak, key, watchID, projectRoot, applicationName, ideAppPath](TaskHandle task) {
        return ideWindowWatchBody(weak, task, key, watchID, projectRoot, applicationName, ideAppPath);
      });
}

bool IDESessionsController::isCurrentIDEWindowWatch(const std::string& key, const std::string& watchID) const {
  const auto found = openingIDEWindowWatchIDs_.find(key);
  return found != openingIDEWindowWatchIDs_.end() && found->second == watchID;
}

// The successful end of a watch. It is called from the watch's own task, so it drops the handle
// without cancelling it, and then asks for a fresh process snapshot to show the opened IDE.
void IDESessionsController::completeIDEWindowWatch(const std::string& key, const std::string& watchID) {
  if (!isCurrentIDEWindowWatch(key, watchID)) return;
  setOpeningIDE(false, key);
  openingIDEWindowWatchTasks_.erase(key);
  openingIDEWindowWatchIDs_.erase(key);
  neighbours_.refreshProcessSnapshotAfterIDEStateChange();
}

// With an id, only the watch that still owns the key is stopped; with nullopt, whichever is
// running. The opening mark is cleared even if there is no watch, which the failure and cancel
// paths rely on.
void IDESessionsController::stopIDEWindowWatch(const std::string& key, const std::optional<std::string>& watchID) {
  if (watchID && !isCurrentIDEWindowWatch(key, *watchID)) return;
  if (const auto running = openingIDEWindowWatchTasks_.find(key); running != openingIDEWindowWatchTasks_.end()) {
    if (running->second) running->second->cancel();
    openingIDEWindowWatchTasks_.erase(running);
  }
  openingIDEWindowWatchIDs_.erase(key);
  setOpeningIDE(false, key);
}

// Polls until the same process id is found in two scans running. Example: scans giving none, 412,
// 412 complete in the third round, while none, 412, 500, 500 need a fourth, so a process that is
// replaced during startup is not taken for the opened IDE.
Async<void> IDESessionsController::ideWindowWatchBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task,
                                                      std::string key, std::string watchID, std::string projectRoot,
                                                      std::string applicationName,
                                                      std::optional<std::string> ideAppPath) {
  const auto started = task->actor().uptime();
  std::optional<std::uint32_t> lastSeen;
  for (;;) {
    // Tested once per round, so a scan or preparation already under way can run past the limit.
    // Timing out raises no alert; the row just stops showing as opening.
    if (task->isCancelled() || task->actor().uptime() - started >= kWindowWatchLimit) {
      if (auto store = weak.lock()) store->stopIDEWindowWatch(key, watchID);
      co_return;
    }
    {
      // The strong reference covers the scan, which runs as a member of the controller, and ends
      // with this block, before the pause.
      auto store = weak.lock();
      if (!store || !store->isCurrentIDEWindowWatch(key, watchID)) co_return;
      const auto pid = co_await store->runningStudioProcessPID(task, projectRoot, applicationName, ideAppPath);
      if (!pid) {
        // A scan without a match starts the count again: the two sightings must be in neighbouring
        // rounds.
        lastSeen.reset();
      } else {
        // The watch may have been stopped or replaced while the scan ran.
        if (!store->isCurrentIDEWindowWatch(key, watchID)) co_return;
        if (lastSeen != pid) {
          lastSeen = pid;
        } else {
          // The preparation comes before completion, so the row shows as opening until it ends.
          // completeIDEWindowWatch tests the id again, because the watch can be replaced during
          // this wait too.
          co_await store->prepareIDEMonitoringAfterExplicitOpen(task, projectRoot, ideAppPath);
          store->completeIDEWindowWatch(key, watchID);
          co_return;
        }
      }
    }
    auto pause = sleepFor(task, kWindowWatchPause);
    // A pause that was cut short ends the watch. Passing the id leaves a newer watch on the same
    // row untouched.
    if (!co_await pause) {
      if (auto store = weak.lock()) store->stopIDEWindowWatch(key, watchID);
      co_return;
    }
  }
}

// A blank app path, an engine that is not found, a failed scan and a scan without a match all give
// nullopt. The watch reads each as "not yet" and tries again until its limit.
Async<std::optional<std::uint32_t>> IDESessionsController::runningStudioProcessPID(
    TaskHandle task, std::string projectRoot, std::string applicationName, std::optional<std::string> ideAppPath) {
  if (!ideAppPath || text::trim(*ideAppPath).empty()) co_return std::nullopt;
  auto executable = context_.locateEngine();
  if (!executable) co_return std::nullopt;
  auto scanner = scanner_;
  const std::string path = *executable;
  OffMainAwaiter<EngineResult<ProcessScanSnapshot>> scan(
      task->actor(), task->stopToken(), [scanner, path, projectRoot, applicationName](std::stop_token stop) {
        return scanner->fetch(path, projectRoot, applicationName, kWindowWatchScanLimit, std::move(stop));
      });
  auto snapshot = co_await scan;
  if (!snapshot) co_return std::nullopt;
  const auto pids = IDEWindowMatcher::matchingStudioPIDs(*snapshot, projectRoot, ideAppPath);
  if (pids.empty()) co_return std::nullopt;
  // With several matches the first one stands for the IDE, and that is the id compared from round
  // to round.
  co_return *pids.begin();
}

Async<void> IDESessionsController::prepareIDEMonitoringAfterExplicitOpen(TaskHandle task, std::string projectRoot,
                                                                         std::optional<std::string> ideAppPath) {
  // Projects that do not allow automatic changes are left as they are; the watch still completes.
  if (!neighbours_.allowsAutomaticProjectMutation(projectRoot)) co_return;
  auto executable = context_.locateEngine();
  if (!executable) co_return;
  auto scanner = scanner_;
  const std::string path = *executable;
  // Its report and failure are not the watch's concern: the watch completes either way.
  OffMainAwaiter<EngineResult<IDEMonitoringPreparationReport>> prepare(
      task->actor(), task->stopToken(), [scanner, path, projectRoot, ideAppPath](std::stop_token stop) {
        return scanner->prepareIDEMonitoring(path, projectRoot, ideAppPath, kPrepareMonitoringTimeoutSeconds,
                                             std::move(stop));
      });
  (void)co_await prepare;
}

// Answers from the snapshot already held and starts no scan. Without a snapshot or a selected app
// path the answer is false, which means "not known to be open".
bool IDESessionsController::isIDEOpen(const IdeDiscoveryEntry& entry) const {
  const auto& snapshot = neighbours_.processSnapshot();
  const auto ideAppPath = entry.selectedIDEAppPath();
  if (!snapshot || !ideAppPath) return false;
  return !IDEWindowMatcher::matchingStudioPIDs(*snapshot, entry.projectRoot(), ideAppPath).empty();
}

// ---- Close IDE ---------------------------------------------------------------------------------------

void IDESessionsController::closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun) {
  // Refusals come before any change: a database restore, a running foreground command, a missing
  // project folder, a close already marked for the row and a missing app path all leave an open in
  // progress alone.
  if (neighbours_.blockActiveDatabaseRestore(entry, "Close IDE")) return;
  if (neighbours_.isForegroundRunning()) {
    context_.serverActionSafetyAlert.set(
        plainAlert("Close IDE unavailable", "Wait for the current command to finish, then try closing the IDE again."));
    return;
  }
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_.statusText.set("Project is missing");
    context_.serverActionSafetyAlert.set(
        plainAlert("Project is missing", "This IDE row does not have a project folder."));
    return;
  }
  const auto key = closingIDEKey(entry);
  if (key.empty() || closingIDEKeys().contains(key)) return;
  const auto ideAppPath = entry.selectedIDEAppPath();
  if (!ideAppPath) {
    context_.statusText.set("IDE app is missing");
    context_.serverActionSafetyAlert.set(
        plainAlert("IDE app is missing",
                   "This IDE row does not have a selected IntelliJ IDEA app path, so the app "
                   "will not close any Studio process."));
    return;
  }
  TaskHandle openTask;
  // The handle must be taken before cancelOpenIDE erases it, since the close task waits for that
  // open to end.
  if (const auto found = openIDETasks_.find(key); found != openIDETasks_.end()) openTask = found->second;
  cancelOpenIDE(key);
  const auto stopIDE = CommandCatalog::templateWithID("stop-ide");
  if (!stopIDE) {
    context_.statusText.set("Close IDE unavailable");
    context_.serverActionSafetyAlert.set(
        plainAlert("Close IDE unavailable", "The local Engine stop-ide command is not available."));
    return;
  }
  auto arguments = stopIDE->buildArguments(
      root, entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)),
      neighbours_.effectiveConfigPath(configPath), dryRun, ServerLaunchProfile::Case::normal, std::nullopt,
      std::nullopt, neighbours_.forceCloseIDEOnTimeout(), neighbours_.blockServerStartOnLowMemory());
  // The engine refuses "stop-ide" without the IDE app, which the template leaves out.
  arguments.push_back("--ide-app-path");
  arguments.push_back(*ideAppPath);
  // Clears the previous command's text, so the output pane does not show it under the new status.
  context_.output.set("");
  context_.statusText.set(dryRun ? "Planning IDE close" : "Closing IDE");
  auto closing = closingIDEKeys();
  // Marks the row before the task runs, so an open asked for in between is already refused.
  closing.insert(key);
  closingIDEKeys.set(std::move(closing));
  auto weak = weakSelf(this);
  closeIDETasks_[key] =
      tasks_.start([weak, openTask, arguments = std::move(arguments), timeout = stopIDE->timeoutSeconds,
                    key](TaskHandle task) { return closeIDETaskBody(weak, task, openTask, arguments, timeout, key); });
}

Async<void> IDESessionsController::closeIDETaskBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task,
                                                    TaskHandle openTask, std::vector<std::string> arguments,
                                                    double timeoutSeconds, std::string key) {
  // "stop-ide" starts only after the app's own open of the row has ended.
  TaskEndAwaiter openEnded(openTask);
  co_await openEnded;
  // Starts out as a cancellation, so a close cancelled while waiting for the open never runs
  // "stop-ide" and is reported like a run that was cancelled midway.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  if (!task->isCancelled()) {
    result = co_await runEngine(weak, task, StoreContext::engineRunRequest(std::move(arguments), timeoutSeconds));
  }
  auto store = weak.lock();
  if (!store) co_return;
  // Takes the closing mark off the row. The stored handle is erased only if it is still this
  // task's, so a newer close under the same key would keep its own.
  const auto finish = [&] {
    auto closing = store->closingIDEKeys();
    if (closing.erase(key) > 0) store->closingIDEKeys.set(std::move(closing));
    if (const auto found = store->closeIDETasks_.find(key);
        found != store->closeIDETasks_.end() && found->second == task)
      store->closeIDETasks_.erase(found);
  };
  if (result) {
    const auto combined = result->combinedOutput();
    store->context_.output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    // One decimal place: 2.34 seconds reads "2.3s".
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fs", result->duration);
    store->context_.statusText.set(std::string("IDE close completed in ") + duration);
    // The row stops showing as closing before the fresh snapshot is asked for. Only a successful
    // close asks for one.
    finish();
    store->neighbours_.refreshProcessSnapshotAfterIDEStateChange();
  } else if (std::holds_alternative<CancellationError>(result.error())) {
    store->context_.statusText.set("IDE close cancelled");
    finish();
  } else {
    auto alert = commandExecutionFailureAlert(result.error(), "IDE close failed", "stop-ide command");
    // The output is filled from the alert, so this has to come before the alert is moved into the
    // published state below.
    store->context_.output.set(
        CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->context_.statusText.set("IDE close failed");
    store->context_.serverActionSafetyAlert.set(std::move(alert));
    finish();
  }
}

// ---- Whether an open may start -----------------------------------------------------------------------

bool IDESessionsController::isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const {
  const auto key = openingIDEKey(entry);
  return openingIDEKeys().contains(key) || openIDETasks_.contains(key);
}

// The neighbours report the project's other work, and this controller adds the two facts it owns.
// Each looks at both the mark and the task, as either can be present without the other.
IDEOpenOperationAvailability IDESessionsController::ideOpenOperationAvailability(const IdeDiscoveryEntry& entry) const {
  const auto key = openingIDEKey(entry);
  auto availability = neighbours_.otherProjectWork(entry);
  availability.isOpeningIDE = isIDEOpenOperationActive(entry);
  availability.isClosingIDE = closingIDEKeys().contains(key) || closeIDETasks_.contains(key);
  return availability;
}

// Returns true when the open must not go on, after telling the user why where there is something
// to tell. Callers return at once on true.
bool IDESessionsController::blockIDEOpenOperation(const IdeDiscoveryEntry& entry) {
  using enum IDEOpenOperationConflict;
  auto conflict = ideOpenOperationAvailability(entry).conflict();
  if (conflict == restoringDatabase) {
    if (neighbours_.blockActiveDatabaseRestore(entry, "Open IDE")) return true;
    // The restore guard let it through: the later rules decide.
    auto availability = ideOpenOperationAvailability(entry);
    // The flag is cleared so that conflict() can name what else stands in the way. Example: a
    // restore that was let through while the row is closing still ends in the closing message.
    availability.isRestoringDatabase = false;
    conflict = availability.conflict();
  }
  if (!conflict) return false;
  switch (*conflict) {
    // Silent on purpose of the row's state: the requested open is already under way.
    case openingIDE:
      return true;
    case closingIDE:
      context_.serverActionSafetyAlert.set(
          plainAlert("Open IDE unavailable", "Wait for this IDE to finish closing, then try opening it again."));
      return true;
    case cloningProject:
    case cleaningProject:
    case buildingProject:
    case runningMaintenance:
    case deletingProject:
    case restoringDatabase:
      context_.statusText.set("Wait for the project operation");
      context_.serverActionSafetyAlert.set(plainAlert(
          "Open IDE unavailable",
          "Wait for the current operation for " + entry.displayName() + " to finish, then try opening the IDE again."));
      return true;
    case updatingMinimalUITheme:
      context_.statusText.set("Wait for Web Resources");
      return true;
    // The neighbour's answer is dropped here and in the next case: the open is refused whatever it
    // returns.
    case updatingLightweightIDE:
      (void)neighbours_.blockPendingLightweightIDEUpdateBeforeOpen(entry, "Open IDE");
      return true;
    case updatingBuildAccelerator:
      (void)neighbours_.blockPendingBuildAcceleratorUpdateBeforeOpen(entry, "Open IDE");
      return true;
  }
  // A conflict outside the listed cases still blocks the open.
  return true;
}

// A question only: it shows no alert and changes nothing. A row that is not actionable now can
// still be opened from a remembered entry if its target is available on disk.
bool IDESessionsController::canOpenIDEFromOverview(const IdeDiscoveryEntry& entry) const {
  if (ideOpenOperationAvailability(entry).conflict()) return false;
  if (neighbours_.isIDEActionable(entry)) return true;
  return IDEStartupPresentation::rememberedOpenTargetIsAvailable(entry, neighbours_.rememberedIDEDiscoveryEntries(),
                                                                 [](const std::string& path) {
                                                                   // This overload reports errors through the code and
                                                                   // throws nothing; a path that cannot be read counts
                                                                   // as not a directory.
                                                                   std::error_code ec;
                                                                   return std::filesystem::is_directory(path, ec);
                                                                 });
}

void IDESessionsController::openIDEFromOverview(const IdeDiscoveryEntry& entry, bool dryRun) {
  // Comes first so that a busy project gets the message for its own conflict, not the one about a
  // missing location.
  if (blockIDEOpenOperation(entry)) return;
  if (canOpenIDEFromOverview(entry)) {
    openIDE(entry, dryRun);
    return;
  }
  context_.serverActionSafetyAlert.set(
      plainAlert("Open IDE unavailable",
                 "The saved project or IntelliJ IDEA location is no longer available. Wait "
                 "for project discovery to finish and try again."));
}

// ---- The store's cross-concern events ---------------------------------------------------------------

void IDESessionsController::cancelForMonitoringStop() {
  // Only signals the opens and window watches; their entries stay until forgetAfterMonitoringStop.
  // Closes are not touched and run on.
  for (const auto* tasks : {&openIDETasks_, &openingIDEWindowWatchTasks_})
    for (const auto& [key, task] : *tasks) task->cancel();
}

void IDESessionsController::forgetAfterMonitoringStop() {
  // With the ids gone, a late progress post or task ending finds no current open and does nothing.
  // The opening marks go last, so the neighbours are told once the rest is already empty.
  openIDETasks_.clear();
  openIDETaskIDs_.clear();
  openIDERuntimeInstallProgressKeys_.clear();
  openIDERuntimeInstallProgress.set({});
  openingIDEWindowWatchTasks_.clear();
  openingIDEWindowWatchIDs_.clear();
  setOpeningIDEKeys({});
}

std::vector<TaskHandle> IDESessionsController::tasksForTermination() const {
  // Collects the handles of opens, watches and closes without cancelling them; the caller decides
  // what to do with them.
  std::vector<TaskHandle> tasks;
  for (const auto* running : {&openIDETasks_, &openingIDEWindowWatchTasks_, &closeIDETasks_})
    for (const auto& [key, task] : *running)
      if (task) tasks.push_back(task);
  return tasks;
}

void IDESessionsController::cancelForRelease() {
  // Unlike the monitoring stop, this cancels closes as well. The maps keep their entries.
  for (const auto* tasks : {&openIDETasks_, &openingIDEWindowWatchTasks_, &closeIDETasks_})
    for (const auto& [key, task] : *tasks)
      if (task) task->cancel();
}

}  // namespace velmora::mac
