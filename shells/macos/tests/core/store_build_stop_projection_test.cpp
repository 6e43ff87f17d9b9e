// The Stop of an app-owned Build shown remotely before the Build launches, against the fake account
// service and its relay: with no channel nothing holds the launch; a Mac whose own view does not
// show exactly that Stop publishes nothing and asks again; a project Build's launch waits until this
// Mac's snapshot and the Telegram chat's view both show its Stop as the only action, and the
// service's answer counts only when it holds the revision the launch needs; while a Build runs, an
// account not signed in, a session still being checked or offline, or no device id decide without
// a request; a publication in flight is waited for, at most 7 s.

#include <gtest/gtest.h>

#include <fstream>

#include "support/telegram_store.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using Phase = TelegramNotificationBindingPhase;
using Result = AppOwnedBuildControlProjectionPublicationResult;
using testing::DevicesStore;
using testing::TelegramStore;

const std::string kSub = "run-project-build-task";

std::string stopEvent(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

Async<void> runProjection(std::function<Async<Result>(TaskHandle)> projection, TaskHandle task,
                          std::optional<Result>* out) {
  auto running = projection(std::move(task));
  *out = co_await running;
}

struct BuildStop {
  TelegramStore t;
  std::string root = (t.s.h.home.path() / "Projects/pc-main").string();
  BuildStop() { t.s.discoveredProjects = {testing::discoveryEntryJSON("a", root)}; }
  DevicesController& devices() { return t.s.devices(); }
  // Monitoring on, its project discovered and its first process scan landed: the scan's authority
  // changes what this Mac publishes, and landing later it would go out inside a step and count there.
  bool startPolling() {
    return t.s.startPolling(root) &&
           t.s.h.runUntilAdvancing([&] { return t.s.store->isProcessTopologyAuthoritative(); }, 50ms, 200);
  }
  // Confirmed, with nothing more on its way: a change made while a publication was on the wire is
  // still due until it has gone out after it.
  bool settled() {
    auto& d = devices();
    return d.snapshotPublishSchedule().lastSuccessfulPublishAt && !d.isAccountDeviceSnapshotPublishInFlight() &&
           !d.snapshotEventPublicationState().hasPendingDirtyProjection();
  }
  std::optional<Result> run(std::function<Async<Result>(TaskHandle)> projection) {
    std::optional<Result> out;
    TaskGroup group(t.s.store->actor());
    group.start([&](TaskHandle task) { return runProjection(projection, std::move(task), &out); });
    EXPECT_TRUE(t.s.h.runUntilAdvancing([&] { return out.has_value(); }, 10ms, 1000));
    return out;
  }
  std::optional<Result> accountDevice(std::uint64_t requiredRevision) {
    return run([&](TaskHandle task) {
      return devices().publishExactAccountDeviceBuildStopProjectionBeforeLaunch(std::move(task), root, "Server",
                                                                                requiredRevision);
    });
  }
  std::optional<Result> both() {
    auto state = std::make_shared<AppOwnedBuildControlProjectionConfirmationState>(t.s.store->actor());
    return run([&](TaskHandle task) {
      return devices().publishExactBuildStopProjectionBeforeLaunch(std::move(task), root, "Server", 0, state);
    });
  }
  std::size_t published() const { return t.s.publishedSessions().size(); }
  std::vector<JSON> telegramSessions() const {
    std::vector<JSON> out;
    std::ifstream in(t.s.service.stateDirectory() / "telegram-sessions.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(JSON::parse(line));
    return out;
  }
  void startBuild() {
    t.s.store->projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build,
                                                      t.s.store->ideDiscoveryEntries().front(), false);
  }
  // A project Build that runs until it is stopped, launched and confirmed on this Mac's snapshot.
  bool startLongBuild() {
    t.s.h.script(kSub, {stopEvent("started"), "await-cancel", stopEvent("stopped"), "exit:1"});
    startBuild();
    return t.s.h.runUntilAdvancing([&] { return t.s.h.calls(kSub) == 1; }, 50ms, 200) &&
           t.s.h.runUntil([&] { return settled(); });
  }
  void stopBuild() {
    (void)t.s.store->projectBuilds().cancelExactAppOwnedBuild(root, "Server");
    EXPECT_TRUE(t.s.h.runUntil([&] { return t.s.store->projectBuilds().ideProjectBuildTasks().empty(); }, 20));
  }
  // Webex on, Telegram not bound: the device side alone is a channel.
  void turnOnWebex() {
    auto binding = t.s.store->telegramBinding();
    binding.webexEnabled = true;
    t.s.store->telegramBinding.set(binding);
  }
  std::uint64_t confirmedRevision() { return devices().snapshotEventPublicationState().confirmedRevision; }
  // Session publications the service answers only after `delayMs`, each with its own reply.
  void slowPublications(std::vector<int> delaysMs) {
    JSON routes = JSON::array();
    for (const int delay : delaysMs)
      routes.push_back({{"method", "POST"},
                        {"path", "/v1/account/devices/session"},
                        {"delay_ms", delay},
                        {"pass_through", true},
                        {"times", 1}});
    auto script = DevicesStore::script(routes);
    script["device_keys"] = t.s.signer->deviceKeys();
    t.s.service.setScript(script);
  }
};

// At most 10 s of virtual time: the fence did not time out.
bool launched(BuildStop& b) {
  return b.t.s.h.runUntilAdvancing([&] { return b.t.s.h.calls(kSub) == 1; }, 50ms, 200);
}

TEST(StoreBuildStopProjection, WithoutAnExactLocalStopNothingIsPublishedAndNoChannelIsUnavailable) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.startPolling());
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  // No Telegram, Webex or Teams: no one could press the Stop.
  EXPECT_EQ(b.accountDevice(0), Result::unavailable);
  EXPECT_EQ(b.both(), Result::unavailable);

  ASSERT_TRUE(b.t.connectAndWait(Phase::connected)) << b.t.s.store->output();
  b.t.s.h.settle();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  // No Build: this Mac's view offers Start, not that Stop. Nothing goes out; both ask again.
  const auto before = b.published();
  const auto telegramBefore = b.telegramSessions().size();
  EXPECT_EQ(b.accountDevice(0), Result::retryableFailure);
  EXPECT_EQ(b.both(), Result::retryableFailure);
  EXPECT_EQ(b.published(), before);
  EXPECT_EQ(b.telegramSessions().size(), telegramBefore);
}

