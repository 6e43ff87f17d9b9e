// A project's Build, Clean and Full clean run from its row: the admission against everything else
// the store does for the project, the real Build's private cancel marker, notification identity and
// control projection fence, one engine run whose standard output streams into the store's output
// and whose standard error carries the Build's phases, and the end as completed, cancelled or an
// alert. The Stop of a real Build writes "cancel" into its marker and lets the engine end it. Also
// the controller's construction and what it does when monitoring stops or the app quits.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "engine_client/build_execution_events.hpp"
#include "engine_client/build_stream_events.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/project_build_task_command.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "server_ops/build_control_projection.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "store/failure_alerts.hpp"
#include "store/project_builds/project_builds_controller.hpp"
#include "store/project_builds/project_builds_support.hpp"
#include "support/cancel_markers.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The time limit handed to the engine run for all three tasks: 1800 seconds, or 30 minutes.
constexpr double kProjectTaskTimeoutSeconds = 1800;
// Handed to the runner together with the settlement callback, separately from the time limit
// above.
constexpr double kCooperativeSettlementDelaySeconds = 30;
constexpr std::string_view kCancellingBuild = "Cancelling Build Project";
constexpr std::string_view kRetrySafeStop = "Velmora is ready to retry the safe Build stop";
constexpr std::string_view kUnconfirmedProjectBuildCancellation = "Project Build cancellation was not confirmed.";

using project_builds::buildTaskKey;
using project_builds::nowUnixMilliseconds;
using project_builds::taskKeyOf;
using project_builds::trimmedText;

// The task's texts: its title (in "{} completed in ", "{} cancelled", "{} failed"), the status
// while it runs, and the command its failure details name.
struct TaskTexts {
  // The views point at string literals, which live as long as the program, so a TaskTexts may be
  // copied and returned freely.
  std::string_view title;
  std::string_view running;
  std::string_view command;
};
TaskTexts texts(IDEProjectBuildTask task) {
  switch (task) {
    case IDEProjectBuildTask::clean:
      return {"Clean", "Cleaning project", "clean command"};
    case IDEProjectBuildTask::fullClean:
      return {"Full Clean", "Full cleaning project", "full clean command"};
    // Build leaves the switch and shares the final return, so the function has a value on every
    // path.
    case IDEProjectBuildTask::build:
      break;
  }
  return {"Build", "Building project", "build command"};
}
std::string title(IDEProjectBuildTask task) { return std::string(texts(task).title); }

// What a Stop that waited for a project Build gets, from the Build's outcome.
OverviewServerActionDispatchResult projectBuildSettlement(const IDEProjectBuildCommand& command) {
  // Used both when a terminal event arrives and when the run ends, so a waiting Stop gets its
  // result by the same rule on either path.
  return appOwnedBuildCancellationSettlement(command.observedTerminalPhase, command.wasCancelledBeforeLaunch,
                                             std::string(kUnconfirmedProjectBuildCancellation));
}

}  // namespace

// Everything one run holds, shared by the admission, the fence task and the run task.
struct ProjectBuildsController::IDEProjectBuildRun {
  IDEProjectBuildTask task = IDEProjectBuildTask::build;
  IDEProjectBuildRun(IDEProjectBuildTask task, IdeDiscoveryEntry entry) : task(task), entry(std::move(entry)) {}
  IdeDiscoveryEntry entry;
  // A dry run of a Build keeps the build task key, but gets no marker, fence, foreground operation
  // or remote intent window.
  bool dryRun = false;
  std::string taskKey;
  // Made new for each run. Late callbacks compare it with the registered command, so events of an
  // earlier run cannot touch a later one under the same task key.
  std::string ownerID;
  std::string projectRoot;
  std::string applicationName;
  std::string lifecycleKey;
  std::optional<std::string> ideAppPath;
  bool buildAccelerator = false;
  bool blockOnLowMemory = false;
  // Set only for a real Build, and therefore also used elsewhere to tell a real Build from a dry
  // run.
  std::optional<std::string> cancelFileURL;
  std::string configPath;
  std::optional<NativeAppProjectBuildLifecycleAuthority> lifecycleAuthority;
  // Holds the run task back before the engine starts. It is opened at once when the run has no
  // fence.
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> launchGate;
  // Stays null except for a real Build, yet every ending passes it to the release call.
  std::shared_ptr<BuildAcceleratorForegroundOperation> foregroundOperation;
  // Fed on the runner's reader thread.
  struct Decoders {
    std::mutex lock;
    // Both decoders stay empty unless the run received a lifecycle authority.
    std::optional<AppOwnedBuildExecutionStreamDecoder> build;
    std::optional<VelmoraLifecycleEventStreamDecoder> lifecycle;
  };
  std::shared_ptr<Decoders> decoders = std::make_shared<Decoders>();

  bool isRealBuild() const { return task == IDEProjectBuildTask::build && !dryRun; }
};

