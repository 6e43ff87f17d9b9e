// A remote Stop of a server whose Start is still building, end to end: a signed-in store over the
// fake account service, with Webex on so the Build's Stop is shown remotely before it launches,
// and the fake engine running a Start whose Build lasts until its cancel marker appears. Another
// device queues "ide.start" for this Mac, then, while the Build runs, the "ide.stop" its user
// pressed on the Build's Stop: the Build is cancelled (its process ends, no server is started and
// no command of the Stop's own runs), both actions end, and their progress reaches the service in
// order.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::DevicesStore;

std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

struct RemoteBuildStop {
  DevicesStore s;
  std::string root = (s.h.home.path() / "Projects/alpha").string();
  std::string ideID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(root, "Server");
  std::filesystem::path buildPid = s.h.home.path() / "build.pid";

  RemoteBuildStop() { s.discoveredProjects = {testing::discoveryEntryJSON("a", root)}; }

  JSON action(const std::string& id, const std::string& type) const {
    return {{"id", id},
            {"target_device_id", s.signer->deviceID()},
            {"action_type", type},
            {"target_ide_instance_id", ideID},
            {"application_name", "Server"},
            {"progress_protocol", RemoteLifecycleProgressProtocol::version}};
  }
  void queue(const std::vector<JSON>& actions) {
    JSON script = DevicesStore::script();
    script["device_actions"] = actions;
    s.service.setScript(script);
  }
  std::vector<JSON> progress(const std::string& actionID) const {
    std::vector<JSON> events;
    std::ifstream in(s.service.stateDirectory() / "device-action-progress.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto parsed = JSON::parse(line);
      if (parsed["action_id"] == actionID) events.push_back(parsed["body"]);
    }
    return events;
  }
  std::string terminalOutcome(const std::string& actionID) const {
    const auto events = progress(actionID);
    if (events.empty() || events.back().value("phase", "") != "terminal") return "";
    return events.back().value("terminal_outcome", "");
  }
  // The last snapshot this Mac published, for the project's instance: its offered actions and stop intent.
  std::optional<JSON> publishedInstance() const {
    const auto sessions = s.publishedSessions();
    if (sessions.empty()) return std::nullopt;
    for (const auto& instance : sessions.back().value("ide_instances", JSON::array()))
      if (instance.value("id", "") == ideID) return instance;
    return std::nullopt;
  }
  bool offersOnly(const JSON& actions) const {
    const auto instance = publishedInstance();
    return instance && instance->value("available_action_ids", JSON::array()) == actions;
  }
  bool building() { return s.store->projectBuilds().appOwnedBuildExecutionCoordinator().isActive(root, "Server"); }
  bool runUntil(const std::function<bool()>& done, int steps = 120) {
    return s.h.runUntilAdvancing(done, 250ms, steps);
  }
};

void expectInOrder(const std::vector<JSON>& events, const std::string& deviceID) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "requested");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["device_id"], deviceID);
    EXPECT_EQ(events[i]["sequence"].get<std::uint64_t>(), i + 1) << events[i].dump();
    EXPECT_TRUE(ids.insert(events[i]["event_id"].get<std::string>()).second);
    EXPECT_EQ(events[i]["phase"] == "terminal", i + 1 == events.size()) << events[i].dump();
  }
}

TEST(StoreRemoteBuildCancel, ARemoteStopDuringTheBuildOfAStartCancelsThatBuild) {
  RemoteBuildStop f;
  f.s.make();
  ASSERT_TRUE(f.s.signInAndRegister());
  ASSERT_TRUE(f.s.startPolling(f.root));
  auto binding = f.s.store->telegramBinding();
  binding.webexEnabled = true;
  f.s.store->telegramBinding.set(binding);
  ASSERT_TRUE(f.runUntil([&] { return f.offersOnly(JSON::array({"ide.start"})); }))
      << (f.publishedInstance() ? f.publishedInstance()->dump() : "no instance");

  // The Start's Build runs until its marker appears, then reports itself stopped, as the engine does.
  f.s.h.script("dispatch", {"pid-file:" + f.buildPid.string(), event("started"), "await-cancel", event("stopped"),
                            "err:Build was cancelled\\n", "exit:1"});
  f.queue({f.action("act-start", AccountDeviceActionID::ideStart)});
  ASSERT_TRUE(f.runUntil([&] { return f.building(); })) << f.s.store->statusText() << " / " << f.s.store->output();
  EXPECT_EQ(f.s.h.calls("dispatch"), 1);
  const auto started = f.s.h.arguments("dispatch", 1);
  EXPECT_NE(std::find(started.begin(), started.end(), "start-server"), started.end());
  // Before the Build launched, other devices were shown its Stop, and only that.
  ASSERT_TRUE(f.runUntil([&] { return f.offersOnly(JSON::array({"ide.stop"})); }));
  EXPECT_EQ(f.publishedInstance()->value("stop_intent", ""), "cancel_app_owned_build");
  EXPECT_EQ(f.terminalOutcome("act-start"), "");
  ASSERT_TRUE(std::filesystem::exists(f.buildPid));
  const pid_t pid = std::stoi(testing::readFile(f.buildPid));

  // The other device's user presses that Stop: observed now, while the Build runs.
  std::this_thread::sleep_for(5ms);
  auto stop = f.action("act-stop", AccountDeviceActionID::ideStop);
  stop["stop_intent"] = "cancel_app_owned_build";
  stop["source_available_action_ids"] = JSON::array({"ide.stop"});
  stop["intent_observed_at_unix_ms"] = testing::nowUnixMilliseconds();
  f.queue({stop});
  ASSERT_TRUE(f.runUntil([&] { return !f.terminalOutcome("act-stop").empty(); }))
      << f.progress("act-stop").size() << " events; " << f.s.store->statusText() << " / " << f.s.store->output();
  EXPECT_EQ(f.terminalOutcome("act-stop"), "succeeded") << f.progress("act-stop").back().dump();
  ASSERT_TRUE(f.runUntil([&] { return !f.terminalOutcome("act-start").empty(); }));
  EXPECT_EQ(f.terminalOutcome("act-start"), "cancelled") << f.progress("act-start").back().dump();

  // The Build's process ended on its marker; nothing else ran: no server launch, no stop command.
  EXPECT_TRUE(f.runUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_FALSE(f.building());
  EXPECT_EQ(f.s.h.calls("dispatch"), 1);
  EXPECT_TRUE(f.runUntil([&] { return f.s.store->projectBuilds().appOwnedBuildLifecycleCommands().empty(); }));
  EXPECT_TRUE(f.s.store->serverLifecycle().overviewStartingServerKeys().empty());
  EXPECT_TRUE(f.runUntil([&] { return f.offersOnly(JSON::array({"ide.start"})); }));

  expectInOrder(f.progress("act-start"), f.s.signer->deviceID());
  expectInOrder(f.progress("act-stop"), f.s.signer->deviceID());
  // The Stop waited on the Build's cancellation, not on a server process.
  const auto phases = [&](const std::string& actionID) {
    std::vector<std::string> out;
    for (const auto& e : f.progress(actionID)) out.push_back(e.value("phase", "") + " " + e.value("queued_reason", ""));
    return out;
  };
  EXPECT_EQ(phases("act-stop"), (std::vector<std::string>{"requested ", "queued velmora_operation", "terminal "}));
  EXPECT_EQ(phases("act-start"), (std::vector<std::string>{"requested ", "dispatch_started ", "terminal "}));
}

}  // namespace
}  // namespace velmora::mac
