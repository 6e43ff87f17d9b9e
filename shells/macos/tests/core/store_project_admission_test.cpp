// A new project root admitted into a monitored workspace over the fake engine: the exact
// discovery's refusals with the workspace's error line, an admission the discovery state overtook,
// and the background discovery a received clone falls back to when it could not be admitted.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::StoreHarness;
using testing::discoveryEntryJSON;
using testing::discoverySnapshotJSON;

struct Workspace {
  StoreHarness h;
  std::string root = (h.home.path() / "Velmora Clones/shop").string();
  Workspace() {
    fs::create_directories(root);
    EXPECT_TRUE(h.makePollingProject("/w/p", discoveryEntryJSON("p", "/w/p")));
    // The first passes' runs land; from here the clock moves only when a test moves it.
    h.settle();
  }
  AppStore& store() { return *h.store; }
  // The engine finds the new project from now on, beside the one it knew.
  void discoversBoth() {
    h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("p", "/w/p"), discoveryEntryJSON("shop", root)}));
  }
  Async<bool> integrate(TaskHandle task) { return store().discovery().integrateProjectImmediately(std::move(task), root); }
  // Runs one admission that needs no pause to its end; its answer.
  bool admit() {
    std::optional<bool> answer;
    auto task = startTask(h.actor, [&](TaskHandle t) -> Async<void> { answer = co_await integrate(std::move(t)); });
    EXPECT_TRUE(h.runUntil([&] { return answer.has_value(); }));
    return answer.value_or(false);
  }
};

TEST(StoreProjectAdmission, OnlyOneAuthoritativeCompleteRowIsAdmitted) {
  const struct {
    const char* name;
    bool complete;
    bool twoRows;
    std::string message;
  } cases[] = {
      {"truncated", false, false, "Exact IDE discovery could not prove complete coverage for the project."},
      {"two rows", true, true, "Exact IDE discovery did not return one authoritative project row."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::vector<std::string> rows{discoveryEntryJSON("shop", w.root)};
    if (c.twoRows) rows.push_back(discoveryEntryJSON("p", "/w/p"));
    w.h.answer("discover-ides", discoverySnapshotJSON(rows, c.complete));
    std::optional<bool> answer;
    auto task = startTask(w.h.actor, [&](TaskHandle t) -> Async<void> { answer = co_await w.integrate(std::move(t)); });
    // The first attempt's refusal, before the clock moves on to the next attempt.
    EXPECT_TRUE(w.h.runUntil([&] { return w.store().processScanError() == c.message; }))
        << w.store().processScanError().value_or("");
    task->cancel();
    EXPECT_TRUE(w.h.runUntilAdvancing([&] { return answer.has_value(); }));
  }
  Workspace w;
  w.h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("shop", w.root)}));
  EXPECT_TRUE(w.admit());
  EXPECT_TRUE(w.store().discovery().projectIsPublished(w.root));
  EXPECT_FALSE(w.store().processScanError());
  // Already published: admitted again without the engine.
  const int before = w.h.calls("discover-ides");
  EXPECT_TRUE(w.admit());
  EXPECT_EQ(w.h.calls("discover-ides"), before);
}

// The admitted row is a change of membership: the revision moves on once (the enrichment runs
// again for it) and the project's agent guidance is synced. An admission of a published project
// changes nothing. Automatic project changes are allowed here and the projects have an IDE outside
// the temporary folders (which are never changed automatically), so a guidance sync reaches the
// engine.
TEST(StoreProjectAdmission, AnAdmittedRowMovesTheMembershipOnAndSyncsItsGuidance) {
  StoreHarness h;
  const std::string root = "/w/shop";
  const auto withIDE = [](const std::string& id, const std::string& projectRoot) {
    testing::DiscoveryEntryJSON entry;
    entry.id = id;
    entry.root = projectRoot;
    entry.ideAppPath = "/opt/Studio.app";
    entry.minimalUITheme =
        R"({"supports_configuration":true,"inspection_available":true,"managed_block_present":false,)"
        R"("effective_enabled":false,"web_resources_pending":false})";
    return discoveryEntryJSON(entry);
  };
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-ides", discoverySnapshotJSON({withIDE("p", "/w/p")}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.script("inspect-application-agents-guidance",
           {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
  h.script("inspect-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true,
                                                                                  {{"requested_enabled", ""},
                                                                                   {"changed", "false"}})});
  auto dependencies = h.dependencies();
  dependencies.environment["VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS"] = "/w/excluded";
  auto& store = h.make(std::move(dependencies));
  store.startProcessPolling("/w/p", "Server");
  ASSERT_TRUE(
      h.runUntilAdvancing([&] { return store.discovery().projectsIDEs().size() == 1; }, std::chrono::seconds(1)));
  h.settle();

  const auto guidanceSyncsOfShop = [&] {
    int found = 0;
    for (int call = 1; call <= h.calls("sync-application-agents-guidance"); ++call) {
      const auto args = h.arguments("sync-application-agents-guidance", call);
      found += std::ranges::find(args, root) != args.end() ? 1 : 0;
    }
    return found;
  };
  const auto admit = [&] {
    std::optional<bool> answer;
    auto task = startTask(h.actor, [&](TaskHandle t) -> Async<void> {
      answer = co_await store.discovery().integrateProjectImmediately(std::move(t), root);
    });
    EXPECT_TRUE(h.runUntil([&] { return answer.has_value(); }));
    return answer.value_or(false);
  };
  ASSERT_EQ(guidanceSyncsOfShop(), 0);
  const auto revision = store.discovery().ideMembershipRevision();
  h.answer("discover-ides", discoverySnapshotJSON({withIDE("shop", root)}));
  ASSERT_TRUE(admit());
  EXPECT_EQ(store.discovery().ideMembershipRevision(), revision + 1);
  EXPECT_TRUE(h.runUntilAdvancing([&] { return guidanceSyncsOfShop() >= 1; }));

  h.settle();
  const auto syncs = guidanceSyncsOfShop();
  EXPECT_TRUE(admit());
  h.settle();
  EXPECT_EQ(store.discovery().ideMembershipRevision(), revision + 1);
  EXPECT_EQ(guidanceSyncsOfShop(), syncs);
}

