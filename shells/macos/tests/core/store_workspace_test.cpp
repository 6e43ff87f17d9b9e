// The store's project-workspace settings on the fake engine and the manual main actor: after a
// discovery the Lightweight IDE mode of each project is applied once where the wanted and known
// states differ, the Minimal UI Theme's equal requests join one run and stale ones are dropped, the
// agent guidance is synchronised and read back with one queued re-run; the main window's dry-run
// switch and an excluded root keep everything away from a project.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;
using Origin = AppStoreAutomaticProjectMutationPolicy::Origin;
using Args = std::vector<std::string>;

const std::string kIDE = "/opt/Studio.app";
const std::string kTheme =
    R"({"supports_configuration":true,"inspection_available":true,"managed_block_present":false,)"
    R"("effective_enabled":false,"web_resources_pending":false})";

testing::DiscoveryEntryJSON project(const std::string& id, const std::string& root) {
  testing::DiscoveryEntryJSON p;
  p.id = id;
  p.root = root;
  p.ideAppPath = kIDE;
  p.minimalUITheme = kTheme;
  return p;
}

// A polling store that discovered these projects; the exclusion variable names `excluded` (an
// empty or unreadable list would stop every automatic change).
AppStore& discover(StoreHarness& h, const std::vector<testing::DiscoveryEntryJSON>& projects,
                   const std::string& excluded = "/w/excluded") {
  std::vector<std::string> entries;
  for (const auto& p : projects) entries.push_back(testing::discoveryEntryJSON(p));
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-ides", testing::discoverySnapshotJSON(entries));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  // The background guidance sync confirms its rule quietly unless a test says otherwise.
  if (!std::filesystem::exists(h.scripts / "inspect-application-agents-guidance"))
    h.script("inspect-application-agents-guidance",
             {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
  // So does the inspection pass, which reads the mode back.
  if (!std::filesystem::exists(h.scripts / "inspect-lightweight-ide"))
    h.script("inspect-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true,
                                                                                    {{"requested_enabled", ""},
                                                                                     {"changed", "false"}})});
  auto dependencies = h.dependencies();
  dependencies.environment["VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS"] = excluded;
  auto& store = h.make(std::move(dependencies));
  store.startProcessPolling(projects.front().root, "Server");
  EXPECT_TRUE(h.runUntilAdvancing([&] { return store.discovery().projectsIDEs().size() == projects.size(); }, 1s));
  return store;
}

IdeDiscoveryEntry entryOf(AppStore& store, const std::string& id) {
  for (const auto& e : store.discovery().projectsIDEs())
    if (e.id() == id) return e;
  ADD_FAILURE() << "no entry " << id;
  return testing::ide(id, "/w/" + id, "Server", {"Server"});
}

TEST(StoreLightweightIDE, DiscoveryAppliesTheDefaultOnceAndNeverToAnExcludedRoot) {
  StoreHarness h;
  h.script("set-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true)});
  auto& store = discover(h, {project("p", "/w/p"), project("x", "/w/x")}, "/w/x");
  ASSERT_TRUE(h.runUntil([&] { return store.lightweightIDE().lightweightIDEAppliedValues().contains("/w/p"); }));
  EXPECT_EQ(h.arguments("set-lightweight-ide", 1),
            (Args{"set-lightweight-ide", "--pretty", "--project-root", "/w/p", "--ide-app-path", kIDE, "--enabled",
                  "on"}));
  EXPECT_TRUE(store.lightweightIDE().isLightweightIDEEnabled(entryOf(store, "p")));
  EXPECT_EQ(store.lightweightIDE().lightweightIDEUpdateMessage(entryOf(store, "p")), std::nullopt);
  EXPECT_TRUE(store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty());
  // Later discoveries find it applied; the excluded root is never touched.
  store.lightweightIDE().scheduleLightweightIDEReconciliation(store.discovery().projectsIDEs());
  h.advance(30s);
  h.settle();
  EXPECT_EQ(h.calls("set-lightweight-ide"), 1);
}

TEST(StoreLightweightIDE, TheMainWindowsDryRunSwitchStopsAutomaticUpdates) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  store.lightweightIDE().scheduleLightweightIDEReconciliation(store.discovery().projectsIDEs());
  h.settle();
  EXPECT_EQ(h.calls("set-lightweight-ide"), 0);
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 0);
}

