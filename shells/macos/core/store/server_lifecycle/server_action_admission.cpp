// The one gate of every server Start, Stop, Force Stop and Restart: the Application and lifecycle
// key it acts on, the exact refusals of what is unsafe, stale or busy, the requests queued behind a
// starting server, and the dispatch of the engine command line. Admission runs on the main actor
// without suspending, so it is atomic with respect to scans, queues and markers.

#include <unistd.h>
#include <algorithm>

#include "server_ops/lifecycle_launch_authority.hpp"
#include "server_ops/server_action_command.hpp"
#include "server_ops/server_action_progress.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "store/server_lifecycle/server_lifecycle_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using server_lifecycle::actionTitle;
using server_lifecycle::startsServer;
using server_lifecycle::trimmed;

namespace {

// Maps an action to the id that admission looks up in CommandCatalog. Restart leaves the switch
// and shares the final return, so a value outside the four cases would also be sent as a restart.
// Without a default case, a compiler that checks enum switches can point out an enumerator added
// later.
const char* templateID(OverviewServerAction action) {
  switch (action) {
    case OverviewServerAction::start:
      return "start-server";
    case OverviewServerAction::stop:
      return "stop-server";
    case OverviewServerAction::forceStop:
      return "force-stop-server";
    case OverviewServerAction::restart:
      break;
  }
  return "restart-server";
}

}  // namespace

// Shorthand for a caller that has just a config path and a dry-run flag. Every other request field
// keeps its default, and the overload below does the admission.
OverviewServerActionDispatchResult ServerLifecycleController::runOverviewServerAction(OverviewServerAction action,
                                                                                      const IdeDiscoveryEntry& entry,
                                                                                      const std::string& configPath,
                                                                                      bool dryRun) {
  OverviewServerActionRequest request;
  request.configPath = configPath;
  request.dryRun = dryRun;
  return runOverviewServerAction(action, entry, std::move(request));
}

