// The overview card's server controls: the actions' texts and the controls state over the facts
// of a server slot.

#include <gtest/gtest.h>

#include "overview/overview_server_controls.hpp"

namespace velmora::mac {
namespace {

using Action = OverviewServerAction;
using Safety = ServerActionSafetyAvailability;
using State = OverviewServerLifecycleControlsState;
using Mode = OverviewServerLifecycleControlsMode;
using Ids = std::vector<std::string>;

// A stopped server on a card that can act, with nothing pending.
OverviewServerLifecycleFacts idle() {
  // The facts not set here keep their defaults, and the tests count on those meaning that nothing
  // runs, is busy or is queued. A default that blocked Start would break every test built on this
  // helper.
  OverviewServerLifecycleFacts f;
  f.hasSelectableApplications = true;
  f.isLocallyActionable = true;
  f.isLoginConfigurationReady = true;
  return f;
}

// Inherits the ready login and the actionable card from idle(), so a disabled action in a test
// comes from the safety given here or from a fact the test sets itself. With canVerify left false,
// a checking or blocked safety is final for Stop and Restart.
OverviewServerLifecycleFacts running(Safety safety, bool canVerify = false) {
  auto f = idle();
  f.isServerRunning = true;
  f.serverActionSafety = std::move(safety);
  f.canRequestServerActionSafetyVerification = canVerify;
  return f;
}

// Shared because Stop, Restart and Force Stop are all expected to give this same text while the
// safety is unsettled.
const std::string kChecking = "Checking whether stopping or restarting the server is safe.";

TEST(OverviewServerActions, TextsAndLookups) {
  EXPECT_EQ(texts(Action::forceStop).title, "Force Stop");
  EXPECT_EQ(texts(Action::forceStop).systemImage, "skull.fill");
  EXPECT_EQ(accessibilityLabel(Action::restart), "Restart server");
  // The two lookups read different spellings of the same action: the template ID is
  // "force-stop-server", the raw value "forceStop". Both give an empty result for text they do not
  // know, and the raw value is case-sensitive, so "Start" finds nothing.
  EXPECT_EQ(overviewServerActionFromCommandTemplateID("force-stop-server"), Action::forceStop);
  EXPECT_FALSE(overviewServerActionFromCommandTemplateID("start-ide"));
  EXPECT_EQ(overviewServerActionFromRawValue("forceStop"), Action::forceStop);
  EXPECT_FALSE(overviewServerActionFromRawValue("Start"));
  // Start has no safety action to ask about, while Force Stop is judged as an ordinary server
  // stop.
  EXPECT_FALSE(safetyAction(Action::start));
  EXPECT_EQ(safetyAction(Action::forceStop), ServerActionSafetyAction::stopServer);
  EXPECT_EQ(safetyAction(Action::restart), ServerActionSafetyAction::restartServer);
  EXPECT_EQ(texts(OverviewServerRestartPresentation::reload).helpText, "Reload server after safety check");
}

TEST(OverviewServerControls, StoppedServer) {
  const State stopped(idle());
  EXPECT_EQ(stopped.primaryAction, Action::start);
  EXPECT_TRUE(stopped.isEnabled(Action::start));
  EXPECT_FALSE(stopped.restartVisible);
  EXPECT_FALSE(stopped.isTransitionInProgress);
  EXPECT_EQ(stopped.availableAccountDeviceActionIDs(), Ids{"ide.start"});

  // A queued Stop on a stopped server splits local from remote control: Start stays enabled on the
  // card, yet Stop is shown as in progress and nothing is offered to account devices.
  auto queued = idle();
  queued.isQueuedServerStopPending = true;
  const State q(queued);
  EXPECT_TRUE(q.isEnabled(Action::start));
  EXPECT_EQ(q.inProgressAction, Action::stop);
  EXPECT_TRUE(q.suppressesRemoteLifecycleActions);
  EXPECT_TRUE(q.availableAccountDeviceActionIDs().empty());

  // The start blockers in their order.
  auto blocked = idle();
  // Each step adds a blocker of higher rank while the lower ones stay set, so the text must change
  // each time. Here the login text wins over the active database restore; next the busy text wins
  // over both, and then the IDE text over all three.
  blocked.isLoginConfigurationReady = false;
  blocked.isDatabaseRestoreActive = true;
  EXPECT_EQ(State(blocked).disabledReason(Action::start),
            "Save the Zedorizid login configuration before starting the server.");
  blocked.isGloballyBusy = true;
  EXPECT_EQ(State(blocked).disabledReason(Action::start), "Another Velmora operation is in progress.");
  blocked.isIDEOpenOperationActive = true;
  EXPECT_EQ(State(blocked).disabledReason(Action::start), "Wait until Open IDE finishes for this project.");
  // The IDE fact is cleared before the card stops being actionable, so the next check ranks the
  // refresh text above the busy, login and restore blockers, and says nothing about its rank
  // against the IDE text.
  blocked.isIDEOpenOperationActive = false;
  blocked.isLocallyActionable = false;
  EXPECT_EQ(State(blocked).disabledReason(Action::start), "Refreshing project information.");
}

TEST(OverviewServerControls, RunningServerAndSafety) {
  const State checking(running(Safety::checking()));
  EXPECT_EQ(checking.primaryAction, Action::stop);
  EXPECT_FALSE(checking.isEnabled(Action::stop));
  EXPECT_FALSE(checking.isEnabled(Action::restart));
  EXPECT_EQ(checking.disabledReason(Action::stop), kChecking);
  EXPECT_EQ(checking.disabledReason(Action::restart), kChecking);
  // The safety is still checking, but because a verification can be requested, both actions open
  // up, locally and for account devices.
  const State verifiable(running(Safety::checking(), true));
  EXPECT_TRUE(verifiable.isEnabled(Action::stop));
  EXPECT_TRUE(verifiable.isEnabled(Action::restart));
  EXPECT_EQ(verifiable.availableAccountDeviceActionIDs(), (Ids{"ide.stop", "ide.restart"}));
  EXPECT_EQ(verifiable.availableRemoteStopIntent(), RemoteLifecycleStopIntent::stopServer);

  // The reason inside a blocked safety is passed through word for word. The next check shows that
  // a requestable verification lifts even a blocked Stop.
  EXPECT_EQ(State(running(Safety::blocked("Nope."))).destructiveActionDisabledReason(), "Nope.");
  EXPECT_TRUE(State(running(Safety::blocked("Nope."), true)).isEnabled(Action::stop));
  // Starts from idle() and not running(), so that isServerRunning stays false. That fact decides
  // here: with the same blocked safety and requestable verification, a running server has Stop
  // enabled.
  auto starting = idle();
  starting.isServerStarting = true;
  starting.serverActionSafety = Safety::blocked("Nope.");
  starting.canRequestServerActionSafetyVerification = true;
  EXPECT_EQ(State(starting).disabledReason(Action::stop), "Nope.");  // no bypass while not running
  starting.serverActionSafety = Safety::checking();
  EXPECT_TRUE(State(starting).isEnabled(Action::stop));  // no checking text while starting

  // A requestable verification also lifts the busy blocker, but for Stop alone; Restart still
  // waits for the other operation. Once the verification is withdrawn below, Stop gets the busy
  // text too, although its safety is allowed.
  auto busy = running(Safety::allowed(), true);
  busy.isGloballyBusy = true;
  EXPECT_TRUE(State(busy).isEnabled(Action::stop));
  EXPECT_EQ(State(busy).disabledReason(Action::restart), "Another Velmora operation is in progress.");
  busy.canRequestServerActionSafetyVerification = false;
  EXPECT_EQ(State(busy).disabledReason(Action::stop), "Another Velmora operation is in progress.");
  // The busy fact is still set, so this shows the refresh text outranking it for Stop, as it does
  // for Start.
  busy.isLocallyActionable = false;
  EXPECT_EQ(State(busy).disabledReason(Action::stop), "Refreshing project information.");

  auto accelerator = running(Safety::allowed());
  // A pending accelerator update holds back Restart but not Stop.
  accelerator.isBuildAcceleratorMutationPending = true;
  EXPECT_TRUE(State(accelerator).isEnabled(Action::stop));
  EXPECT_EQ(State(accelerator).disabledReason(Action::restart), "Wait until the Build Accelerator update finishes.");
}

TEST(OverviewServerControls, StoppingRestartingAndQueues) {
  auto stopping = running(Safety::allowed());
  // The server still counts as running while it stops. The stopping fact takes over: Force Stop
  // replaces Stop as the primary action, and Stop itself is disabled.
  stopping.isServerStopping = true;
  const State s(stopping);
  EXPECT_EQ(s.primaryAction, Action::forceStop);
  EXPECT_TRUE(s.isEnabled(Action::forceStop));
  EXPECT_FALSE(s.isEnabled(Action::stop));
  EXPECT_EQ(s.disabledReason(Action::restart), "Server stop is already in progress.");
  EXPECT_TRUE(s.availableAccountDeviceActionIDs().empty());  // Force Stop is never offered remotely
  // Force Stop does not get the bypass that Stop has: it waits for the safety check even though a
  // verification can be requested and the server is running.
  stopping.serverActionSafety = Safety::checking();
  stopping.canRequestServerActionSafetyVerification = true;
  EXPECT_EQ(State(stopping).disabledReason(Action::forceStop), kChecking);

  auto between = running(Safety::allowed());
  // Starting and stopping together mean a restart in its middle, so the action in progress is
  // Restart and not Stop.
  between.isServerStarting = between.isServerStopping = true;
  const State b(between);
  EXPECT_EQ(b.disabledReason(Action::stop),
            "The original server process identity is unavailable for a safe queued Stop.");
  EXPECT_EQ(b.disabledReason(Action::restart), "Restart is already in progress.");
  EXPECT_EQ(b.inProgressAction, Action::restart);
  // This one fact lifts both refusals above: Stop and Restart become enabled in mid-restart, and
  // Restart is presented as a reload.
  between.isRestartStopRequestable = true;
  const State permitted(between);
  EXPECT_TRUE(permitted.isEnabled(Action::stop));
  EXPECT_TRUE(permitted.isEnabled(Action::restart));
  EXPECT_EQ(permitted.restartPresentation, OverviewServerRestartPresentation::reload);

  auto queuedRestart = running(Safety::allowed());
  queuedRestart.isQueuedServerRestartPending = true;
  EXPECT_EQ(State(queuedRestart).restartPresentation, OverviewServerRestartPresentation::reload);
  EXPECT_EQ(State(queuedRestart).disabledReason(Action::restart), "Reload is already queued for this server.");
  EXPECT_EQ(State(queuedRestart).inProgressAction, Action::restart);
  // With both queued, Stop wins throughout: the reason for Restart changes from the reload text to
  // the stop text, and the action in progress changes from Restart to Stop.
  queuedRestart.isQueuedServerStopPending = true;
  EXPECT_EQ(State(queuedRestart).disabledReason(Action::restart), "Stop is already queued for this server.");
  EXPECT_EQ(State(queuedRestart).disabledReason(Action::stop), "Stop is already queued for this server.");
  EXPECT_EQ(State(queuedRestart).inProgressAction, Action::stop);
}

TEST(OverviewServerControls, ApplicationSelectionAndAppOwnedBuild) {
  auto selection = idle();
  // A needed selection with nothing to select hides the controls altogether. Once there are
  // applications, the same need shows the dropdown instead.
  selection.needsApplicationSelection = true;
  selection.hasSelectableApplications = false;
  const State hidden(selection);
  EXPECT_EQ(hidden.mode, Mode::hidden);
  for (auto action : kOverviewServerActions) EXPECT_FALSE(hidden.isEnabled(action));
  EXPECT_TRUE(hidden.availableAccountDeviceActionIDs().empty());
  selection.hasSelectableApplications = true;
  selection.isLoginConfigurationReady = false;  // does not matter here
  EXPECT_EQ(State(selection).mode, Mode::applicationDropdown);
  EXPECT_TRUE(State(selection).applicationSelectionEnabled);
  EXPECT_FALSE(State(selection).isTransitionInProgress);
  // The dropdown is locked while a port is being saved, even though there are applications to
  // choose from.
  selection.isApplicationPortSavePending = true;
  EXPECT_FALSE(State(selection).applicationSelectionEnabled);

  // The build takes precedence over two facts that would otherwise matter: the checking safety
  // does not disable Stop, and the needed selection does not replace it with a dropdown. Stop then
  // means cancelling the build, not stopping the server.
  auto build = running(Safety::checking());
  build.isAppOwnedBuildActive = true;
  build.needsApplicationSelection = true;
  const State b(build);
  EXPECT_EQ(b.primaryAction, Action::stop);
  EXPECT_TRUE(b.isEnabled(Action::stop));
  EXPECT_FALSE(b.restartVisible);
  EXPECT_EQ(b.availableRemoteStopIntent(), RemoteLifecycleStopIntent::cancelAppOwnedBuild);
  build.isAppOwnedBuildCancellationPending = true;
  EXPECT_EQ(State(build).disabledReason(Action::stop), "Build cancellation is in progress.");
  EXPECT_EQ(State(build).inProgressAction, Action::stop);
  // The pending cancellation is left set on purpose of the order: once the build is inactive and
  // its stop is settling, the completing text replaces the in-progress one.
  build.isAppOwnedBuildActive = false;
  build.isAppOwnedBuildStopSettling = true;
  EXPECT_EQ(State(build).disabledReason(Action::stop), "Build cancellation is completing.");
}

}  // namespace
}  // namespace velmora::mac
