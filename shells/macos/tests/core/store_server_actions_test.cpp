// The store's server lifecycle phases and queued requests: what a phase start and its undo publish,
// a Stop or Restart queued behind a starting server, and how every queued request ends once.

#include <gtest/gtest.h>

#include "server_settings/server_start_memory_preference.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using testing::StoreHarness;
using Action = OverviewServerAction;

// The key holds a NUL between the path and the name. The s suffix makes a std::string of the full
// 11 characters; a plain C string would end at "/w/p" and lose "Server". Other keys in these tests
// need the same suffix.
const std::string kKey = "/w/p\0Server"s;
const ServerActionSafetyTargetIdentity kIdentity{kKey, 41, "instance-a"};

// What one queued request was told, in order.
struct Record {
  // Callbacks append here in the order they arrive, so comparing the whole vector checks both the
  // order and that nothing was reported twice.
  std::vector<std::string> events;
  // The callbacks capture this Record by pointer, so it must neither move nor be destroyed while a
  // store can still call them. One Record may build several requests, and all of them report into
  // the same events.
  PendingStartingServerAction request(Action action) {
    PendingStartingServerAction request(action, testing::ide("p", "/w/p", "Server", {"Server"}));
    request.applicationName = "Server";
    request.executionCompletion = [this](const OverviewServerActionDispatchResult& result) {
      events.push_back("completion:" + result.message());
    };
    // Events read "progress:kind:message", with the outcome number inserted after the kind when
    // there is one, and "-" for a missing message. A first notice without outcome or text is
    // therefore "progress:0:-".
    request.lifecycleProgress = [this](const RemoteLifecycleActionProgress& progress,
                                       const std::optional<std::string>& message) {
      std::string text = "progress:" + std::to_string(static_cast<int>(progress.kind()));
      if (progress.terminalOutcome()) text += ":" + std::to_string(static_cast<int>(*progress.terminalOutcome()));
      events.push_back(text + ":" + message.value_or("-"));
    };
    return request;
  }
};

// Kind 0 with no outcome and no message: the notice a request gets when it is accepted into the
// queue.
const std::string kQueuedSafety = "progress:0:-";
// Kind 1 carries a terminal outcome. The outcome's number is taken from the enum, so reordering
// its values does not break the expected text.
const std::string kTerminalSuperseded =
    "progress:1:" + std::to_string(static_cast<int>(RemoteLifecycleTerminalOutcome::superseded)) + ":-";

// Walks one key through start, stop and undo, checking after each step which markers are published
// and which actions they allow.
TEST(StoreServerActions, PhaseStartAndUndoPublishTheMarkers) {
  StoreHarness h;
  auto& store = h.make();
  // With true as the third argument no phase begins: the call returns no id, and the next check
  // shows that no starting marker was left behind.
  EXPECT_FALSE(
      store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, true, std::nullopt, std::nullopt));
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().empty());

  // The returned id names this one phase. Undoing the phase later requires the same id.
  const auto start =
      store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(start);
  EXPECT_TRUE(canonicalLowercaseUUID(*start));
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains(kKey));
  // While the server is starting, a second Start and a Force Stop are refused but a plain Stop is
  // accepted.
  EXPECT_FALSE(store.serverLifecycle().canRunOverviewServerAction(Action::start, kKey));
  EXPECT_TRUE(store.serverLifecycle().canRunOverviewServerAction(Action::stop, kKey));
  EXPECT_FALSE(store.serverLifecycle().canRunOverviewServerAction(Action::forceStop, kKey));

  // A Stop may begin over a phase that is still starting. It gets an id of its own, and the key
  // moves from the starting set to the stopping set, so it is not shown in both.
  const auto stop =
      store.serverLifecycle().startOverviewServerLifecyclePhase(Action::stop, kKey, false, kIdentity, std::nullopt);
  EXPECT_NE(stop, start);
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().empty());
  EXPECT_TRUE(store.serverLifecycle().overviewStoppingServerKeys().contains(kKey));
  // Force Stop opens up only now that a Stop is under way, while Restart is closed until that Stop
  // ends.
  EXPECT_TRUE(store.serverLifecycle().canRunOverviewServerAction(Action::forceStop, kKey));
  EXPECT_FALSE(store.serverLifecycle().canRunOverviewServerAction(Action::restart, kKey));

  // The stale start phase cannot undo the Stop's.
  store.serverLifecycle().cancelOverviewServerLifecycleBeforeCommand(Action::start, kKey, false, start);
  EXPECT_TRUE(store.serverLifecycle().overviewStoppingServerKeys().contains(kKey));
  // The id matches the current phase this time, so the marker goes. Comparing with a
  // default-constructed value then shows that the undo leaves no residue in any phase field.
  store.serverLifecycle().cancelOverviewServerLifecycleBeforeCommand(Action::stop, kKey, false, stop);
  EXPECT_TRUE(store.serverLifecycle().overviewStoppingServerKeys().empty());
  EXPECT_EQ(store.serverLifecycle().overviewServerLifecyclePhases(), OverviewServerLifecyclePhases());
  EXPECT_FALSE(store.serverLifecycle().isOverviewServerLifecycleBusy(kKey));
}