TEST(StoreBuildStopProjection, ABuildLaunchesOnceBothSurfacesShowItsStopAndOnlyARecentEnoughAnswerCounts) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.startPolling());
  ASSERT_TRUE(b.t.connectAndWait(Phase::connected)) << b.t.s.store->output();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  b.t.s.h.script(kSub, {stopEvent("started"), "sleep:1500", stopEvent("completed"), "exit:0"});
  const auto before = b.published();
  const auto telegramBefore = b.telegramSessions().size();
  b.startBuild();
  EXPECT_TRUE(b.t.s.store->deviceSnapshot().hasPendingAppOwnedBuildControlProjectionFence());
  // The engine runs once the surfaces confirmed, well within the 13 s limit (a publication in
  // flight, or a retry, waits on the virtual clock).
  ASSERT_TRUE(launched(b));
  EXPECT_FALSE(b.t.s.store->deviceSnapshot().hasPendingAppOwnedBuildControlProjectionFence());
  const auto id = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(b.root, "Server");
  const auto sessions = b.t.s.publishedSessions();
  ASSERT_GT(sessions.size(), before);
  const auto& instance = sessions.back()["ide_instances"].at(0);
  EXPECT_EQ(instance["id"], id);
  EXPECT_EQ(instance["available_action_ids"], JSON::array({"ide.stop"}));
  EXPECT_EQ(instance["stop_intent"], "cancel_app_owned_build");
  const auto documents = b.telegramSessions();
  ASSERT_GT(documents.size(), telegramBefore);
  EXPECT_NE(documents.back()["body"].dump().find("\"stop\""), std::string::npos) << documents.back().dump();

  // While it builds: an answer holding the needed revision confirms; one revision short does not.
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  const auto confirmedRevision = b.devices().snapshotEventPublicationState().confirmedRevision;
  EXPECT_EQ(b.accountDevice(confirmedRevision), Result::confirmed);
  const auto revision = b.devices().snapshotEventPublicationState().confirmedRevision;
  EXPECT_EQ(b.accountDevice(revision + 1), Result::retryableFailure);
  EXPECT_EQ(b.both(), Result::confirmed);
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.t.s.store->projectBuilds().ideProjectBuildTasks().empty(); }, 20));
}

TEST(StoreBuildStopProjection, WithOnlyWebexOnThisMacsSnapshotAloneConfirmsTheBuildsStop) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.startPolling());
  b.turnOnWebex();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  b.t.s.h.script(kSub, {stopEvent("started"), "sleep:1500", stopEvent("completed"), "exit:0"});
  b.startBuild();
  ASSERT_TRUE(launched(b));
  const auto sessions = b.t.s.publishedSessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back()["ide_instances"].at(0)["available_action_ids"], JSON::array({"ide.stop"}));
  // The chat is not bound: Telegram is unavailable, and the device side's confirmation is enough.
  EXPECT_TRUE(b.telegramSessions().empty());
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  EXPECT_EQ(b.both(), Result::confirmed);
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.t.s.store->projectBuilds().ideProjectBuildTasks().empty(); }, 20));
}