ProjectBuildsController::ProjectBuildsController(StoreContext& context, Neighbours& neighbours,
                                                 std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {
  appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = static_cast<std::uint64_t>(nowUnixMilliseconds());
  // The cohort's monitors run on the store's scanner; the controller holds the cohort, the run
  // function only the scanner and the facts it reads.
  auto cohortScanner = scanner_;
  // These are copied into the run function, so it does not refer back to the context's location.
  const auto& location = context_.engineLocation();
  auto environment = location.environment;
  auto bundle = location.bundle;
  auto directory = location.currentDirectory;
  ideaBuildMonitorCohort_ = std::make_unique<IdeaBuildMonitorCohort>(
      context_.actor(),
      [cohortScanner, environment, bundle, directory](const IdeaBuildMonitorCohortRequest& request,
                                                      std::stop_token stop) -> EngineResult<void> {
        // The engine is located anew for each cohort run. If that fails, the error is returned and
        // no monitoring starts.
        auto executable = EngineBinaryLocator::resolve(environment, bundle, directory);
        if (!executable) return std::unexpected(executable.error());
        cohortScanner->monitorIdeaBuildsCohort(*executable, request, static_cast<std::int32_t>(::getpid()), stop);
        return {};
      });
}

// Built from the IDE key and the task, so Build, Clean and Full clean of one row have separate
// registry entries.
std::string ProjectBuildsController::ideProjectBuildTaskKey(const IdeDiscoveryEntry& entry,
                                                            IDEProjectBuildTask task) const {
  return taskKeyOf(neighbours_.ideKey(entry), task);
}

// The result is discarded: a marker folder that cannot be removed does not change how the run
// ends.
void ProjectBuildsController::removeCancelFileDirectory(const std::optional<std::string>& cancelFileURL) const {
  (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)
      .removeCancelFileDirectory(cancelFileURL);
}

// ---- Admission ------------------------------------------------------------------------------------

void ProjectBuildsController::runIDEProjectBuildTask(IDEProjectBuildTask task, const IdeDiscoveryEntry& entry,
                                                     bool dryRun) {
  // Nothing is registered until every admission check has passed. The order after that matters:
  // prepare what can fail, start the task behind a closed gate, register it, and only then let it
  // launch.
  const bool isBuild = task == IDEProjectBuildTask::build;
  const auto taskTitle = title(task);
  // 1, 2.
  if (neighbours_.blockActiveDatabaseRestore(entry, taskTitle)) return;
  const auto projectKey = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  // Clean and Full clean need the foreground to themselves. A Build goes through its own check,
  // which lets it run beside the Builds of other projects.
  if (!isBuild) {
    if (neighbours_.isForegroundRunning() || neighbours_.foregroundTask() ||
        neighbours_.isMinimalUIThemeUpdating(projectKey) || neighbours_.hasProjectWebResourcesOperation(projectKey))
      return;
  } else {
    if (!canStartIDEProjectBuild(entry)) return;
    if (neighbours_.isBuildAcceleratorUpdating(entry)) {
      context_.statusText.set("Wait for Build Accelerator");
      return;
    }
  }
  // 3.
  const auto projectRoot = trimmedText(entry.projectRoot());
  // A root made of spaces alone is empty after trimming and ends here with an alert, since the row
  // has no folder to run in.
  if (projectRoot.empty()) {
    context_.statusText.set("Project is missing");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Project is missing", "This IDE row does not have a project folder.", std::nullopt, false});
    return;
  }
  // 4 to 6.
  if (neighbours_.serverLifecycle().ownsServerLifecycleOperation(projectRoot)) {
    context_.statusText.set("Wait for server lifecycle action");
    return;
  }
  const auto applicationName =
      trimmedText(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry)));
  const auto lifecycleKey = neighbours_.serverLifecycle().lifecycleKey(entry);
  if (neighbours_.serverLifecycle().isServerLifecycleBusy(lifecycleKey)) {
    context_.statusText.set("Wait for server lifecycle action");
    return;
  }
  // 7 to 10.
  const auto ideAppPath = entry.selectedIDEAppPath();
  // The accelerator is used only if the row needs no application choice, its login configuration
  // is ready and the user's setting wants it. Otherwise the Build goes on without it.
  const bool accelerator = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
                               entry, neighbours_.selectedApplicationOverride(entry)) &&
                           neighbours_.isLoginConfigurationReady(entry) &&
                           neighbours_.isBuildAcceleratorDesiredEnabled(entry);
  const bool blockOnLowMemory = neighbours_.blockServerStartOnLowMemory();
  // A Build that wants the accelerator stops here if the exact selection is not met; it does not
  // fall back to an ordinary Build.
  if (isBuild && accelerator &&
      !neighbours_.buildAcceleratorForeground().requireExactBuildAcceleratorSelection(entry, applicationName,
                                                                                      ideAppPath, taskTitle))
    return;
  // 11, 12.
  const auto ide = neighbours_.ideKey(entry);
  if (neighbours_.isIDEOpeningOrClosing(ide)) return;
  const auto taskKey = taskKeyOf(ide, task);
  // The same task is already registered for this row. Going on would replace its command and lose
  // the handle needed to stop it.
  if (ideProjectBuildTasks().contains(taskKey)) return;

  auto run = std::make_shared<IDEProjectBuildRun>(task, entry);
  run->dryRun = dryRun;
  run->taskKey = taskKey;
  run->projectRoot = projectRoot;
  run->applicationName = applicationName;
  run->lifecycleKey = lifecycleKey;
  run->ideAppPath = ideAppPath;
  run->buildAccelerator = accelerator;
  run->blockOnLowMemory = blockOnLowMemory;
  // 13, 14.
  if (isBuild && accelerator) neighbours_.reconcileSelectedProjectBuildAcceleratorPreload();
  // From here a foreground operation is held, so each early return below must release it before
  // leaving. The server's failed mark from an earlier Build is cleared as well.
  if (run->isRealBuild()) {
    run->foregroundOperation = neighbours_.buildAcceleratorForeground().beginBuildAcceleratorForegroundOperation(
        projectRoot, applicationName, ideAppPath);
    neighbours_.setServerFailed(false, lifecycleKey);
  }
  // 15.
  context_.output.set("");
  // A dry run of Full Clean shows "Planning full clean", while the real one shows "Full cleaning
  // project".
  context_.statusText.set(dryRun ? "Planning " + unicode::lowercasedPOSIX(taskTitle)
                                 : std::string(texts(task).running));
  // 16.
  if (run->isRealBuild()) {
    // Without a marker the Build could not be stopped cooperatively, so it is not started at all.
    auto marker = neighbours_.newProjectBuildCancelFileURL();
    if (!marker) {
      releaseIDEProjectBuildForegroundLease(*run);
      context_.statusText.set("Build is unavailable until its safe Stop marker can be prepared");
      return;
    }
    run->cancelFileURL = *marker;
  }
  // 17, 18.
  run->ownerID = makeUUID();
  run->launchGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  std::optional<AppOwnedBuildControlProjectionFenceHandle> fence;
  // The fence is tied to the launch gate, so a Stop can tell whether the engine may already have
  // started.
  if (run->isRealBuild()) fence.emplace(run->launchGate);
  run->lifecycleAuthority = NativeAppProjectBuildLifecycleAuthority::make(
      task, dryRun, true, neighbours_.instanceTitle(entry), applicationName, run->cancelFileURL.value_or(""),
      makeUUID(), static_cast<std::int32_t>(::getpid()));
  // Only a real Build insists on the authority. By now both the marker folder and the foreground
  // operation exist, so both are given back.
  if (run->isRealBuild() && !run->lifecycleAuthority) {
    removeCancelFileDirectory(run->cancelFileURL);
    releaseIDEProjectBuildForegroundLease(*run);
    context_.statusText.set("Build is unavailable until its notification identity can be prepared");
    return;
  }
  // 19.
  if (run->lifecycleAuthority) {
    // The configuration path is filled in only with an authority; other runs pass an empty path to
    // the engine.
    run->configPath = neighbours_.effectiveConfigPath("");
    run->decoders->build.emplace();
    run->decoders->lifecycle.emplace();
  }
  // 20, 21.
  auto weak = weakSelf(this);
  // The task may start before its command is registered, but it waits at the launch gate, which
  // nothing has opened yet. The body therefore cannot reach the engine before the registry knows
  // about it.
  auto runTask = tasks_.start([weak, run](TaskHandle t) { return ideProjectBuildRunBody(weak, t, run); });
  IDEProjectBuildCommand command;
  command.ownerID = run->ownerID;
  command.projectKey = projectKey;
  command.applicationName = applicationName;
  command.task = runTask;
  // A second gate, apart from the launch gate: it opens when the Build ends, for those who wait on
  // it, such as opening the IDE.
  command.buildTerminalGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
  command.cancelFileURL = run->cancelFileURL;
  command.controlProjectionFence = fence;
  auto commands = ideProjectBuildTasks();
  commands.insert_or_assign(taskKey, std::move(command));
  ideProjectBuildTasks.set(std::move(commands));
  // 22, 23.
  if (isBuild && run->cancelFileURL)
    beginAppOwnedBuildRemoteIntentWindow(run->ownerID, projectKey, applicationName, nowUnixMilliseconds());
  else if (!isBuild)
    neighbours_.setForegroundTask(runTask);
  // Marking the key as building also clears any cancelling key left under it, so the run does not
  // begin as already stopping.
  setIDEProjectBuildTask(true, taskKey, task);
  neighbours_.setForegroundRunning(true);
  // 24.
  if (!fence) {
    // Clean, Full clean and dry runs have no control projection to wait for, so the engine may
    // start now.
    run->launchGate->open();
    return;
  }
  // Called when the fence is done. The run may have ended in the meantime, so the fence is settled
  // only if the command under this key still has the same owner.
  const auto settle = [weak, run] {
    auto store = weak.lock();
    if (!store) return;
    auto commands = store->ideProjectBuildTasks();
    auto found = commands.find(run->taskKey);
    if (found != commands.end() && found->second.ownerID == run->ownerID && found->second.controlProjectionFence) {
      found->second.controlProjectionFence->settle();
      store->ideProjectBuildTasks.set(std::move(commands));
    }
  };
  auto fenceTask = neighbours_.startAppOwnedBuildControlProjectionFence(run->launchGate, projectRoot, applicationName,
                                                                        settle);
  // The registry is read again because starting the fence may already have settled it or ended the
  // run. The handle is stored only while the fence is pending; otherwise the fence task has
  // nothing left to hold and is cancelled.
  auto current = ideProjectBuildTasks();
  auto found = current.find(taskKey);
  if (found != current.end() && found->second.ownerID == run->ownerID && found->second.controlProjectionFence &&
      found->second.controlProjectionFence->isPending()) {
    found->second.controlProjectionFence->setTask(fenceTask);
    ideProjectBuildTasks.set(std::move(current));
  } else {
    fenceTask->cancel();
  }
}

