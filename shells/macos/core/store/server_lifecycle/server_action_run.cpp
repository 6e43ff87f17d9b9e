// The engine run of a dispatched server action: the operation ownership, the Build the engine runs
// before a launch with its private cancel marker and launch gate, one engine run whose standard-error
// event lines become runtime progress, lifecycle progress and Build phases, and the settlement
// that ends the action's phase exactly once and gives back everything the run took. Also the phase
// ends and the start watch that follows a started server until the scans show it.

#include <chrono>
#include <mutex>

#include "engine_client/build_execution_events.hpp"
#include "engine_client/build_stream_events.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "server_ops/build_control_projection.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/server_action_progress.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "store/server_lifecycle/server_lifecycle_support.hpp"
#include "support/cancel_markers.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using server_lifecycle::actionTitle;
using server_lifecycle::startsServer;

namespace {

constexpr std::int64_t kCaptureLimit = 262'144;
constexpr auto kStartWatchLimit = std::chrono::seconds(900);

}  // namespace

struct ServerLifecycleController::OverviewServerActionRunState {
  OverviewServerActionTemplateRun call;
  std::vector<std::string> engineArguments;
  EngineCommandExecutionDeadline deadline = EngineCommandExecutionDeadline::finite(900);
  bool acceptsLifecycleNotifications = false;
  std::map<std::string, std::string> environment;
  std::optional<std::string> ownershipOperationID;
  std::optional<AppOwnedBuildExecutionOwner> owner;
  std::optional<std::string> cancelFileURL;
  std::optional<std::string> runtimeProgressOperationID;
  std::optional<std::string> readinessOwnerKey;
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> launchGate;
  std::optional<AppOwnedBuildControlProjectionFenceHandle> controlProjectionFence;
  // The decoders are fed on the runner's reader threads.
  struct Decoders {
    std::mutex lock;
    PortableRuntimeInstallProgressStreamDecoder runtime;
    std::optional<VelmoraLifecycleEventStreamDecoder> lifecycle;
    std::optional<AppOwnedBuildExecutionStreamDecoder> build;
  };
  std::shared_ptr<Decoders> decoders = std::make_shared<Decoders>();

  void complete(const OverviewServerActionDispatchResult& result) const {
    if (call.executionCompletion) call.executionCompletion(result);
  }
  void progress(const RemoteLifecycleActionProgress& value, const std::optional<std::string>& message) const {
    if (call.lifecycleProgress) call.lifecycleProgress(value, message);
  }
};