// Follows a Restart and then a Stop queued for the same key, where the key holds one pending
// request at a time.
TEST(StoreServerActions, StopQueuedBehindAStartingServerIsReplacedBySupersede) {
  Record first, second;  // outlives the store, whose end cancels what is still queued
  StoreHarness h;
  auto& store = h.make();
  // Not starting: nothing is queued.
  EXPECT_FALSE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      first.request(Action::stop), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  // From here the key counts as starting, so the refusals that follow come from the arguments and
  // not from a missing phase.
  const auto phase =
      store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, false, std::nullopt, std::nullopt);
  // A known identity, a settled availability or a Start is never queued.
  EXPECT_FALSE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      first.request(Action::stop), kKey, ServerActionSafetyAvailability::checking(), kIdentity));
  EXPECT_FALSE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      first.request(Action::stop), kKey, ServerActionSafetyAvailability::allowed(), std::nullopt));
  EXPECT_FALSE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      first.request(Action::start), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  // None of the refused calls left an entry. They also reported nothing: the same Record is used
  // again below and holds just one event after the accepted Restart.
  EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());

  ASSERT_TRUE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      first.request(Action::restart), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  EXPECT_EQ(store.statusText(), "Restart queued — verifying the exact server process.");
  // A queued Restart already shows the server as restarting although no restart has run. The entry
  // records that it owns this marker, so that whoever removes the entry can clear the marker too.
  EXPECT_TRUE(store.serverLifecycle().overviewRestartingServerKeys().contains(kKey));
  EXPECT_TRUE(store.serverLifecycle().isQueuedServerRestartPending(kKey));
  // Read this entry before the Stop below is queued, because that call replaces it.
  const auto& queued = store.serverLifecycle().pendingStartingServerActions().at(kKey);
  // The request is tied to the start phase it waits for, which lets later steps tell it from a
  // request left over from an older phase.
  EXPECT_EQ(queued.sourceLifecyclePhaseID, phase);
  EXPECT_TRUE(queued.ownsRestartingPresentationMarker);
  EXPECT_EQ(first.events, std::vector{kQueuedSafety});

  // A Stop replaces the Restart: the restarting marker goes, the Restart hears it was superseded.
  ASSERT_TRUE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      second.request(Action::stop), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  EXPECT_EQ(store.statusText(), "Stop queued — verifying the exact server process.");
  EXPECT_FALSE(store.serverLifecycle().overviewRestartingServerKeys().contains(kKey));
  EXPECT_TRUE(store.serverLifecycle().isQueuedServerStopPending(kKey));
  EXPECT_FALSE(store.serverLifecycle().isQueuedServerRestartPending(kKey));
  // The replaced request hears its terminal progress first and its completion second. The progress
  // carries no message; the reason is given in the completion alone.
  EXPECT_EQ(first.events, (std::vector<std::string>{kQueuedSafety, kTerminalSuperseded,
                                                    "completion:Queued action was superseded by a newer request."}));

  // Superseding without a successor empties the queue. The Stop then has three events: queued,
  // terminal progress and completion.
  store.serverLifecycle().supersedeQueuedServerAction(kKey);
  EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());
  EXPECT_EQ(second.events.size(), 3u);
  // The entry is gone, so a repeated call finds nothing to end and the count stays at three.
  store.serverLifecycle().supersedeQueuedServerAction(kKey);
  EXPECT_EQ(second.events.size(), 3u);
}