// ---- The run ---------------------------------------------------------------------------------

Async<void> ProjectBuildsController::ideProjectBuildRunBody(std::weak_ptr<ProjectBuildsController> weak,
                                                            TaskHandle task, std::shared_ptr<IDEProjectBuildRun> run) {
  // Captures the run and not the store, so the cleanup function does not by itself keep the store
  // alive.
  const auto removeMarker = [run](const ProjectBuildsController& store) {
    store.removeCancelFileDirectory(run->cancelFileURL);
  };
  const bool isBuild = run->task == IDEProjectBuildTask::build;
  // 1.
  {
    auto store = weak.lock();
    if (!store) co_return;
  }
  // 2.
  LaunchGateAwaiter gate(task->actor(), run->launchGate, task->stopToken());
  // False means the run was cancelled while it waited. No strong reference to the store is held
  // during this wait, so the store can go away in the meantime.
  const bool open = co_await gate;
  auto store = weak.lock();
  if (!store) co_return;
  // No engine was started on this path, so there is no result to classify. It still has to give up
  // the registry entry, the foreground operation and the marker, as every other ending does.
  if (!open) {
    store->context_.statusText.set(title(run->task) + " cancelled");
    store->finishIDEProjectBuildTaskOwnership(run->taskKey, run->task, run->ownerID);
    store->releaseIDEProjectBuildForegroundLease(*run);
    if (isBuild)
      store->neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(run->entry);
    removeMarker(*store);
    co_return;
  }
  // 3 to 5.
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  // Collects a failure that comes before the engine starts. Failed prerequisites and a missing
  // executable then take the same ending as an error from the engine itself.
  std::optional<EngineCallError> before;
  if (run->foregroundOperation) {
    auto prerequisites =
        co_await store->neighbours_.buildAcceleratorForeground().awaitBuildAcceleratorForegroundPrerequisites(
            task, run->foregroundOperation);
    if (!prerequisites) before = prerequisites.error();
  }
  std::optional<std::string> executable;
  // The executable is looked up only after the accelerator prerequisites have succeeded, so the
  // first error is the one reported.
  if (!before) {
    const auto& location = store->context_.engineLocation();
    auto resolved = EngineBinaryLocator::resolve(location.environment, location.bundle, location.currentDirectory);
    if (resolved)
      executable = *resolved;
    else
      before = EngineCallError(resolved.error());
  }
  if (before) {
    result = std::unexpected(*before);
  } else {
    ProjectBuildTaskCommand command;
    command.configPath = run->configPath;
    command.projectRoot = run->projectRoot;
    command.applicationName = run->applicationName;
    command.task = run->task;
    // The IDE path, the accelerator and the low memory rule apply to Builds, dry runs included.
    // Clean and Full clean keep the command's defaults.
    if (isBuild) {
      command.ideAppPath = run->ideAppPath;
      command.buildAccelerator = run->buildAccelerator;
      command.blockBuildOnLowMemory = run->blockOnLowMemory;
    }
    // An empty string stands for no marker, which is the case for every run except a real Build.
    command.cancelFile = run->cancelFileURL.value_or("");
    command.dryRun = run->dryRun;
    command.lifecycleAuthority = run->lifecycleAuthority;
    MainActor& actor = task->actor();
    const auto taskKey = run->taskKey;
    const auto ownerID = run->ownerID;
    // The text is a view into the caller's buffer, so it is copied before being posted to the main
    // actor, where the store's output is changed.
    auto streamOutput = [&actor, weak](std::string_view text) {
      actor.post([weak, text = std::string(text)] {
        if (auto s = weak.lock()) s->context_.appendOutput(text);
      });
    };
    auto stderrData = [&actor, weak, run, taskKey, ownerID](std::string_view bytes) {
      // Bytes are decoded here in the order they arrive, since an event may be split over two
      // calls. Only complete events are posted to the main actor, and a chunk without any posts
      // nothing.
      auto events = consumeBuildStreamEvents(*run->decoders, bytes);
      if (events.empty()) return;
      actor.post([weak, taskKey, ownerID, buildEvents = std::move(events.build),
                  lifecycleEvents = std::move(events.lifecycle)] {
        auto s = weak.lock();
        if (!s) return;
        // The Build events go through the owner check of the registry, while lifecycle events are
        // passed on without one.
        s->acceptIDEProjectBuildExecutionEvents(buildEvents, taskKey, ownerID);
        if (!lifecycleEvents.empty()) s->neighbours_.acceptSystemLifecycleEvents(lifecycleEvents);
      });
    };
    auto settlement = [&actor, weak, taskKey, ownerID](const EngineCommandCooperativeSettlementEvent& event) {
      actor.post([weak, taskKey, ownerID, event] {
        if (auto s = weak.lock()) s->acceptIDEProjectBuildCooperativeSettlementEvent(event, taskKey, ownerID);
      });
    };
    auto scanner = store->scanner_;
    // The engine call blocks, so it is awaited off the main actor. The task's stop token goes with
    // it, which is how cancelling the task reaches the runner.
    OffMainAwaiter<EngineResult<EngineCommandResult>> engine(
        actor, task->stopToken(),
        [scanner, executable = *executable, command, streamOutput, stderrData, settlement](std::stop_token stop) {
          return scanner->runProjectBuildTask(executable, command, kProjectTaskTimeoutSeconds, streamOutput, stderrData,
                                              kCooperativeSettlementDelaySeconds, settlement, std::move(stop));
        });
    result = co_await engine;
  }
  // The store was held since the gate opened, so it is still here.
  if (result) {
    // 6.
    if (trimmedText(store->context_.output()).empty()) {
      // Reached only when nothing visible was streamed. The collected output is then shown within
      // the retention limit, or "Completed." if that is empty too.
      const auto combined = result->combinedOutput();
      store->context_.output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    }
    char duration[48];
    // One decimal is kept, so 12.34 seconds appears as "12.3s". The size passed to snprintf keeps
    // it within the buffer.
    std::snprintf(duration, sizeof duration, "%.1fs", result->duration);
    store->context_.statusText.set(title(run->task) + " completed in " + duration);
    // The registry entry goes first, then the foreground operation, and only then may automatic
    // accelerator work resume, so that work does not find this run still registered.
    store->finishIDEProjectBuildTaskOwnership(run->taskKey, run->task, run->ownerID);
    store->releaseIDEProjectBuildForegroundLease(*run);
    if (isBuild)
      store->neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(run->entry);
    store->neighbours_.refreshProcessSnapshotAfterIDEStateChange();
    removeMarker(*store);
    co_return;
  }
  // 7.
  std::optional<AppOwnedBuildExecutionPhase> observed;
  // The phase must be read before the ownership is finished below, because that erases the
  // command.
  if (const auto found = store->ideProjectBuildTasks().find(run->taskKey);
      found != store->ideProjectBuildTasks().end() && found->second.ownerID == run->ownerID)
    observed = found->second.observedTerminalPhase;
  // Weighs three facts: the engine's error, whether this task was cancelled, and the phase the
  // engine reported itself. An error alone therefore does not decide between a failure and a
  // cancellation.
  const auto outcome = IDEProjectBuildTerminalOutcomes::classify(result.error(), task->isCancelled(), observed);
  if (outcome == IDEProjectBuildTerminalOutcome::failed) {
    auto alert = ideProjectBuildTaskFailureAlert(run->task, result.error());
    // The server is marked as failed only for a real Build with a confirmed command failure. A dry
    // run, a Clean or an unconfirmed error still shows the alert but leaves the mark alone.
    if (run->isRealBuild() && isConfirmedCommandFailure(result.error()))
      store->neighbours_.setServerFailed(true, run->lifecycleKey);
    store->neighbours_.blockServerAction(std::move(alert));
  } else {
    store->context_.statusText.set(title(run->task) + " cancelled");
  }
  store->finishIDEProjectBuildTaskOwnership(run->taskKey, run->task, run->ownerID);
  store->releaseIDEProjectBuildForegroundLease(*run);
  if (isBuild)
    store->neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(run->entry);
  removeMarker(*store);
}