TEST(StoreLightweightIDE, AFailureIsShownAndARejectedReportIsAFailure) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  const auto p = entryOf(store, "p");
  // Another project's report is not a confirmation.
  h.script("set-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("/w/other", true)}, 1);
  h.script("set-lightweight-ide", {"err:subcommand `set-lightweight-ide` is not wired to its feature yet", "exit:1"},
           2);
  store.lightweightIDE().scheduleLightweightIDEUpdate(p, true, false, true, false);
  ASSERT_TRUE(h.runUntil([&] { return store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty(); }));
  EXPECT_EQ(store.statusText(), "Lightweight IDE update failed");
  EXPECT_EQ(store.lightweightIDE().lightweightIDEUpdateMessage(p),
            "Some Lightweight IDE optimizations are not active.\n\n\u2022 Lightweight IDE profile updated.");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Lightweight IDE update failed");
  EXPECT_FALSE(
      store.lightweightIDE().lightweightIDEAttemptedValues().contains("/w/p"));  // so the next discovery tries again

  store.lightweightIDE().scheduleLightweightIDEUpdate(p, true, false, false, false);
  ASSERT_TRUE(h.runUntil([&] {
    return h.calls("set-lightweight-ide") == 2 && store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty();
  }));
  EXPECT_EQ(store.lightweightIDE().lightweightIDEUpdateMessage(p),
            "Some Lightweight IDE optimizations are not active.\n\n\u2022 subcommand `set-lightweight-ide` is not "
            "wired to its feature yet");
}

// An automatic update that failed is not sent again by each later discovery while the wanted state
// and the IDE stay the same; the user's switch tries it again.
TEST(StoreLightweightIDE, AnAutomaticFailureWaitsForAChangeBeforeItIsTriedAgain) {
  StoreHarness h;
  h.script("set-lightweight-ide", {"err:inspection profiles are missing", "exit:1"});
  auto& store = discover(h, {project("p", "/w/p"), project("x", "/w/x")}, "/w/x");
  ASSERT_TRUE(h.runUntil([&] { return store.statusText() == "Lightweight IDE update failed"; }));
  EXPECT_FALSE(store.serverActionSafetyAlert());
  for (int pass = 0; pass < 3; ++pass) {
    h.advance(30s);
    h.settle();
  }
  store.lightweightIDE().scheduleLightweightIDEReconciliation(store.discovery().projectsIDEs());
  h.settle();
  EXPECT_EQ(h.calls("set-lightweight-ide"), 1);
  store.lightweightIDE().setLightweightIDEEnabled(true, entryOf(store, "p"), false);
  ASSERT_TRUE(h.runUntil([&] {
    return h.calls("set-lightweight-ide") == 2 && store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty();
  }));
}

TEST(StoreLightweightIDE, ASwitchBackWhileAnUpdateRunsLeavesTheNewerUpdateAlone) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  const auto p = entryOf(store, "p");
  h.script("set-lightweight-ide", {"sleep:2000", "out:" + testing::lightweightIDEReportJSON("/w/p", false)}, 1);
  h.script("set-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("/w/p", true)}, 2);
  store.lightweightIDE().setLightweightIDEEnabled(false, p, false);
  EXPECT_EQ(store.lightweightIDE().lightweightIDEProjectOverrides(),
            (std::map<std::string, std::string>{{"/w/p", "off"}}));
  EXPECT_EQ(store.lightweightIDE().lightweightIDEUpdateMessage(p),
            "Some Lightweight IDE settings could not be restored.\n\n\u2022 The "
            "requested profile is being applied and verified.");
  ASSERT_TRUE(h.runUntil([&] { return h.calls("set-lightweight-ide") == 1; }));
  // Back to the default: no override, the first update cancelled, its late end stale.
  store.lightweightIDE().setLightweightIDEEnabled(true, p, false);
  EXPECT_TRUE(store.lightweightIDE().lightweightIDEProjectOverrides().empty());
  ASSERT_TRUE(h.runUntil([&] { return store.lightweightIDE().lightweightIDEAppliedValues().contains("/w/p"); }));
  h.settle();
  EXPECT_EQ(h.calls("set-lightweight-ide"), 2);
  EXPECT_TRUE(store.lightweightIDE().isLightweightIDEEnabled(p));
  EXPECT_EQ(store.statusText(), "Lightweight IDE enabled");
  EXPECT_TRUE(store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty());
  EXPECT_FALSE(store.lightweightIDE().blockPendingLightweightIDEUpdateBeforeOpen(p, "Open IDE"));
}