// Runs the numbered steps in order and returns at the first that refuses or takes the action. Real
// runs change the queues, targets and phase near the end, so most refusals leave the lifecycle
// state as it was. The request is taken by value because its callbacks are moved into the run at
// the end.
OverviewServerActionDispatchResult ServerLifecycleController::runOverviewServerAction(
    OverviewServerAction action, const IdeDiscoveryEntry& entry, OverviewServerActionRequest request) {
  const bool dryRun = request.dryRun;
  // Each return of this function passes through here, so finalAdmission hears one result per call,
  // before the caller gets it. The lambda holds the request by reference; the final step moves out
  // two other callbacks and must leave finalAdmission in place.
  const auto finish = [&request](OverviewServerActionDispatchResult result) {
    if (request.finalAdmission) request.finalAdmission(result);
    return result;
  };
  const auto refuse = [&finish](std::string message) {
    return finish(OverviewServerActionDispatchResult::rejected(std::move(message)));
  };
  const auto alertF1 = [this](const std::string& title, const std::string& message) {
    context_.statusText.set(title);
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), title, message, std::nullopt, false});
  };

  // 1-3: the project, the Application and the key.
  const std::string projectRoot = trimmed(entry.projectRoot());
  // Looked up for a real Stop alone. In other cases it stays empty, and an empty optional never
  // equals a name in the comparisons below.
  const auto activeBuildApplication = action == OverviewServerAction::stop && !dryRun
                                          ? neighbours_.activeAppOwnedBuildApplicationName(projectRoot)
                                          : std::nullopt;
  const auto projectedApplication =
      (action == OverviewServerAction::stop || action == OverviewServerAction::restart) && !dryRun
          ? projectedActiveLifecycleApplicationName(projectRoot)
          : std::nullopt;
  // Precedence is the explicit override, then the Application with an active lifecycle, then the
  // row's own selection. An override that is present but blank does not fall back: it trims to an
  // empty name, which the check below refuses.
  std::string applicationName = trimmed(request.applicationNameOverride.value_or(
      projectedApplication.value_or(overviewServerDispatchApplicationName(entry))));
  // With no override, a Stop goes to the Application being built even if another one is projected:
  // projected "A" with a Build of "B" stops "B". An override of "A" stays "A", so an explicit
  // choice is not redirected to the Build.
  if (activeBuildApplication &&
      (!request.applicationNameOverride || trimmed(*request.applicationNameOverride) == *activeBuildApplication))
    applicationName = *activeBuildApplication;
  const auto launchProfile = neighbours_.serverLaunchProfile(entry);
  const auto configPath = neighbours_.effectiveConfigPath(request.configPath);
  // Derived only once the name is final. Phases, markers, queues and safety checks below all use
  // this key, so a later change of applicationName would split them from the process they
  // describe.
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(projectRoot, applicationName);

  // 4: an Application the row may act on.
  const auto& selectable = entry.selectableApplications();
  // The building or projected Application is accepted even when the row no longer offers it, so
  // something already under way can still be stopped. For a Start both optionals are empty and the
  // name has to be among the selectable ones.
  const bool knownApplication = !applicationName.empty() &&
                                (applicationName == activeBuildApplication || applicationName == projectedApplication ||
                                 std::ranges::find(selectable, applicationName) != selectable.end());
  if (!knownApplication) {
    alertF1("Application required", "Choose an Application for this IDE before running server actions.");
    return refuse("Choose an Application before running server actions.");
  }

  // 5: the server as the snapshot shows it.
  const auto workingEntry = entry.withApplicationName(applicationName);
  // A caller may supply the snapshot to judge against; a null override falls back to the one
  // presented now. With neither, the server list stays empty and the controls see no running
  // server.
  const auto& snapshot =
      request.processSnapshotOverride ? request.processSnapshotOverride : neighbours_.processPresentation().snapshot;
  std::vector<ProcessScanEntry> servers;
  if (snapshot) {
    // Grouping is given this single entry, so the first group is the one for this row.
    const auto groups = OverviewProcessGrouping(*snapshot, std::vector{workingEntry}).ideGroups;
    if (!groups.empty()) servers = groups.front().servers;
  }
  const auto observedIdentity = effectiveServerActionSafetyTargetIdentity(lifecycleKey, servers);

  // 6: a Force Stop acts only on the process its Stop was admitted against.
  std::optional<ServerActionSafetyTargetIdentity> identity = observedIdentity;
  // The identity recorded when the Stop was admitted decides here, not whichever process is
  // displayed now. A pid alone would not do, because the system can give it to a new process after
  // the old one exits.
  if (action == OverviewServerAction::forceStop && !dryRun) {
    auto& phases = overviewServerLifecyclePhases_;
    const auto source = phases.stopSourceIdentities.find(lifecycleKey);
    if (source == phases.stopSourceIdentities.end() || source->second.lifecycleKey != lifecycleKey)
      return refuse("The original Stop target is no longer available.");
    // The policy weighs three things: the recorded identity, the observed one, and whether the
    // fence still holds the recorded one as current. It yields the identity to act on, or none.
    const auto decision = OverviewForceStopSourceIdentityPolicy::decision(
        source->second, observedIdentity, serverActionSafetyIdentityFence().isCurrent(source->second));
    if (!decision.dispatchedIdentity()) {
      // The Stop being escalated no longer has a target, so its recorded identity, command key and
      // Stopping marker go together. A marker left behind would keep the controls reporting a
      // server that is stopping.
      phases.stopSourceIdentities.erase(lifecycleKey);
      phases.stopCommandKeys.erase(lifecycleKey);
      if (overviewStoppingServerKeys().contains(lifecycleKey)) {
        auto keys = overviewStoppingServerKeys();
        keys.erase(lifecycleKey);
        overviewStoppingServerKeys.set(std::move(keys));
      }
      return refuse("The original server process changed before Force Stop.");
    }
    // From here on the safety checks, the phase and the engine command use the identity the policy
    // approved, which replaces the observed one.
    identity = decision.dispatchedIdentity();
  }

  // 7: the controls as the card would show them now.
  const auto controls = overviewServerLifecycleControlsState(
      workingEntry, !servers.empty(), identity, request.loginCredentialsOverride.has_value(),
      request.processTopologyAuthoritativeOverride, std::nullopt, true, std::nullopt);

  // 8: a Stop against a running app-owned Build cancels that Build; the Stop settles with its
  // outcome. A Stop meant for the server alone never cancels a Build that started after it.
  if (action == OverviewServerAction::stop && !dryRun) {
    // Checked before any cancellation, so a repeated Stop neither queues twice nor asks the Build
    // to cancel again.
    if (isQueuedServerStopPending(lifecycleKey)) return refuse("Stop is already queued for this server.");
    const auto& intent = request.remoteAppOwnedBuildCancellationIntent;
    using IntentKind = RemoteAppOwnedBuildCancellationIntent::Kind;
    // The sender saw no Build when it asked. If one is active now the Stop is refused; if not,
    // nothing is cancelled and the action goes on as an ordinary server Stop.
    if (intent && intent->kind() == IntentKind::none) {
      if (neighbours_.isExactAppOwnedBuildActive(projectRoot, applicationName))
        return refuse("A Build started after this Stop request was admitted.");
    } else if (intent && intent->kind() == IntentKind::ambiguous) {
      return refuse("Build ownership could not be verified for this Stop request.");
    } else {
      // An intent that names an owner limits the cancellation to that Build. Without an intent the
      // owner is left empty, and the project and Application alone select the Build.
      const auto expectedOwnerID = intent ? std::optional(intent->ownerID()) : std::nullopt;
      using Cancellation = ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult::Kind;
      // The completion is passed without being moved, because this branch can fall through to a
      // plain server Stop that still needs it.
      const auto cancellation = neighbours_.cancelExactAppOwnedBuild(projectRoot, applicationName, expectedOwnerID,
                                                                     request.executionCompletion);
      // Here accepted means that cancellation has been requested. The requester is told it is
      // queued, and the completion handed over above carries the final outcome.
      if (cancellation.kind == Cancellation::accepted) {
        if (request.lifecycleProgress)
          request.lifecycleProgress(
              RemoteLifecycleActionProgress::queued(RemoteLifecycleQueuedReason::velmoraOperation), std::nullopt);
        return finish(OverviewServerActionDispatchResult::accepted());
      }
      if (cancellation.kind == Cancellation::rejected) return refuse(cancellation.message);
      // Neither accepted nor rejected leaves two paths. A Stop aimed at a named Build is answered
      // from that Build's retained end phase, or refused if none is kept. A Stop without an owner
      // continues below and acts on the server.
      if (expectedOwnerID) {
        // The Build the sender meant has ended: its outcome answers the Stop.
        const auto phase =
            neighbours_.retainedAppOwnedBuildTerminalPhase(*expectedOwnerID, projectRoot, applicationName);
        if (!phase) return refuse("Build ownership could not be verified for this Stop request.");
        return finish(appOwnedBuildCancellationSettlement(phase, false, "Build cancellation was not confirmed."));
      }
    }
  }

  // 9.
  if (action == OverviewServerAction::restart && !dryRun && isQueuedServerRestartPending(lifecycleKey))
    return refuse("Reload is already queued for this server.");

  // 10, 11.
  const auto commandTemplate = CommandCatalog::templateWithID(templateID(action));
  // A missing template ends the action before any queue or phase is touched, so there is nothing
  // to undo. The later dereference of commandTemplate relies on this return.
  if (!commandTemplate) {
    alertF1("Command unavailable", actionTitle(action) + " Server is not available in the command catalog.");
    return refuse("Server action is unavailable in the command catalog.");
  }
  if (projectRoot.empty()) {
    alertF1("Project is missing", "This IDE row does not have a project folder.");
    return refuse("Project information is unavailable.");
  }

  // 12, 13.
  const auto credentials = request.loginCredentialsOverride.value_or(loginProbeCredentials(entry));
  // A Start ends no process and a dry run changes none, so neither needs a verified target. The
  // other actions are judged on the key together with the identity chosen above.
  const auto safety = action == OverviewServerAction::start || dryRun
                          ? ServerActionSafetyAvailability::allowed()
                          : serverActionSafetyAvailability(lifecycleKey, identity);

  // The request as a queue keeps it, to submit it again through admission.
  const auto queuedRequest = [&] {
    // Built afresh for each of the two queue checks below. Callbacks are copied, since the request
    // still needs them when the queue declines. The original entry and the unresolved config path
    // are kept, so a resubmission resolves them again against the state of that moment.
    PendingStartingServerAction pending(action, entry);
    pending.applicationName = applicationName;
    pending.configPath = request.configPath;
    pending.dryRun = dryRun;
    pending.authorizesNativeAppLifecycleNotifications = request.authorizesNativeAppLifecycleNotifications;
    pending.useLocalWorkspaceStartMemoryPreference = request.useLocalWorkspaceStartMemoryPreference;
    // The intent describes which Build a Stop was meant for, so it travels with a Stop and is left
    // out for any other action.
    if (action == OverviewServerAction::stop)
      pending.remoteAppOwnedBuildCancellationIntent = request.remoteAppOwnedBuildCancellationIntent;
    pending.loginCredentials = credentials;
    pending.executionCompletion = request.executionCompletion;
    pending.lifecycleProgress = request.lifecycleProgress;
    return pending;
  };

  // 14: behind a launch whose Build has completed, a Stop or Reload waits for the launching command.
  if (neighbours_.queuePostBuildServerActionIfNeeded(queuedRequest(), lifecycleKey, identity))
    return finish(OverviewServerActionDispatchResult::accepted());

  // 15-17.
  if (!controls.isEnabled(action)) {
    // Restart has its own disabled reason; Start, Stop and Force Stop share that of the primary
    // button. The generic text covers a disabled control that gives no reason.
    const auto reason = action == OverviewServerAction::restart ? controls.restartActionDisabledReason
                                                                : controls.primaryActionDisabledReason;
    return refuse(reason.value_or("Action is not available for this IDE."));
  }
  // The controls have allowed the action, but this asks separately whether the action may run for
  // this key beside what is already active.
  if (!canRunOverviewServerAction(action, lifecycleKey))
    return refuse("Another server lifecycle action is already in progress.");
  // A Fast Server Mode change holds the command slot but not the other projects' servers.
  if (neighbours_.isForegroundRunning() && !neighbours_.isFastServerModeLifecycleRunning() &&
      !(action == OverviewServerAction::stop && identity && serverActionSafetyIdentityFence().isCurrent(*identity)))
    return refuse("Another server lifecycle action is already in progress.");

  // 18: what a launch must not race.
  if (startsServer(action)) {
    // Holds for actions that launch a server. A launch reads the environment, port, VM arguments
    // and password, so starting while one of them is still being saved could use the old value.
    // Each case is refused rather than queued, and the user has to try again.
    const auto verb = actionTitle(action);
    if (neighbours_.blockActiveDatabaseRestore(projectRoot, entry.displayName(), verb))
      return refuse("Database restore is in progress.");
    if (neighbours_.isEnvironmentSavePending(entry)) {
      alertF1("Environment save in progress",
              "Wait until the selected Application environment is saved before starting the server or running SQL.");
      // alertF1 has just put the alert's title into the status text. This replaces it with what
      // the user is waiting for, so the order of the two calls matters; the port and VM argument
      // cases do the same.
      context_.statusText.set("Wait for environment save");
      return refuse("Application environment save is in progress.");
    }
    if (neighbours_.isApplicationPortSavePending(entry)) {
      alertF1("Port save in progress",
              "Wait until the selected Application port is saved before starting the server or running SQL.");
      context_.statusText.set("Wait for port save");
      return refuse("Application port save is in progress.");
    }
    if (neighbours_.isApplicationVMArgumentsSavePending(entry)) {
      alertF1("VM arguments save in progress",
              "Wait until the selected Application VM arguments are saved before starting the server.");
      context_.statusText.set("Wait for VM arguments save");
      return refuse("Application VM arguments save is in progress.");
    }
    // Credentials supplied with the request make the saved password irrelevant, so the check is
    // skipped. Otherwise the helper sets its own status or alert, and just the refusal is added
    // here.
    if (!request.loginCredentialsOverride && blockUnavailableLoginPassword(entry))
      return refuse("Zedorizid login password is unavailable for this IDE.");
  }

  // 19: behind a starting server whose exact process is not proven yet.
  if (queueStartingServerActionIfNeeded(queuedRequest(), lifecycleKey, safety, identity))
    return finish(OverviewServerActionDispatchResult::accepted());

  // 20.
  if (action != OverviewServerAction::start && !dryRun && !identity &&
      safety.kind() != ServerActionSafetyAvailability::Kind::allowed) {
    // Reached only when no process identity is known and safety is not allowed. An action that has
    // an identity passes on, and is checked against the fence after its phase opens.
    const auto message = safety.disabledReason().value_or("Server safety could not be verified.");
    blockOverviewServerAction(actionTitle(action) + " blocked", message, std::nullopt);
    return refuse(message);
  }

  // 21.
  if (startsServer(action) && neighbours_.buildAcceleratorForeground().isBuildAcceleratorGatedDesiredEnabled(entry) &&
      !neighbours_.buildAcceleratorForeground().requireExactBuildAcceleratorSelection(
          entry, applicationName, entry.selectedIDEAppPath(), actionTitle(action)))
    return refuse("Build Accelerator selection could not be verified.");

  // 22, 23.
  std::vector<std::string> authorityArguments;
  // A dry run skips this block, so it replaces no queued action, records no target and clears no
  // failure.
  if (!dryRun) {
    // A newer Stop, Force Stop or Restart replaces whatever is queued for the same key, so an
    // older request cannot run after it. A Start leaves the queue alone.
    if (action != OverviewServerAction::start) supersedeQueuedServerAction(lifecycleKey);
    overviewServerLifecycleTargets_.insert_or_assign(lifecycleKey, workingEntry);
    if (startsServer(action) && request.authorizesNativeAppLifecycleNotifications) {
      // Prepared before the phase opens, so a failure can be refused without cancelling a phase.
      // An empty list means failure here; further on, an empty list means that the command accepts
      // no lifecycle notifications.
      authorityArguments = NativeAppLifecycleLaunchAuthority::arguments(
          action, false, true, neighbours_.instanceTitle(entry), makeUUID(), static_cast<std::int32_t>(::getpid()));
      if (authorityArguments.empty()) {
        alertF1("Server lifecycle unavailable", "Server lifecycle notification identity could not be prepared.");
        return refuse("Server lifecycle notification identity could not be prepared.");
      }
    }
    if (startsServer(action)) {
      // A new launch makes the last failure out of date, and the process it creates will differ
      // from the one that earlier safety results described. Both are dropped for this key.
      setOverviewFailed(false, lifecycleKey);
      invalidateServerActionSafetyAvailability(lifecycleKey);
    }
  }

  // 24, 25.
  const auto phaseID = startOverviewServerLifecyclePhase(
      action, lifecycleKey, dryRun, action == OverviewServerAction::stop ? identity : std::nullopt,
      action == OverviewServerAction::restart ? identity : std::nullopt);
  // Stays empty for a Start or a dry run. For the rest it carries the admitted identity into the
  // engine command, tying that command to one process rather than to a name.
  std::optional<ServerActionSafetyTargetIdentity> expected;
  if (action != OverviewServerAction::start && !dryRun) {
    // The phase is already open, so this refusal must cancel it first, or the row would stay
    // marked as stopping or restarting with no command running. The phase id limits the
    // cancellation to the phase opened by this call.
    if (!identity || !serverActionSafetyIdentityFence().isCurrent(*identity)) {
      cancelOverviewServerLifecycleBeforeCommand(action, lifecycleKey, false, phaseID);
      const std::string message = "Server process identity changed before safety could be verified. Try again.";
      blockOverviewServerAction(actionTitle(action) + " blocked", message, std::nullopt);
      return refuse(message);
    }
    expected = identity;
  }
  // Initialised by position, so the order here has to follow the struct's declaration. The last
  // member is the Build Accelerator operation, which is filled in just before the command runs.
  OverviewServerActionTemplateRun run{*commandTemplate,
                                      projectRoot,
                                      applicationName,
                                      configPath,
                                      dryRun,
                                      action,
                                      lifecycleKey,
                                      phaseID,
                                      workingEntry,
                                      launchProfile,
                                      credentials,
                                      std::move(authorityArguments),
                                      request.useLocalWorkspaceStartMemoryPreference,
                                      expected,
                                      std::move(request.executionCompletion),
                                      std::move(request.lifecycleProgress),
                                      nullptr};
  // Dispatch happens before finish, so a command that settles at once can call its completion
  // before finalAdmission. Listeners have to cope with either order.
  return finish(runOverviewServerActionTemplate(std::move(run)));
}

