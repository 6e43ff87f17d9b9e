// The snapshot a finished remote action owes the account service, when its first publication
// failed: a signed-in, monitoring store over the fake account service (with a lifecycle channel on,
// so the post-terminal snapshot is owed at all) holds the barrier open and retries the publication
// on the actor's clock, 250 ms, then 500 ms and 1 s after failures, until the service confirms it;
// a newer barrier's token replaces the older retry; stopping the device services leaves no retry and
// nothing owed; monitoring stopping ends the retry and starting again resumes it; an answer that
// widens the wire mode publishes the capture again; a refused session stops the retry after one
// attempt and has the session checked, and a retry resumed while the service keeps refusing backs
// off.

#include <gtest/gtest.h>

#include "remote_control/telegram_binding_state.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::DevicesStore;

constexpr const char* kSessionPath = "/v1/account/devices/session";

struct RecoveryFixture {
  DevicesStore s;
  std::string root = (s.h.home.path() / "Projects/alpha").string();

  bool start(std::optional<JSON> script = std::nullopt) {
    s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
    if (script) s.service.setScript(*script);
    s.make();
    if (!s.startPolling(root) || !s.signInAndRegister()) return false;
    TelegramNotificationBindingState binding;
    binding.webexEnabled = true;
    s.store->telegramBinding.set(binding);
    // The first ordinary publication has settled.
    return s.h.runUntilAdvancing([&] {
      const auto& devices = s.devices();
      return devices.snapshotPublishSchedule().lastSuccessfulPublishAt && !devices.isAccountDeviceSnapshotPublishInFlight();
    });
  }
  // Every publication this Mac sent, whatever the service answered.
  std::size_t sessionPosts() const {
    std::size_t count = 0;
    for (const auto& r : s.service.requests())
      if (r["method"] == "POST" && r["path"] == kSessionPath) ++count;
    return count;
  }
  std::size_t requestsTo(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& r : s.service.requests())
      if (r["path"] == path) ++count;
    return count;
  }
  // Publications answered `status` (`times` of them; every one without).
  void refusePublications(int status, std::optional<int> times = std::nullopt) {
    JSON route = {{"method", "POST"}, {"path", kSessionPath}, {"status", status}, {"body", "{}"}};
    if (times) route["times"] = *times;
    s.service.setScript(DevicesStore::script(JSON::array({route})));
  }
  bool runUntil(const std::function<bool()>& done) { return s.h.runUntilAdvancing(done, 50ms, 200); }
  // Lets the virtual clock stand while real work in flight lands.
  std::size_t postsAfterSettling() {
    s.h.settle();
    return sessionPosts();
  }
  bool owes() const { return s.store->remoteLifecycle().postTerminalAccountDeviceSnapshotRecoveryState().isPending(); }
  bool barrierOpen() const {
    return s.store->remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID().has_value();
  }
  bool retrying() const { return s.store->remoteLifecycle().hasPostTerminalAccountDeviceSnapshotRetryTask(); }
};

TEST(StorePostTerminalRecovery, AFailedPublicationIsRetriedWithGrowingDelaysUntilTheServiceConfirmsIt) {
  RecoveryFixture f;
  ASSERT_TRUE(f.start());
  f.refusePublications(503, 2);
  const auto before = f.sessionPosts();
  const auto confirmedBefore = f.s.publishedSessions().size();

  const auto barrier = f.s.store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  const auto token = f.s.store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery();
  f.s.store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(token, barrier);
  ASSERT_TRUE(f.retrying());

  // The first attempt comes 250 ms on: a fresh capture, then its publication.
  f.s.h.advance(249ms);
  EXPECT_EQ(f.postsAfterSettling(), before);
  f.s.h.advance(1ms);
  ASSERT_TRUE(f.s.h.runUntil([&] { return f.sessionPosts() == before + 1; }));
  // 500 ms after the first failure, 1 s after the second.
  f.s.h.settle();
  f.s.h.advance(499ms);
  EXPECT_EQ(f.postsAfterSettling(), before + 1);
  f.s.h.advance(1ms);
  ASSERT_TRUE(f.s.h.runUntil([&] { return f.sessionPosts() == before + 2; }));
  f.s.h.settle();
  f.s.h.advance(999ms);
  EXPECT_EQ(f.postsAfterSettling(), before + 2);
  EXPECT_TRUE(f.owes());
  EXPECT_TRUE(f.barrierOpen());
  f.s.h.advance(1ms);
  ASSERT_TRUE(f.s.h.runUntil([&] { return !f.owes(); }));
  // Confirmed once, the barrier closes and the retry is gone.
  EXPECT_EQ(f.s.publishedSessions().size(), confirmedBefore + 3);
  EXPECT_FALSE(f.barrierOpen());
  EXPECT_FALSE(f.retrying());
  // Nothing more is tried for it.
  const auto after = f.postsAfterSettling();
  f.s.h.advance(6s);
  EXPECT_LE(f.postsAfterSettling(), after + 1);  // at most what the barrier held back
}