TEST(StoreLightweightIDE, TheInspectionPassCorrectsWhatASettledProjectReallyHas) {
  StoreHarness h;
  h.script("set-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true)});
  auto& store = discover(h, {project("p", "/w/p"), project("q", "/w/q")});
  ASSERT_TRUE(h.runUntil([&] {
    return store.lightweightIDE().lightweightIDEAppliedValues().size() == 2 &&
           !store.lightweightIDE().hasLightweightIDEInspection();
  }));
  // Every inspection now answers for "/w/p": "/w/p" is confirmed, "/w/q" is not what the app believed.
  h.script("inspect-lightweight-ide", {"out:" + testing::lightweightIDEReportJSON("/w/p", true,
                                                                                  {{"requested_enabled", ""},
                                                                                   {"changed", "false"}})});
  const auto pass = [&] {
    store.lightweightIDE().scheduleLightweightIDEInspections(
        store.discovery().projectsIDEs(), store.discovery().ideMembershipGeneration(),
        store.discovery().ideMembershipRevision(), store.discovery().ideDiscoverySignature(),
        store.discovery().completedCompleteIDEMembershipPassSerial());
  };
  // A discovery that moves the fence meanwhile ends a pass early; the next one reads again.
  for (int attempt = 0; attempt < 5 && store.lightweightIDE().lightweightIDEAppliedValues().contains("/w/q");
       ++attempt) {
    pass();
    ASSERT_TRUE(h.runUntil([&] { return !store.lightweightIDE().hasLightweightIDEInspection(); }));
  }
  EXPECT_TRUE(store.lightweightIDE().isLightweightIDEEnabled(entryOf(store, "p")));
  EXPECT_FALSE(store.lightweightIDE().lightweightIDEAppliedValues().contains("/w/q"));
  EXPECT_FALSE(store.lightweightIDE().lightweightIDEAttemptedValues().contains("/w/q"));
  EXPECT_EQ(store.lightweightIDE().lightweightIDEUpdateMessage(entryOf(store, "q")),
            "Some Lightweight IDE optimizations are not active.\n\n\u2022 Lightweight IDE profile updated.");
  const auto args = h.arguments("inspect-lightweight-ide", h.calls("inspect-lightweight-ide"));
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "inspect-lightweight-ide");
  EXPECT_EQ(args[5], kIDE);

  // A stale fence starts nothing; a cancelled pass forgets every epoch and its late answer is dropped.
  store.lightweightIDE().scheduleLightweightIDEInspections(
      store.discovery().projectsIDEs(), store.discovery().ideMembershipGeneration() + 1,
      store.discovery().ideMembershipRevision(), store.discovery().ideDiscoverySignature(),
      store.discovery().completedCompleteIDEMembershipPassSerial());
  EXPECT_FALSE(store.lightweightIDE().hasLightweightIDEInspection());
  h.script("inspect-lightweight-ide", {"sleep:2000", "out:" + testing::lightweightIDEReportJSON("/w/x", false)});
  const int before = h.calls("inspect-lightweight-ide");
  // As above, a discovery may end a pass before its first run: then the next pass is the one cancelled.
  bool running = false;
  for (int attempt = 0; attempt < 5 && !running; ++attempt) {
    pass();
    if (!store.lightweightIDE().hasLightweightIDEInspection()) break;
    ASSERT_TRUE(h.runUntil([&] {
      return h.calls("inspect-lightweight-ide") > before || !store.lightweightIDE().hasLightweightIDEInspection();
    }));
    running = h.calls("inspect-lightweight-ide") > before;
  }
  if (running) {
    store.lightweightIDE().cancelLightweightIDEInspection();
    EXPECT_FALSE(store.lightweightIDE().hasLightweightIDEInspection());
    h.settle();
  }
  EXPECT_TRUE(store.lightweightIDE().isLightweightIDEEnabled(entryOf(store, "p")));
}