void ServerLifecycleController::runOverviewServerActionArguments(OverviewServerActionTemplateRun call,
                                                                 std::vector<std::string> arguments,
                                                                 EngineCommandExecutionDeadline deadline,
                                                                 bool acceptsLifecycleNotifications,
                                                                 std::map<std::string, std::string> environment) {
  auto run = std::make_shared<OverviewServerActionRunState>();
  run->call = std::move(call);
  run->deadline = deadline;
  run->acceptsLifecycleNotifications = acceptsLifecycleNotifications;
  run->environment = std::move(environment);
  const auto& c = run->call;
  const bool starts = startsServer(c.action);

  // A refusal before the run task exists: the phase fails, what was taken goes back, the caller hears.
  const auto refuse = [this, run](const std::string& message, std::optional<std::string> alertTitle) {
    failOverviewServerActionRunPhase(*run);
    neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(
        run->call.buildAcceleratorForegroundOperation);
    if (startsServer(run->call.action) && run->call.ide)
      neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(*run->call.ide);
    if (run->ownershipOperationID) {
      overviewServerLifecycleOperationOwnership_.finish(run->call.projectRoot, *run->ownershipOperationID);
      neighbours_.lifecycleProjectionChanged();
    }
    if (alertTitle) blockOverviewServerAction(*alertTitle, message, std::nullopt);
    run->complete(OverviewServerActionDispatchResult::rejected(message));
  };

  // A1.
  if (!c.dryRun) {
    const auto operationID = makeUUID();
    if (overviewServerLifecycleOperationOwnership_.begin(c.projectRoot, operationID) != operationID)
      return refuse("Server lifecycle ownership could not be established.", std::nullopt);
    run->ownershipOperationID = operationID;
    neighbours_.lifecycleProjectionChanged();
  }
  // A2-A6: the Build runs on the entry's preferred Application.
  const bool buildRequired = !c.dryRun && acceptsLifecycleNotifications && starts;
  const auto buildApplication =
      c.ide ? c.ide->preferredApplicationName(neighbours_.selectedApplicationOverride(*c.ide)) : c.applicationName;
  const std::function<std::expected<std::string, std::string>()> provider = [this] {
    return neighbours_.newProjectBuildCancelFileURL();
  };
  auto preparation = AppOwnedBuildExecutionCommandPreparation::make<std::string>(
      arguments, c.projectRoot, buildApplication, c.action, c.dryRun, acceptsLifecycleNotifications, provider);
  if (!preparation)
    return refuse("A private Build cancellation marker could not be created.", "Server Build unavailable");
  if (buildRequired && !*preparation) return refuse("Server Build ownership could not be established.", std::nullopt);
  if (*preparation) {
    run->owner = (*preparation)->owner;
    run->cancelFileURL = (*preparation)->cancelFileURL;
    run->engineArguments = std::move((*preparation)->arguments);
  } else {
    run->engineArguments = std::move(arguments);
  }
  // A7.
  if (run->owner && !neighbours_.registerAppOwnedBuildExecutionOwner(*run->owner)) {
    (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)
        .removeCancelFileDirectory(run->cancelFileURL);
    return refuse("Server Build ownership is already active.", std::nullopt);
  }
  // A8-A12.
  if (!c.dryRun && starts) {
    run->runtimeProgressOperationID = makeUUID();
    serverRuntimeInstallProgressOperationIDs_.insert_or_assign(c.lifecycleKey, *run->runtimeProgressOperationID);
    if (serverRuntimeInstallProgress().contains(c.lifecycleKey)) {
      auto progress = serverRuntimeInstallProgress();
      progress.erase(c.lifecycleKey);
      serverRuntimeInstallProgress.set(std::move(progress));
    }
    run->environment.insert_or_assign(PortableRuntimeInstallProgress::environmentKey, "1");
    run->readinessOwnerKey = ServerLifecycleController::serverReadinessRefreshKey(c.projectRoot, buildApplication);
    nativeStartupReadinessOwnerKeys_.insert(*run->readinessOwnerKey);
  }
  if (acceptsLifecycleNotifications) run->decoders->lifecycle.emplace();
  if (run->owner) {
    run->decoders->build.emplace();
    run->launchGate = std::make_shared<AppOwnedBuildExecutionLaunchGate>();
    run->controlProjectionFence.emplace(run->launchGate);
  }
  // A13.
  auto weak = weakSelf(this);
  auto task = tasks_.start([weak, run](TaskHandle task) { return overviewServerActionRunBody(weak, task, run); });
  // A14: the Build's command record, then the fence that holds its launch until its Stop shows
  // remotely.
  if (run->owner) {
    if (neighbours_.retainAppOwnedBuildLifecycleCommand(*run->owner, c.lifecyclePhaseID, task, run->cancelFileURL,
                                                        run->controlProjectionFence)) {
    } else {
      run->controlProjectionFence->cancel();
      if (run->ownershipOperationID) {
        overviewServerLifecycleOperationOwnership_.finish(c.projectRoot, *run->ownershipOperationID);
        run->ownershipOperationID.reset();
        neighbours_.lifecycleProjectionChanged();
      }
      failOverviewServerActionRunPhase(*run);
      run->complete(
          OverviewServerActionDispatchResult::rejected("Server Build command ownership could not be retained."));
    }
  }
}

