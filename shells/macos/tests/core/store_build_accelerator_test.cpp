// The Build Accelerator's app side through the store on the fake engine: the wish and its reading,
// the automatic profile update, the user's switch with its AGENTS.md rule, the Open IDE fences, the
// read-only watches through the observer pool, and what an Open IDE run's report records.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;
using Args = std::vector<std::string>;

const std::string kIDE = "/opt/idea.app";

// A polling store that has discovered "/w/p" (with an IDE) and "/w/q" (without one), the Build
// Accelerator wanted by default, and the background guidance sync confirming the managed rule as on.
// The main window's dry-run switch stays on until a test turns it off, so nothing starts by itself.
struct AcceleratorFixture {
  StoreHarness h;
  AppStore* store = nullptr;
  int base = 0;  // the plan changes the set-up made

  AcceleratorFixture() {
    testing::DiscoveryEntryJSON p;
    p.id = "p";
    p.root = "/w/p";
    p.ideAppPath = kIDE;
    testing::DiscoveryEntryJSON q;
    q.id = "q";
    q.root = "/w/q";
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    h.answer("discover-ides",
             testing::discoverySnapshotJSON({testing::discoveryEntryJSON(p), testing::discoveryEntryJSON(q)}));
    h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
    h.script("inspect-application-agents-guidance",
             {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
    // The confirmed rule carries the plan to the engine once: the broker starts on demand.
    h.script("set-build-accelerator", {"out:" + testing::buildAcceleratorIdleReportJSON(
                                                    "@PROJECT_ROOT@", {{"requested_enabled", "true"}})});
    h.defaults->set("dryRun", true);
    auto dependencies = h.dependencies();
    dependencies.buildAcceleratorAvailable = true;
    store = &h.make(std::move(dependencies));
    store->startProcessPolling("/w/p", "Server");
    // The virtual clock stays put: a moved clock starts the enrichment pass, whose guidance sync
    // would hold a project while a test runs. The first membership pass's sync is over (the second
    // pass finds its inputs unchanged), and so is the update it started.
    EXPECT_TRUE(h.runUntil([&] {
      return store->discovery().projectsIDEs().size() == 2 && store->discovery().isIDEActionable(entry("p")) &&
             store->buildAccelerator().buildAcceleratorAppliedValues().contains("/w/p") &&
             !store->buildAccelerator().isBuildAcceleratorUpdating(entry("p")) &&
             h.calls("inspect-application-agents-guidance") >= 1 &&
             !store->agentGuidance().isApplicationAgentsGuidanceSyncPending("/w/p");
    }));
    base = h.calls("set-build-accelerator");
  }
  IdeDiscoveryEntry entry(const std::string& id) const {
    for (const auto& e : store->discovery().projectsIDEs())
      if (e.id() == id) return e;
    return testing::ide(id, "/w/" + id, "Server", {"Server"});
  }
  std::optional<std::string> message(const std::string& key = "/w/p") const {
    const auto found = store->buildAccelerator().buildAcceleratorMessages().find(key);
    if (found == store->buildAccelerator().buildAcceleratorMessages().end()) return std::nullopt;
    return found->second;
  }
  static std::optional<bool> value(const std::map<std::string, bool>& values, const std::string& key = "/w/p") {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  bool updating(const std::string& key = "/w/p") const {
    return store->buildAccelerator().buildAcceleratorUpdatingProjectKeys().contains(key);
  }
};

TEST(StoreBuildAccelerator, TheWishReadsItsOverrideAsABooleanElseTheDefault) {
  AcceleratorFixture f;
  const auto p = f.entry("p");
  EXPECT_TRUE(f.store->buildAccelerator().isBuildAcceleratorDesiredEnabled(p));  // nothing stored: on
  const struct {
    std::string stored;
    bool byDefault;
    bool desired;
  } cases[] = {{" OFF\n", true, false}, {"Enabled ", false, true}, {"0", true, false},
               {"maybe", true, true},   {"maybe", false, false}};
  for (const auto& c : cases) {
    f.store->buildAccelerator().usesBuildAcceleratorByDefault.set(c.byDefault);
    f.store->buildAccelerator().buildAcceleratorProjectOverrides.set({{"/w/p", c.stored}});
    EXPECT_EQ(f.store->buildAccelerator().isBuildAcceleratorDesiredEnabled(p), c.desired) << c.stored;
  }
  // With the dry-run switch on, the reconciliation starts nothing.
  f.store->buildAccelerator().buildAcceleratorProjectOverrides.set({});
  f.store->buildAccelerator().scheduleBuildAcceleratorReconciliation({p});
  f.h.settle();
  EXPECT_EQ(f.h.calls("set-build-accelerator"), f.base);
}

TEST(StoreBuildAccelerator, TheDefaultSwitch) {
  AcceleratorFixture f;
  f.h.script("set-build-accelerator",
             {"out:" + testing::buildAcceleratorReleasedReportJSON(
                           "@PROJECT_ROOT@", {{"requested_enabled", "false"}, {"dry_run", "true"}})});
  f.store->buildAccelerator().buildAcceleratorProjectOverrides.set({{"/w/q", "on"}});
  // The same value does nothing at all.
  f.h.hooks.clear();
  f.store->buildAccelerator().setUsesBuildAcceleratorByDefault(true, false);
  EXPECT_FALSE(f.h.hooked("scheduleApplicationAgentsGuidanceSync"));
  // A dry run plans the change for the projects without an override and stores nothing.
  f.store->buildAccelerator().setUsesBuildAcceleratorByDefault(false, true);
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls("set-build-accelerator") == f.base + 1 && !f.updating(); }));
  EXPECT_EQ(f.h.arguments("set-build-accelerator", f.base + 1),
            (Args{"set-build-accelerator", "--pretty", "--project-root", "/w/p", "--application-name", "Server",
                  "--ide-app-path", kIDE, "--enabled", "off", "--dry-run"}));
  EXPECT_TRUE(f.store->buildAccelerator().usesBuildAcceleratorByDefault());
  EXPECT_FALSE(f.h.defaults->object("usesBuildAcceleratorByDefault.v1"));
  EXPECT_EQ(f.store->statusText(), "Build Accelerator dry run completed");
  EXPECT_FALSE(f.message());
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()), true);  // as the set-up left it
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorEffectiveValues()), false);
  // For real: stored, and the project with its exact Application is left to its guidance sync.
  f.h.hooks.clear();
  f.store->buildAccelerator().setUsesBuildAcceleratorByDefault(false, false);
  EXPECT_FALSE(f.store->buildAccelerator().usesBuildAcceleratorByDefault());
  EXPECT_EQ(BuildAcceleratorPreference.loadDefault(*f.h.defaults), false);
  EXPECT_TRUE(f.h.hooked("scheduleApplicationAgentsGuidanceSync"));
  f.h.settle();
  EXPECT_EQ(f.h.calls("set-build-accelerator"), f.base + 1);
}