OverviewServerActionDispatchResult ServerLifecycleController::runOverviewServerActionTemplate(
    OverviewServerActionTemplateRun run) {
  // B1: only the phase this action opened may dispatch.
  if (!run.dryRun &&
      (!run.lifecyclePhaseID || run.lifecyclePhaseID != overviewServerLifecyclePhases_.phaseID(run.lifecycleKey)))
    return OverviewServerActionDispatchResult::rejected("Server lifecycle action was superseded before dispatch.");
  // B2: the switch is on only for a verified exact selection.
  const bool starts = startsServer(run.action);
  // Remains false for a Stop, for a run without an entry and where the gated switch is not wanted;
  // none of these is a failure.
  bool buildAcceleratorVerified = false;
  if (starts && run.ide && neighbours_.buildAcceleratorForeground().isBuildAcceleratorGatedDesiredEnabled(*run.ide)) {
    // Admission asked the same question before the phase was opened. It is asked again at dispatch
    // because this result turns the switch on, and a failure now has to cancel the phase as well.
    if (!neighbours_.buildAcceleratorForeground().requireExactBuildAcceleratorSelection(
            *run.ide, run.applicationName, run.ide->selectedIDEAppPath(), actionTitle(run.action))) {
      cancelOverviewServerLifecycleBeforeCommand(run.action, run.lifecycleKey, run.dryRun, run.lifecyclePhaseID);
      return OverviewServerActionDispatchResult::rejected("Build Accelerator selection could not be verified.");
    }
    buildAcceleratorVerified = true;
  }
  OverviewServerActionCommandInputs inputs;
  inputs.commandTemplate = run.commandTemplate;
  inputs.action = run.action;
  inputs.projectRoot = run.projectRoot;
  inputs.applicationName = run.applicationName;
  inputs.configPath = run.configPath;
  inputs.dryRun = run.dryRun;
  inputs.serverLaunchProfile = run.serverLaunchProfile;
  if (run.ide) inputs.ideAppPath = run.ide->selectedIDEAppPath();
  inputs.buildAcceleratorVerified = buildAcceleratorVerified;
  // Blocking on low memory is the default. The stored preference can relax it only for a request
  // that opted in to the local setting.
  inputs.blockServerStartOnLowMemory =
      run.useLocalWorkspaceStartMemoryPreference ? neighbours_.blockServerStartOnLowMemory() : true;
  inputs.lifecycleAuthorityArguments = run.lifecycleAuthorityArguments;
  inputs.expectedServerIdentity = run.expectedServerIdentity;
  inputs.loginCredentials = run.loginCredentials;
  // Built before the run is moved away below, and before the foreground operation begins, so that
  // operation starts only once the command is ready.
  auto command = makeOverviewServerActionCommand(inputs);
  // B5.
  if (starts && !run.dryRun)
    run.buildAcceleratorForegroundOperation =
        neighbours_.buildAcceleratorForeground().beginBuildAcceleratorForegroundOperation(
            run.projectRoot, run.applicationName, run.ide ? run.ide->selectedIDEAppPath() : std::nullopt);
  // Read first, because the next call moves the run and its argument list would no longer be
  // reliable.
  const bool acceptsLifecycleNotifications = !run.lifecycleAuthorityArguments.empty();
  runOverviewServerActionArguments(std::move(run), std::move(command.arguments), command.deadline,
                                   acceptsLifecycleNotifications, std::move(command.environment));
  // Accepted means the command was handed over, not that it succeeded. The outcome reaches the
  // requester through the callbacks carried in the run.
  return OverviewServerActionDispatchResult::accepted();
}