// Ends requests held in both queues, one by its key and the rest by stopping the polling, and
// checks that none is told twice.
TEST(StoreServerActions, FailingEndsEveryRequestAsCancelledOnce) {
  Record pending, deferred, other;  // outlives the store, whose end cancels what is still queued
  StoreHarness h;
  auto& store = h.make();
  store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      pending.request(Action::restart), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  // Placed directly into the deferred queue, these requests skip the queued notice. Their events
  // therefore begin with the cancellation, unlike those of the pending Restart.
  store.serverLifecycle().setDeferredServerActionForTesting(
      "/w/q\0Server"s,
      {deferred.request(Action::stop), {"/w/q\0Server"s, 7, "b"}, DeferredServerActionWaitReason::safetyVerification});
  store.serverLifecycle().setDeferredServerActionForTesting(
      "/w/r\0Server"s,
      {other.request(Action::stop), {"/w/r\0Server"s, 8, "c"}, DeferredServerActionWaitReason::velmoraOperation});
  // The pending query also covers deferred requests, so a caller need not know which queue holds
  // the Stop.
  EXPECT_TRUE(store.serverLifecycle().isQueuedServerStopPending("/w/q\0Server"s));

  // This text must equal the one stopProcessPolling reports, because the events of the requests it
  // cancels are compared with it below.
  const std::string message = "Queued action was cancelled because process monitoring stopped.";
  const std::string cancelled =
      "progress:1:" + std::to_string(static_cast<int>(RemoteLifecycleTerminalOutcome::cancelled)) + ":" + message;
  // Failing a key that has no entry does nothing to the entries of other keys.
  store.serverLifecycle().failPendingStartingServerAction("/w/none\0Server"s, message);
  store.serverLifecycle().failDeferredServerAction("/w/none\0Server"s, message);
  // Ending the start watch does not end the request queued behind the start; it has still heard
  // only its queued notice.
  store.serverLifecycle().stopOverviewServerStartWatch(kKey);
  EXPECT_EQ(pending.events, std::vector{kQueuedSafety});
  // Only the named key ends here. The other deferred Stop stays queued until the polling stops.
  store.serverLifecycle().failDeferredServerAction("/w/r\0Server"s, message);
  // A cancellation repeats its message in both the progress and the completion, whereas a
  // superseded request gets it in the completion only.
  EXPECT_EQ(other.events, (std::vector<std::string>{cancelled, "completion:" + message}));

  // Stopping the polling cancels what is left, pending and deferred, through the queues' own ending.
  store.stopProcessPolling();
  EXPECT_EQ(pending.events, (std::vector<std::string>{kQueuedSafety, cancelled, "completion:" + message}));
  EXPECT_EQ(deferred.events, (std::vector<std::string>{cancelled, "completion:" + message}));
  // This request ended earlier, so stopping the polling must not report to it again.
  EXPECT_EQ(other.events.size(), 2u);
  EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());
  EXPECT_TRUE(store.serverLifecycle().deferredServerActions().keys().empty());
  // Cancelling the pending Restart also clears the restarting marker it owned.
  EXPECT_TRUE(store.serverLifecycle().overviewRestartingServerKeys().empty());
}

