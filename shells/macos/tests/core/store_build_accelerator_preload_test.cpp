// The selected project's Build Accelerator preload through the store on the fake engine: one broker
// at a time (the old one released before the new one is prepared), the failure texts and what stays
// held after a failure, a selection change that cancels a prepare in flight, and a server Start's
// fence around that background work with its 5 s bound.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::StoreHarness;
using Kind = OverviewServerActionDispatchResult::Kind;

const std::string kPreloadIDE = "/opt/idea.app";
const std::string kReleaseText =
    "Build Accelerator is not fully active. The previously selected Build Accelerator broker could not be released, "
    "so no new row was preloaded. Retry the selection after the current broker settles.";
const std::string kPrepareText =
    "Build Accelerator is not fully active. The selected Build Accelerator broker could not be preloaded. The first "
    "Build can retry it.";

std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  const auto found = std::ranges::find(args, option);
  return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

// A polling store that has discovered "/w/p" and "/w/q", each with its Application "Server" and an
// IDE, with the Build Accelerator wanted by default.
struct PreloadFixture {
  std::vector<std::string> results;  // outlives the store, whose end settles what is still queued
  StoreHarness h;
  AppStore* store = nullptr;

  PreloadFixture() {
    testing::DiscoveryEntryJSON p;
    p.id = "p";
    p.root = "/w/p";
    p.ideAppPath = kPreloadIDE;
    auto q = p;
    q.id = "q";
    q.root = "/w/q";
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    h.answer("discover-ides",
             testing::discoverySnapshotJSON({testing::discoveryEntryJSON(p), testing::discoveryEntryJSON(q)}));
    h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
    // The Lightweight IDE stays as discovered (the main window's dry-run switch), and the background
    // guidance sync confirms the managed rule of whichever project it reads.
    h.script("inspect-application-agents-guidance", {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
    // The confirmed rule carries the plan to the engine once: the broker starts on demand.
    h.script("set-build-accelerator", {"out:" + testing::buildAcceleratorIdleReportJSON(
                                                    "@PROJECT_ROOT@", {{"requested_enabled", "true"}})});
    h.defaults->set("dryRun", true);
    auto dependencies = h.dependencies();
    dependencies.buildAcceleratorAvailable = true;
    store = &h.make(std::move(dependencies));
    store->startProcessPolling("/w/p", "Server");
    // The virtual clock stays put: a moved clock starts the enrichment pass, whose guidance sync
    // would hold a project while a test runs. Each project's first sync is over (a later pass finds
    // its inputs unchanged), and so is the update it started.
    EXPECT_TRUE(h.runUntil([&] {
      return store->discovery().projectsIDEs().size() == 2 && store->discovery().isIDEActionable(entry("p")) &&
             store->buildAccelerator().buildAcceleratorAppliedValues().size() == 2 && quiet("p") && quiet("q") &&
             h.calls("inspect-application-agents-guidance") >= 2;
    }));
  }
  bool quiet(const std::string& id) const {
    return !store->buildAccelerator().isBuildAcceleratorUpdating(entry(id)) &&
           !store->agentGuidance().isApplicationAgentsGuidanceSyncPending("/w/" + id);
  }
  IdeDiscoveryEntry entry(const std::string& id) const {
    for (const auto& e : store->discovery().projectsIDEs())
      if (e.id() == id) return e;
    return testing::ide(id, "/w/" + id, "Server", {"Server"});
  }
  void select(std::optional<std::string> id, bool dryRun = false) {
    store->buildAccelerator().selectedProjectIDForBuildAcceleratorPreload = std::move(id);
    store->buildAccelerator().selectedProjectBuildAcceleratorPreloadIsDryRun = dryRun;
    store->buildAccelerator().reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  }
  bool settled() const {
    return !store->buildAccelerator().buildAcceleratorPreloadTask("/w/p") &&
           !store->buildAccelerator().buildAcceleratorPreloadTask("/w/q");
  }
  bool prepared(const std::string& id) const {
    return settled() && store->buildAccelerator().buildAcceleratorPreloadPreparedTarget() &&
           store->buildAccelerator().buildAcceleratorPreloadPreparedTarget()->projectID == id;
  }
  // The project root each call of the subcommand named.
  std::vector<std::string> roots(const std::string& subcommand) const {
    std::vector<std::string> out;
    for (int call = 1; call <= h.calls(subcommand); ++call)
      out.push_back(valueAfter(h.arguments(subcommand, call), "--project-root"));
    return out;
  }
  // Presses Start for "p"; its final result lands in `results`.
  void start() {
    OverviewServerActionRequest request;
    request.executionCompletion = [this](const OverviewServerActionDispatchResult& result) {
      results.push_back(result.kind() == Kind::rejected ? result.message() : "accepted");
    };
    EXPECT_EQ(store->serverLifecycle()
                  .runOverviewServerAction(OverviewServerAction::start, entry("p"), std::move(request))
                  .kind(),
              Kind::accepted);
  }
  std::optional<std::string> message(const std::string& key) const {
    const auto found = store->buildAccelerator().buildAcceleratorMessages().find(key);
    if (found == store->buildAccelerator().buildAcceleratorMessages().end()) return std::nullopt;
    return found->second;
  }
};

TEST(StoreBuildAcceleratorPreload, OneBrokerAtATimeReleasedBeforeTheNextIsPrepared) {
  PreloadFixture f;
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"), 1);
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/q"), 2);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"), 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/q"), 2);
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("p"); }));
  EXPECT_EQ(*f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget(),
            (BuildAcceleratorPreloadTarget{"p", "/w/p", "Server", kPreloadIDE}));
  EXPECT_TRUE(f.h.hooked("scheduleBuildAcceleratorInspections"));
  const auto ideArgs = f.h.arguments("prepare-build-accelerator", 1);
  EXPECT_EQ(valueAfter(ideArgs, "--ide-app-path"), kPreloadIDE);
  EXPECT_EQ(valueAfter(ideArgs, "--application-name"), "Server");

  // The same selection again starts nothing.
  f.select("p");
  EXPECT_TRUE(f.settled());

  f.select("q");
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("q"); }));
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p"}));
  EXPECT_EQ(f.roots("prepare-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/q"}));

  // Turning the dry-run setting on releases what is held and prepares nothing.
  f.select("q", true);
  ASSERT_TRUE(
      f.h.runUntil([&] { return f.settled() && !f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget(); }));
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/q"}));
  EXPECT_EQ(f.h.calls("prepare-build-accelerator"), 2);
  EXPECT_TRUE(f.store->buildAccelerator().buildAcceleratorMessages().empty());
}