// While a Build runs, so this Mac's own view shows exactly its Stop: the account's state and the
// device id decide first, and neither lets anything go to the account service.
// A signed-out account leaves the answer to the chat, which shows the Build's Stop.
TEST(StoreBuildStopProjection, WhileABuildRunsTheAccountAndTheDeviceIDDecideBeforeAnythingIsSent) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.startPolling());
  ASSERT_TRUE(b.t.connectAndWait(Phase::connected)) << b.t.s.store->output();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  ASSERT_TRUE(b.startLongBuild());
  EXPECT_EQ(b.accountDevice(b.confirmedRevision()), Result::confirmed);

  AppStore& store = *b.t.s.store;
  DevicesController& devices = b.devices();
  const AccountAuthState signedIn = store.accountAuthState();
  const std::optional<std::string> deviceID = devices.currentAccountDeviceID();
  const auto account = [&](AccountAuthState state) { return [&store, state] { store.setAccountAuthState(state); }; };
  const auto device = [&](std::optional<std::string> id) {
    return [&devices, id] { devices.currentAccountDeviceID.set(id); };
  };
  struct Row {
    std::string name;
    std::function<void()> apply;
    Result accountDevice;
    Result both;
  };
  const std::vector<Row> rows{
      {"session being checked", account({AccountAuthState::Checking{}}), Result::retryableFailure,
       Result::retryableFailure},
      {"offline with a cached session",
       account({AccountAuthState::NetworkUnavailableWithCachedSession{"Account server is unavailable."}}),
       Result::retryableFailure, Result::retryableFailure},
      {"signed out", account({AccountAuthState::Unauthenticated{}}), Result::unavailable, Result::confirmed},
      {"registration pending", account({AccountAuthState::RegistrationRequested{"Confirm your e-mail address."}}),
       Result::unavailable, Result::confirmed},
      {"no device id", device(std::nullopt), Result::retryableFailure, Result::retryableFailure},
      {"a device id of white space", device(" \n"), Result::retryableFailure, Result::retryableFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.apply();
    const auto before = b.published();
    EXPECT_EQ(b.accountDevice(b.confirmedRevision()), row.accountDevice);
    EXPECT_EQ(b.both(), row.both);
    EXPECT_EQ(b.published(), before);
    store.setAccountAuthState(signedIn);
    devices.currentAccountDeviceID.set(deviceID);
  }
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  EXPECT_EQ(b.accountDevice(b.confirmedRevision()), Result::confirmed);

  b.stopBuild();
}

// A publication on the wire when the launch asks is waited for: when it confirms this very snapshot
// nothing more is sent and the stored projection confirms the Build's Stop; when it is still on the
// wire after 7 s, the launch is asked to try again, having sent nothing of its own.
TEST(StoreBuildStopProjection, APublicationInFlightIsWaitedForAtMostSevenSeconds) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.startPolling());
  b.turnOnWebex();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.settled(); }));
  ASSERT_TRUE(b.startLongBuild());
  auto& h = b.t.s.h;
  TaskGroup group(b.t.s.store->actor());
  const auto launch = [&](std::optional<Result>* out) {
    const auto required = b.confirmedRevision();
    group.start([&b, out, required](TaskHandle task) {
      return runProjection(
          [&b, required](TaskHandle running) {
            return b.devices().publishExactAccountDeviceBuildStopProjectionBeforeLaunch(std::move(running), b.root,
                                                                                        "Server", required);
          },
          std::move(task), out);
    });
  };
  // A first launch's publication reaches the service, which holds its answer; then a second launch asks.
  const auto secondWhileTheFirstIsOnTheWire = [&](std::optional<Result>& first, std::optional<Result>& second) {
    const auto before = b.published();
    launch(&first);
    EXPECT_TRUE(h.runUntil([&] { return b.published() == before + 1; }));
    launch(&second);
  };

  {
    b.slowPublications({1500});
    const auto before = b.published();
    std::optional<Result> first, second;
    secondWhileTheFirstIsOnTheWire(first, second);
    // The virtual clock keeps pace with the real one at most: the wait stays below its 7 s.
    for (int i = 0; i < 250 && !(first && second); ++i) {
      h.actor.runUntil([&] { return first && second; }, 20ms);
      h.advance(20ms);
    }
    EXPECT_EQ(first, Result::confirmed);
    EXPECT_EQ(second, Result::confirmed);
    EXPECT_EQ(b.published(), before + 1);
  }

  ASSERT_TRUE(h.runUntil([&] { return b.settled(); }));
  {
    b.slowPublications({1500, 6000});
    const auto before = b.published();
    std::optional<Result> first, second;
    secondWhileTheFirstIsOnTheWire(first, second);
    for (int i = 0; i < 100 && !second; ++i) {
      h.actor.runUntil([&] { return second.has_value(); }, 20ms);
      h.advance(500ms);
    }
    EXPECT_EQ(second, Result::retryableFailure);
    EXPECT_FALSE(first.has_value());
    EXPECT_EQ(b.published(), before + 1);
    ASSERT_TRUE(h.runUntil([&] { return first.has_value(); }));
  }
  b.stopBuild();
}

}  // namespace
}  // namespace velmora::mac