// Runs the polling against canned answers, so that running state comes from scanned and discovered
// data instead of from phases set by hand.
TEST(StoreServerActions, ServersOfAKeyComeFromTheOverviewEntries) {
  using testing::discoveryEntryJSON;
  Record stop;  // outlives the store, whose end cancels what is still queued
  StoreHarness h;
  // The answers are in place before the store is made and polling begins.
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {{42, "/w/p"}}));
  h.answer("discover-ides", testing::discoverySnapshotJSON({discoveryEntryJSON("p", "/w/p")}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  EXPECT_FALSE(store.serverLifecycle().isOverviewServerLifecycleRunning(kKey));
  store.startProcessPolling("/w/p", "Server");
  // Polling results arrive later, so the test drives the harness until the key reads as running.
  // The assertion stops the test if that never happens, since the rest depends on a snapshot.
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().isOverviewServerLifecycleRunning(kKey); }));
  // The path alone is not enough: the same project with another name in the key is not running.
  EXPECT_FALSE(store.serverLifecycle().isOverviewServerLifecycleRunning("/w/p\0Other"s));
  EXPECT_FALSE(store.serverLifecycle().isOverviewServerLifecycleReady(kKey));  // the scan reports no readiness

  // A running server that is not ready can be marked failed; the mark clears.
  store.serverLifecycle().setOverviewFailed(true, kKey);
  EXPECT_TRUE(store.serverLifecycle().overviewServerFailureState().isFailed(kKey));
  store.serverLifecycle().setOverviewFailed(false, kKey);
  EXPECT_FALSE(store.serverLifecycle().overviewServerFailureState().isFailed(kKey));

  // The Stop's source is "still running" only as the proven exact process: a pid without an
  // instance identifier and without a retained identity is none.
  EXPECT_FALSE(store.serverLifecycle().isOverviewStopSourceServerStillRunning(kKey));
  // The pid is taken from the snapshot, so key and pid agree with the scanned process and only the
  // instance identifier "i" lacks support. That is still not accepted as the same process.
  const auto pid = store.processPresentation().snapshot->processes.at(0).pid;
  store.serverLifecycle().startOverviewServerLifecyclePhase(
      Action::stop, kKey, false, ServerActionSafetyTargetIdentity{kKey, pid, "i"}, std::nullopt);
  EXPECT_FALSE(store.serverLifecycle().isOverviewStopSourceServerStillRunning(kKey));

  // A deferred request whose server runs ends the starting presentation, once its phase is current.
  const auto phase =
      store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, false, std::nullopt, std::nullopt);
  // The request is kept in a local so that it can be stored twice, differing only in its phase id.
  auto request = stop.request(Action::stop);
  request.sourceLifecyclePhaseID = "an older phase";
  store.serverLifecycle().setDeferredServerActionForTesting(
      kKey, {request, kIdentity, DeferredServerActionWaitReason::safetyVerification});
  store.serverLifecycle().releaseStartingPhaseForExactRetainedActionIfNeeded(kKey);
  // The id does not match the current start phase, so the release leaves the starting marker
  // alone.
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains(kKey));
  // The entry is set again to carry the new id. With the same key, identity and reason, the phase
  // id is the one thing that changes the result.
  request.sourceLifecyclePhaseID = phase;
  store.serverLifecycle().setDeferredServerActionForTesting(
      kKey, {request, kIdentity, DeferredServerActionWaitReason::safetyVerification});
  store.serverLifecycle().releaseStartingPhaseForExactRetainedActionIfNeeded(kKey);
  EXPECT_FALSE(store.serverLifecycle().overviewStartingServerKeys().contains(kKey));
}

// Moves a pending request into the deferred queue once the identity of the started process is
// proven.
TEST(StoreServerActions, PromotionBindsAPendingRequestToTheProvenNewInstance) {
  Record restart, older;  // outlives the store, whose end cancels what is still queued
  StoreHarness h;
  auto& store = h.make();
  store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kKey, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(store.serverLifecycle().queueStartingServerActionIfNeeded(
      restart.request(Action::restart), kKey, ServerActionSafetyAvailability::checking(), std::nullopt));
  // Now both queues hold a request for the same key: a pending Restart and a deferred Stop bound
  // to an older instance. Promotion has to settle that conflict.
  store.serverLifecycle().setDeferredServerActionForTesting(
      kKey, {older.request(Action::stop), {kKey, 9, "old"}, DeferredServerActionWaitReason::safetyVerification});
  const auto wait = DeferredServerActionWaitReason::safetyVerification;

  // Not proven, another key's identity: nothing moves.
  EXPECT_FALSE(
      store.serverLifecycle().promotePendingStartingServerActionToExactRetentionIfNeeded(kKey, kIdentity, wait));
  // The fence decides whether an identity counts as proven. The test observes the identity first
  // and then accepts its proof, which stands in for a real safety check.
  auto& fence = store.serverLifecycle().serverActionSafetyIdentityFenceForTesting();
  fence.observe(kIdentity, kKey);
  ASSERT_TRUE(fence.acceptProof(kIdentity));
  // Pid and instance match the proven identity here, but the key does not, and that alone is
  // enough to refuse.
  EXPECT_FALSE(store.serverLifecycle().promotePendingStartingServerActionToExactRetentionIfNeeded(
      kKey, ServerActionSafetyTargetIdentity{"/w/x\0Server"s, 41, "instance-a"}, wait));
  // Both refusals left the pending request where it was, so a later attempt can still promote it.
  EXPECT_EQ(store.serverLifecycle().pendingStartingServerActions().size(), 1u);

  ASSERT_TRUE(
      store.serverLifecycle().promotePendingStartingServerActionToExactRetentionIfNeeded(kKey, kIdentity, wait));
  EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());
  const auto& deferred = store.serverLifecycle().deferredServerActions().actionsByLifecycleKey.at(kKey);
  // The moved request is now bound to the proven identity, and the older one with pid 9 is gone
  // from the slot.
  EXPECT_EQ(deferred.expectedIdentity, kIdentity);
  EXPECT_EQ(deferred.request.action, Action::restart);
  // The restarting marker survives the move, since the Restart is still waiting and has only
  // changed queues.
  EXPECT_TRUE(store.serverLifecycle().overviewRestartingServerKeys().contains(kKey));
  // The deferred Stop it replaced was superseded.
  EXPECT_EQ(older.events.back(), "completion:Queued action was superseded by a newer request.");

  // The server is not seen running, so the starting presentation stays.
  store.serverLifecycle().releaseStartingPhaseForExactRetainedActionIfNeeded(kKey);
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains(kKey));
}