// Every way out of a run comes through here, including those that hold a null operation.
void ProjectBuildsController::releaseIDEProjectBuildForegroundLease(const IDEProjectBuildRun& run) {
  neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(run.foregroundOperation);
}

// ---- Registry ---------------------------------------------------------------------------------------

void ProjectBuildsController::setIDEProjectBuildTask(bool active, const std::string& key, IDEProjectBuildTask task) {
  if (task == IDEProjectBuildTask::build) {
    auto building = buildingProjectKeys();
    // The insert or erase reports whether the set changed, so an unchanged set is not published
    // again.
    if (active ? building.insert(key).second : building.erase(key) > 0) setBuildingProjectKeys(std::move(building));
    // Cleared on both start and end: a Stop request belongs to one run and must not carry over to
    // the next Build under the same key.
    if (cancellingProjectBuildKeys().contains(key)) {
      auto cancelling = cancellingProjectBuildKeys();
      cancelling.erase(key);
      setCancellingProjectBuildKeys(std::move(cancelling));
    }
    return;
  }
  auto cleaning = cleaningProjectKeys();
  if (active ? cleaning.insert(key).second : cleaning.erase(key) > 0) cleaningProjectKeys.set(std::move(cleaning));
}

void ProjectBuildsController::finishIDEProjectBuildTaskOwnership(const std::string& key, IDEProjectBuildTask task,
                                                                 const std::string& ownerID) {
  const auto found = ideProjectBuildTasks().find(key);
  // A run that has already been replaced or finished does nothing here, so calling twice for one
  // owner has no second effect.
  if (found == ideProjectBuildTasks().end() || found->second.ownerID != ownerID) return;
  // A copy is needed because the entry is erased below, while its gate, phase and completions are
  // still used afterwards.
  auto command = found->second;
  // 1, 2.
  if (command.controlProjectionFence) command.controlProjectionFence->cancel();
  // Looks for work other than this run, so its own key and its own foreground task are left out.
  const bool othersRun =
      std::ranges::any_of(ideProjectBuildTasks(), [&](const auto& item) { return item.first != key; }) ||
      std::ranges::any_of(buildingProjectKeys(), [&](const auto& other) { return other != key; }) ||
      std::ranges::any_of(cleaningProjectKeys(), [&](const auto& other) { return other != key; }) ||
      (neighbours_.foregroundTask() && neighbours_.foregroundTask() != command.task);
  // If A and B both build and A ends, B's entry keeps the foreground running. When B ends too,
  // nothing else is found and the flag is cleared.
  if (!othersRun) neighbours_.setForegroundRunning(false);
  // 3 to 5.
  auto commands = ideProjectBuildTasks();
  commands.erase(key);
  ideProjectBuildTasks.set(std::move(commands));
  setIDEProjectBuildTask(false, key, task);
  // A Build that ended without a terminal event still releases its waiters here. After such an
  // event the gate has already been opened once.
  if (command.buildTerminalGate) command.buildTerminalGate->open();
  // The entry is dropped only if this owner made it, so another run's delayed settlement is kept.
  if (const auto delayed = delayedIDEProjectBuildSettlementOwners().find(key);
      delayed != delayedIDEProjectBuildSettlementOwners().end() && delayed->second == ownerID) {
    auto owners = delayedIDEProjectBuildSettlementOwners();
    owners.erase(key);
    delayedIDEProjectBuildSettlementOwners.set(std::move(owners));
  }
  // 6.
  if (task != IDEProjectBuildTask::build) {
    // Clean and Full clean were admitted only with an idle foreground, so they clear the task and
    // the flag without asking about others.
    neighbours_.setForegroundTask(nullptr);
    neighbours_.setForegroundRunning(false);
  }
  // 7, 8.
  auto phase = command.observedTerminalPhase;
  // No engine ran in this case, so no event could report the end; the remote intent window is
  // closed as stopped.
  if (!phase && command.wasCancelledBeforeLaunch) phase = AppOwnedBuildExecutionPhase::stopped;
  if (!command.applicationName.empty())
    closeAppOwnedBuildRemoteIntentWindow({ownerID, command.projectKey, command.applicationName}, phase,
                                         nowUnixMilliseconds());
  // Completions run last, when the registry no longer holds this run. If a terminal event has
  // already taken them, the list is empty and none is called twice.
  const auto result = projectBuildSettlement(command);
  for (auto& completion : command.cancellationSettlementCompletions) completion(result);
}