TEST(StoreBuildAccelerator, AConfirmedEnableOfTheOnDemandBrokerClearsTheMessage) {
  AcceleratorFixture f;
  f.h.script("set-build-accelerator",
             {"out:" + testing::buildAcceleratorIdleReportJSON("@PROJECT_ROOT@", {{"requested_enabled", "true"}})});
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(f.entry("p"), true, false, false);
  EXPECT_TRUE(f.updating());
  EXPECT_EQ(f.message(), "Build Accelerator is not fully active. The desired Build Accelerator plan is being applied "
                         "and verified.");
  // A second call while it runs changes nothing.
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(f.entry("p"), false, false, true);
  ASSERT_TRUE(f.h.runUntil([&] { return !f.updating(); }));
  EXPECT_EQ(f.h.calls("set-build-accelerator"), f.base + 1);
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAttemptedValues()), true);
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()), true);
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorEffectiveValues()),
            false);  // starts with the first Build
  EXPECT_FALSE(f.message());
  // Already confirmed: the reconciliation starts nothing more.
  f.h.defaults->set("dryRun", false);
  f.store->buildAccelerator().scheduleBuildAcceleratorReconciliation({f.entry("p")});
  f.h.settle();
  EXPECT_EQ(f.h.calls("set-build-accelerator"), f.base + 1);
}