// Runs one reconciliation as a task of its own and keeps its outcome.
Async<void> reconcileInto(AppStore* store, TaskHandle task, std::optional<EngineResult<MinimalUIThemeReport>>* out,
                          std::string root, bool enabled, bool dryRun) {
  auto reconciliation = store->minimalUITheme().reconcileMinimalUITheme(task, root, enabled, dryRun,
                                                                        Origin::explicitAction, std::nullopt);
  *out = co_await reconciliation;
}

TEST(StoreMinimalUITheme, EqualRequestsJoinOneRunAndAnotherWaitsForIt) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  h.script("set-minimal-ui-theme", {"sleep:300", "out:" + testing::minimalUIThemeReportJSON("/w/p", true, true)}, 1);
  h.script("set-minimal-ui-theme", {"out:" + testing::minimalUIThemeReportJSON("/w/p", true, false)}, 2);
  std::optional<EngineResult<MinimalUIThemeReport>> first, second, real;
  AppStore* s = &store;
  startTask(h.actor, [=, &first](TaskHandle t) { return reconcileInto(s, t, &first, "/w/p", true, true); });
  startTask(h.actor, [=, &second](TaskHandle t) { return reconcileInto(s, t, &second, "/w/p/", true, true); });
  startTask(h.actor, [=, &real](TaskHandle t) { return reconcileInto(s, t, &real, "/w/p", true, false); });
  ASSERT_TRUE(h.runUntil([&] { return h.calls("set-minimal-ui-theme") >= 1; }));
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeUpdatingProjectKeys().contains("/w/p"));
  EXPECT_EQ(store.minimalUITheme().minimalUIThemeMessages().at("/w/p"), "Checking the Minimal UI Theme change\u2026");
  ASSERT_TRUE(h.runUntil([&] { return first && second && real; }));
  ASSERT_TRUE(*first && *second && *real);
  EXPECT_EQ(**first, **second);
  EXPECT_TRUE((*real)->changed && !(*real)->dryRun);
  // Two dry runs shared one engine run; the real one ran after it.
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 2);
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 2),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/w/p", "--enabled", "on"}));
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeStates().at("/w/p").effectiveEnabled);
  EXPECT_EQ(store.minimalUITheme().minimalUIThemeMessages().at("/w/p"), "Minimal UI Theme applied.");
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeUpdatingProjectKeys().empty());
}