TEST(StoreProjectAdmission, AnEmptyRootOrAStoppedMonitoringAdmitsNothing) {
  Workspace w;
  std::optional<std::expected<void, EngineCallError>> result;
  auto task = startTask(w.h.actor, [&](TaskHandle t) -> Async<void> {
    result = co_await w.store().discovery().admitProjectImmediately(std::move(t), "  ");
  });
  ASSERT_TRUE(w.h.runUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(describe(result->error()), "Project root is empty.");

  // Monitoring stopped: the admission is overtaken, not failed, and leaves no error line.
  w.store().stopProcessPolling();
  const int before = w.h.calls("discover-ides");
  EXPECT_FALSE(w.admit());
  EXPECT_FALSE(w.store().processScanError());
  EXPECT_EQ(w.h.calls("discover-ides"), before);
}

TEST(StoreProjectAdmission, AReceivedCloneThatWasNotAdmittedJoinsThroughTheBackgroundDiscovery) {
  Workspace w;
  auto& store = w.store();
  auto& discovery = store.discovery();
  for (const std::optional<std::string>& ignored : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    discovery.startBestEffortAccountCloneIDEDiscovery("req-0", ignored);
    EXPECT_FALSE(discovery.hasAccountCloneIDEDiscovery("req-0"));
  }
  w.discoversBoth();
  // A second start for the same request replaces the first; the replaced run leaves the newer
  // one's entries alone.
  discovery.startBestEffortAccountCloneIDEDiscovery("req-1", w.root);
  discovery.startBestEffortAccountCloneIDEDiscovery("req-1", w.root);
  ASSERT_TRUE(discovery.hasAccountCloneIDEDiscovery("req-1"));
  // Its own refresh brings the project in, with no pass of the monitoring's in between.
  ASSERT_TRUE(w.h.runUntil([&] { return discovery.projectIsPublished(w.root) && !discovery.hasAccountCloneIDEDiscovery("req-1"); }));
}

TEST(StoreProjectAdmission, TheBackgroundDiscoveryWaitsForARunningPassInsteadOfStartingAnother) {
  Workspace w;
  auto& store = w.store();
  auto& discovery = store.discovery();
  const auto report = w.h.home.path() / "slow-discovery.json";
  testing::writeFile(report, discoverySnapshotJSON({discoveryEntryJSON("p", "/w/p"), discoveryEntryJSON("shop", w.root)}) + "\n");
  w.h.script("discover-ides", {"sleep:1500", "out-file:" + report.string()});
  const int before = w.h.calls("discover-ides");
  discovery.startBestEffortAccountCloneIDEDiscovery("req-1", w.root);
  ASSERT_TRUE(w.h.runUntil([&] { return w.h.calls("discover-ides") == before + 1; }));
  // Another clone's discovery while that refresh runs: it looks again every quarter second.
  discovery.startBestEffortAccountCloneIDEDiscovery("req-2", w.root);
  for (int i = 0; i < 3; ++i) {
    w.h.advance(std::chrono::milliseconds(250));
    w.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  // A refresh of its own would have failed on the busy discovery and said so.
  EXPECT_FALSE(store.processScanError()) << store.processScanError().value_or("");
  EXPECT_TRUE(discovery.hasAccountCloneIDEDiscovery("req-2"));
  ASSERT_TRUE(w.h.runUntilAdvancing([&] {
    return !discovery.hasAccountCloneIDEDiscovery("req-1") && !discovery.hasAccountCloneIDEDiscovery("req-2");
  }));
  EXPECT_TRUE(discovery.projectIsPublished(w.root));
}

TEST(StoreProjectAdmission, TheBackgroundDiscoveryGivesUpAfterThreeFailuresWithTheErrorLine) {
  Workspace w;
  auto& store = w.store();
  auto& discovery = store.discovery();
  w.h.fail("discover-ides", "the engine was busy");
  discovery.startBestEffortAccountCloneIDEDiscovery("req-1", w.root);
  // The first refresh fails at once; the next ones follow a quarter second apart.
  ASSERT_TRUE(w.h.runUntil([&] { return store.processScanError().has_value(); }));
  EXPECT_TRUE(discovery.hasAccountCloneIDEDiscovery("req-1"));
  ASSERT_TRUE(w.h.runUntilAdvancing([&] { return !discovery.hasAccountCloneIDEDiscovery("req-1"); }));
  EXPECT_FALSE(discovery.projectIsPublished(w.root));
  ASSERT_TRUE(store.processScanError());
  EXPECT_NE(store.processScanError()->find("the engine was busy"), std::string::npos) << *store.processScanError();
}

}  // namespace
}  // namespace velmora::mac
