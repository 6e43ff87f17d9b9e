// Remote lifecycle actions from another device, end to end: a signed-in store over the fake account
// service, with the real engine discovering a launchable project and starting and stopping its fake
// server. The store's own device-action poll hands the queued action to the remote lifecycle
// handler: an "ide.start" starts the server exactly once and the service receives its progress in
// order, ending in a terminal event; the same action handed out again runs nothing; an "ide.stop"
// stops that server (each run by the store's own server actions through the handler's executor);
// the snapshot after an action, refused by the service, reaches it once the service recovers;
// an action the app quit during is ended as cancelled after the restart and never run again;
// and actions for another client, another Application, an unpublished instance
// or one not offered are refused with their texts and run nothing.

#include <gtest/gtest.h>

#include <thread>

#include "remote_control/telegram_binding_state.hpp"
#include "support/remote_lifecycle_fixture.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
using testing::DevicesStore;
using testing::RemoteLifecycleFixture;

// A server action that has not ended when the app quits: it ends once its store is gone.
Async<OverviewServerActionDispatchResult> runUntilTheAppQuits(std::shared_ptr<RemoteLifecyclePollAdmissionGate> quit) {
  auto waiting = quit->wait();
  co_await waiting;
  co_return OverviewServerActionDispatchResult::rejected("quit");
}

TEST(StoreRemoteLifecycle, AQueuedStartRunsOnceReportsInOrderAndAStopEndsThatServer) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);

  f.queue({f.action("act-start-1", AccountDeviceActionID::ideStart, 2)});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-start-1", "succeeded"); }))
      << f.progress("act-start-1").size() << " events; " << f.s.store->statusText() << " / " << f.s.store->output()
      << " / " << testing::readFile(f.engineCalls);
  ASSERT_TRUE(f.runUntil([&] { return f.serverRunning(); }));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  // The reconciliation published its snapshot: nothing is owed, the barrier is closed.
  EXPECT_TRUE(
      f.runUntil([&] { return !f.s.store->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID(); }));
  EXPECT_FALSE(f.s.store->remoteLifecycle().postTerminalAccountDeviceSnapshotRecoveryState().isPending());
  EXPECT_FALSE(f.s.store->remoteLifecycle().hasPostTerminalAccountDeviceSnapshotRetryTask());
  // Requested first, each event once, strictly increasing sequences, one terminal at the end.
  const auto events = f.progress("act-start-1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "requested");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["device_id"], f.s.signer->deviceID());
    EXPECT_EQ(events[i]["progress_protocol"], RemoteLifecycleProgressProtocol::version);
    EXPECT_EQ(events[i]["sequence"].get<std::uint64_t>(), i + 1);
    EXPECT_TRUE(ids.insert(events[i]["event_id"].get<std::string>()).second);
    EXPECT_EQ(events[i]["phase"] == "terminal", i + 1 == events.size());
  }

  // The same action handed out again is answered from its record: nothing runs, nothing new is sent.
  f.s.h.settle();
  ASSERT_TRUE(f.runUntil([&] { return f.offers(AccountDeviceActionID::ideStop); }));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  EXPECT_EQ(f.progress("act-start-1").size(), events.size());

  f.queue({f.action("act-start-1", AccountDeviceActionID::ideStart, 2),
           f.action("act-stop-1", AccountDeviceActionID::ideStop)});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-stop-1", "succeeded"); }))
      << f.progress("act-stop-1").size() << " events; " << f.s.store->statusText();
  ASSERT_TRUE(f.runUntil([&] { return !f.serverRunning(); }));
  EXPECT_EQ(f.engineRuns("dispatch stop-server"), 1);
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
}

TEST(StoreRemoteLifecycle, ASnapshotTheServiceRefusedAfterTheActionReachesItOnceTheServiceRecovers) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);
  // A lifecycle channel is on, so the snapshot after the action is owed to the service.
  TelegramNotificationBindingState binding;
  binding.webexEnabled = true;
  f.s.store->telegramBinding.set(binding);
  JSON script = DevicesStore::script(
      JSON::array({{{"method", "POST"}, {"path", "/v1/account/devices/session"}, {"status", 503}, {"body", "{}"}}}));
  script["device_actions"] = {f.action("act-owed-1", AccountDeviceActionID::ideStart)};
  f.service->setScript(script);
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-owed-1", "succeeded"); }))
      << f.progress("act-owed-1").size() << " events; " << f.s.store->statusText();
  // The terminal step was delivered; the snapshot after it is still owed, under the open barrier.
  ASSERT_TRUE(f.runUntil([&] {
    return f.s.store->remoteLifecycle().postTerminalAccountDeviceSnapshotRecoveryState().isPending() &&
           f.s.store->remoteLifecycle().hasPostTerminalAccountDeviceSnapshotRetryTask();
  }));
  EXPECT_TRUE(f.s.store->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID().has_value());
  EXPECT_FALSE(f.serviceOffers(AccountDeviceActionID::ideStop));

  JSON recovered = DevicesStore::script();
  recovered["device_actions"] = script["device_actions"];
  f.service->setScript(recovered);
  ASSERT_TRUE(f.runUntil(
      [&] { return !f.s.store->remoteLifecycle().postTerminalAccountDeviceSnapshotRecoveryState().isPending(); }));
  EXPECT_FALSE(f.s.store->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID().has_value());
  EXPECT_FALSE(f.s.store->remoteLifecycle().hasPostTerminalAccountDeviceSnapshotRetryTask());
  // What the service now holds shows the server started.
  EXPECT_TRUE(f.serviceOffers(AccountDeviceActionID::ideStop));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  ASSERT_TRUE(f.runUntil([&] { return f.serverRunning(); }));
  f.queue({f.action("act-owed-stop", AccountDeviceActionID::ideStop)});
  EXPECT_TRUE(f.runUntil([&] { return !f.serverRunning(); }));
}