TEST(StoreBuildAcceleratorPreload, AFailedReleaseKeepsTheLeaseAndIsTriedAgainFirst) {
  PreloadFixture f;
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"), 1);
  f.h.fail("release-build-accelerator", "broker busy", 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"), 2);
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/q"), 2);
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("p"); }));

  f.select("q");
  ASSERT_TRUE(f.h.runUntil([&] { return f.settled() && f.message("/w/p"); }));
  EXPECT_EQ(f.message("/w/p"), kReleaseText);  // the engine's own text is not shown
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget()->projectID, "p");
  EXPECT_EQ(f.h.calls("prepare-build-accelerator"), 1);

  // A later selection change releases the old broker first, then prepares.
  f.select(std::nullopt);
  f.select("q");
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("q"); }));
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/p"}));
  EXPECT_EQ(f.roots("prepare-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/q"}));
}

TEST(StoreBuildAcceleratorPreload, AFailedPrepareGivesTheBrokerBack) {
  PreloadFixture f;
  // The engine answers, but its report does not prove an active broker.
  f.h.answer("prepare-build-accelerator",
             testing::buildAcceleratorActiveReportJSON("/w/p", {{"phase", R"("preloading")"}, {"ready", "false"}}), 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"));
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"), 2);
  ASSERT_TRUE(f.store->buildAccelerator().buildAcceleratorEffectiveValues().contains("/w/p"));
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return f.settled() && f.message("/w/p"); }));
  EXPECT_EQ(f.message("/w/p"), kPrepareText);
  // The runtime proven before is forgotten: it must not confirm the plan and clear the warning.
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorEffectiveValues().contains("/w/p"));
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p"}));
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget());
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorPreloadPreparedTarget());

  // Nothing is held, so the same selection prepares again.
  f.store->buildAccelerator().reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("p"); }));

  // When the release after a failed prepare fails too, the lease stays and the same selection
  // starts nothing new.
  f.h.fail("prepare-build-accelerator", "no broker", 3);
  f.h.fail("release-build-accelerator", "still busy", 3);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"), 2);
  f.select("q");
  ASSERT_TRUE(f.h.runUntil([&] { return f.settled() && f.h.calls("release-build-accelerator") == 3; }));
  EXPECT_EQ(f.message("/w/q"), kPrepareText);
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget()->projectID, "q");
  f.store->buildAccelerator().reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  f.h.settle();
  EXPECT_EQ(f.h.calls("prepare-build-accelerator"), 3);
}