void ProjectBuildsController::acceptIDEProjectBuildExecutionEvents(
    const std::vector<AppOwnedBuildExecutionEvent>& events, const std::string& taskKey, const std::string& ownerID) {
  if (events.empty()) return;
  std::vector<std::function<void(const OverviewServerActionDispatchResult&)>> taken;
  std::optional<OverviewServerActionDispatchResult> result;
  for (const auto& event : events) {
    // Looked up again for each event, because handling the one before replaces the registry and
    // calls neighbours, which may have ended the run.
    const auto found = ideProjectBuildTasks().find(taskKey);
    if (found == ideProjectBuildTasks().end() || found->second.ownerID != ownerID ||
        found->second.observedTerminalPhase || !buildingProjectKeys().contains(taskKey))
      return;
    if (event.phase == AppOwnedBuildExecutionPhase::started) {
      // A repeated started event is skipped; otherwise it would open a new evidence generation in
      // the middle of the Build.
      if (found->second.hasObservedStarted) continue;
      auto commands = ideProjectBuildTasks();
      commands.at(taskKey).hasObservedStarted = true;
      // Copied out before the map is moved into the registry, since the key is still needed
      // afterwards.
      const auto projectKey = commands.at(taskKey).projectKey;
      ideProjectBuildTasks.set(std::move(commands));
      beginBuildPresentationProcessEvidenceGeneration(projectKey);
      continue;
    }
    // Any phase other than started is treated as the end of the Build.
    auto commands = ideProjectBuildTasks();
    auto& command = commands.at(taskKey);
    command.observedTerminalPhase = event.phase;
    closeAppOwnedBuildRemoteIntentWindow({ownerID, command.projectKey, command.applicationName}, event.phase,
                                         nowUnixMilliseconds());
    // Taking the completions out leaves an empty list in the registry, so the later end of the run
    // does not call them again.
    taken = std::exchange(command.cancellationSettlementCompletions, {});
    result = projectBuildSettlement(command);
    const auto gate = command.buildTerminalGate;
    const auto projectKey = command.projectKey;
    // The phase is published before the gate opens, so whoever was waiting finds the Build ended.
    // After that the helpers still visible in the last scan are fenced, so they no longer make the
    // project look busy.
    ideProjectBuildTasks.set(std::move(commands));
    if (gate) gate->open();
    fenceBuildPresentationProcessEvidenceAfterTerminal(projectKey);
    neighbours_.lifecycleProjectionChanged();
    // The first terminal event decides; later events of the same batch are ignored.
    break;
  }
  // Called after the loop, with all state published, because a completion may call back into this
  // controller. The result was set together with the completions, so it is present whenever there
  // is one to call.
  for (auto& completion : taken) completion(*result);
}