// ---- Controls state ---------------------------------------------------------------------------------

std::string ServerLifecycleController::overviewServerDispatchApplicationName(const IdeDiscoveryEntry& entry) const {
  // No selection becomes an empty string, which admission turns into the "Application required"
  // alert.
  return trimmed(OverviewProcessGrouping::selectedApplicationNameForOverviewControls(
                     entry, neighbours_.selectedApplicationOverride(entry))
                     .value_or(""));
}

// Returns the Application name and its lifecycle key as a pair, so both come from one decision. A
// Build in progress wins over an active lifecycle, and that over the preferred name, so the card
// keeps following the running operation when the selection changes.
std::pair<std::string, std::string> ServerLifecycleController::overviewLifecycleProjectionIdentity(
    const IdeDiscoveryEntry& entry) const {
  auto projected = neighbours_.projectedAppOwnedBuildApplicationName(entry.projectRoot());
  if (!projected) projected = projectedActiveLifecycleApplicationName(entry.projectRoot());
  const auto application =
      trimmed(projected.value_or(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  return {application, OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), application)};
}

std::optional<ServerActionSafetyTargetIdentity> ServerLifecycleController::effectiveServerActionSafetyTargetIdentity(
    const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const {
  const auto displayed = OverviewProcessGrouping::displayServer(servers);
  if (!displayed) return std::nullopt;
  // Two cases fall through to the retained identity: the scan gave no instance id, or no identity
  // could be made from it. Retention is asked for this key and this pid, so a displayed process
  // with another pid is a different question.
  if (const auto instance = displayed->processInstanceID())
    if (auto identity = ServerActionSafetyTargetIdentity::make(lifecycleKey, displayed->pid, *instance))
      return identity;
  return serverActionSafetyIdentityContinuity().retainedIdentity(lifecycleKey, displayed->pid);
}

// Gathers the facts and leaves the decision to OverviewServerLifecycleControlsState. Admission and
// the cards both come through here, so a button and the gate behind it follow the same rules.
OverviewServerLifecycleControlsState ServerLifecycleController::overviewServerLifecycleControlsState(
    const IdeDiscoveryEntry& entry, bool isServerRunning,
    const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity,
    bool loginCredentialsOverrideAvailable, std::optional<bool> processTopologyAuthoritativeOverride,
    std::optional<bool> appOwnedBuildActiveOverride, bool includesQueuedActionPresentation,
    const std::optional<std::pair<std::string, std::string>>& projection) const {
  const auto [application, key] = projection.value_or(overviewLifecycleProjectionIdentity(entry));
  // A restart counts as both starting and stopping, which is why it is added to both facts below.
  const bool restarting = overviewRestartingServerKeys().contains(key);
  OverviewServerLifecycleFacts facts;
  facts.isServerRunning = isServerRunning;
  facts.isServerStarting = overviewStartingServerKeys().contains(key) || restarting;
  facts.isServerStopping = overviewStoppingServerKeys().contains(key) || restarting;
  facts.needsApplicationSelection = OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
      entry, neighbours_.selectedApplicationOverride(entry));
  facts.hasSelectableApplications = !entry.selectableApplications().empty();
  facts.serverActionSafety = serverActionSafetyAvailability(key, observedSafetyIdentity);
  // Verification needs a particular process to verify, so without an identity it cannot be
  // requested.
  facts.canRequestServerActionSafetyVerification = observedSafetyIdentity.has_value();
  facts.isLocallyActionable = neighbours_.permitsLifecycleActions(
      entry, neighbours_.isIDEActionable(entry), isServerRunning,
      processTopologyAuthoritativeOverride.value_or(neighbours_.isProcessTopologyAuthoritative()));
  facts.isGloballyBusy = OverviewServerLifecycleBusyPolicy::isBusy(key, {}, neighbours_.isForegroundRunning(),
                                                                   neighbours_.hasCoherentActiveIDEProjectBuildTasks(),
                                                                   neighbours_.isFastServerModeLifecycleRunning());
  facts.isBuildAcceleratorMutationPending = neighbours_.isBuildAcceleratorMutationPending(entry);
  facts.isFastServerModeMutationPending = neighbours_.isFastServerModeLifecycleMutationPending(entry);
  facts.isLoginConfigurationReady = loginCredentialsOverrideAvailable || neighbours_.isLoginConfigurationReady(entry);
  facts.isEnvironmentSavePending = neighbours_.isEnvironmentSavePending(entry);
  facts.isApplicationPortSavePending = neighbours_.isApplicationPortSavePending(entry);
  facts.isApplicationVMArgumentsSavePending = neighbours_.isApplicationVMArgumentsSavePending(entry);
  facts.isDatabaseRestoreActive = neighbours_.isDatabaseRestoreActive(entry);
  facts.isLifecycleOperationActive = overviewServerLifecycleOperationOwnership_.contains(entry.projectRoot());
  facts.isIDEOpenOperationActive = neighbours_.isIDEOpenOperationActive(entry);
  facts.isAppOwnedBuildActive =
      appOwnedBuildActiveOverride.value_or(neighbours_.isAppOwnedBuildActive(entry.projectRoot(), application));
  // Asked only while a Build is active; otherwise the fact is false without a lookup.
  facts.isAppOwnedBuildCancellationPending =
      facts.isAppOwnedBuildActive &&
      neighbours_.isExactAppOwnedBuildCancellationPending(entry.projectRoot(), application);
  facts.isAppOwnedBuildStopSettling = neighbours_.isAppOwnedBuildStopSettling(entry.projectRoot(), application);
  // Reads the marker sets directly because isServerStarting is also true during a restart. A plain
  // start with a post-build owner qualifies, while the same key marked as restarting does not.
  facts.isPostBuildStartStopRequestable =
      neighbours_.currentPostBuildServerStopOwnerID(key, entry.projectRoot(), application) &&
      overviewStartingServerKeys().contains(key) && !overviewRestartingServerKeys().contains(key);
  facts.isRestartStopRequestable = false;
  // The flag lets a caller see the controls as they would be without the queued Stop or Reload;
  // when it is false, both facts are false whatever is queued.
  facts.isQueuedServerStopPending = includesQueuedActionPresentation && isQueuedServerStopPending(key);
  facts.isQueuedServerRestartPending = includesQueuedActionPresentation && isQueuedServerRestartPending(key);
  return OverviewServerLifecycleControlsState(facts);
}

