// Process polling on the manual actor with the fake engine: the start and its reset, the cadence,
// publication and the failure gate, the stop, activation and quitting, and the schedules that start
// with polling.

#include <gtest/gtest.h>

#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::scanSnapshotJSON;
using testing::StoreHarness;

// A store polling "/w/p" with the scan answering `scan` and discovery answering an empty cache and
// empty passes (so the discovery task settles and stays quiet).
AppStore& pollingStore(StoreHarness& h, const std::string& scan) {
  h.answer("scan-processes", scan);
  h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  store.startProcessPolling("/w/p", "Server");
  return store;
}

TEST(ProcessPolling, RefusedInATestRuntime) {
  StoreHarness h;
  auto& store = h.make(h.dependencies(false));
  int announced = 0;
  auto subscription = store.subscribe([&] { ++announced; });
  store.startProcessPolling("/w/p", "Server");
  EXPECT_EQ(announced, 1);  // isProcessMonitoringActive = false, announced
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_TRUE(store.discovery().processPollingSignature().empty());
  EXPECT_FALSE(store.discovery().hasProcessPollingTask() || store.discovery().hasIDEDiscoveryTask() ||
               store.discovery().hasToolchainDiscoveryTask() || store.hasAPDRefreshTask());
  h.advance(10s);
  EXPECT_EQ(h.calls("scan-processes"), 0);
  EXPECT_TRUE(store.rememberedIDEDiscoveryEntries().empty());
}

TEST(ProcessPolling, ScansAtTheCadenceAndPublishesOnlyChanges) {
  StoreHarness h;
  const auto at = testing::nowUnixMilliseconds();
  // A slow second answer: the test must not go on before the loop has handled it.
  h.script("scan-processes", {"sleep:500", "out:" + scanSnapshotJSON(at, {{42, "/w/p"}})}, 2);
  auto& store = pollingStore(h, scanSnapshotJSON(at, {{42, "/w/p"}}));
  ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot.has_value(); }));
  EXPECT_EQ(h.arguments("scan-processes", 1), (std::vector<std::string>{"scan-processes", "--max-results", "512"}));
  EXPECT_TRUE(store.isProcessTopologyAuthoritative());
  EXPECT_EQ(store.processPresentation().snapshot->processes.at(0).pid, 42u);
  EXPECT_EQ(store.discovery().processPollingIntervalNanoseconds(), 1'000'000'000u);

  // Once discovery has settled (cache, explicit and complete pass), an unchanged scan announces
  // nothing.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("discover-ides") >= 3 && !store.isRefreshingIDEDiscovery(); }));
  h.actor.runUntilIdle();
  int announced = 0;
  auto subscription = store.subscribe([&] { ++announced; });
  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") == 2; }));
  // The answer is handled once the loop's next pause (1 s) has begun.
  const auto runningPauseEnds = h.actor.now() + 1s;
  ASSERT_TRUE(h.runUntil([&] { return h.actor.timersDueAt(runningPauseEnds) > 0; }));
  EXPECT_EQ(announced, 0);

  // In the background the pause is 3 s; the running pause ends first.
  store.setApplicationActive(false);
  EXPECT_EQ(store.discovery().processPollingIntervalNanoseconds(), 3'000'000'000u);
  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") == 3; }));
  const auto backgroundPauseEnds = h.actor.now() + 3s;
  ASSERT_TRUE(h.runUntil([&] { return h.actor.timersDueAt(backgroundPauseEnds) > 0; }));
  h.advance(2900ms);
  h.actor.runUntilIdle();
  EXPECT_EQ(h.calls("scan-processes"), 3);
  // Coming to the front scans at once.
  h.hooks.clear();
  store.setApplicationActive(true);
  EXPECT_TRUE(h.hooked("requestSystemNotificationAuthorization"));
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") == 4; }));
}

TEST(ProcessPolling, FailsClosedFromTheSecondFailedScanAndRecovers) {
  StoreHarness h;
  h.fail("scan-processes", "first", 1);
  h.fail("scan-processes", "second", 2);
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  // Discovery stays busy: its passes also clear the scan error.
  h.script("discover-ides", {"sleep:60000"});
  ASSERT_TRUE(h.runUntil([&] { return store.processScanError().has_value(); }));
  EXPECT_FALSE(store.processMonitorError());
  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return store.processMonitorError().has_value(); }));
  EXPECT_NE(store.processMonitorError()->find("second"), std::string::npos);
  EXPECT_FALSE(store.isProcessTopologyAuthoritative());
  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return !store.processMonitorError() && !store.processScanError(); }));
  EXPECT_TRUE(store.isProcessTopologyAuthoritative());
  EXPECT_EQ(store.discovery().processMonitorFailureGate().consecutiveFailureCount(), 0);
  EXPECT_TRUE(store.isProcessMonitoringActive());
}