TEST(StoreRemoteLifecycle, AnActionTheAppQuitDuringIsEndedAfterTheRestartAndNeverRunAgain) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);
  int runs = 0;
  const auto quit = std::make_shared<RemoteLifecyclePollAdmissionGate>(f.s.h.actor);
  f.s.store->remoteLifecycle().remoteLifecycleActionTerminalExecutor = [&runs, quit](TaskHandle, OverviewServerAction,
                                                                                     IdeDiscoveryEntry, std::string) {
    ++runs;
    return runUntilTheAppQuits(quit);
  };
  // The service knows the action but hands it out only as scripted: once before the app quits, and
  // twice to the restarted app (a route's count is kept by its place in the list).
  JSON action = f.action("act-restart-1", AccountDeviceActionID::ideStart, 0);
  action["created_at"] = testing::isoAfter(std::chrono::seconds(0));
  JSON delivered = action;
  delivered.erase("hand_out");
  delivered["status"] = "delivered";
  delivered["expires_at"] = testing::isoAfter(std::chrono::minutes(10));
  const auto handOut = [&](int times, bool second) {
    JSON routes = JSON::array();
    if (second) routes.push_back({{"path", "/unused"}, {"status", 404}});
    routes.push_back({{"method", "GET"}, {"path", "/v1/account/devices/actions/next"}, {"status", 200},
                      {"body", JSON{{"action", delivered}}.dump()}, {"times", times}});
    JSON script = DevicesStore::script(routes);
    script["device_actions"] = {action};
    f.service->setScript(script);
  };
  handOut(1, false);
  ASSERT_TRUE(f.runUntil([&] {
    const auto events = f.progress("act-restart-1");
    return runs == 1 && !events.empty() && events.back().value("phase", "") == "dispatch_started";
  })) << f.progress("act-restart-1").size() << " events; " << f.s.store->statusText();
  const auto before = f.progress("act-restart-1");
  // A call still in flight as the app quits holds the store a moment longer than its release.
  startTask(f.s.h.actor, [held = f.s.h.store](TaskHandle task) -> Async<void> {
    OffMainAwaiter<int> call(task->actor(), task->stopToken(), [](std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 0;
    });
    (void)co_await call;
  });

  // After the restart the same action is handed out again: its record ends it as cancelled, and
  // that is all the sender hears; nothing runs.
  ASSERT_TRUE(f.relaunch([&] { quit->settle(); })) << testing::readFile(f.engineCalls);
  handOut(2, true);
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-restart-1", "cancelled"); }))
      << f.progress("act-restart-1").size() << " events, the last " << f.progress("act-restart-1").back().dump()
      << "; " << f.s.store->statusText();
  const auto events = f.progress("act-restart-1");
  ASSERT_EQ(events.size(), before.size() + 1);
  EXPECT_EQ(events.back()["message"], "Start cancelled \u2014 Velmora restarted before completion.");
  EXPECT_EQ(events.back()["sequence"].get<std::uint64_t>(), before.back()["sequence"].get<std::uint64_t>() + 1);
  // Handed out once more, it is answered from the same record: nothing new is sent or run.
  f.s.h.settle();
  ASSERT_TRUE(
      f.runUntil([&] { return !f.s.store->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID(); }));
  for (int i = 0; i < 8; ++i) {
    f.s.h.settle();
    f.s.h.advance(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(f.runUntil([&] { return testing::readFile(f.service->stateDirectory() / "route-1.count") == "2"; }));
  f.s.h.settle();
  EXPECT_EQ(f.progress("act-restart-1").size(), events.size());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 0);
}

TEST(StoreRemoteLifecycle, ActionsNotMeantForThisServerAreRefusedAndRunNothing) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);
  namespace Refusals = TelegramRemoteActionRefusal;
  auto otherClient = f.pending("r-client", TelegramRemoteServerAction::start);
  otherClient.clientID = "another-client";
  auto otherApplication = f.pending("r-application", TelegramRemoteServerAction::start);
  otherApplication.applicationName = "Other";
  auto unpublished = f.pending("r-unpublished", TelegramRemoteServerAction::start);
  unpublished.ideID = "not-published";
  // Nothing runs, so a Stop is not offered.
  const auto notOffered = f.pending("r-stop", TelegramRemoteServerAction::stop);
  const std::vector<std::pair<TelegramRemotePendingAction, std::string>> cases = {
      {otherClient, Refusals::differentClient},
      {otherApplication, Refusals::applicationChanged},
      {unpublished, Refusals::ideUnavailable},
      {notOffered, Refusals::actionNotAvailable},
  };
  for (const auto& [action, text] : cases) {
    const auto answer = f.handle(action);
    EXPECT_EQ(answer.status, TelegramRemoteActionCompletionStatus::failed) << action.actionID;
    EXPECT_EQ(answer.message, text) << action.actionID;
    EXPECT_EQ(answer.clientID, action.clientID);
    // Answered again from the journal, unchanged.
    EXPECT_EQ(f.handle(action), answer) << action.actionID;
  }

  // Over the device road the sender hears only the rejected step.
  JSON stop = f.action("act-stop-refused", AccountDeviceActionID::ideStop);
  f.queue({stop});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-stop-refused", "rejected"); }));
  EXPECT_EQ(f.progress("act-stop-refused").back()["message"], "Stop rejected by Velmora.");
  EXPECT_EQ(f.engineRuns("dispatch "), 0);
}

}  // namespace
}  // namespace velmora::mac