TEST(StoreBuildAccelerator, AnUnconfirmedUpdateFailsWithTheReportsTextAndDryRunsTouchNoValue) {
  AcceleratorFixture f;
  // No requested value: the failure's text is composed as if on had been asked.
  f.h.script("set-build-accelerator", {"out:" + testing::buildAcceleratorReleasedReportJSON("@PROJECT_ROOT@")}, f.base + 1);
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(f.entry("p"), false, false, false);
  ASSERT_TRUE(f.h.runUntil([&] { return !f.updating(); }));
  EXPECT_EQ(f.message(), "Build Accelerator could not fully stop the broker and restore Studio compiler preload. "
                         "Build Accelerator is enabled but its JPS/Gosu broker is stopped. Broker released");
  EXPECT_EQ(f.store->statusText(), "Build Accelerator update failed");
  EXPECT_FALSE(f.store->serverActionSafetyAlert());  // not asked for
  EXPECT_FALSE(f.value(f.store->buildAccelerator().buildAcceleratorAttemptedValues()));
  EXPECT_FALSE(f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()));

  // A failed dry run keeps the message it found and raises the alert when asked.
  f.h.fail("set-build-accelerator", "engine refused", f.base + 2);
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(f.entry("p"), false, true, true);
  ASSERT_TRUE(f.h.runUntil([&] { return !f.updating(); }));
  EXPECT_EQ(f.store->statusText(), "Build Accelerator dry run failed");
  ASSERT_TRUE(f.store->serverActionSafetyAlert());
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Build Accelerator dry run failed");
  EXPECT_EQ(f.message(), "Build Accelerator could not fully stop the broker and restore Studio compiler preload. "
                         "Build Accelerator is enabled but its JPS/Gosu broker is stopped. Broker released");
  EXPECT_TRUE(f.store->buildAccelerator().buildAcceleratorAttemptedValues().empty());

  // A project without an IDE gets the select-both text and no engine run.
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(f.entry("q"), true, false, false);
  EXPECT_EQ(f.message("/w/q"), "Build Accelerator is not fully active. Build Accelerator is not fully active: select "
                               "both an IntelliJ Application and an IntelliJ IDE application.");
  EXPECT_EQ(f.h.calls("set-build-accelerator"), f.base + 2);
}