// Builds the alerts directly from errors, without a store, to check the title, message, details
// and memory toggle.
TEST(StoreServerActions, FailureAlerts) {
  const std::string lowMemory = std::string(ServerStartMemoryPreference::blockedStartErrorPrefix) + " 2 GiB free";
  const std::string progress =
      R"({"schema_version":"database_restore_progress.v1","phase":"copying","message":"Copying","percent":40})";
  // The blocked-start text is on the second line, after a progress record. The toggle expected
  // below shows that the prefix is found even when the output does not begin with it.
  const EngineCallError exit = EngineCommandError{EngineCommandError::NonZeroExit{3, progress + "\n" + lowMemory}};

  const auto start = ServerLifecycleController::overviewServerActionFailureAlert(Action::start, exit);
  EXPECT_EQ(start.title, "Start failed");
  EXPECT_TRUE(start.showsServerStartMemoryToggle);
  ASSERT_TRUE(start.details);
  EXPECT_EQ(start.details->exitStatus, 3);

  // A Stop's output loses the restore progress lines.
  const auto stop = ServerLifecycleController::overviewServerActionFailureAlert(
      Action::stop, EngineCommandError{EngineCommandError::NonZeroExit{1, progress + "\nstop refused"}});
  EXPECT_EQ(stop.title, "Stop failed");
  ASSERT_TRUE(stop.details);
  EXPECT_EQ(stop.details->fullOutput.find("database_restore_progress"), std::string::npos);
  EXPECT_FALSE(stop.showsServerStartMemoryToggle);

  // A timeout brings no exit status or output of its own, yet the alert must still have a message
  // to show.
  const auto restart = ServerLifecycleController::overviewServerActionFailureAlert(
      Action::restart, EngineCommandError{EngineCommandError::TimedOut{}});
  EXPECT_EQ(restart.title, "Restart failed");
  EXPECT_FALSE(restart.message.empty());

  // The error text is only spaces and a newline. It counts as no output, so the fallback message
  // appears and there are no highlights.
  const auto silent = commandExecutionFailureAlert(ProcessScannerClientInputError{"  \n"}, "Force Stop failed",
                                                   "force-stop-server command");
  EXPECT_EQ(silent.message, "No command output was captured.");
  ASSERT_TRUE(silent.details);
  EXPECT_TRUE(silent.details->highlights.empty());
  // Separate failures get separate alert ids, so one can be told from the other.
  EXPECT_NE(silent.id, restart.id);
}

TEST(StoreServerActions, PublishedAlertKeepsTheOutputBounded) {
  StoreHarness h;
  auto& store = h.make();
  // 400000 characters is well past the limit of 262144 (256 * 1024) checked below, so the
  // published output has to be cut.
  const CommandFailureDetails details("Stop failed", 1, "stop refused", {}, std::string(400000, 'x'));
  store.serverLifecycle().blockOverviewServerAction("Stop failed", "stop refused", details);
  EXPECT_EQ(store.statusText(), "Stop failed");
  EXPECT_LE(store.output().size(), 262144u);
  ASSERT_TRUE(store.serverActionSafetyAlert());
  // An alert with details is shown by the failure-details view, not as a plain alert.
  EXPECT_FALSE(store.presentedPlainServerActionAlert());
  // Without details the same call gives a plain alert. The output is replaced, not appended to: it
  // equals the new message exactly, with none of the long text before it.
  store.serverLifecycle().blockOverviewServerAction("Restart blocked", "Server safety could not be verified.",
                                                    std::nullopt);
  EXPECT_EQ(store.output(), "Server safety could not be verified.");
  EXPECT_EQ(store.presentedPlainServerActionAlert()->title, "Restart blocked");
}

}  // namespace
}  // namespace velmora::mac
