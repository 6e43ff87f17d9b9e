/*
 * Decides, from a set of facts about one project's server, which lifecycle buttons a card offers,
 * which of them are enabled and what text explains a disabled one. The constructor does all the
 * deciding: it first works out the shared blocking reasons, then takes the first matching of
 * several situations, whose order is therefore part of the result. The query methods only read the
 * stored outcome, and the remote action ids and stop intent are derived from the same fields, so
 * they follow the buttons. The tables and lookups at the top supply each action's texts and
 * translate its identifiers.
 */
#include "overview/overview_server_controls.hpp"

#include <algorithm>

namespace velmora::mac {

namespace {

// `texts` indexes this table by the action's numeric value, so the rows must stay in the order of
// the enumerators: start, stop, forceStop, restart.
constexpr std::array<OverviewServerActionTexts, 4> kActionTexts{{
    {"start", "start-server", "Start", "Starting", "play.fill", "Start server"},
    {"stop", "stop-server", "Stop", "Stopping", "stop.fill", "Stop server after safety check"},
    {"forceStop", "force-stop-server", "Force Stop", "Force stopping", "skull.fill",
     "Force stop server after safety check"},
    {"restart", "restart-server", "Restart", "Restarting", "arrow.clockwise", "Restart server after safety check"},
}};

// Indexed by the presentation's numeric value as well: restart first, then reload.
constexpr std::array<OverviewServerRestartTexts, 2> kRestartTexts{{
    {"Restart", "Restarting", "arrow.clockwise", "Restart server after safety check", "Restart server"},
    {"Reload", "Reloading", "arrow.clockwise", "Reload server after safety check", "Reload server"},
}};

namespace reason {
const std::string refreshing = "Refreshing project information.";
const std::string busy = "Another Velmora operation is in progress.";
const std::string openIDE = "Wait until Open IDE finishes for this project.";
const std::string accelerator = "Wait until the Build Accelerator update finishes.";
const std::string fastMode = "Wait until the Fast Server Mode update finishes.";
const std::string login = "Save the Zedorizid login configuration before starting the server.";
const std::string environment = "Wait until the selected Application environment is saved.";
const std::string port = "Wait until the selected Application port is saved.";
const std::string vmArguments = "Wait until the selected Application VM arguments are saved.";
const std::string restore = "Wait until the database restore finishes.";
const std::string stopQueued = "Stop is already queued for this server.";
const std::string reloadQueued = "Reload is already queued for this server.";
const std::string stopping = "Server stop is already in progress.";
const std::string restarting = "Restart is already in progress.";
const std::string identity = "The original server process identity is unavailable for a safe queued Stop.";
const std::string cancelling = "Build cancellation is in progress.";
const std::string settling = "Build cancellation is completing.";
}  // namespace reason

using Reason = std::optional<std::string>;

// Returns the first reason present, so the argument order is the priority in which reasons are
// shown. The arguments are all evaluated before the call, so they must not depend on one another
// being absent.
template <class... Rest>
Reason firstOf(const Reason& first, const Rest&... rest) {
  if (first) return first;
  // Ends the recursion at compile time; there is no overload for an empty argument list.
  if constexpr (sizeof...(rest) > 0) return firstOf(rest...);
  return std::nullopt;
}

Reason when(bool condition, const std::string& text) { return condition ? Reason(text) : std::nullopt; }

}  // namespace

const OverviewServerActionTexts& texts(OverviewServerAction action) {
  return kActionTexts[static_cast<std::size_t>(action)];
}

// Exact, case-sensitive match on the first column, for example "forceStop"; the template id
// "force-stop-server" is not accepted here.
std::optional<OverviewServerAction> overviewServerActionFromRawValue(std::string_view text) {
  for (const auto action : kOverviewServerActions) {
    if (texts(action).rawValue == text) return action;
  }
  return std::nullopt;
}

std::optional<OverviewServerAction> overviewServerActionFromCommandTemplateID(std::string_view id) {
  for (const auto action : kOverviewServerActions) {
    if (texts(action).templateId == id) return action;
  }
  return std::nullopt;
}

// Start needs no safety check and gives no value. Stop and Force Stop share one check, and restart
// leaves the switch to reach the final return.
std::optional<ServerActionSafetyAction> safetyAction(OverviewServerAction action) {
  switch (action) {
    case OverviewServerAction::start:
      return std::nullopt;
    case OverviewServerAction::stop:
    case OverviewServerAction::forceStop:
      return ServerActionSafetyAction::stopServer;
    case OverviewServerAction::restart:
      break;
  }
  return ServerActionSafetyAction::restartServer;
}

std::string accessibilityLabel(OverviewServerAction action) { return std::string(texts(action).title) + " server"; }

const OverviewServerRestartTexts& texts(OverviewServerRestartPresentation presentation) {
  return kRestartTexts[static_cast<std::size_t>(presentation)];
}

// Each situation returns as soon as it is settled, and members it does not assign keep their
// initial values. Only the Application selection branch assigns `mode`; the others rely on its
// initial value.
OverviewServerLifecycleControlsState::OverviewServerLifecycleControlsState(const OverviewServerLifecycleFacts& f) {
  // A card that is not locally actionable reports refreshing even when the app is also busy.
  const Reason general = f.isLocallyActionable ? when(f.isGloballyBusy, reason::busy) : Reason(reason::refreshing);
  // An active Open IDE operation outranks everything else, including refreshing. The result blocks
  // Start and, further down, Restart too, since a restart has to start the server again.
  const Reason startBlocker = f.isIDEOpenOperationActive
                                  ? Reason(reason::openIDE)
                                  : firstOf(general, when(f.isBuildAcceleratorMutationPending, reason::accelerator),
                                            when(f.isFastServerModeMutationPending, reason::fastMode),
                                            when(!f.isLoginConfigurationReady, reason::login),
                                            when(f.isEnvironmentSavePending, reason::environment),
                                            when(f.isApplicationPortSavePending, reason::port),
                                            when(f.isApplicationVMArgumentsSavePending, reason::vmArguments),
                                            when(f.isDatabaseRestoreActive, reason::restore));
  // When a safety verification can be requested for a running server that is not stopping, Stop
  // ignores both the busy state and the current safety verdict. It does not lift refreshing, and
  // Restart stays blocked while busy because `startBlocker` still contains that reason.
  const bool bypass = f.canRequestServerActionSafetyVerification && f.isServerRunning && !f.isServerStopping;
  const Reason stopGeneral =
      f.isLocallyActionable ? when(f.isGloballyBusy && !bypass, reason::busy) : Reason(reason::refreshing);
  Reason safety;
  // A blocked verdict brings its own text. A check still under way is also ignored while the
  // server is starting, so that Stop does not have to wait for it; a blocked verdict is not
  // ignored then.
  switch (f.serverActionSafety.kind()) {
    case ServerActionSafetyAvailability::Kind::blocked:
      if (!bypass) safety = f.serverActionSafety.disabledReason();
      break;
    case ServerActionSafetyAvailability::Kind::checking:
      if (!bypass && !f.isServerStarting) safety = ServerActionSafetyAvailability::checkingText;
      break;
    case ServerActionSafetyAvailability::Kind::allowed:
      break;
  }

  isServerStarting = f.isServerStarting;
  isServerStopping = f.isServerStopping;
  restartPresentation =
      f.isPostBuildStartStopRequestable || f.isQueuedServerRestartPending || f.isRestartStopRequestable
          ? OverviewServerRestartPresentation::reload
          : OverviewServerRestartPresentation::restart;
  suppressesRemoteLifecycleActions = f.isQueuedServerStopPending;
  // Chosen here regardless of whether Stop is enabled; `availableRemoteStopIntent` hands it out
  // only when the stop action is on offer.
  enabledRemoteStopIntent =
      f.isAppOwnedBuildActive ? RemoteLifecycleStopIntent::cancelAppOwnedBuild : RemoteLifecycleStopIntent::stopServer;

  // 1. and 2. A Build the app runs for a Start or Restart: only Stop.
  if (f.isAppOwnedBuildActive || f.isAppOwnedBuildStopSettling) {
    primaryAction = OverviewServerAction::stop;
    if (f.isAppOwnedBuildActive) {
      // A queued Stop is reported ahead of a pending cancellation. With neither, Stop is enabled
      // and nothing is marked in progress.
      primaryActionDisabledReason = f.isQueuedServerStopPending            ? Reason(reason::stopQueued)
                                    : f.isAppOwnedBuildCancellationPending ? Reason(reason::cancelling)
                                                                           : std::nullopt;
    } else {
      primaryActionDisabledReason = reason::settling;
    }
    primaryEnabled = !primaryActionDisabledReason;
    if (!primaryEnabled) inProgressAction = OverviewServerAction::stop;
    return;
  }
  // 3. After such a Build, or a restart between its phases.
  if (f.isPostBuildStartStopRequestable || (f.isServerStarting && f.isServerStopping)) {
    primaryAction = OverviewServerAction::stop;
    restartVisible = true;
    const bool permitted = f.isPostBuildStartStopRequestable || f.isRestartStopRequestable;
    if (f.isQueuedServerStopPending) {
      // A queued Stop disables both buttons, and the return comes before either enabled flag is
      // assigned.
      primaryActionDisabledReason = restartActionDisabledReason = reason::stopQueued;
      inProgressAction = OverviewServerAction::stop;
      return;
    }
    primaryEnabled = permitted;
    if (!permitted) primaryActionDisabledReason = reason::identity;
    // A queued reload blocks only another restart; Stop still depends on `permitted` alone, so it
    // can be requested while the reload waits.
    if (f.isQueuedServerRestartPending) {
      restartActionDisabledReason = reason::reloadQueued;
      inProgressAction = OverviewServerAction::restart;
    } else {
      restartEnabled = permitted;
      if (!permitted) {
        restartActionDisabledReason = reason::restarting;
        inProgressAction = OverviewServerAction::restart;
      }
    }
    return;
  }
  // 4. The card needs an Application first.
  if (f.needsApplicationSelection) {
    // Without selectable Applications there is nothing to choose, so the controls are hidden
    // instead of showing an empty dropdown.
    mode = f.hasSelectableApplications ? OverviewServerLifecycleControlsMode::applicationDropdown
                                       : OverviewServerLifecycleControlsMode::hidden;
    isTransitionInProgress = false;
    // Pending saves and updates block the choice as they block Start, but a missing login
    // configuration and an active Open IDE operation do not.
    applicationSelectionEnabled = !general && !f.isBuildAcceleratorMutationPending &&
                                  !f.isFastServerModeMutationPending && !f.isEnvironmentSavePending &&
                                  !f.isApplicationPortSavePending && !f.isApplicationVMArgumentsSavePending &&
                                  !f.isDatabaseRestoreActive;
    return;
  }
  // 5. The ordinary lifecycle buttons.
  isTransitionInProgress = f.isLifecycleOperationActive || f.isServerStarting || f.isServerStopping;
  // If both a Stop and a restart are queued, the Stop is shown as in progress.
  inProgressAction = f.isQueuedServerStopPending      ? std::optional(OverviewServerAction::stop)
                     : f.isQueuedServerRestartPending ? std::optional(OverviewServerAction::restart)
                                                      : std::nullopt;
  if (!f.isServerRunning && !f.isServerStarting && !f.isServerStopping) {
    primaryAction = OverviewServerAction::start;
    primaryActionDisabledReason = startBlocker;
    primaryEnabled = !startBlocker;
    return;
  }
  // A second stop request becomes Force Stop. `bypass` is false for a stopping server, so the busy
  // state and the safety verdict apply in full.
  primaryAction = f.isServerStopping ? OverviewServerAction::forceStop : OverviewServerAction::stop;
  restartVisible = true;
  primaryActionDisabledReason = firstOf(when(f.isQueuedServerStopPending, reason::stopQueued), stopGeneral, safety);
  primaryEnabled = !primaryActionDisabledReason;
  // Restart combines the obstacles of starting with those of stopping. The stopping text comes
  // last, so a more specific reason wins, yet a stopping server still has Restart disabled.
  restartActionDisabledReason = firstOf(when(f.isQueuedServerStopPending, reason::stopQueued),
                                        when(f.isQueuedServerRestartPending, reason::reloadQueued), startBlocker,
                                        safety, when(f.isServerStopping, reason::stopping));
  restartEnabled = !restartActionDisabledReason;
}

// Only the primary action on show can be enabled: while it is Force Stop, asking for Stop gives
// false.
bool OverviewServerLifecycleControlsState::isEnabled(OverviewServerAction action) const {
  if (mode != OverviewServerLifecycleControlsMode::lifecycleActions) return false;
  if (action == OverviewServerAction::restart) return restartVisible && restartEnabled;
  return primaryAction == action && primaryEnabled;
}

// Actions other than restart share the primary button's reason, whichever action that button
// currently holds.
std::optional<std::string> OverviewServerLifecycleControlsState::disabledReason(OverviewServerAction action) const {
  return action == OverviewServerAction::restart ? restartActionDisabledReason : primaryActionDisabledReason;
}

std::optional<std::string> OverviewServerLifecycleControlsState::destructiveActionDisabledReason() const {
  return primaryActionDisabledReason ? primaryActionDisabledReason : restartActionDisabledReason;
}

// Builds the ids from the enabled buttons, primary first: a running server with nothing blocking
// gives "ide.stop" and "ide.restart". A queued Stop or a card still waiting for an Application
// gives none.
std::vector<std::string> OverviewServerLifecycleControlsState::availableAccountDeviceActionIDs() const {
  std::vector<std::string> ids;
  if (mode != OverviewServerLifecycleControlsMode::lifecycleActions || suppressesRemoteLifecycleActions) return ids;
  if (primaryEnabled && primaryAction) {
    switch (*primaryAction) {
      case OverviewServerAction::start:
        ids.emplace_back("ide.start");
        break;
      case OverviewServerAction::stop:
        ids.emplace_back("ide.stop");
        break;
      case OverviewServerAction::restart:
        ids.emplace_back("ide.restart");
        break;
      // Force Stop has no remote id, so a stopping server offers no remote stop.
      case OverviewServerAction::forceStop:
        break;
    }
  }
  // The search keeps "ide.restart" from appearing twice if the primary action is itself restart.
  if (restartVisible && restartEnabled && std::ranges::find(ids, "ide.restart") == ids.end()) {
    ids.emplace_back("ide.restart");
  }
  return ids;
}

// Going through the id list applies the same conditions on mode, queued Stop and enabled state
// without repeating them.
std::optional<RemoteLifecycleStopIntent> OverviewServerLifecycleControlsState::availableRemoteStopIntent() const {
  const auto ids = availableAccountDeviceActionIDs();
  if (std::ranges::find(ids, "ide.stop") == ids.end()) return std::nullopt;
  return enabledRemoteStopIntent;
}

}  // namespace velmora::mac