TEST(StoreBuildAccelerator, TheUsersSwitchAppliesPlanRuleAndInspectionBeforeSavingTheChoice) {
  AcceleratorFixture f;
  f.h.script("set-build-accelerator",
             {"out:" + testing::buildAcceleratorIdleReportJSON("@PROJECT_ROOT@", {{"requested_enabled", "true"}})});
  f.h.script("set-application-agents-guidance",
             {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
  f.h.script("inspect-build-accelerator", {"out:" + testing::buildAcceleratorIdleReportJSON("@PROJECT_ROOT@")});
  f.store->buildAccelerator().setBuildAcceleratorEnabled(true, f.entry("p"), false);
  ASSERT_TRUE(f.h.runUntil([&] { return f.store->statusText() == "Build Accelerator enabled"; }));
  EXPECT_FALSE(f.updating());
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorProjectOverrides().at("/w/p"), "on");
  EXPECT_EQ(BuildAcceleratorPreference.loadProjectOverrides(*f.h.defaults).at("/w/p"), "on");
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()), true);
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorEffectiveValues()), false);
  EXPECT_FALSE(f.message());
  const auto rule = f.h.arguments("set-application-agents-guidance", 1);
  EXPECT_NE(std::ranges::find(rule, "build-accelerator"), rule.end());
  EXPECT_EQ(f.h.calls("inspect-build-accelerator"), 1);

  // An engine that does not confirm the rule fails the change after the plan: nothing is kept, the
  // saved choice is unchanged, and the alert shows the project's message.
  f.h.script("set-build-accelerator",
             {"out:" + testing::buildAcceleratorReleasedReportJSON("@PROJECT_ROOT@", {{"requested_enabled", "false"}})});
  f.h.script("set-application-agents-guidance",
             {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", false,
                                                          {{"items", R"([{"id":"build-accelerator","title":"B",)"
                                                                     R"("category":"Build","summary":"s","content":"c",)"
                                                                     R"("enabled":false,"state":"disabled",)"
                                                                     R"("can_toggle":false}])"}})});
  f.store->buildAccelerator().setBuildAcceleratorEnabled(false, f.entry("p"), false);
  ASSERT_TRUE(f.h.runUntil([&] { return f.store->serverActionSafetyAlert().has_value() && !f.updating(); }));
  const std::string text =
      "Build Accelerator is not fully active. Engine did not confirm the requested Build Accelerator rule in AGENTS.md.";
  EXPECT_EQ(f.message(), text);
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Build Accelerator update failed");
  EXPECT_EQ(f.store->serverActionSafetyAlert()->message, text);
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorProjectOverrides().at("/w/p"), "on");
  for (const auto* values : {&f.store->buildAccelerator().buildAcceleratorAttemptedValues(),
                             &f.store->buildAccelerator().buildAcceleratorAppliedValues(),
                             &f.store->buildAccelerator().buildAcceleratorEffectiveValues(),
                             &f.store->buildAccelerator().buildAcceleratorGuidanceAppliedValues()})
    EXPECT_FALSE(values->contains("/w/p"));
  EXPECT_EQ(f.h.calls("inspect-build-accelerator"), 1);
}

// "/w/q" names no IDE: nothing of the accelerator can run for it, so turning it off is saved at once
// without an engine run, and its later passes show no warning that a broker was not stopped.
// Turning it on still needs the selection.
TEST(StoreBuildAccelerator, OffWithoutAnExactSelectionIsSavedAtOnce) {
  AcceleratorFixture f;
  const auto runs = f.h.calls("set-build-accelerator") + f.h.calls("set-application-agents-guidance");
  f.store->buildAccelerator().setBuildAcceleratorEnabled(false, f.entry("q"), false);
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorProjectOverrides().at("/w/q"), "off");
  EXPECT_EQ(BuildAcceleratorPreference.loadProjectOverrides(*f.h.defaults).at("/w/q"), "off");
  EXPECT_FALSE(f.store->buildAccelerator().isBuildAcceleratorDesiredEnabled(f.entry("q")));
  EXPECT_EQ(f.store->statusText(), "Build Accelerator disabled");
  EXPECT_FALSE(f.message("/w/q"));
  f.h.defaults->set("dryRun", false);
  f.store->buildAccelerator().scheduleBuildAcceleratorReconciliation({f.entry("q")});
  f.store->buildAccelerator().scheduleBuildAcceleratorInspections({f.entry("q")});
  f.h.settle();
  EXPECT_FALSE(f.message("/w/q"));
  EXPECT_EQ(f.h.calls("set-build-accelerator") + f.h.calls("set-application-agents-guidance"), runs);
  EXPECT_FALSE(f.store->serverActionSafetyAlert());

  f.store->buildAccelerator().setBuildAcceleratorEnabled(true, f.entry("q"), false);
  ASSERT_TRUE(f.h.runUntil([&] { return f.store->serverActionSafetyAlert().has_value(); }));
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Build Accelerator update failed");
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorProjectOverrides().at("/w/q"), "off");
}