ServerActionSafetyAlert ProjectBuildsController::ideProjectBuildTaskFailureAlert(IDEProjectBuildTask task,
                                                                                 const EngineCallError& error) {
  // For Full clean this gives the title "Full Clean failed" and names the "full clean command" in
  // the details.
  return commandExecutionFailureAlert(error, title(task) + " failed", std::string(texts(task).command));
}

bool ProjectBuildsController::isCleaningProject(const IdeDiscoveryEntry& entry) const {
  const auto ide = neighbours_.ideKey(entry);
  return cleaningProjectKeys().contains(taskKeyOf(ide, IDEProjectBuildTask::clean)) ||
         cleaningProjectKeys().contains(taskKeyOf(ide, IDEProjectBuildTask::fullClean));
}

TaskHandle ProjectBuildsController::exactActiveIDEProjectBuildTask(const IdeDiscoveryEntry& entry) const {
  const auto projectKey = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  const auto key = buildTaskKey(projectKey);
  // Gives no handle unless the whole registry is coherent, so an inconsistent entry of another
  // project also leads to null.
  if (!hasCoherentActiveIDEProjectBuildTasks() || !buildingProjectKeys().contains(key)) return nullptr;
  const auto found = ideProjectBuildTasks().find(key);
  if (found == ideProjectBuildTasks().end() || found->second.projectKey != projectKey) return nullptr;
  return found->second.task;
}

// Returns a copy of the command, which stays usable when the registry is replaced but does not
// follow later changes. The command may already have a terminal phase; callers check that
// themselves.
std::optional<std::pair<std::string, IDEProjectBuildCommand>> ProjectBuildsController::exactIDEProjectBuildCommand(
    const std::string& projectRoot, const std::string& applicationName) const {
  if (buildingProjectKeys().empty() || ideProjectBuildTasks().empty()) return std::nullopt;
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = trimmedText(applicationName);
  if (root.empty() || application.empty()) return std::nullopt;
  const auto key = buildTaskKey(root);
  if (!buildingProjectKeys().contains(key)) return std::nullopt;
  const auto found = ideProjectBuildTasks().find(key);
  // The key alone does not identify the application, so a Build of another application in the same
  // project is refused here.
  if (found == ideProjectBuildTasks().end() || found->second.projectKey != root ||
      found->second.applicationName != application)
    return std::nullopt;
  return std::pair{key, found->second};
}

bool ProjectBuildsController::isExactIDEProjectBuildActive(const std::string& projectRoot,
                                                           const std::string& applicationName) const {
  const auto exact = exactIDEProjectBuildCommand(projectRoot, applicationName);
  // Requiring the marker leaves dry runs out, just as the other ownership queries do.
  return exact && !exact->second.observedTerminalPhase && exact->second.cancelFileURL;
}

// ---- Stop -------------------------------------------------------------------------------------------