Async<void> ServerLifecycleController::overviewServerActionRunBody(std::weak_ptr<ServerLifecycleController> weak,
                                                                   TaskHandle task,
                                                                   std::shared_ptr<OverviewServerActionRunState> run) {
  const auto action = run->call.action;
  // B1.
  if (run->launchGate) {
    LaunchGateAwaiter gate(task->actor(), run->launchGate, std::stop_token());
    if (!co_await gate) {
      auto self = weak.lock();
      if (self) {
        if (self->failOverviewServerActionRunPhase(*run)) self->context_.statusText.set("Server Build cancelled");
      }
      run->progress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled), std::nullopt);
      run->complete(
          OverviewServerActionDispatchResult::rejected("The server launch was cancelled before Build started."));
      if (self) self->releaseOverviewServerActionRun(*run);
      co_return;
    }
  }
  // B2.
  auto self = weak.lock();
  if (!self) {
    run->complete(OverviewServerActionDispatchResult::rejected("Action was cancelled before its command could run."));
    co_return;
  }
  // B3, B5: the project's background accelerator work must have settled first.
  if (const auto& operation = run->call.buildAcceleratorForegroundOperation) {
    run->progress(RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::velmoraOperation), std::nullopt);
    const auto prerequisites =
        co_await self->neighbours_.buildAcceleratorForeground().awaitBuildAcceleratorForegroundPrerequisites(task,
                                                                                                             operation);
    if (!prerequisites) {
      self->settleOverviewServerActionRun(*run, prerequisites.error());
      self->releaseOverviewServerActionRun(*run);
      co_return;
    }
  }
  // B6: the project's Minimal UI Theme is brought to the wanted value first (again when the
  // preference changed meanwhile); a launch needs monitoring throughout.
  if (startsServer(action) && run->call.ide && self->neighbours_.requiresMinimalUIThemeStartPreflight(*run->call.ide)) {
    const IdeDiscoveryEntry ide = *run->call.ide;
    std::optional<EngineCallError> failure;
    bool cancelled = !self->neighbours_.isMonitoringDesiredActive();
    for (bool wanted = self->neighbours_.isMinimalUIThemeEnabled(ide); !cancelled && !failure;) {
      auto reconciliation =
          self->neighbours_.reconcileMinimalUIThemeForLaunch(task, ide.projectRoot(), wanted, run->call.dryRun);
      const auto theme = co_await reconciliation;
      if (!theme) {
        if (std::holds_alternative<CancellationError>(theme.error()))
          cancelled = true;
        else
          failure = theme.error();
      } else if (!self->neighbours_.isMonitoringDesiredActive()) {
        cancelled = true;
      } else if (self->neighbours_.isMinimalUIThemeEnabled(ide) == wanted) {
        break;
      } else {
        wanted = !wanted;
      }
    }
    if (cancelled || failure) {
      const bool taken = self->failOverviewServerActionRunPhase(*run);
      if (cancelled) {
        if (taken) self->context_.statusText.set(actionTitle(action) + " cancelled");
        run->progress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled), std::nullopt);
        run->complete(
            OverviewServerActionDispatchResult::rejected("The server launch was cancelled before completion."));
      } else {
        auto alert = commandExecutionFailureAlert(*failure, "Minimal UI Theme failed", "set-minimal-ui-theme command");
        const std::string message = alert.message;
        if (taken) self->blockOverviewServerAction(std::move(alert));
        run->complete(OverviewServerActionDispatchResult::rejected(message));
      }
      self->releaseOverviewServerActionRun(*run);
      co_return;
    }
  }
  // B7.
  auto executable = self->context_.locateEngine();
  if (!executable) {
    self->settleOverviewServerActionRun(*run, EngineCallError(executable.error()));
    self->releaseOverviewServerActionRun(*run);
    co_return;
  }
  // C, D.
  MainActor& actor = task->actor();
  EngineCommandRunRequest request;
  request.executableURL = *executable;
  request.arguments = run->engineArguments;
  request.environment = run->environment;
  request.timeoutSeconds = run->deadline.timeoutSeconds();
  request.cooperativeCancellationFile = run->cancelFileURL;
  request.cooperativeCompletionPolicy = EngineCommandCooperativeCompletionPolicy::terminalResultWins;
  request.processDidStart = [&actor, run] {
    actor.post([run] { run->progress(RemoteLifecycleActionProgress::dispatchStarted(), std::nullopt); });
  };
  request.stderrStreamOutput = [&actor, weak, run](std::string_view text) {
    std::vector<PortableRuntimeInstallProgress> batch;
    {
      std::lock_guard hold(run->decoders->lock);
      batch = run->decoders->runtime.consume(text);
    }
    if (batch.empty()) return;
    actor.post([weak, run, last = std::move(batch.back())] {
      auto self = weak.lock();
      if (!self || !run->runtimeProgressOperationID) return;
      const auto& key = run->call.lifecycleKey;
      const auto current = self->serverRuntimeInstallProgressOperationIDs_.find(key);
      if (current == self->serverRuntimeInstallProgressOperationIDs_.end() ||
          current->second != *run->runtimeProgressOperationID)
        return;
      auto progress = self->serverRuntimeInstallProgress();
      progress.insert_or_assign(key, last);
      self->serverRuntimeInstallProgress.set(std::move(progress));
    });
  };
  request.stderrDataStreamOutput = [&actor, weak, run, action](std::string_view bytes) {
    auto events = consumeBuildStreamEvents(*run->decoders, bytes);
    if (events.empty()) return;
    // The launch's own monitor tells the remote requester how the start ended.
    const auto terminal = RemoteLifecycleCanonicalTerminalProjection::firstProgress(action, events.lifecycle);
    actor.post(
        [weak, run, buildEvents = std::move(events.build), lifecycleEvents = std::move(events.lifecycle), terminal] {
          if (auto self = weak.lock()) {
            if (run->owner) self->neighbours_.acceptAppOwnedBuildExecutionEvents(buildEvents, *run->owner);
            if (!lifecycleEvents.empty()) self->neighbours_.acceptSystemLifecycleEvents(lifecycleEvents);
          }
          if (terminal) run->progress(*terminal, std::nullopt);
        });
  };
  request.stdoutCaptureLimit = kCaptureLimit;
  request.stderrCaptureLimit = kCaptureLimit;
  request.stderrCaptureExcludedLinePrefixes = {PortableRuntimeInstallProgress::streamPrefix,
                                               VelmoraLifecycleEvent::streamPrefix,
                                               AppOwnedBuildExecutionEvent::streamPrefix};
  request.cooperativeSettlementDelaySeconds = 30;
  request.cooperativeSettlementEventHandler = [&actor, weak,
                                               run](const EngineCommandCooperativeSettlementEvent& event) {
    actor.post([weak, run, event] {
      if (auto self = weak.lock()) self->neighbours_.acceptAppOwnedBuildCooperativeSettlementEvent(event, run->owner);
    });
  };
  auto runner = self->context_.engineRunner();
  OffMainAwaiter<EngineResult<EngineCommandResult>> engine(
      actor, task->stopToken(),
      [runner, request](std::stop_token stop) { return runner->run(request, std::move(stop)); });
  auto result = co_await engine;
  // The controller was held since B2, so it is still here.
  if (result)
    self->settleOverviewServerActionRun(*run, std::nullopt);
  else
    self->settleOverviewServerActionRun(*run, result.error());
  self->releaseOverviewServerActionRun(*run);
}