TEST(StoreBuildAcceleratorPreload, MovingTheSelectionCancelsAPrepareInFlight) {
  PreloadFixture f;
  const auto pidFile = (f.h.home.path() / "prepare.pid").string();
  f.h.script("prepare-build-accelerator", {"pid-file:" + pidFile, "sleep:60000"}, 1);
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/q"), 2);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"));
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return std::filesystem::exists(pidFile); }));
  const auto started = std::chrono::steady_clock::now();
  f.select("q");
  // The first engine run is ended, and the broker it may have started is released before the next.
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("q"); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p"}));
  EXPECT_EQ(f.roots("prepare-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/q"}));
  EXPECT_TRUE(f.store->buildAccelerator().buildAcceleratorMessages().empty());
}

TEST(StoreBuildAcceleratorPreload, AStartWaitsForThePreloadItCancelsAndReleasesItsFenceAfter) {
  PreloadFixture f;
  const auto pidFile = (f.h.home.path() / "prepare.pid").string();
  f.h.script("prepare-build-accelerator", {"pid-file:" + pidFile, "sleep:60000"}, 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"));
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"), 2);
  f.h.script("dispatch", {"exit:0"});
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return std::filesystem::exists(pidFile); }));

  f.start();
  EXPECT_TRUE(f.store->buildAccelerator().isBuildAcceleratorForegroundOperationActive("/w/p"));
  // The preload's engine run ends at its cancellation; only then does the Start reach the engine,
  // with the accelerator on for the verified selection.
  ASSERT_TRUE(f.h.runUntil([&] { return !f.results.empty(); }));
  EXPECT_EQ(f.results, (std::vector<std::string>{"accepted"}));
  ASSERT_GE(f.h.calls("dispatch"), 1);
  EXPECT_EQ(valueAfter(f.h.arguments("dispatch", 1), "--build-accelerator"), "on");
  // The fence is gone and the automatic work resumed. The cancelled prepare left its lease, which
  // the next change of the wanted target releases.
  EXPECT_FALSE(f.store->buildAccelerator().isBuildAcceleratorForegroundOperationActive("/w/p"));
  EXPECT_TRUE(f.h.hooked("scheduleApplicationAgentsGuidanceSync"));
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget()->projectID, "p");
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorPreloadPreparedTarget());
}