TEST(StoreBuildAccelerator, WhileTheUsersChangeRunsOtherWorkWaitsAndOpenIDEIsRefused) {
  AcceleratorFixture f;
  const auto pidFile = (f.h.home.path() / "set.pid").string();
  // The switch's task is not the store's to cancel: its engine run ends by itself.
  f.h.script("set-build-accelerator", {"pid-file:" + pidFile, "sleep:2000"}, f.base + 1);
  const auto p = f.entry("p");
  f.store->buildAccelerator().setBuildAcceleratorEnabled(true, p, false);
  ASSERT_TRUE(f.h.runUntil([&] { return std::filesystem::exists(pidFile); }));
  EXPECT_TRUE(f.store->buildAccelerator().isBuildAcceleratorMutationPending(p) &&
              f.store->buildAccelerator().isBuildAcceleratorUpdating(p));
  EXPECT_TRUE(f.store->buildAccelerator().blockPendingBuildAcceleratorUpdateBeforeOpen(p, "Open IDE"));
  EXPECT_EQ(f.store->statusText(), "Wait for Build Accelerator");
  EXPECT_EQ(f.store->serverActionSafetyAlert()->title, "Open IDE unavailable");
  EXPECT_FALSE(f.store->buildAccelerator().cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(p));
  // Neither an automatic update nor a reset takes the project from the user's change.
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(p, false, false, false);
  EXPECT_FALSE(f.store->buildAccelerator().hasBuildAcceleratorProfileUpdate("/w/p"));
  f.store->buildAccelerator().resetBuildAcceleratorReconciliation("/w/p");
  EXPECT_TRUE(f.store->buildAccelerator().isBuildAcceleratorMutationPending(p));
  EXPECT_EQ(f.message(), "Build Accelerator is not fully active. The desired Build Accelerator plan and AI build "
                         "guidance are being applied and verified.");
  f.h.release();
}

TEST(StoreBuildAccelerator, OpenIDECancelsAnAutomaticUpdateAndAForegroundOperationRefusesTheSwitch) {
  AcceleratorFixture f;
  const auto pidFile = (f.h.home.path() / "set.pid").string();
  f.h.script("set-build-accelerator", {"pid-file:" + pidFile, "sleep:60000"}, f.base + 1);
  const auto p = f.entry("p");
  f.store->buildAccelerator().scheduleBuildAcceleratorProfileUpdate(p, true, false, false);
  ASSERT_TRUE(f.h.runUntil([&] { return std::filesystem::exists(pidFile); }));
  EXPECT_FALSE(f.store->buildAccelerator().blockPendingBuildAcceleratorUpdateBeforeOpen(p, "Open IDE"));
  const auto task = f.store->buildAccelerator().cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(p);
  ASSERT_TRUE(task);
  ASSERT_TRUE(f.h.runUntil([&] { return task->isFinished(); }));
  // Cancelled: the progress text is rolled back and the attempt forgotten.
  EXPECT_FALSE(f.message());
  EXPECT_FALSE(f.value(f.store->buildAccelerator().buildAcceleratorAttemptedValues()));

  const auto operation = f.store->buildAccelerator().beginBuildAcceleratorForegroundOperation("/w/p", "Server", kIDE);
  ASSERT_TRUE(operation);
  std::optional<EngineResult<ApplicationAgentsGuidanceCatalogReport>> outcome;
  startTask(f.h.actor, [&](TaskHandle) -> Async<void> {
    auto mutation = f.store->buildAccelerator().performBuildAcceleratorMutation(nullptr, true, p, false);
    outcome = co_await mutation;
  });
  ASSERT_TRUE(f.h.runUntil([&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(describe(outcome->error()), "Wait for the current Build, Start, or Restart operation to finish.");
  EXPECT_FALSE(f.store->buildAccelerator().isBuildAcceleratorMutationPending(p));
  f.store->buildAccelerator().finishBuildAcceleratorForegroundOperation(operation);
}

TEST(StoreBuildAccelerator, TheManagedRuleOfACatalog) {
  AcceleratorFixture f;
  const auto p = f.entry("p");
  const auto catalog = [](const std::string& application, const std::string& state, bool enabled, int copies = 1) {
    std::string items;
    for (int i = 0; i < copies; ++i)
      items += std::string(i ? "," : "") + R"({"id":"build-accelerator","title":"B","category":"Build",)" +
               R"("summary":"s","content":"c","enabled":)" + (enabled ? "true" : "false") + R"(,"state":")" + state +
               R"(","can_toggle":true})";
    auto report = decodeApplicationAgentsGuidanceCatalogReport(
        testing::agentsGuidanceCatalogJSON("/w/p", application, enabled, {{"items", "[" + items + "]"}}));
    EXPECT_TRUE(report);
    return *report;
  };
  const std::string different =
      "Build Accelerator is not fully active. Engine returned AI-agent guidance for a different project/Application or "
      "omitted the managed Build Accelerator rule.";
  const struct {
    ApplicationAgentsGuidanceCatalogReport report;
    std::optional<bool> adopted;
    std::optional<std::string> message;
  } cases[] = {
      {catalog("Other", "enabled", true), std::nullopt, different},
      {catalog("Server", "enabled", true, 2), std::nullopt, different},
      {catalog("Server", "enabled", false),
       std::nullopt,
       "Build Accelerator is not fully active. Engine returned an inconsistent enabled state for the managed AI-agent "
       "Build Accelerator rule."},
      // Off is saved, and not yet confirmed by the engine's plan.
      {catalog("Server", "disabled", false), false,
       "Build Accelerator could not fully stop the broker and restore Studio compiler preload. The desired plan, "
       "effective JPS runtime, and AI build guidance have not all been confirmed yet."},
  };
  for (const auto& c : cases) {
    f.store->buildAccelerator().buildAcceleratorMessages.set({});
    EXPECT_EQ(f.store->buildAccelerator().adoptBuildAcceleratorGuidanceReport(c.report, p), c.adopted);
    EXPECT_EQ(f.message(), c.message);
  }
  EXPECT_EQ(f.store->buildAccelerator().buildAcceleratorProjectOverrides().at("/w/p"), "off");
  // A missing rule gives the project back to the default.
  EXPECT_EQ(f.store->buildAccelerator().adoptBuildAcceleratorGuidanceReport(catalog("Server", "missing", false), p),
            true);
  EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorProjectOverrides().contains("/w/p"));
  EXPECT_FALSE(BuildAcceleratorPreference.loadProjectOverrides(*f.h.defaults).contains("/w/p"));
  EXPECT_EQ(f.message(), "Build Accelerator is not fully active. The managed AI-agent Build Accelerator rule is missing "
                         "and has not been confirmed.");
}