bool ServerLifecycleController::failOverviewServerActionRunPhase(const OverviewServerActionRunState& run) {
  const auto& c = run.call;
  if (c.dryRun || !c.lifecyclePhaseID || overviewServerLifecyclePhases_.phaseID(c.lifecycleKey) != c.lifecyclePhaseID)
    return false;
  overviewServerLifecyclePhases_.phaseIDs.erase(c.lifecycleKey);
  failOverviewLifecyclePhase(c.action, c.lifecycleKey);
  return true;
}

void ServerLifecycleController::settleOverviewServerActionRun(OverviewServerActionRunState& run,
                                                              const std::optional<EngineCallError>& error) {
  const auto& c = run.call;
  const auto stoppedAfterBuild = [&] {
    if (!run.owner || !neighbours_.completePostBuildServerStopAfterCommandTerminalIfNeeded(*run.owner, c.lifecycleKey))
      return false;
    const std::string message = "The server launch was stopped.";
    run.progress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled), message);
    run.complete(OverviewServerActionDispatchResult::rejected(message));
    return true;
  };
  // T6 and C1: a Stop that took over after the Build completed ends the launch, however it ended.
  if (stoppedAfterBuild()) return;
  if (!error) {
    // T6: only the run's own phase is finished.
    if (!c.dryRun && c.lifecyclePhaseID &&
        overviewServerLifecyclePhases_.phaseID(c.lifecycleKey) == c.lifecyclePhaseID) {
      overviewServerLifecyclePhases_.phaseIDs.erase(c.lifecycleKey);
      finishSuccessfulOverviewLifecyclePhase(c.action, c.lifecycleKey, false);
    }
    run.complete(OverviewServerActionDispatchResult::accepted());
    return;
  }
  // C2: the Build was stopped, so the launch never began.
  if (run.owner && neighbours_.hasConfirmedAppOwnedBuildStop(*run.owner)) {
    if (failOverviewServerActionRunPhase(run)) context_.statusText.set("Server Build cancelled");
    run.progress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled), std::nullopt);
    run.complete(OverviewServerActionDispatchResult::rejected("The server launch was cancelled during Build."));
    return;
  }
  // C3: a plain cancellation of a run without a Build.
  if (std::holds_alternative<CancellationError>(*error) && !run.owner) {
    if (failOverviewServerActionRunPhase(run)) context_.statusText.set(actionTitle(c.action) + " cancelled");
    run.progress(RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled), std::nullopt);
    run.complete(OverviewServerActionDispatchResult::rejected("The action was cancelled before completion."));
    return;
  }
  // C4: the failure alert, shown only while the run's phase is still the key's.
  const bool taken = failOverviewServerActionRunPhase(run);
  auto alert = overviewServerActionFailureAlert(c.action, *error);
  if (taken) {
    if (startsServer(c.action) && isConfirmedCommandFailure(*error)) setOverviewFailed(true, c.lifecycleKey);
    blockOverviewServerAction(alert);
  }
  run.complete(OverviewServerActionDispatchResult::rejected(alert.message));
}