TEST(StoreMinimalUITheme, ReportsThatDoNotAnswerTheRequestFail) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  const struct {
    testing::JSONFields changes;
    std::string message;
  } cases[] = {
      {{{"requested_enabled", ""}}, "The helper returned a mismatched Minimal UI Theme report."},
      {{{"project_root", R"("/w/q")"}}, "The helper returned a mismatched Minimal UI Theme report."},
      {{{"supports_configuration", "false"}}, "Minimal UI Theme is no longer available for this PolicyCenter project."},
      {{{"inspection_available", "false"}}, "The Minimal UI Theme source could not be inspected safely."},
      {{{"web_resources_pending", "true"}},
       "The helper did not confirm the requested Minimal UI Theme and Web Resources state."},
  };
  int call = 0;
  for (const auto& c : cases) {
    h.script("set-minimal-ui-theme", {"out:" + testing::minimalUIThemeReportJSON("/w/p", true, false, c.changes)},
             ++call);
    std::optional<EngineResult<MinimalUIThemeReport>> out;
    AppStore* s = &store;
    startTask(h.actor, [=, &out](TaskHandle t) { return reconcileInto(s, t, &out, "/w/p", true, false); });
    ASSERT_TRUE(h.runUntil([&] { return out.has_value(); }));
    ASSERT_FALSE(*out);
    EXPECT_EQ(describe(out->error()), c.message);
  }
  std::optional<EngineResult<MinimalUIThemeReport>> empty;
  AppStore* s = &store;
  startTask(h.actor, [=, &empty](TaskHandle t) { return reconcileInto(s, t, &empty, " ", true, false); });
  ASSERT_TRUE(h.runUntil([&] { return empty.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<CancellationError>(empty->error()));  // not a project that may change
}

TEST(StoreMinimalUITheme, DiscoveryReconcilesEachChangedProjectOnceAndOnlyWhenQuiet) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p"), project("x", "/w/x"), project("q", "/w/q")}, "/w/x");
  h.defaults->set("dryRun", false);
  h.script("set-minimal-ui-theme", {"err:subcommand `set-minimal-ui-theme` is not wired to its feature yet", "exit:1"});
  store.ideSessions().closingIDEKeys.set({"/w/q"});  // a project at work is held back until it is quiet
  const auto entries = store.discovery().projectsIDEs();
  store.minimalUITheme().reconcileMinimalUIThemesFromFreshDiscovery(entries, false);  // no fresh engine authority
  h.settle();
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 0);
  store.minimalUITheme().reconcileMinimalUIThemesFromFreshDiscovery(entries, true);
  ASSERT_TRUE(h.runUntil([&] { return store.minimalUITheme().minimalUIThemeErrorMessages().contains("/w/p"); }));
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 1);
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 1)[3], "/w/p");
  EXPECT_EQ(store.minimalUITheme().minimalUIThemeMessages().at("/w/p"),
            store.minimalUITheme().minimalUIThemeErrorMessages().at("/w/p"));
  EXPECT_NE(store.minimalUITheme().minimalUIThemeErrorMessages().at("/w/p").find("not wired"), std::string::npos)
      << store.minimalUITheme().minimalUIThemeErrorMessages().at("/w/p");
  // Automatic work shows no alert; the same state and wish are not tried again.
  EXPECT_FALSE(store.serverActionSafetyAlert());
  store.minimalUITheme().reconcileMinimalUIThemesFromFreshDiscovery(entries, true);
  h.settle();
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 1);
  // Once the project is quiet again it is reconciled.
  store.ideSessions().closingIDEKeys.set({});
  store.minimalUITheme().reconcileMinimalUIThemesFromFreshDiscovery(entries, true);
  ASSERT_TRUE(h.runUntil([&] { return store.minimalUITheme().minimalUIThemeErrorMessages().contains("/w/q"); }));
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 2);
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 2)[3], "/w/q");
}

// With both switches on by default, a discovery starts the Lightweight IDE update first, and the
// theme change it then finds held back runs once that update ends, not at the next discovery.
TEST(StoreMinimalUITheme, AChangeHeldBackByTheLightweightIDEUpdateRunsOnceItEnds) {
  StoreHarness h;
  h.script("set-lightweight-ide", {"sleep:500", "out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true)});
  h.answer("set-minimal-ui-theme", testing::minimalUIThemeReportJSON("/w/p", true, false));
  auto& store = discover(h, {project("p", "/w/p"), project("x", "/w/x")}, "/w/x");
  ASSERT_TRUE(h.runUntil([&] { return store.lightweightIDE().lightweightIDEUpdatingProjectKeys().contains("/w/p"); }));
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 0);
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    return h.calls("set-minimal-ui-theme") == 1 && store.minimalUITheme().minimalUIThemeUpdatingProjectKeys().empty() &&
           store.minimalUITheme().minimalUIThemeMessages().contains("/w/p");
  }));
  EXPECT_TRUE(store.lightweightIDE().lightweightIDEAppliedValues().at("/w/p"));
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 1),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/w/p", "--enabled", "on"}));
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeStates().at("/w/p").effectiveEnabled);
  // Tried once; the excluded root never.
  h.advance(30s);
  h.settle();
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 1);
}