std::optional<OverviewServerLifecycleControlsState> ServerLifecycleController::overviewServerLifecycleControlsState(
    const IdeDiscoveryEntry& entry) const {
  // Computed once and passed on, so the server list, the identity and the markers all refer to the
  // same key.
  const auto projection = overviewLifecycleProjectionIdentity(entry);
  // Rebinding copies the entry; most rows already name the projected Application.
  const auto working = projection.first.empty() || projection.first == entry.applicationName()
                           ? entry
                           : entry.withApplicationName(projection.first);
  // Servers come from the prepared index, whereas admission groups a snapshot that its caller may
  // have replaced.
  const auto servers = neighbours_.processPresentation().index.servers(working);
  const auto identity = effectiveServerActionSafetyTargetIdentity(projection.second, servers);
  return overviewServerLifecycleControlsState(working, !servers.empty(), identity, false, std::nullopt, std::nullopt,
                                              true, projection);
}

// During a restart this and isOverviewServerStopping are both true, so callers must not treat them
// as opposites.
bool ServerLifecycleController::isOverviewServerStarting(const IdeDiscoveryEntry& entry) const {
  const auto key = overviewLifecycleProjectionIdentity(entry).second;
  return overviewStartingServerKeys().contains(key) || overviewRestartingServerKeys().contains(key);
}