std::expected<void, std::string> ProjectBuildsController::writeProjectBuildCancellationMarker(
    const std::string& markerURL) const {
  return CancelMarkerRoot::forEnvironment(context_.engineLocation().environment).writeCancelMarker(markerURL);
}

std::expected<void, std::string> ProjectBuildsController::writeProjectBuildCancellationMarkerRepairingOwnedLeaf(
    const std::string& marker) const {
  // The first attempt's error is kept, and returned below whenever the repair does not apply.
  const auto written = writeProjectBuildCancellationMarker(marker);
  if (written) return written;
  const std::filesystem::path path(marker);
  struct stat info {};
  // lstat does not follow links, so a parent that is itself a link is not taken for a folder and
  // no repair is tried.
  if (::lstat(path.parent_path().c_str(), &info) != 0) return std::unexpected(marker + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return written;
  // If there is nothing in the marker's place, there is nothing to clear, and the lookup error is
  // returned without a second attempt.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(marker + ": " + std::strerror(errno));
  // Only an empty folder or a link in the marker's own place is ours to clear; anything else stays.
  if (S_ISDIR(info.st_mode)) {
    std::error_code error;
    const bool empty = std::filesystem::is_empty(path, error);
    if (error) return std::unexpected(marker + ": " + error.message());
    if (!empty) return written;
    // rmdir removes only an empty folder, so if something was put into it after the check above,
    // the call fails and deletes nothing.
    if (::rmdir(path.c_str()) != 0) return std::unexpected(marker + ": " + std::strerror(errno));
  } else if (S_ISLNK(info.st_mode)) {
    // Removes the link itself and leaves its target alone.
    if (::unlink(path.c_str()) != 0) return std::unexpected(marker + ": " + std::strerror(errno));
  } else {
    return written;
  }
  // One retry, now that the place is free; its result is final.
  return writeProjectBuildCancellationMarker(marker);
}

// Takes back the cancelling state and any delayed settlement note while the Build goes on running,
// so that Stop can be requested again.
void ProjectBuildsController::withdrawProjectBuildCancellation(const std::string& taskKey) {
  auto cancelling = cancellingProjectBuildKeys();
  cancelling.erase(taskKey);
  setCancellingProjectBuildKeys(std::move(cancelling));
  if (delayedIDEProjectBuildSettlementOwners().contains(taskKey)) {
    auto owners = delayedIDEProjectBuildSettlementOwners();
    owners.erase(taskKey);
    delayedIDEProjectBuildSettlementOwners.set(std::move(owners));
  }
  context_.statusText.set(std::string(kRetrySafeStop));
}

bool ProjectBuildsController::requestIDEProjectBuildCancellation(
    const std::string& taskKey, const IDEProjectBuildCommand& caller, const std::string& status,
    std::function<void(const OverviewServerActionDispatchResult&)> settlementCompletion) {
  // 1, 2.
  const auto found = ideProjectBuildTasks().find(taskKey);
  // Returning false means no Stop was accepted, and the completion is not called in that case.
  if (found == ideProjectBuildTasks().end()) return false;
  const auto& current = found->second;
  // The caller passes a copy taken earlier. Comparing owner, project, application and marker makes
  // sure the Stop still reaches the Build it was meant for.
  if (current.ownerID != caller.ownerID || current.projectKey != caller.projectKey ||
      current.applicationName != caller.applicationName || current.cancelFileURL != caller.cancelFileURL)
    return false;
  // A Build that has ended, is already stopping or has no marker cannot take a Stop, so a second
  // request while the first is pending returns false.
  if (current.observedTerminalPhase || !buildingProjectKeys().contains(taskKey) ||
      cancellingProjectBuildKeys().contains(taskKey) || !caller.cancelFileURL)
    return false;
  auto commands = ideProjectBuildTasks();
  // Refers into the local copy of the map, so changes to it reach the registry only when the copy
  // is set.
  auto& command = commands.at(taskKey);
  auto cancelling = cancellingProjectBuildKeys();
  cancelling.insert(taskKey);
  // 3: the engine never starts; the run ends at its launch gate.
  if (command.controlProjectionFence && command.controlProjectionFence->isPending()) {
    // No marker has to be written here, as no engine exists to read it. The flag lets the end of
    // the run report a stopped Build although no event will arrive.
    command.controlProjectionFence->cancel();
    command.wasCancelledBeforeLaunch = true;
    if (settlementCompletion) command.cancellationSettlementCompletions.push_back(std::move(settlementCompletion));
    // The handle is copied before the map is moved. The task is cancelled last, so its ending
    // finds the flag and the completion already registered.
    const auto task = command.task;
    ideProjectBuildTasks.set(std::move(commands));
    setCancellingProjectBuildKeys(std::move(cancelling));
    context_.statusText.set(status);
    if (task) task->cancel();
    return true;
  }
  // 4.
  if (!writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*caller.cancelFileURL)) {
    // Without a written marker the engine would not learn of the Stop, so the task is left running
    // and the row may try again.
    withdrawProjectBuildCancellation(taskKey);
    return false;
  }
  setCancellingProjectBuildKeys(std::move(cancelling));
  const auto task = command.task;
  // The copied map differs from the registry only by this completion, so without one there is
  // nothing to publish.
  if (settlementCompletion) {
    command.cancellationSettlementCompletions.push_back(std::move(settlementCompletion));
    ideProjectBuildTasks.set(std::move(commands));
  }
  context_.statusText.set(status);
  // The marker is in place before the task is cancelled, so the request can already be found when
  // the runner sees the cancellation.
  if (task) task->cancel();
  return true;
}

