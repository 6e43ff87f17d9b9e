// The Stop of an app-owned Build shown remotely before the Build launches, against the fake account
// service and its relay: with no channel nothing holds the launch; a Mac whose own view does not
// show exactly that Stop publishes nothing and asks again; a project Build's launch waits until this
// Mac's snapshot and the Telegram chat's view both show its Stop as the only action, and the
// service's answer counts only when it holds the revision the launch needs.

#include <gtest/gtest.h>

#include <fstream>

#include "support/telegram_store.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Phase = TelegramNotificationBindingPhase;
using Result = AppOwnedBuildControlProjectionPublicationResult;
using testing::TelegramStore;

const std::string kSub = "run-project-build-task";

std::string event(const std::string& phase) {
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
  std::vector<json> telegramSessions() const {
    std::vector<json> out;
    std::ifstream in(t.s.service.stateDirectory() / "telegram-sessions.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void startBuild() {
    t.s.store->projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build,
                                                      t.s.store->ideDiscoveryEntries().front(), false);
  }
};

bool settled(DevicesController& devices) {
  return devices.snapshotPublishSchedule().lastSuccessfulPublishAt && !devices.isAccountDeviceSnapshotPublishInFlight();
}

// At most 10 s of virtual time: the fence did not time out.
bool launched(BuildStop& b) {
  return b.t.s.h.runUntilAdvancing([&] { return b.t.s.h.calls(kSub) == 1; }, 50ms, 200);
}

TEST(StoreBuildStopProjection, WithoutAnExactLocalStopNothingIsPublishedAndNoChannelIsUnavailable) {
  BuildStop b;
  b.t.start();
  ASSERT_TRUE(b.t.s.startPolling(b.root));
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
  // No Telegram, Webex or Teams: no one could press the Stop.
  EXPECT_EQ(b.accountDevice(0), Result::unavailable);
  EXPECT_EQ(b.both(), Result::unavailable);

  ASSERT_TRUE(b.t.connectAndWait(Phase::connected)) << b.t.s.store->output();
  b.t.s.h.settle();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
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
  ASSERT_TRUE(b.t.s.startPolling(b.root));
  ASSERT_TRUE(b.t.connectAndWait(Phase::connected)) << b.t.s.store->output();
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
  b.t.s.h.script(kSub, {event("started"), "sleep:1500", event("completed"), "exit:0"});
  const auto before = b.published();
  const auto telegramBefore = b.telegramSessions().size();
  b.startBuild();
  EXPECT_TRUE(b.t.s.store->hasPendingAppOwnedBuildControlProjectionFence());
  // The engine runs once the surfaces confirmed, well within the 13 s limit (a publication in
  // flight, or a retry, waits on the virtual clock).
  ASSERT_TRUE(launched(b));
  EXPECT_FALSE(b.t.s.store->hasPendingAppOwnedBuildControlProjectionFence());
  const auto id = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(b.root, "Server");
  const auto sessions = b.t.s.publishedSessions();
  ASSERT_GT(sessions.size(), before);
  const auto& instance = sessions.back()["ide_instances"].at(0);
  EXPECT_EQ(instance["id"], id);
  EXPECT_EQ(instance["available_action_ids"], json::array({"ide.stop"}));
  EXPECT_EQ(instance["stop_intent"], "cancel_app_owned_build");
  const auto documents = b.telegramSessions();
  ASSERT_GT(documents.size(), telegramBefore);
  EXPECT_NE(documents.back()["body"].dump().find("\"stop\""), std::string::npos) << documents.back().dump();

  // While it builds: an answer holding the needed revision confirms; one revision short does not.
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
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
  ASSERT_TRUE(b.t.s.startPolling(b.root));
  auto binding = b.t.s.store->telegramBinding();
  binding.webexEnabled = true;
  b.t.s.store->telegramBinding.set(binding);
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
  b.t.s.h.script(kSub, {event("started"), "sleep:1500", event("completed"), "exit:0"});
  b.startBuild();
  ASSERT_TRUE(launched(b));
  const auto sessions = b.t.s.publishedSessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back()["ide_instances"].at(0)["available_action_ids"], json::array({"ide.stop"}));
  // The chat is not bound: Telegram is unavailable, and the device side's confirmation is enough.
  EXPECT_TRUE(b.telegramSessions().empty());
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return settled(b.devices()); }));
  EXPECT_EQ(b.both(), Result::confirmed);
  ASSERT_TRUE(b.t.s.h.runUntil([&] { return b.t.s.store->projectBuilds().ideProjectBuildTasks().empty(); }, 20));
}

}  // namespace
}  // namespace velmora::mac