bool ServerLifecycleController::isOverviewServerStopping(const IdeDiscoveryEntry& entry) const {
  const auto key = overviewLifecycleProjectionIdentity(entry).second;
  return overviewStoppingServerKeys().contains(key) || overviewRestartingServerKeys().contains(key);
}

// Returns true when the launch must not go ahead, and has by then told the user why. A failed save
// is tested first: a password may still be stored, but it would be the old one and not the last
// edit.
bool ServerLifecycleController::blockUnavailableLoginPassword(const IdeDiscoveryEntry& entry) {
  const auto scope = neighbours_.configurationScopeKey(entry);
  // Returns true in every case, so each branch can report and block in one statement.
  const auto block = [this](const std::string& title, const std::string& message) {
    context_.statusText.set(title);
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), title, message, std::nullopt, false});
    return true;
  };
  if (neighbours_.hasLoginCredentialSaveFailed(scope))
    return block("Login password not saved",
                 "The last password edit was not saved. Re-enter it successfully before starting the server.");
  // This state passes by itself, so it changes the status text without raising an alert.
  if (readinessInvalidationPendingScopes().contains(scope)) {
    context_.statusText.set("Updating login readiness");
    return true;
  }
  if (readinessInvalidationFailedScopes().contains(scope))
    return block("Login readiness reset failed",
                 "Saved readiness could not be invalidated after the login configuration changed. Edit the "
                 "credentials again or retry after checking the helper.");
  if (neighbours_.isLoginPasswordAvailable(entry)) return false;
  return block("Login password required",
               "The saved Zedorizid login password is unavailable. Enter it again for this IDE before starting "
               "the server.");
}

}  // namespace velmora::mac