TEST(StoreBuildAccelerator, WhatAnOpenIDERunRecords) {
  AcceleratorFixture f;
  const auto openIDE = [](const std::optional<std::string>& launchKind, const std::optional<std::string>& lifecycle) {
    std::string json = R"({"schema_version":"open_ide.v1","dry_run":false,"project_root":"/w/p",)"
                       R"("application_name":"Server","config_path":"/w/p/c","ide_app_path":"/opt/idea.app",)"
                       R"("launched":true,"message":"ok")";
    if (launchKind) json += R"(,"launch_kind":")" + *launchKind + "\"";
    if (lifecycle) json += R"(,"build_accelerator":)" + *lifecycle;
    EngineCommandResult result;
    result.stdout = json + "}";
    return result;
  };
  const std::string sentinel = "before";
  const struct {
    EngineCommandResult result;
    bool enabled, dryRun;
    std::optional<std::string> message;
    std::optional<bool> applied;
  } cases[] = {
      {EngineCommandResult{}, true, true, sentinel, std::nullopt},  // unreadable dry run: unchanged
      {EngineCommandResult{}, true, false,
       "Build Accelerator is not fully active. The IDE launch completed without a supported Build Accelerator "
       "verification report.",
       std::nullopt},
      {openIDE("activate_existing_ide", std::nullopt), true, false,
       "Build Accelerator is not fully active. Studio is running for this project; the standalone JPS/Gosu broker is "
       "not active.",
       std::nullopt},
      {openIDE("activate_existing_ide", std::nullopt), false, false, sentinel, std::nullopt},
      {openIDE(std::nullopt, std::nullopt), true, false,
       "Build Accelerator is not fully active. Engine did not confirm the Build Accelerator lifecycle state for this "
       "Studio launch.",
       std::nullopt},
      {openIDE(std::nullopt, testing::buildAcceleratorIdleReportJSON(
                                 "/w/p", {{"requested_enabled", "true"}, {"warning_codes", R"(["not_started","slow"])"}})),
       true, false,
       "Build Accelerator is enabled but its JPS/Gosu broker is stopped. Broker starts with the first Build", true},
      {openIDE(std::nullopt, testing::buildAcceleratorActiveReportJSON("/w/p", {{"requested_enabled", "false"}})), true,
       false, "Build Accelerator could not fully stop the broker and restore Studio compiler preload. Broker ready",
       std::nullopt},
  };
  for (const auto& c : cases) {
    f.store->buildAccelerator().resetBuildAcceleratorReconciliation("/w/p");
    f.store->buildAccelerator().buildAcceleratorMessages.set({{"/w/p", sentinel}});
    f.store->buildAccelerator().recordBuildAcceleratorLaunchResult(c.result, "/w/p", "/w/p", c.enabled, c.dryRun);
    EXPECT_EQ(f.message(), c.message);
    EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()), c.applied);
    EXPECT_FALSE(f.store->buildAccelerator().buildAcceleratorEffectiveValues().contains("/w/p"));
  }
}