TEST(ProcessPolling, OlderAndLateScansAreNeverPublished) {
  StoreHarness h;
  const auto at = testing::nowUnixMilliseconds();
  h.answer("scan-processes", scanSnapshotJSON(at, {{1, "/w/p"}}), 1);
  h.answer("scan-processes", scanSnapshotJSON(at - 10, {{2, "/w/p"}}), 2);
  h.script("scan-processes", {"sleep:400", "out:" + scanSnapshotJSON(at + 10, {{3, "/w/p"}})}, 3);
  auto& store = pollingStore(h, scanSnapshotJSON(at, {}));
  ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot.has_value(); }));
  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") == 2; }));
  // The loop pauses only once a scan's answer is handled, however long the engine took, so the
  // third scan is also the sign that the second one's answer has been dealt with.
  ASSERT_TRUE(h.runUntilAdvancing([&] { return h.calls("scan-processes") == 3; }));
  EXPECT_EQ(store.processPresentation().snapshot->processes.at(0).pid, 1u);  // the older one was dropped
  store.stopProcessPolling();                                                // while the third scan runs
  h.actor.runUntil([] { return false; }, 700ms);
  EXPECT_FALSE(store.processPresentation().snapshot);
  EXPECT_FALSE(store.processScanError());
  EXPECT_EQ(store.discovery().processMonitorFailureGate().consecutiveFailureCount(), 0);
}

TEST(ProcessPolling, ANewTargetResetsTheContextAndTheSameOneKeepsIt) {
  StoreHarness h;
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  const auto generation = store.discovery().ideMembershipGeneration();
  EXPECT_EQ(store.discovery().processPollingSignature(), std::string("/w/p") + '\0' + "Server");
  EXPECT_EQ(h.hooksAmong({"cancelAllMinimalUIThemeReconciliations", "cancelLightweightIDEInspection",
                          "cancelAllBuildAcceleratorOperations",
                          "startPostTerminalAccountDeviceSnapshotRecoveryIfPossible",
                          "startLifecycleNotificationOutboxDrainLoopIfNeeded"}),
            (std::vector<std::string>{"cancelAllMinimalUIThemeReconciliations", "cancelLightweightIDEInspection",
                                      "cancelAllBuildAcceleratorOperations",
                                      "startPostTerminalAccountDeviceSnapshotRecoveryIfPossible",
                                      "startLifecycleNotificationOutboxDrainLoopIfNeeded"}));
  store.startProcessPolling("/w/p", "Server");
  EXPECT_EQ(store.discovery().ideMembershipGeneration(), generation);
  store.startProcessPolling("/w/p", "Other");
  EXPECT_EQ(store.discovery().ideMembershipGeneration(), generation + 1);
  EXPECT_TRUE(store.discovery().hasProcessPollingTask() && store.discovery().hasIDEDiscoveryTask());

  store.stopProcessPolling();
  store.updateProcessPollingContext("/w/q", "Server");
  EXPECT_EQ(store.discovery().ideDiscoverySignature(), std::string("/w/q") + '\0' + "Server");
  EXPECT_TRUE(store.discovery().processPollingSignature().empty());
  EXPECT_FALSE(store.isProcessMonitoringActive());
}