namespace velmora::mac {

namespace {

// One admission followed to its end: whichever of admission, progress and completion settles first
// resumes the waiting task, once, and the requester hears at most one terminal progress.
struct TerminalWait {
  MainActor* actor = nullptr;
  // Doubles as the settled flag: once set it is not replaced, so the first outcome wins.
  std::optional<OverviewServerActionDispatchResult> result;
  std::coroutine_handle<> waiting;
  // Kept apart from result because the two can settle at different times, for instance when a
  // completion stores its result before it reports the terminal progress.
  bool terminalReported = false;
  RemoteLifecycleProgressCallback progress;

  // Resumption is posted, not run in place. This can be called from inside await_suspend, and
  // resuming there could finish the coroutine and destroy the awaiter while start_ is still
  // running.
  void resume(OverviewServerActionDispatchResult value) {
    if (result) return;
    result = std::move(value);
    if (waiting) actor->post([handle = waiting] { handle.resume(); });
  }
  // The flag is set before the callback runs, so a callback that leads back here reports nothing a
  // second time.
  void reportTerminal(RemoteLifecycleTerminalOutcome outcome) {
    if (terminalReported) return;
    terminalReported = true;
    progress(RemoteLifecycleActionProgress::terminal(outcome), std::nullopt);
  }
};

class TerminalAwaiter {
 public:
  TerminalAwaiter(std::shared_ptr<TerminalWait> wait, std::function<void()> start)
      : wait_(std::move(wait)), start_(std::move(start)) {}
  // The action has not started yet at this point, so there is never a result to return without
  // suspending.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    // Set first: a refusal settles inside the call and posts the resumption itself.
    wait_->waiting = awaiting;
    start_();
  }
  // The dereference holds because resume stores the result before it posts the handle.
  OverviewServerActionDispatchResult await_resume() const { return *wait_->result; }