void ServerLifecycleController::releaseOverviewServerActionRun(OverviewServerActionRunState& run) {
  const auto& c = run.call;
  if (run.controlProjectionFence) run.controlProjectionFence->cancel();
  if (run.owner) neighbours_.finishAppOwnedBuildLifecycleCommand(*run.owner);
  if (run.cancelFileURL)
    (void)CancelMarkerRoot::forEnvironment(context_.engineLocation().environment)
        .removeCancelFileDirectory(run.cancelFileURL);
  if (run.readinessOwnerKey) nativeStartupReadinessOwnerKeys_.erase(*run.readinessOwnerKey);
  if (run.runtimeProgressOperationID)
    finishServerRuntimeInstallProgress(c.lifecycleKey, *run.runtimeProgressOperationID);
  neighbours_.buildAcceleratorForeground().finishBuildAcceleratorForegroundOperation(
      c.buildAcceleratorForegroundOperation);
  if (startsServer(c.action) && c.ide)
    neighbours_.buildAcceleratorForeground().resumeBuildAcceleratorAutomaticWorkAfterForeground(*c.ide);
  if (run.ownershipOperationID) {
    overviewServerLifecycleOperationOwnership_.finish(c.projectRoot, *run.ownershipOperationID);
    run.ownershipOperationID.reset();
    neighbours_.lifecycleProjectionChanged();
  }
}

// ---- Phase ends -------------------------------------------------------------------------------------

namespace {
void setMarker(Published<std::set<std::string>>& published, const std::string& key, bool on) {
  if (published().contains(key) == on) return;
  auto keys = published();
  if (on)
    keys.insert(key);
  else
    keys.erase(key);
  published.set(std::move(keys));
}
}  // namespace