TEST(StoreMinimalUITheme, TheNewestSwitchWinsAndTheOlderEndsSilently) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  const auto p = entryOf(store, "p");
  h.script("set-minimal-ui-theme", {"out:" + testing::minimalUIThemeReportJSON("/w/p", false, true)});
  store.minimalUITheme().setMinimalUIThemeEnabled(true, p, true);
  store.minimalUITheme().setMinimalUIThemeEnabled(false, p, true);
  ASSERT_TRUE(h.runUntil([&] { return store.statusText() == "Minimal UI Theme plan completed"; }));
  h.settle();
  EXPECT_EQ(h.calls("set-minimal-ui-theme"), 1);
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 1),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/w/p", "--enabled", "off", "--dry-run"}));
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeProjectOverrides().empty());  // a dry run stores nothing
  EXPECT_FALSE(store.minimalUITheme().minimalUIThemeErrorMessages().contains("/w/p"));
  // A real switch to the default's opposite stores it; back to the default removes it.
  h.script("set-minimal-ui-theme", {"out:" + testing::minimalUIThemeReportJSON("/w/p", false, false)});
  store.minimalUITheme().setMinimalUIThemeEnabled(false, p, false);
  EXPECT_EQ(store.minimalUITheme().minimalUIThemeProjectOverrides(),
            (std::map<std::string, std::string>{{"/w/p", "off"}}));
  ASSERT_TRUE(h.runUntil([&] {
    return h.calls("set-minimal-ui-theme") == 2 && store.minimalUITheme().minimalUIThemeUpdatingProjectKeys().empty();
  }));
  EXPECT_FALSE(store.minimalUITheme().isMinimalUIThemeEnabled(p));
}

TEST(StoreMinimalUITheme, AServerStartSettlesTheThemeFirstAndAFailureEndsIt) {
  std::vector<std::string> results;  // outlives the store, whose end settles the start still waiting
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto& store = discover(h, {project("p", "/w/p")});
  const auto start = [&] {
    OverviewServerActionRequest request;
    request.executionCompletion = [&](const OverviewServerActionDispatchResult& result) {
      results.push_back(result.kind() == OverviewServerActionDispatchResult::Kind::rejected ? result.message()
                                                                                             : "accepted");
    };
    return store.serverLifecycle().runOverviewServerAction(OverviewServerAction::start, entryOf(store, "p"),
                                                           std::move(request));
  };
  h.script("set-minimal-ui-theme", {"err:subcommand `set-minimal-ui-theme` is not wired to its feature yet", "exit:1"},
           1);
  start();
  ASSERT_TRUE(h.runUntil([&] { return results.size() == 1; }));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Minimal UI Theme failed");
  EXPECT_EQ(results.front(), store.serverActionSafetyAlert()->message);
  EXPECT_EQ(h.calls("dispatch"), 0);

  h.script("set-minimal-ui-theme", {"out:" + testing::minimalUIThemeReportJSON("/w/p", true, false)}, 2);
  h.script("dispatch", {"exit:0"});
  store.serverActionSafetyAlert.set(std::nullopt);
  start();
  ASSERT_TRUE(h.runUntil([&] { return h.calls("dispatch") == 1; }));
  EXPECT_EQ(h.arguments("set-minimal-ui-theme", 2),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/w/p", "--enabled", "on"}));
  EXPECT_TRUE(store.minimalUITheme().minimalUIThemeStates().at("/w/p").effectiveEnabled);
}

TEST(StoreAgentGuidance, SyncThenReadBackWithOneQueuedRerun) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  h.script("inspect-application-agents-guidance",
           {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
  auto& store = discover(h, {project("p", "/w/p")});
  ASSERT_TRUE(
      h.runUntil([&] { return store.buildAccelerator().buildAcceleratorGuidanceAppliedValues().contains("/w/p"); }));
  EXPECT_EQ(h.arguments("sync-application-agents-guidance", 1),
            (Args{"sync-application-agents-guidance", "--pretty", "--project-root", "/w/p", "--application-name",
                  "Server", "--ide-app-path", kIDE, "--build-accelerator-default-enabled", "on"}));
  EXPECT_EQ(h.arguments("inspect-application-agents-guidance", 1)[0], "inspect-application-agents-guidance");
  ASSERT_TRUE(h.runUntil([&] { return !store.agentGuidance().isApplicationAgentsGuidanceSyncPending("/w/p"); }));
  h.settle();

  // Three forced requests while one sync runs give that sync and exactly one re-run.
  const int before = h.calls("sync-application-agents-guidance");
  h.script("sync-application-agents-guidance", {"sleep:400", "exit:0"});
  const auto p = entryOf(store, "p");
  for (int i = 0; i < 3; ++i) store.agentGuidance().scheduleApplicationAgentsGuidanceSync(p, true);
  EXPECT_TRUE(store.agentGuidance().isApplicationAgentsGuidanceSyncPending("/w/p"));
  ASSERT_TRUE(h.runUntil([&] { return h.calls("sync-application-agents-guidance") == before + 2; }));
  h.settle();
  h.settle();
  EXPECT_EQ(h.calls("sync-application-agents-guidance"), before + 2);
  EXPECT_FALSE(store.agentGuidance().isApplicationAgentsGuidanceSyncPending("/w/p"));
}

// The discovery's Lightweight IDE update holds the project when the pass asks for the sync: the
// sync runs once that update ends, without waiting for another discovery. Later passes with the
// same inputs and the rule still confirmed run none; a forced request does.
TEST(StoreAgentGuidance, ABusyProjectsSyncRunsOnceQuietAndAnUnchangedOneSettles) {
  StoreHarness h;
  h.script("set-lightweight-ide", {"sleep:500", "out:" + testing::lightweightIDEReportJSON("@PROJECT_ROOT@", true)});
  auto& store = discover(h, {project("p", "/w/p"), project("x", "/w/x")}, "/w/x");
  ASSERT_TRUE(h.runUntil([&] { return store.lightweightIDE().lightweightIDEUpdatingProjectKeys().contains("/w/p"); }));
  EXPECT_EQ(h.calls("sync-application-agents-guidance"), 0);
  ASSERT_TRUE(h.runUntilAdvancing(
      [&] { return store.buildAccelerator().buildAcceleratorGuidanceAppliedValues().contains("/w/p"); }));
  EXPECT_FALSE(store.lightweightIDE().lightweightIDEUpdatingProjectKeys().contains("/w/p"));
  EXPECT_EQ(h.calls("sync-application-agents-guidance"), 1);
  for (int pass = 0; pass < 3; ++pass) {
    h.advance(30s);
    h.settle();
  }
  store.agentGuidance().scheduleApplicationAgentsGuidanceSync(entryOf(store, "p"));
  h.settle();
  EXPECT_EQ(h.calls("sync-application-agents-guidance"), 1);
  for (int call = 1; call <= h.calls("set-lightweight-ide"); ++call)
    EXPECT_EQ(h.arguments("set-lightweight-ide", call)[3], "/w/p");
  store.agentGuidance().scheduleApplicationAgentsGuidanceSync(entryOf(store, "p"), true);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("sync-application-agents-guidance") == 2; }));
}

