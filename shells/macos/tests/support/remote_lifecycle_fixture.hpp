#pragma once
// A signed-in store over the fake account service, with the real engine discovering a launchable
// project and starting and stopping its fake server through the store's own server actions: for the
// remote lifecycle tests of both roads (another device's and a bound Telegram chat's).

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/account_devices_fixture.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac::testing {

// The store's own server actions, as the remote road runs them, without the lifecycle notification
// authority: only the sealed app, the engine's direct parent, may bind a launch to a session.
inline Async<OverviewServerActionDispatchResult> runUnsealed(std::weak_ptr<AppStore> weak, OverviewServerAction action,
                                                     IdeDiscoveryEntry ide, std::string application) {
  const auto store = weak.lock();
  if (!store) co_return OverviewServerActionDispatchResult::rejected("gone");
  OverviewServerActionRequest request;
  request.applicationNameOverride = application;
  request.authorizesNativeAppLifecycleNotifications = false;
  co_return co_await store->serverLifecycle().awaitOverviewServerActionTerminal(action, std::move(ide),
                                                                                std::move(request));
}

struct RemoteLifecycleFixture {
  std::shared_ptr<FakeAccountService> service =
      std::make_shared<FakeAccountService>(DevicesStore::script());
  DevicesStore s{service};
  std::filesystem::path home = s.h.home.path();
  ScopedEnv homeEnv{"HOME", home.string()};
  ScopedEnv readiness{"VELMORA_SERVER_READINESS_STATE_DIR", (home / "readiness").string()};
  ScopedEnv xdg{"XDG_CACHE_HOME", (home / "cache").string()};
  std::filesystem::path engineCalls = home / "engine-calls.log";
  std::filesystem::path root;
  std::string ideID;
  std::optional<IdeDiscoveryEntry> entry;
  // Further dependencies of the test's own.
  std::function<void(AppStoreDependencies&)> customizeMore;

  // The store with the real engine for everything but the device identity, which the fixture's
  // engine reports for the test's own signer; each call's arguments are logged.
  bool start() {
    makeFixtureProject();
    return launch();
  }
  // The fake JDK and the launchable project, and the id this Mac publishes it under.
  void makeFixtureProject() {
    makeFakeJdk(home / "jdk");
    root = makeLaunchableProject(home / "Projects/alpha", home / "jdk", freePortPair());
    ideID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(root.string(), "Server");
  }
  // This home's app quits (then `quit` runs) and is started again. A task may still hold the store
  // across a call in flight: `quit` runs once the store is gone, as it would after a real quit, so
  // what it ends finds no store to report to.
  bool relaunch(const std::function<void()>& quit) {
    s.h.store->stopProcessPolling();
    std::weak_ptr<AppStore> quitting = s.h.store;
    s.h.store.reset();
    s.store = nullptr;
    if (!s.h.actor.runUntil([&] { return quitting.expired(); }, std::chrono::seconds(20))) {
      ADD_FAILURE() << "the store outlived its release by 20 s";
      return false;
    }
    quit();
    s.h.release();
    entry.reset();
    return launch();
  }
  bool launch() {
    prepare();
    s.make();
    std::weak_ptr<AppStore> weak = s.h.store;
    s.store->remoteLifecycle().remoteLifecycleActionTerminalExecutor =
        [weak](TaskHandle, OverviewServerAction action, IdeDiscoveryEntry ide, std::string application) {
          return runUnsealed(weak, action, std::move(ide), std::move(application));
        };
    if (!s.signInAndRegister()) return false;
    s.store->startProcessPolling("", "");
    return s.h.runUntilAdvancing([&] { return discovered(); }, std::chrono::milliseconds(250), 240);
  }
  // The store's dependencies: the real engine behind a wrapper that logs each call.
  void prepare() {
    s.customize = [this](AppStoreDependencies& d) {
      const std::filesystem::path engine = home / "engine-mixed";
      writeFile(engine, "#!/bin/sh\necho \"$*\" >> '" + engineCalls.string() + "'\ncase \"$1\" in\n"
                                 "  transfer) exec '" + (home / "engine").string() + "' \"$@\" ;;\n"
                                 "  *) exec '" + engineBinary() + "' \"$@\" ;;\nesac\n");
      std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
      d.environment["VELMORA_CLI_PATH"] = engine.string();
      d.bundle = AppBundle::forExecutable(engineBinary());
      d.userDefaults->set("usesBuildAcceleratorByDefault.v1", false);
      if (customizeMore) customizeMore(d);
    };
  }
  // The project is discovered and actionable, and this Mac's last snapshot offers its Start.
  bool discovered() {
    for (const auto& found : s.store->ideDiscoveryEntries())
      if (found.projectRoot() == root.string() && s.store->discovery().isIDEActionable(found) &&
          found.hasServerApplication())
        entry = found;
    return entry.has_value() && offers(AccountDeviceActionID::ideStart);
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
        *answer = co_await store->remoteLifecycle().handleRemoteLifecycleControlAction(
            running, pending, device, "", store->processPresentation().snapshot,
            store->isProcessTopologyAuthoritative(), nullptr, nullptr);
      }(s.store, std::move(running), std::move(pending), s.signer->deviceID(), &answer);
    });
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }));
    return answer.value_or(TelegramRemoteActionCompletionPayload{});
  }
  TelegramRemotePendingAction pending(const std::string& id, TelegramRemoteServerAction action) const {
    return {.actionID = id, .clientID = s.signer->deviceID(), .ideID = ideID, .applicationName = "Server",
            .action = action, .createdAtUnixMs = static_cast<std::int64_t>(nowUnixMilliseconds())};
  }
};

}  // namespace velmora::mac::testing