void ServerLifecycleController::failOverviewLifecyclePhase(OverviewServerAction action,
                                                           const std::string& lifecycleKey) {
  auto& phases = overviewServerLifecyclePhases_;
  if (startsServer(action)) {
    stopOverviewServerStartWatch(lifecycleKey);
    phases.restartSourceIdentities.erase(lifecycleKey);
    phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
    phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
    overviewServerLifecycleTargets_.erase(lifecycleKey);
    setMarker(overviewStartingServerKeys, lifecycleKey, false);
    setMarker(overviewRestartingServerKeys, lifecycleKey, false);
    const std::string message = action == OverviewServerAction::start
                                    ? "Queued action was cancelled because the server start failed."
                                    : "Queued action was cancelled because the server restart failed.";
    settlePendingStartingServerActionAfterLifecycleFailure(lifecycleKey, message);
    failDeferredServerAction(lifecycleKey, message);
  } else if (action == OverviewServerAction::stop && isOverviewStopSourceServerStillRunning(lifecycleKey)) {
    // A Stop whose process still runs stays stopping, so a Force Stop can follow it.
    phases.stopCommandKeys.insert(lifecycleKey);
    setMarker(overviewStoppingServerKeys, lifecycleKey, true);
  } else {
    phases.stopCommandKeys.erase(lifecycleKey);
    setMarker(overviewStoppingServerKeys, lifecycleKey, false);
    phases.stopSourceIdentities.erase(lifecycleKey);
    overviewServerLifecycleTargets_.erase(lifecycleKey);
  }
  phases.phaseIDs.erase(lifecycleKey);
}

void ServerLifecycleController::settlePendingStartingServerActionAfterLifecycleFailure(
    const std::string& lifecycleKey, const std::string& rejectionMessage) {
  const auto pending = pendingStartingServerActions_.find(lifecycleKey);
  if (pending == pendingStartingServerActions_.end()) return;
  const auto row = pending->second.ide.withApplicationName(pending->second.applicationName);
  const auto groups = OverviewProcessGrouping(neighbours_.processPresentation().snapshot, std::vector{row}).ideGroups;
  const auto servers = groups.empty() ? std::vector<ProcessScanEntry>{} : groups.front().servers;
  std::optional<ServerActionSafetyTargetIdentity> observed;
  if (const auto displayed = OverviewProcessGrouping::displayServer(servers))
    if (const auto instance = displayed->processInstanceID())
      observed = ServerActionSafetyTargetIdentity::make(lifecycleKey, displayed->pid, *instance);
  // The queued action survives only when an authoritative scan shows the exact server the fence
  // proved: it then waits for that server instead of the failed start.
  if (neighbours_.isProcessTopologyAuthoritative() && !servers.empty() && observed &&
      serverActionSafetyIdentityFence().isCurrent(*observed) &&
      promotePendingStartingServerActionToExactRetentionIfNeeded(lifecycleKey, *observed,
                                                                 DeferredServerActionWaitReason::safetyVerification)) {
    releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
    (void)runDeferredServerActionIfNeeded(lifecycleKey, *observed);
    return;
  }
  failPendingStartingServerAction(lifecycleKey, rejectionMessage);
}

void ServerLifecycleController::finishSuccessfulOverviewLifecyclePhase(OverviewServerAction action,
                                                                       const std::string& lifecycleKey, bool dryRun) {
  auto& phases = overviewServerLifecyclePhases_;
  if (!startsServer(action)) {
    stopOverviewServerStartWatch(lifecycleKey);
    failPendingStartingServerAction(lifecycleKey, "Queued action was superseded by the completed stop.");
    failDeferredServerAction(lifecycleKey, "Queued action was superseded by the completed stop.");
    setOverviewFailed(false, lifecycleKey);
    phases.stopCommandKeys.erase(lifecycleKey);
    if (!dryRun && !isOverviewServerLifecycleRunning(lifecycleKey)) {
      setMarker(overviewStoppingServerKeys, lifecycleKey, false);
      phases.stopSourceIdentities.erase(lifecycleKey);
      overviewServerLifecycleTargets_.erase(lifecycleKey);
    }
  } else if (!dryRun) {
    startOverviewServerStartWatch(lifecycleKey);
  }
  phases.phaseIDs.erase(lifecycleKey);
}

// ---- Start watch ------------------------------------------------------------------------------------