TEST(StoreAgentGuidance, FailuresAndAMissingIDELeaveTheRuleUnconfirmed) {
  StoreHarness h;
  h.defaults->set("dryRun", true);
  auto withoutIDE = project("n", "/w/n");
  withoutIDE.ideAppPath.reset();
  h.script("inspect-application-agents-guidance",
           {"out:" + testing::agentsGuidanceCatalogJSON("/w/elsewhere", "Server", true)});
  auto& store = discover(h, {project("p", "/w/p"), withoutIDE});
  ASSERT_TRUE(h.runUntil([&] { return store.buildAccelerator().buildAcceleratorMessages().contains("/w/p"); }));
  EXPECT_NE(store.buildAccelerator().buildAcceleratorMessages().at("/w/p").find(
                "Engine returned AI-agent guidance for a different project/Application or omitted the managed Build "
                "Accelerator rule."),
            std::string::npos);
  EXPECT_NE(store.buildAccelerator().buildAcceleratorMessages().at("/w/n").find(
                "Build Accelerator AI guidance is not active: select an IntelliJ IDE application."),
            std::string::npos);
  for (int call = 1; call <= h.calls("sync-application-agents-guidance"); ++call)
    EXPECT_EQ(h.arguments("sync-application-agents-guidance", call)[3], "/w/p");
  EXPECT_TRUE(store.buildAccelerator().buildAcceleratorGuidanceAppliedValues().empty());

  h.script("sync-application-agents-guidance", {"err:refused", "exit:1"});
  store.agentGuidance().scheduleApplicationAgentsGuidanceSync(entryOf(store, "p"));
  ASSERT_TRUE(h.runUntil([&] { return store.statusText() == "Project guidance sync failed"; }));
  EXPECT_EQ(store.output(),
            "Project guidance sync failed. The project's AGENTS.md may still reference an older Application or JDK.");
}

}  // namespace
}  // namespace velmora::mac