TEST(ProcessPolling, StoppingWindsDownInItsOrderAndTwiceChangesNothing) {
  StoreHarness h;
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {{1, "/w/p"}}));
  ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot.has_value(); }));
  h.hooks.clear();
  store.stopProcessPolling();
  // Topology authority falling to false runs the lifecycle projection refresh in its place.
  const std::vector<std::string> order{"cancelAllProjectWebResourcesOperations",
                                       "cancelAllMinimalUIThemeReconciliations",
                                       "cancelLightweightIDEInspection",
                                       "cancelAllBuildAcceleratorOperations",
                                       "applyCurrentAccountDeviceProjectionLocally",
                                       "scheduleAccountDeviceSnapshotPublish",
                                       "scheduleTelegramRemoteControlSync",
                                       "scheduleTelegramRemoteControlSync",
                                       "scheduleAccountDeviceSnapshotPublish"};
  EXPECT_EQ(h.hooksAmong(order), order);
  EXPECT_FALSE(store.isProcessMonitoringActive() || store.monitoringDesiredActive());
  EXPECT_FALSE(store.processPresentation().snapshot);
  EXPECT_FALSE(store.isProcessTopologyAuthoritative());
  EXPECT_FALSE(store.discovery().hasProcessPollingTask() || store.discovery().hasIDEDiscoveryTask() ||
               store.discovery().hasToolchainDiscoveryTask());
  const auto calls = h.calls("scan-processes");
  store.stopProcessPolling();
  h.advance(10s);
  EXPECT_EQ(h.calls("scan-processes"), calls);
}

TEST(ApplicationServices, LocalWorkspaceStartsMonitoringFromTheStoredContext) {
  StoreHarness h;
  h.defaults->set("projectRoot", "/w/stored");
  h.defaults->set("applicationName", " PC ");  // the placeholder of earlier versions
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  store.stopProcessPolling();
  store.startApplicationServicesIfNeeded();
  EXPECT_EQ(store.discovery().processPollingSignature(), std::string("/w/stored") + '\0');
}

TEST(ApplicationServices, WithAccountsTheStoredSessionIsCheckedFirst) {
  StoreHarness h;
  auto dependencies = h.dependencies();
  dependencies.localWorkspaceMode = false;
  auto& store = h.make(dependencies);
  store.startApplicationServicesIfNeeded();
  EXPECT_TRUE(store.accountSession().isAccountAuthBusy());
  // This store's build allows no account origin: the check ends at once, the session kept.
  ASSERT_TRUE(h.runUntil([&] { return !store.accountSession().isAccountAuthBusy(); }));
  EXPECT_TRUE(store.accountAuthState().is<AccountAuthState::NetworkUnavailableWithCachedSession>());
  EXPECT_FALSE(store.isProcessMonitoringActive());
}

TEST(ApplicationServices, QuittingWaitsForItsPreparationOnce) {
  StoreHarness h;
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  int completions = 0;
  store.prepareForApplicationTermination([&] { ++completions; });
  store.prepareForApplicationTermination([&] { ++completions; });
  EXPECT_TRUE(store.isPreparingForApplicationTermination());
  ASSERT_TRUE(h.runUntil([&] { return completions == 2; }));
  store.stopProcessPolling();
  EXPECT_FALSE(store.isProcessMonitoringActive());
}

TEST(PollingSchedules, ToolchainsLoadTheCacheThenRefreshEvery30Seconds) {
  StoreHarness h;
  auto& store = pollingStore(h, scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  // The tasks start on the actor's next turn.
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1, "Cached"), 1);
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(2, "Fresh"));
  ASSERT_TRUE(h.runUntilAdvancing(
      [&] { return h.calls("discover-toolchains") >= 2 && !store.discovery().isToolchainDiscoveryScannerBusy(); }));
  h.actor.runUntilIdle();
  const auto cacheLoad = h.arguments("discover-toolchains", 1);
  EXPECT_NE(std::find(cacheLoad.begin(), cacheLoad.end(), "--cache-only"), cacheLoad.end());
  const auto refresh = h.arguments("discover-toolchains", 2);
  EXPECT_NE(std::find(refresh.begin(), refresh.end(), "--write-cache"), refresh.end());
  ASSERT_TRUE(store.discovery().toolchainDiscoverySnapshot());
  EXPECT_EQ(store.discovery().toolchainDiscoverySnapshot()->observedAtUnixMs, 2u);
  h.advance(28s);
  EXPECT_EQ(h.calls("discover-toolchains"), 2);
  h.advance(2s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("discover-toolchains") == 3; }));
  h.hooks.clear();
  h.advance(60s);
  EXPECT_TRUE(h.hooked("scheduleAPDAccessRefreshes"));
}

}  // namespace
}  // namespace velmora::mac