TEST(StorePostTerminalRecovery, ANewerBarrierReplacesTheRetryAndStoppingTheServicesLeavesNothingOwed) {
  RecoveryFixture f;
  ASSERT_TRUE(f.start());
  f.refusePublications(503);
  const auto before = f.sessionPosts();
  auto* store = f.s.store;

  const auto first = store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  const auto older = store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery();
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(older, first);
  ASSERT_TRUE(f.runUntil([&] { return f.sessionPosts() > before; }));
  ASSERT_TRUE(f.retrying());

  // A new barrier ends the older retry; only its own token under it starts one.
  const auto second = store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  EXPECT_FALSE(f.retrying());
  const auto newer = store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery();
  EXPECT_EQ(newer.serial, older.serial + 1);
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(older, second);
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(newer, first);
  EXPECT_FALSE(f.retrying());
  store->remoteLifecycle().finishRemoteLifecyclePostTerminalProjectionBarrier(first);
  EXPECT_TRUE(f.barrierOpen());
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(newer, second);
  EXPECT_TRUE(f.retrying());
  const auto attempts = f.sessionPosts();
  ASSERT_TRUE(f.runUntil([&] { return f.sessionPosts() > attempts; }));

  // The services stop while the retry waits: no retry, nothing owed, no barrier, no more attempts.
  f.s.h.settle();
  f.s.devices().stopAccountDeviceServices(false);
  EXPECT_FALSE(f.retrying());
  EXPECT_FALSE(f.owes());
  EXPECT_FALSE(f.barrierOpen());
  const auto stopped = f.postsAfterSettling();
  f.s.h.advance(6s);
  EXPECT_EQ(f.postsAfterSettling(), stopped);
  // A token of the stopped run schedules nothing.
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(newer, second);
  EXPECT_FALSE(f.retrying());
}

TEST(StorePostTerminalRecovery, MonitoringStoppingEndsTheRetryAndStartingAgainResumesIt) {
  RecoveryFixture f;
  ASSERT_TRUE(f.start());
  f.refusePublications(503);
  const auto before = f.sessionPosts();
  auto* store = f.s.store;
  const auto barrier = store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(
      store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery(), barrier);
  ASSERT_TRUE(f.runUntil([&] { return f.sessionPosts() > before; }));
  store->stopProcessPolling();
  ASSERT_TRUE(f.runUntil([&] { return !f.retrying(); }));
  // Still owed, and nothing is tried while monitoring is off.
  EXPECT_TRUE(f.owes());
  EXPECT_TRUE(f.barrierOpen());
  const auto stopped = f.postsAfterSettling();
  f.s.h.advance(6s);
  EXPECT_EQ(f.postsAfterSettling(), stopped);

  f.s.service.setScript(DevicesStore::script());
  store->startProcessPolling(f.root, "Server");
  EXPECT_TRUE(f.retrying());
  ASSERT_TRUE(f.runUntil([&] { return !f.owes(); }));
  EXPECT_FALSE(f.barrierOpen());
}

TEST(StorePostTerminalRecovery, ARefusedSessionIsRevalidatedAndTheResumedRetryBacksOff) {
  RecoveryFixture f;
  ASSERT_TRUE(f.start());
  f.refusePublications(401);
  const auto before = f.sessionPosts();
  const auto validations = f.requestsTo("/v1/auth/me");
  auto* store = f.s.store;
  const auto barrier = store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  const auto token = store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery();
  store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(token, barrier);
  // One attempt, then the session is checked instead of the publication being retried.
  ASSERT_TRUE(f.runUntil([&] { return f.sessionPosts() > before && !f.retrying(); }));
  EXPECT_EQ(f.sessionPosts(), before + 1);
  ASSERT_TRUE(f.runUntil([&] { return f.requestsTo("/v1/auth/me") > validations; }));
  EXPECT_TRUE(f.owes());
  EXPECT_TRUE(f.barrierOpen());
  // The checked session restarts monitoring, which resumes the retry; while the service keeps
  // refusing, each resumption waits longer (0.5 s, 1 s, 2 s, then 5 s) rather than 250 ms.
  for (int i = 0; i < 40; ++i) {
    f.s.h.actor.runUntil([] { return false; }, 100ms);
    f.s.h.advance(250ms);
  }
  EXPECT_LE(f.sessionPosts(), before + 6);
  f.s.service.setScript(DevicesStore::script());
  ASSERT_TRUE(f.s.h.runUntilAdvancing([&] { return !f.owes(); }, 500ms, 40));
  EXPECT_FALSE(f.barrierOpen());
}

TEST(StorePostTerminalRecovery, AnAnswerThatWidensTheWireModePublishesTheCaptureAgainLater) {
  RecoveryFixture f;
  // The service first advertises nothing newer than the oldest shape.
  JSON narrow = DevicesStore::script();
  narrow["device_capabilities"] = JSON::array();
  ASSERT_TRUE(f.start(narrow));
  const auto before = f.s.publishedSessions().size();
  f.s.service.setScript(DevicesStore::script());
  const auto barrier = f.s.store->remoteLifecycle().beginRemoteLifecyclePostTerminalProjectionBarrier();
  const auto token = f.s.store->remoteLifecycle().requestPostTerminalAccountDeviceSnapshotRecovery();
  f.s.store->remoteLifecycle().schedulePostTerminalAccountDeviceSnapshotRecovery(token, barrier);
  ASSERT_TRUE(f.runUntil([&] { return !f.owes(); }));
  // Sent in the old shape, answered with the new capabilities, sent again in the new shape with a
  // later capture time.
  const auto sessions = f.s.publishedSessions();
  ASSERT_EQ(sessions.size(), before + 2);
  const auto& first = sessions[before];
  const auto& second = sessions[before + 1];
  EXPECT_LT(first["captured_at"].get<std::string>(), second["captured_at"].get<std::string>());
  EXPECT_NE(first.dump(), second.dump());
  EXPECT_FALSE(f.barrierOpen());
}

}  // namespace
}  // namespace velmora::mac
