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

#include <fstream>

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "remote_control/telegram_binding_state.hpp"
#include "support/account_devices_fixture.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DevicesStore;

// The store's own server actions, as the remote road runs them, without the lifecycle notification
// authority: only the sealed app, the engine's direct parent, may bind a launch to a session.
Async<OverviewServerActionDispatchResult> runUnsealed(std::weak_ptr<AppStore> weak, OverviewServerAction action,
                                                     IdeDiscoveryEntry ide, std::string application) {
  const auto store = weak.lock();
  if (!store) co_return OverviewServerActionDispatchResult::rejected("gone");
  AppStore::OverviewServerActionRequest request;
  request.applicationNameOverride = application;
  request.authorizesNativeAppLifecycleNotifications = false;
  co_return co_await store->awaitOverviewServerActionTerminal(action, std::move(ide), std::move(request));
}

// A server action that has not ended when the app quits: it ends once its store is gone.
Async<OverviewServerActionDispatchResult> runUntilTheAppQuits(std::shared_ptr<RemoteLifecyclePollAdmissionGate> quit) {
  auto waiting = quit->wait();
  co_await waiting;
  co_return OverviewServerActionDispatchResult::rejected("quit");
}

struct RemoteLifecycleFixture {
  std::shared_ptr<testing::FakeAccountService> service =
      std::make_shared<testing::FakeAccountService>(DevicesStore::script());
  DevicesStore s{service};
  fs::path home = s.h.home.path();
  testing::ScopedEnv homeEnv{"HOME", home.string()};
  testing::ScopedEnv readiness{"VELMORA_SERVER_READINESS_STATE_DIR", (home / "readiness").string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (home / "cache").string()};
  fs::path engineCalls = home / "engine-calls.log";
  fs::path root;
  std::string ideID;
  std::optional<IdeDiscoveryEntry> entry;