void ServerLifecycleController::startOverviewServerStartWatch(const std::string& lifecycleKey) {
  auto& phases = overviewServerLifecyclePhases_;
  if (!neighbours_.isProcessMonitoringActive()) {
    failPendingStartingServerAction(lifecycleKey, "Queued action was cancelled because process monitoring stopped.");
    setMarker(overviewStartingServerKeys, lifecycleKey, false);
    setMarker(overviewRestartingServerKeys, lifecycleKey, false);
    phases.restartSourceIdentities.erase(lifecycleKey);
    phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
    phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
    overviewServerLifecycleTargets_.erase(lifecycleKey);
    return;
  }
  if (const auto found = overviewServerStartWatchTasks_.find(lifecycleKey);
      found != overviewServerStartWatchTasks_.end())
    found->second->cancel();
  const auto watchID = makeUUID();
  overviewServerStartWatchIDs_.insert_or_assign(lifecycleKey, watchID);
  const bool restarting = overviewRestartingServerKeys().contains(lifecycleKey);
  if (!restarting) setMarker(overviewStartingServerKeys, lifecycleKey, true);
  context_.statusText.set(restarting ? "Waiting for restarted server process" : "Waiting for server process");
  auto weak = weakSelf(this);
  overviewServerStartWatchTasks_.insert_or_assign(
      lifecycleKey, tasks_.start([weak, lifecycleKey, watchID](TaskHandle task) {
        return overviewServerStartWatchBody(weak, task, lifecycleKey, watchID);
      }));
}

Async<void> ServerLifecycleController::overviewServerStartWatchBody(std::weak_ptr<ServerLifecycleController> weak,
                                                                    TaskHandle task, std::string lifecycleKey,
                                                                    std::string watchID) {
  // Elapsed time on the actor's steady clock: a wall clock set back would keep the watch going.
  const auto started = task->actor().uptime();
  while (!task->isCancelled() && task->actor().uptime() - started < kStartWatchLimit) {
    if (auto self = weak.lock()) {
      bool ended = false;
      if (!self->neighbours_.isProcessMonitoringActive() || !self->isCurrentStartWatch(lifecycleKey, watchID)) {
        ended = true;
      } else {
        auto fetched = self->neighbours_.fetchProcessSnapshot(task);
        auto scan = co_await fetched;
        if (!self->neighbours_.isProcessMonitoringActive() || !self->isCurrentStartWatch(lifecycleKey, watchID)) {
          ended = true;
        } else if (scan.kind == DiscoveryController::ProcessScanRefreshResult::Kind::success && scan.snapshot &&
                   self->neighbours_.applySuccessfulProcessScan(*scan.snapshot, scan.token)) {
          ended = self->completeOverviewServerStartWatchIfDetected(lifecycleKey, watchID, *scan.snapshot);
        }
      }
      if (ended) co_return;
    }
    auto slept = sleepFor(task, std::chrono::seconds(1));
    co_await slept;
  }
  if (auto self = weak.lock()) self->completeOverviewServerStartWatch(lifecycleKey, watchID, false);
}

bool ServerLifecycleController::isCurrentStartWatch(const std::string& lifecycleKey, const std::string& watchID) const {
  const auto found = overviewServerStartWatchIDs_.find(lifecycleKey);
  return found != overviewServerStartWatchIDs_.end() && found->second == watchID;
}