void ProjectBuildsController::acceptIDEProjectBuildCooperativeSettlementEvent(
    const EngineCommandCooperativeSettlementEvent& event, const std::string& taskKey, const std::string& ownerID) {
  const auto found = ideProjectBuildTasks().find(taskKey);
  // Events are posted from the runner and may come late; those for a replaced or ended Build are
  // dropped.
  if (found == ideProjectBuildTasks().end() || found->second.ownerID != ownerID ||
      found->second.observedTerminalPhase || !buildingProjectKeys().contains(taskKey))
    return;
  const auto clearCancelling = [&] { withdrawProjectBuildCancellation(taskKey); };
  using Kind = EngineCommandCooperativeSettlementEvent::Kind;
  switch (event.kind) {
    case Kind::markerRequested:
      // The run's task can also be cancelled without a Stop request through this controller, so
      // the key is added here if it is missing.
      if (!cancellingProjectBuildKeys().contains(taskKey)) {
        auto cancelling = cancellingProjectBuildKeys();
        cancelling.insert(taskKey);
        setCancellingProjectBuildKeys(std::move(cancelling));
      }
      return;
    case Kind::markerWriteFailed: {
      // The app's own marker is already there, so the runner's exclusive creation fails: write it
      // once more, so the engine surely finds it.
      const auto marker = found->second.cancelFileURL;
      if (marker && writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*marker))
        context_.statusText.set(std::string(kCancellingBuild));
      else
        clearCancelling();
      // If the repair fails too, the cancelling state is taken back so the row does not wait for a
      // Stop the engine cannot see.
      return;
    }
    case Kind::settlementDelayed:
      // If the Stop was withdrawn in the meantime, there is no settlement left to report as
      // delayed.
      if (!cancellingProjectBuildKeys().contains(taskKey)) return;
      {
        auto owners = delayedIDEProjectBuildSettlementOwners();
        // The owner is stored with the key, so the end of the run can tell its own entry from that
        // of another run.
        owners.insert_or_assign(taskKey, ownerID);
        delayedIDEProjectBuildSettlementOwners.set(std::move(owners));
      }
      context_.statusText.set("Velmora is still checking the safe Build stop");
      return;
  }
}

// Follows the same application the row projects. A project with no application, or an ambiguous
// one, offers no Stop.
bool ProjectBuildsController::canCancelProjectBuild(const IdeDiscoveryEntry& entry) const {
  const auto application = projectedAppOwnedBuildApplicationName(entry.projectRoot());
  if (!application) return false;
  if (const auto exact = exactIDEProjectBuildCommand(entry.projectRoot(), *application)) {
    const auto& [key, command] = *exact;
    // Once a row Build matches, it decides alone; the lifecycle commands are not consulted even if
    // it cannot be stopped.
    if (command.observedTerminalPhase || cancellingProjectBuildKeys().contains(key)) return false;
    return command.cancelFileURL.has_value();
  }
  // The coordinator is asked first, and the projected records serve as a fallback when it names no
  // cancellable owner.
  auto owner = appOwnedBuildExecutionCoordinator().cancellableOwner(entry.projectRoot(), *application);
  if (!owner && !appOwnedBuildLifecycleCommands().empty())
    owner = exactProjectedAppOwnedBuildOwner(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()),
                                             *application);
  if (!owner) return false;
  const auto record = appOwnedBuildLifecycleCommands().find(owner->id);
  // The record found by id must hold the very same owner, be unfinished and have no Stop requested
  // yet.
  return record != appOwnedBuildLifecycleCommands().end() && record->second.owner == *owner &&
         !record->second.observedTerminalPhase && !record->second.isCancellationRequested;
}

void ProjectBuildsController::cancelProjectBuild(const IdeDiscoveryEntry& entry) {
  // The row's Stop goes only to the Build the store projects for the project.
  if (const auto application = projectedAppOwnedBuildApplicationName(entry.projectRoot()))
    (void)cancelExactAppOwnedBuild(entry.projectRoot(), *application);
}

// ---- The store's cross-concern events ------------------------------------------------------------

namespace {
// The NUL byte is built as a one-character string because a plain "\0build" literal would be read
// as empty text. With the separator in the suffix, a key that merely ends in the letters build
// does not match.
bool isIDEProjectBuildTaskKey(const std::string& key) { return key.ends_with(std::string(1, '\0') + "build"); }
}  // namespace

// Only requests the Stops and does not wait for them. No completion is passed, and a Build that
// refuses the request does not keep the others from being asked.
void ProjectBuildsController::requestStopsForMonitoringStop() {
  // Each Stop rewrites the registry, so over copies.
  for (const auto& [key, command] : std::map(ideProjectBuildTasks()))
    if (isIDEProjectBuildTaskKey(key))
      (void)requestIDEProjectBuildCancellation(key, command, std::string(kCancellingBuild));
  for (const auto& [id, command] : std::map(appOwnedBuildLifecycleCommands()))
    (void)requestAppOwnedLifecycleBuildCancellation(command.owner, "Cancelling server Build");
}

// Clean and Full clean have no marker, so their tasks are cancelled directly. The build monitors
// are stopped at the same point.
void ProjectBuildsController::cancelCleansForMonitoringStop() {
  for (const auto& [key, command] : ideProjectBuildTasks())
    if (!isIDEProjectBuildTaskKey(key) && command.task) command.task->cancel();
  ideaBuildMonitorCohort_->stop();
}

// Hands out the tasks of Builds, dry runs and cleans alike and cancels none of them; what happens
// to them is up to the caller.
std::vector<TaskHandle> ProjectBuildsController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  for (const auto& [key, command] : ideProjectBuildTasks())
    if (command.task) tasks.push_back(command.task);
  return tasks;
}

}  // namespace velmora::mac