  // The store with the real engine for everything but the device identity, which the fixture's
  // engine reports for the test's own signer; each call's arguments are logged.
  bool start() {
    testing::makeFakeJdk(home / "jdk");
    root = testing::makeLaunchableProject(home / "Projects/alpha", home / "jdk", testing::freePortPair());
    ideID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(root.string(), "Server");
    return launch();
  }
  // This home's app quits (then `quit` runs) and is started again.
  bool relaunch(const std::function<void()>& quit) {
    s.h.store->stopProcessPolling();
    s.h.store.reset();
    s.store = nullptr;
    quit();
    s.h.release();
    entry.reset();
    return launch();
  }
  bool launch() {
    s.customize = [this](AppStoreDependencies& d) {
      const fs::path engine = home / "engine-mixed";
      testing::writeFile(engine, "#!/bin/sh\necho \"$*\" >> '" + engineCalls.string() + "'\ncase \"$1\" in\n"
                                 "  transfer) exec '" + (home / "engine").string() + "' \"$@\" ;;\n"
                                 "  *) exec '" + testing::engineBinary() + "' \"$@\" ;;\nesac\n");
      fs::permissions(engine, fs::perms::owner_all);
      d.environment["VELMORA_CLI_PATH"] = engine.string();
      d.bundle = AppBundle::forExecutable(testing::engineBinary());
      d.userDefaults->set("usesBuildAcceleratorByDefault.v1", false);
    };
    s.make();
    std::weak_ptr<AppStore> weak = s.h.store;
    s.store->remoteLifecycleActionTerminalExecutor = [weak](TaskHandle, OverviewServerAction action,
                                                            IdeDiscoveryEntry ide, std::string application) {
      return runUnsealed(weak, action, std::move(ide), std::move(application));
    };
    if (!s.signInAndRegister()) return false;
    s.store->startProcessPolling("", "");
    return s.h.runUntilAdvancing(
        [&] {
          for (const auto& discovered : s.store->ideDiscoveryEntries())
            if (discovered.projectRoot() == root.string() && s.store->isIDEActionable(discovered) &&
                discovered.hasServerApplication())
              entry = discovered;
          return entry.has_value() && offers(AccountDeviceActionID::ideStart);
        },
        std::chrono::milliseconds(250), 240);
  }
  // The last snapshot this Mac published offers the action for the project.
  bool offers(const std::string& actionID) const {
    const auto sessions = s.publishedSessions();
    if (sessions.empty()) return false;
    for (const auto& instance : sessions.back().value("ide_instances", json::array()))
      if (instance.value("id", "") == ideID)
        for (const auto& offered : instance.value("available_action_ids", json::array()))
          if (offered == actionID) return true;
    return false;
  }
  // What the service last confirmed of this Mac offers the action for the project.
  bool serviceOffers(const std::string& actionID) const {
    for (const auto& device : s.store->accountDeviceServices().accountDevices()) {
      if (device.id != s.signer->deviceID() || !device.session) continue;
      for (const auto& instance : device.session->ideInstances)
        if (instance.id == ideID && instance.availableActionIDs)
          for (const auto& offered : *instance.availableActionIDs)
            if (offered == actionID) return true;
    }
    return false;
  }
  void queue(const std::vector<json>& actions) {
    json script = DevicesStore::script();
    script["device_actions"] = actions;
    service->setScript(script);
  }
  json action(const std::string& id, const std::string& type, int handOut = 1) const {
    return {{"id", id},
            {"target_device_id", s.signer->deviceID()},
            {"action_type", type},
            {"target_ide_instance_id", ideID},
            {"application_name", "Server"},
            {"progress_protocol", RemoteLifecycleProgressProtocol::version},
            {"hand_out", handOut}};
  }
  std::vector<json> progress(const std::string& actionID) const {
    std::vector<json> events;
    std::ifstream in(service->stateDirectory() / "device-action-progress.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto parsed = json::parse(line);
      if (parsed["action_id"] == actionID) events.push_back(parsed["body"]);
    }
    return events;
  }
  bool endedWith(const std::string& actionID, const std::string& outcome) const {
    const auto events = progress(actionID);
    return !events.empty() && events.back().value("phase", "") == "terminal" &&
           events.back().value("terminal_outcome", "") == outcome;
  }
  int engineRuns(const std::string& arguments) const {
    std::ifstream in(engineCalls);
    int count = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(arguments) != std::string::npos) ++count;
    return count;
  }
  bool serverRunning() const {
    const auto& snapshot = s.store->processPresentation().snapshot;
    if (!snapshot) return false;
    const auto key = OverviewProcessGrouping::normalizedProjectPath(root.string());
    const auto found = s.store->processPresentation().index.serverBuckets.find(key);
    return found != s.store->processPresentation().index.serverBuckets.end() && !found->second.empty();
  }
  bool runUntil(const std::function<bool()>& done, int steps = 240) {
    return s.h.runUntilAdvancing(done, std::chrono::milliseconds(250), steps);
  }
  // The journal road: the handler's answer for an action without progress reporting.
  TelegramRemoteActionCompletionPayload handle(TelegramRemotePendingAction pending) {
    std::optional<TelegramRemoteActionCompletionPayload> answer;
    const auto task = startTask(s.h.actor, [&](TaskHandle running) -> Async<void> {
      return [](AppStore* store, TaskHandle running, TelegramRemotePendingAction pending, std::string device,
                std::optional<TelegramRemoteActionCompletionPayload>* answer) -> Async<void> {
        *answer = co_await store->handleRemoteLifecycleControlAction(
            running, pending, device, "", store->processPresentation().snapshot,
            store->isProcessTopologyAuthoritative(), nullptr, nullptr);
      }(s.store, std::move(running), std::move(pending), s.signer->deviceID(), &answer);
    });
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }));
    return answer.value_or(TelegramRemoteActionCompletionPayload{});
  }
  TelegramRemotePendingAction pending(const std::string& id, TelegramRemoteServerAction action) const {
    return {.actionID = id, .clientID = s.signer->deviceID(), .ideID = ideID, .applicationName = "Server",
            .action = action, .createdAtUnixMs = static_cast<std::int64_t>(testing::nowUnixMilliseconds())};
  }
};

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
  EXPECT_TRUE(f.runUntil([&] { return !f.s.store->remoteLifecyclePostTerminalProjectionBarrierID(); }));
  EXPECT_FALSE(f.s.store->postTerminalAccountDeviceSnapshotRecoveryState().isPending());
  EXPECT_FALSE(f.s.store->hasPostTerminalAccountDeviceSnapshotRetryTask());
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
  json script = DevicesStore::script(
      json::array({{{"method", "POST"}, {"path", "/v1/account/devices/session"}, {"status", 503}, {"body", "{}"}}}));
  script["device_actions"] = {f.action("act-owed-1", AccountDeviceActionID::ideStart)};
  f.service->setScript(script);
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-owed-1", "succeeded"); }))
      << f.progress("act-owed-1").size() << " events; " << f.s.store->statusText();
  // The terminal step was delivered; the snapshot after it is still owed, under the open barrier.
  ASSERT_TRUE(f.runUntil([&] {
    return f.s.store->postTerminalAccountDeviceSnapshotRecoveryState().isPending() &&
           f.s.store->hasPostTerminalAccountDeviceSnapshotRetryTask();
  }));
  EXPECT_TRUE(f.s.store->remoteLifecyclePostTerminalProjectionBarrierID().has_value());
  EXPECT_FALSE(f.serviceOffers(AccountDeviceActionID::ideStop));

  json recovered = DevicesStore::script();
  recovered["device_actions"] = script["device_actions"];
  f.service->setScript(recovered);
  ASSERT_TRUE(f.runUntil([&] { return !f.s.store->postTerminalAccountDeviceSnapshotRecoveryState().isPending(); }));
  EXPECT_FALSE(f.s.store->remoteLifecyclePostTerminalProjectionBarrierID().has_value());
  EXPECT_FALSE(f.s.store->hasPostTerminalAccountDeviceSnapshotRetryTask());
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
  f.s.store->remoteLifecycleActionTerminalExecutor = [&runs, quit](TaskHandle, OverviewServerAction, IdeDiscoveryEntry,
                                                                   std::string) {
    ++runs;
    return runUntilTheAppQuits(quit);
  };
  // The service knows the action but hands it out only as scripted: once before the app quits, and
  // twice to the restarted app (a route's count is kept by its place in the list).
  json action = f.action("act-restart-1", AccountDeviceActionID::ideStart, 0);
  action["created_at"] = testing::isoAfter(std::chrono::seconds(0));
  json delivered = action;
  delivered.erase("hand_out");
  delivered["status"] = "delivered";
  delivered["expires_at"] = testing::isoAfter(std::chrono::minutes(10));
  const auto handOut = [&](int times, bool second) {
    json routes = json::array();
    if (second) routes.push_back({{"path", "/unused"}, {"status", 404}});
    routes.push_back({{"method", "GET"}, {"path", "/v1/account/devices/actions/next"}, {"status", 200},
                      {"body", json{{"action", delivered}}.dump()}, {"times", times}});
    json script = DevicesStore::script(routes);
    script["device_actions"] = {action};
    f.service->setScript(script);
  };
  handOut(1, false);
  ASSERT_TRUE(f.runUntil([&] {
    const auto events = f.progress("act-restart-1");
    return runs == 1 && !events.empty() && events.back().value("phase", "") == "dispatch_started";
  })) << f.progress("act-restart-1").size() << " events; " << f.s.store->statusText();
  const auto before = f.progress("act-restart-1");

  // After the restart the same action is handed out again: its record ends it as cancelled, and
  // that is all the sender hears; nothing runs.
  ASSERT_TRUE(f.relaunch([&] { quit->settle(); })) << testing::readFile(f.engineCalls);
  handOut(2, true);
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-restart-1", "cancelled"); }))
      << f.progress("act-restart-1").size() << " events; " << f.s.store->statusText();
  const auto events = f.progress("act-restart-1");
  ASSERT_EQ(events.size(), before.size() + 1);
  EXPECT_EQ(events.back()["message"], "Start cancelled \u2014 Velmora restarted before completion.");
  EXPECT_EQ(events.back()["sequence"].get<std::uint64_t>(), before.back()["sequence"].get<std::uint64_t>() + 1);
  // Handed out once more, it is answered from the same record: nothing new is sent or run.
  f.s.h.settle();
  ASSERT_TRUE(f.runUntil([&] { return !f.s.store->remoteLifecyclePostTerminalProjectionBarrierID(); }));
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
  json stop = f.action("act-stop-refused", AccountDeviceActionID::ideStop);
  f.queue({stop});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-stop-refused", "rejected"); }));
  EXPECT_EQ(f.progress("act-stop-refused").back()["message"], "Stop rejected by Velmora.");
  EXPECT_EQ(f.engineRuns("dispatch "), 0);
}

}  // namespace
}  // namespace velmora::mac