bool ServerLifecycleController::completeOverviewServerStartWatchIfDetected(const std::string& lifecycleKey,
                                                                           const std::string& watchID,
                                                                           const ProcessScanSnapshot& snapshot) {
  if (!isCurrentStartWatch(lifecycleKey, watchID)) return true;
  const auto target = overviewServerLifecycleTargets_.find(lifecycleKey);
  if (target == overviewServerLifecycleTargets_.end()) return false;
  std::optional<OverviewIDEGroup> group;
  for (auto& candidate : OverviewProcessGrouping(snapshot, std::vector{target->second}).ideGroups) {
    if (!candidate.servers.empty() &&
        OverviewProcessGrouping::lifecycleKey(candidate.ide.projectRoot(), candidate.ide.applicationName()) ==
            lifecycleKey) {
      group = std::move(candidate);
      break;
    }
  }
  if (!group) return false;
  std::optional<ServerActionSafetyTargetIdentity> observed;
  if (const auto displayed = OverviewProcessGrouping::displayServer(group->servers))
    if (const auto instance = displayed->processInstanceID())
      observed = ServerActionSafetyTargetIdentity::make(lifecycleKey, displayed->pid, *instance);
  const auto& sources = overviewServerLifecyclePhases_.restartSourceIdentities;
  if (const auto source = sources.find(lifecycleKey); source != sources.end()) {
    // Only a new process instance is the restarted server; a reused pid is not compared.
    if (!observed || observed->lifecycleKey != source->second.lifecycleKey ||
        observed->processInstanceID == source->second.processInstanceID)
      return false;
  }
  if (observed) {
    const bool pending = pendingStartingServerActions_.contains(lifecycleKey);
    const auto deferred = deferredServerActions_.actionsByLifecycleKey.find(lifecycleKey);
    const bool deferredExpectsIt = deferred != deferredServerActions_.actionsByLifecycleKey.end() &&
                                   deferred->second.expectedIdentity == *observed;
    if (pending || deferredExpectsIt) {
      if (pending && !promotePendingStartingServerActionToExactRetentionIfNeeded(
                         lifecycleKey, *observed, DeferredServerActionWaitReason::safetyVerification))
        return false;
      releaseStartingPhaseForExactRetainedActionIfNeeded(lifecycleKey);
      (void)runDeferredServerActionIfNeeded(lifecycleKey, *observed);
      return true;
    }
  }
  if (serverActionSafetyAvailability(lifecycleKey, observed).kind() == ServerActionSafetyAvailability::Kind::checking)
    return false;
  completeOverviewServerStartWatch(lifecycleKey, watchID, true);
  return true;
}

void ServerLifecycleController::completeOverviewServerStartWatch(const std::string& lifecycleKey,
                                                                 const std::string& watchID, bool detected) {
  if (!isCurrentStartWatch(lifecycleKey, watchID)) return;
  stopOverviewServerStartWatch(lifecycleKey);
  auto& phases = overviewServerLifecyclePhases_;
  const bool wasStarting =
      overviewStartingServerKeys().contains(lifecycleKey) || overviewRestartingServerKeys().contains(lifecycleKey);
  phases.restartSourceIdentities.erase(lifecycleKey);
  phases.postBuildStopEligiblePhaseIDs.erase(lifecycleKey);
  phases.postBuildStopEligibleOwnerIDs.erase(lifecycleKey);
  const auto deferred = deferredServerActions_.actionsByLifecycleKey.find(lifecycleKey);
  const auto deferredText = [&]() -> std::optional<std::string> {
    if (deferred == deferredServerActions_.actionsByLifecycleKey.end()) return std::nullopt;
    const bool velmora = deferred->second.waitReason == DeferredServerActionWaitReason::velmoraOperation;
    return actionTitle(deferred->second.request.action) + (velmora
                                                               ? " queued — waiting for the current Velmora operation."
                                                               : " queued — verifying the exact server process.");
  }();
  if (!wasStarting) {
    setMarker(overviewRestartingServerKeys, lifecycleKey, false);
    overviewServerLifecycleTargets_.erase(lifecycleKey);
    // A scan's reconciliation may end the starting marker first, once the proof answered; the
    // watch's own waiting text must not stay behind then.
    const bool waitingShown = context_.statusText() == "Waiting for server process" ||
                              context_.statusText() == "Waiting for restarted server process";
    if (deferredText)
      context_.statusText.set(*deferredText);
    else if (detected && waitingShown)
      context_.statusText.set("Server process detected");
    return;
  }
  if (!detected)
    failPendingStartingServerAction(lifecycleKey,
                                    "Queued action was cancelled because the server process was not detected.");
  setMarker(overviewStartingServerKeys, lifecycleKey, false);
  setMarker(overviewRestartingServerKeys, lifecycleKey, false);
  overviewServerLifecycleTargets_.erase(lifecycleKey);
  if (!detected) {
    context_.statusText.set("Server start timed out");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Server start still not visible",
        "The start command finished, but monitoring did not see the selected server process before the timeout.",
        std::nullopt, false});
    return;
  }
  context_.statusText.set(deferredText.value_or("Server process detected"));
}

}  // namespace velmora::mac