 private:
  std::shared_ptr<TerminalWait> wait_;
  std::function<void()> start_;
};

}  // namespace

// Turns the callback style of admission into one awaited result. Entry and request are taken by
// value so that they live in the coroutine frame while it is suspended. The callbacks share the
// wait state by shared_ptr, so one that fires after the task has finished still finds it alive.
Async<OverviewServerActionDispatchResult> ServerLifecycleController::awaitOverviewServerActionTerminal(
    OverviewServerAction action, IdeDiscoveryEntry entry, OverviewServerActionRequest request) {
  auto wait = std::make_shared<TerminalWait>();
  wait->actor = &context_.actor();
  // The requester's own callback has to be saved before request.lifecycleProgress is replaced
  // below, or the new callback would call itself. An empty one becomes a no-op, so later calls
  // need no check.
  wait->progress = request.lifecycleProgress
                       ? request.lifecycleProgress
                       : [](const RemoteLifecycleActionProgress&, const std::optional<std::string>&) {};
  const std::string title(texts(action).title);
  // Switches off the local memory preference, so launches made this way are blocked on low memory
  // whatever that setting says.
  request.useLocalWorkspaceStartMemoryPreference = false;
  // An accepted admission is only the beginning, so the wait goes on. Any other result ends it
  // here, since no command will follow to report one.
  request.finalAdmission = [wait](const OverviewServerActionDispatchResult& result) {
    if (result.kind() == OverviewServerActionDispatchResult::Kind::accepted) return;
    // The first wait ends, the requester hears once.
    const bool resumedBefore = wait->result.has_value();
    wait->resume(result);
    if (resumedBefore) return;
    wait->reportTerminal(result.kind() == OverviewServerActionDispatchResult::Kind::rejected
                             ? RemoteLifecycleTerminalOutcome::rejected
                             : RemoteLifecycleTerminalOutcome::completedBeforeCancellation);
  };
  request.lifecycleProgress = [wait, title](const RemoteLifecycleActionProgress& progress,
                                            const std::optional<std::string>& message) {
    // Intermediate progress passes straight through and does not end the wait.
    if (progress.kind() != RemoteLifecycleActionProgress::Kind::terminal) {
      wait->progress(progress, message);
      return;
    }
    if (wait->terminalReported) return;
    // Forwarded directly instead of through reportTerminal, which would drop the message. Setting
    // the flag here still keeps a later completion from reporting a second end.
    wait->terminalReported = true;
    wait->progress(progress, message);
    switch (*progress.terminalOutcome()) {
      case RemoteLifecycleTerminalOutcome::succeeded:
        wait->resume(OverviewServerActionDispatchResult::accepted());
        break;
      case RemoteLifecycleTerminalOutcome::completedBeforeCancellation:
        wait->resume(OverviewServerActionDispatchResult::completedBeforeCancellation());
        break;
      default:
        // Every other outcome becomes a rejection whose text is made from the progress. A terminal
        // failed therefore reaches the awaiting task as rejected, with a message naming the
        // action.
        wait->resume(OverviewServerActionDispatchResult::rejected(
            RemoteLifecycleProgressPresentation::message(title, progress)));
        break;
    }
  };
  request.executionCompletion = [wait](const OverviewServerActionDispatchResult& result) {
    // Storing the result first is harmless to the order, because the task is only posted and the
    // terminal report below still goes out before it runs. If progress already ended the wait,
    // both calls do nothing.
    wait->resume(result);
    switch (result.kind()) {
      case OverviewServerActionDispatchResult::Kind::accepted:
        wait->reportTerminal(RemoteLifecycleTerminalOutcome::succeeded);
        break;
      case OverviewServerActionDispatchResult::Kind::completedBeforeCancellation:
        wait->reportTerminal(RemoteLifecycleTerminalOutcome::completedBeforeCancellation);
        break;
      case OverviewServerActionDispatchResult::Kind::rejected:
        // A rejection that arrives through the completion is reported as failed, while one from
        // admission is reported as rejected. The requester can thus tell an action that was taken
        // on and failed from one that was refused.
        wait->reportTerminal(RemoteLifecycleTerminalOutcome::failed);
        break;
    }
  };
  // The returned result is discarded because finalAdmission has already received it. The
  // references to entry and request stay valid because the coroutine frame owns both and is
  // suspended while this runs.
  TerminalAwaiter awaiter(
      wait, [this, action, &entry, &request] { (void)runOverviewServerAction(action, entry, std::move(request)); });
  auto result = co_await awaiter;
  co_return result;
}

}  // namespace velmora::mac