TEST(StoreBuildAccelerator, TheReadOnlyWatchThroughTheObserverPool) {
  AcceleratorFixture f;
  f.h.defaults->set("dryRun", false);
  // The batch watch answers its target with the on-demand idle broker and stays.
  f.h.script("watch-build-accelerator-batch",
             {"out-each-target:{\"schema_version\":\"build_accelerator_observation.v1\",\"target_id\":\"@TARGET_ID@\","
              "\"report\":" +
                  testing::buildAcceleratorIdleReportJSON("@PROJECT_ROOT@") + "}\\n",
              "sleep:60000"});
  // Nothing known about "/w/p" any more (the rule's confirmation included).
  f.store->buildAccelerator().resetBuildAcceleratorReconciliation("/w/p");
  f.store->buildAccelerator().scheduleBuildAcceleratorInspections({f.entry("p"), f.entry("q")});
  EXPECT_TRUE(f.store->buildAccelerator().hasBuildAcceleratorInspection("/w/p"));
  // No IDE: no watch, and the select-both text.
  EXPECT_FALSE(f.store->buildAccelerator().hasBuildAcceleratorInspection("/w/q"));
  EXPECT_EQ(f.message("/w/q"), "Build Accelerator is not fully active. Build Accelerator is not fully active: select "
                               "both an IntelliJ Application and an IntelliJ IDE application.");
  ASSERT_TRUE(
      f.h.runUntil([&] { return f.value(f.store->buildAccelerator().buildAcceleratorAppliedValues()).has_value(); }));
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorAttemptedValues()), true);
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorEffectiveValues()), false);
  EXPECT_EQ(f.message(), "Build Accelerator is not fully active. The desired plan, effective JPS runtime, and AI build "
                         "guidance have not all been confirmed yet.");
  const auto args = f.h.arguments("watch-build-accelerator-batch", 1);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[4], std::to_string(::getpid()));
  EXPECT_NE(args[2].find(R"("project_root":"\/w\/p")"), std::string::npos) << args[2];
  // A second scheduling pass starts nothing while it runs; a Build's fence ends it silently.
  f.store->buildAccelerator().scheduleBuildAcceleratorInspections({f.entry("p")});
  EXPECT_EQ(f.h.calls("watch-build-accelerator-batch"), 1);
  const auto operation = f.store->buildAccelerator().beginBuildAcceleratorForegroundOperation("/w/p", "Server", kIDE);
  EXPECT_FALSE(f.store->buildAccelerator().hasBuildAcceleratorInspection("/w/p"));
  f.h.settle();
  EXPECT_EQ(f.value(f.store->buildAccelerator().buildAcceleratorEffectiveValues()), false);
  f.store->buildAccelerator().finishBuildAcceleratorForegroundOperation(operation);
  f.h.release();
}

}  // namespace
}  // namespace velmora::mac