TEST(StoreBuildAcceleratorPreload, BackgroundWorkThatOutlivesTheBoundFailsTheStartAndKeepsTheFence) {
  PreloadFixture f;
  // A prepare that shrugs off its termination for a while (its pid file says it now does).
  const auto pidFile = (f.h.home.path() / "prepare.pid").string();
  f.h.script("prepare-build-accelerator", {"ignore-term", "pid-file:" + pidFile, "sleep:2500"}, 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"));
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"), 2);
  f.h.script("dispatch", {"exit:0"});
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return std::filesystem::exists(pidFile); }));

  f.start();
  // Five virtual seconds pass while the engine run is still there.
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return !f.results.empty(); }, 1s, 10));
  const std::string timeout =
      "Build Accelerator background preparation did not settle after cancellation. The server action was not "
      "started; retry after the project update finishes.";
  EXPECT_EQ(f.results, (std::vector<std::string>{timeout}));
  ASSERT_TRUE(f.store->serverActionSafetyAlert());
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Start failed");
  EXPECT_FALSE(f.store->serverLifecycle().overviewServerFailureState().isFailed("/w/p\0Server"s));
  EXPECT_EQ(f.h.calls("dispatch"), 0);
  // The fence stays until that run has really ended; then the automatic work comes back.
  EXPECT_TRUE(f.store->buildAccelerator().isBuildAcceleratorForegroundOperationActive("/w/p"));
  ASSERT_TRUE(
      f.h.runUntil([&] { return !f.store->buildAccelerator().isBuildAcceleratorForegroundOperationActive("/w/p"); }));
  EXPECT_TRUE(f.h.hooked("scheduleBuildAcceleratorReconciliation"));
  EXPECT_EQ(f.h.calls("prepare-build-accelerator"), 1);
}

TEST(StoreBuildAcceleratorPreload, QuittingReleasesTheHeldBroker) {
  PreloadFixture f;
  f.h.answer("prepare-build-accelerator", testing::buildAcceleratorActiveReportJSON("/w/p"));
  f.h.fail("release-build-accelerator", "busy", 1);
  f.h.answer("release-build-accelerator", testing::buildAcceleratorReleasedReportJSON("/w/p"), 2);
  f.select("p");
  ASSERT_TRUE(f.h.runUntil([&] { return f.prepared("p"); }));
  // Moving away fails to release, so the broker is still held at quit.
  f.select("q", true);
  ASSERT_TRUE(f.h.runUntil([&] { return f.settled() && f.message("/w/p"); }));
  bool quit = false;
  f.store->prepareForApplicationTermination([&] { quit = true; });
  ASSERT_TRUE(f.h.runUntil([&] { return quit; }));
  EXPECT_EQ(f.roots("release-build-accelerator"), (std::vector<std::string>{"/w/p", "/w/p"}));
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorPreloadLeaseTarget());
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorPreloadPreparedTarget());
  // Nothing new starts while the store quits.
  f.select("p");
  f.h.settle();
  EXPECT_EQ(f.h.calls("prepare-build-accelerator"), 1);
}

TEST(StoreBuildAcceleratorPreload, AStartWithoutAnExactSelectionIsRefusedWhileTheAcceleratorIsWanted) {
  PreloadFixture f;
  // The entry as the card would have it, without its IDE application.
  const auto entry = testing::ide("p", "/w/p", "Server", {"Server"});
  const auto result = f.store->serverLifecycle().runOverviewServerAction(OverviewServerAction::start, entry, {});
  ASSERT_EQ(result.kind(), Kind::rejected);
  EXPECT_EQ(result.message(), "Build Accelerator selection could not be verified.");
  EXPECT_EQ(f.store->statusText(), "Build Accelerator selection required");
  ASSERT_TRUE(f.store->serverActionSafetyAlert());
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Start unavailable");
  EXPECT_EQ(f.h.calls("dispatch"), 0);
  EXPECT_FALSE(f.store->buildAccelerator().isBuildAcceleratorForegroundOperationActive("/w/p"));

  // Not wanted for the project: the Start goes on with the accelerator off.
  f.store->buildAccelerator().buildAcceleratorProjectOverrides.set({{"/w/p", "off"}});
  f.h.script("dispatch", {"exit:0"});
  f.start();
  ASSERT_TRUE(f.h.runUntil([&] { return !f.results.empty(); }));
  EXPECT_EQ(valueAfter(f.h.arguments("dispatch", 1), "--build-accelerator"), "off");
}

}  // namespace
}  // namespace velmora::mac
