// Cleanup SQL from the app. Generation: the engine commands for each database kind, the row's steps
// and its final count of the scripts that landed, the refusals before any run. Apply: the plan that
// must match what was asked, the approval, the detached run with the approved digest, the statuses
// followed afterwards, and cancelling.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runner/command_catalog.hpp"
#include "server_ops/sql_apply_plan.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;
namespace fs = std::filesystem;

SQLGenerationCommandBundle bundleNamed(const std::string& id) {
  for (auto& bundle : CommandCatalog::sqlGenerationBundles())
    if (bundle.id == id) return bundle;
  return {};
}

struct GenerationStore {
  StoreHarness h;
  std::string root;
  bool make(const std::string& backend, bool cleanup = true) {
    root = (h.home.path() / "Claims").string();
    fs::create_directories(fs::path(root) / "sql_scripts" / "mini_scripts");
    fs::create_directories(fs::path(root) / "sql_scripts" / "nano_scripts");
    testing::DiscoveryEntryJSON json;
    json.id = "claims";
    json.root = root;
    json.environment = "local";
    if (!h.makePollingProject(root, testing::discoveryEntryJSON(json))) return false;
    auto fields = h.store->ideDiscoveryEntries().front().fields();
    fields.databaseCapabilities = {
        {"local", IdeDiscoveryDatabaseCapability{backend == "h2_file" ? IdeDiscoveryDatabaseBackend::h2File
                                                                      : IdeDiscoveryDatabaseBackend::sqlServer,
                                                 cleanup, true}}};
    IdeDiscoveryRuntimeMetadata runtime;
    runtime.jdk = IdeJDKRuntimeMetadata{};
    runtime.jdk->javaExecutablePath = "/opt/jdk/bin/java";
    fields.runtimeMetadata = runtime;
    entry = IdeDiscoveryEntry(fields);
    h.answer("check-database-access", R"({"schema_version":1,"project_root":")" + root +
                                          R"(","application_name":"Server","environment":"local","backend":")" +
                                          backend + R"(","available":true})");
    (void)h.store->database().refreshDatabaseAccess(entry, "");
    return h.runUntil([&] {
      const auto state = h.store->database().databaseAccessState(entry);
      return state && state->isAvailable();
    });
  }
  // An engine step that leaves the named scripts in the bundle's directory.
  std::vector<std::string> writing(const std::string& directory, const std::vector<std::string>& files) const {
    std::vector<std::string> actions;
    for (const auto& file : files)
      actions.push_back("pid-file:" + (fs::path(root) / "sql_scripts" / directory / file).string());
    actions.push_back("sleep:200");
    actions.push_back("exit:0");
    return actions;
  }
  IdeDiscoveryEntry entry = IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{});
};

TEST(StoreSQLGeneration, SQLServerRunsTheSnapshotThenTheBundleAndCountsTheScripts) {
  GenerationStore s;
  ASSERT_TRUE(s.make("sql_server"));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  s.h.script("generate-schema-snapshot", {"sleep:300", "exit:0"});
  s.h.script("generate-sql-server-bundle",
             s.writing("mini_scripts", {"1. policyperiod_cleanup.sql", "5. cleanup_index_rebuild.sql"}));
  store.sql().runIDEProjectSQLBundle(mini, s.entry, "");
  ASSERT_TRUE(store.sql().sqlGenerationState(mini, s.entry).has_value());
  EXPECT_EQ(store.sql().sqlGenerationState(mini, s.entry)->message, "Preparing script generation");
  store.sql().runIDEProjectSQLBundle(mini, s.entry, "");  // one generation per row
  ASSERT_TRUE(s.h.runUntil([&] { return store.sql().sqlGenerationState(mini, s.entry)->currentStep == 1; }));
  EXPECT_EQ(store.sql().sqlGenerationState(mini, s.entry)->message, "Generating scripts 1/2");
  ASSERT_TRUE(s.h.runUntil([&] { return !store.sql().sqlGenerationState(mini, s.entry)->isActive(); }));
  EXPECT_EQ(s.h.calls("generate-schema-snapshot"), 1);
  const auto snapshot = s.root + "/schema-snapshot.json";
  EXPECT_EQ(s.h.arguments("generate-schema-snapshot", 1),
            (std::vector<std::string>{"generate-schema-snapshot", "--project-root", s.root, "--application-name",
                                      "Server", "--env", "local", "--output", snapshot}));
  EXPECT_EQ(s.h.arguments("generate-sql-server-bundle", 1),
            (std::vector<std::string>{"generate-sql-server-bundle", "--project-root", s.root, "--fk-snapshot", snapshot,
                                      "--bundle", "mini", "--pretty"}));
  const auto done = *store.sql().sqlGenerationState(mini, s.entry);
  EXPECT_EQ(done.phase, SQLGenerationOperationPhase::succeeded);
  EXPECT_EQ(done.currentStep, 2);
  EXPECT_EQ(done.totalSteps, 2);
  EXPECT_EQ(done.generatedScriptCount, 2);
  EXPECT_EQ(done.message, "Generated 2 SQL scripts");

  // A failing bundle step ends the row failed, with what is there counted.
  s.h.fail("generate-sql-server-bundle", "snapshot rejected");
  store.sql().runIDEProjectSQLBundle(mini, s.entry, "");
  ASSERT_TRUE(s.h.runUntil(
      [&] { return store.sql().sqlGenerationState(mini, s.entry)->phase == SQLGenerationOperationPhase::failed; }));
  EXPECT_EQ(store.sql().sqlGenerationState(mini, s.entry)->message,
            "Script generation failed; executable bundle was cleared");
  EXPECT_EQ(store.sql().sqlGenerationState(mini, s.entry)->currentStep, 0);
}

TEST(StoreSQLGeneration, H2RunsOneCommandWithTheProjectJavaOrRecordsItsAbsence) {
  GenerationStore s;
  ASSERT_TRUE(s.make("h2_file"));
  auto& store = *s.h.store;
  const auto nano = bundleNamed("generate-nano-sql");
  s.h.script("generate-h2-sql-bundle", s.writing("nano_scripts", {"6. unused_contact_cleanup.sql"}));
  store.sql().runIDEProjectSQLBundle(nano, s.entry, "/etc/velmora.toml");
  EXPECT_EQ(store.sql().sqlGenerationState(nano, s.entry)->message, "Generating H2 scripts");
  ASSERT_TRUE(s.h.runUntil([&] { return !store.sql().sqlGenerationState(nano, s.entry)->isActive(); }));
  EXPECT_EQ(s.h.arguments("generate-h2-sql-bundle", 1),
            (std::vector<std::string>{"generate-h2-sql-bundle", "--project-root", s.root, "--application-name", "Server",
                                      "--env", "local", "--bundle", "nano", "--java-path", "/opt/jdk/bin/java",
                                      "--pretty"}));
  const auto done = *store.sql().sqlGenerationState(nano, s.entry);
  EXPECT_EQ(done.message, "Generated 1 SQL script");
  EXPECT_EQ(done.currentStep, 1);
  EXPECT_EQ(done.totalSteps, 1);

  auto relative = s.entry.fields();
  relative.runtimeMetadata->jdk->javaExecutablePath = "bin/java";
  const IdeDiscoveryEntry noJava(relative);
  store.sql().runIDEProjectSQLBundle(nano, noJava, "");
  EXPECT_EQ(store.statusText(), "H2 Java unavailable");
  EXPECT_EQ(store.sql().sqlGenerationState(nano, noJava)->phase, SQLGenerationOperationPhase::failed);
  EXPECT_EQ(store.sql().sqlGenerationState(nano, noJava)->message, "H2 Java unavailable");
  s.h.settle();
  EXPECT_EQ(s.h.calls("generate-h2-sql-bundle"), 1);
}

TEST(StoreSQLGeneration, RefusalsRunNothingAndLeaveTheRowAlone) {
  GenerationStore s;
  ASSERT_TRUE(s.make("h2_file", false));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  store.sql().runIDEProjectSQLBundle(mini, s.entry, "");
  EXPECT_EQ(store.statusText(), "SQL unavailable");
  auto unknown = mini;
  unknown.id = "generate-micro-sql";
  unknown.title = "Generate micro SQL";
  store.sql().runIDEProjectSQLBundle(unknown, s.entry, "");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Generate micro SQL is not available as an IDE row action.");
  auto noEnvironment = s.entry.fields();
  noEnvironment.applicationEnvironments.clear();
  noEnvironment.availableEnvironments.clear();
  store.sql().runIDEProjectSQLBundle(mini, IdeDiscoveryEntry(noEnvironment), "");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Choose an environment before generating SQL for claims.");
  EXPECT_FALSE(store.sql().sqlGenerationState(mini, s.entry).has_value());
  s.h.settle();
  EXPECT_EQ(s.h.calls("generate-h2-sql-bundle") + s.h.calls("generate-schema-snapshot"), 0);
}

TEST(StoreSQLGeneration, OnlyExpectedRegularScriptsCount) {
  testing::TempDir dir;
  const auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "select 1;"; };
  touch("1. policyperiod_cleanup.sql");
  touch("9. not_expected.sql");
  touch("2. ORPHAN_EFFDATED_CLEANUP.sql");
  touch(".3. orphan_retireable_cleanup.sql");
  fs::create_directory(dir.path() / "4. unused_jobgroup_cleanup.sql");
  fs::create_symlink(dir.path() / "1. policyperiod_cleanup.sql", dir.path() / "5. cleanup_index_rebuild.sql");
  std::vector<std::string> expected;
  for (const auto& step : bundleNamed("generate-mini-sql").steps) expected.push_back(step.outputFileName);
  expected.push_back(".3. orphan_retireable_cleanup.sql");
  EXPECT_EQ(SqlController::generatedSQLScriptCount(dir.path().string(), expected), 1);
  EXPECT_EQ(SqlController::generatedSQLScriptCount((dir.path() / "missing").string(), expected), 0);
}

SQLApplyPlan sqlServerPlan(const std::string& root, std::uint64_t expiresAtUnixMs) {
  SQLApplyPlan p;
  p.version = 3;
  p.approvalDigest = std::string(64, 'd');
  p.projectRoot = root;
  p.applicationName = "Server";
  p.environment = "local";
  p.bundle = "mini";
  p.target = {"localhost", 1433, "pc", "sql_login", "encrypt_and_verify_certificate", false, {}, {}};
  p.executor = {"/opt/sqlcmd", std::string(64, 'e'), 10, 0, 7};
  p.scripts = {{"1. policyperiod_cleanup.sql", std::string(64, 'f'), 12}};
  p.createdAtUnixMs = 1;
  p.expiresAtUnixMs = expiresAtUnixMs;
  return p;
}

std::string jobStatus(const std::string& root, const std::string& phase) {
  return R"({"project_root":")" + root + R"(","bundle":"mini","phase":")" + phase +
         R"(","current_index":0,"total_scripts":1,"updated_at_unix_ms":5,"cancel_requested":false})";
}

struct ApplyStore : GenerationStore {
  std::uint64_t farFuture = 4'000'000'000'000;
  bool prepare(const SQLApplyPlan& plan, const std::string& config = "") {
    h.script("generate-schema-snapshot", {"exit:0"});
    h.script("generate-sql-server-bundle", writing("mini_scripts", {"1. policyperiod_cleanup.sql"}));
    h.answer("plan-sql-bundle", plan.encode());
    h.store->sql().runIDEProjectSQLApply(bundleNamed("generate-mini-sql"), entry, config);
    return h.runUntil([&] { return !h.store->sql().sqlApplyPreparationKey().has_value(); });
  }
};

TEST(StoreSQLApply, AnApprovedPlanRunsDetachedWithItsDigestAndIsFollowedUntilItEnds) {
  ApplyStore s;
  ASSERT_TRUE(s.make("sql_server"));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  ASSERT_TRUE(s.prepare(sqlServerPlan(s.root, s.farFuture), "/etc/velmora.toml"));
  EXPECT_EQ(s.h.arguments("plan-sql-bundle", 1),
            (std::vector<std::string>{"--config", "/etc/velmora.toml", "plan-sql-bundle", "--project-root", s.root,
                                      "--application-name", "Server", "--env", "local", "--bundle", "mini",
                                      "--pretty"}));
  ASSERT_TRUE(store.sql().sqlApplyToConfirm().has_value());
  EXPECT_EQ(store.statusText(), "SQL Apply needs confirmation");
  // One preparation and one approval per store.
  store.sql().runIDEProjectSQLApply(mini, s.entry, "");
  store.sql().runIDEProjectSQLBundle(mini, s.entry, "");
  s.h.settle();
  EXPECT_EQ(s.h.calls("plan-sql-bundle"), 1);

  s.h.answer("sql-apply-status", jobStatus(s.root, "running"), 1);
  s.h.answer("sql-apply-status", jobStatus(s.root, "completed"));
  store.sql().runConfirmedSQLApply(*store.sql().sqlApplyToConfirm());
  EXPECT_EQ(store.statusText(), "SQL Apply started");
  ASSERT_TRUE(store.sql().sqlApplyStatus(mini, s.entry).has_value());
  EXPECT_EQ(store.sql().sqlApplyStatus(mini, s.entry)->message, "Starting approved SQL snapshot");
  EXPECT_TRUE(store.sql().hasActiveSQLApply(s.entry));
  ASSERT_TRUE(s.h.runUntilAdvancing([&] {
    const auto status = store.sql().sqlApplyStatus(mini, s.entry);
    return status && status->phase == SQLApplyJobPhase::completed;
  }));
  // The detached run records its call on its own time, which the answered statuses may outpace.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("apply-sql-bundle") == 1; }));
  EXPECT_EQ(s.h.arguments("apply-sql-bundle", 1),
            (std::vector<std::string>{"apply-sql-bundle", "--project-root", s.root, "--application-name", "Server",
                                      "--env", "local", "--bundle", "mini", "--approval-digest", std::string(64, 'd'),
                                      "--pretty", "--sqlcmd-path", "/opt/sqlcmd"}));
  EXPECT_EQ(s.h.arguments("sql-apply-status", 1),
            (std::vector<std::string>{"sql-apply-status", "--project-root", s.root, "--bundle", "mini", "--pretty"}));
  EXPECT_FALSE(store.sql().hasActiveSQLApply(s.entry));
  EXPECT_FALSE(store.sql().hasActiveSQLApplyStatuses());
}

TEST(StoreSQLApply, PlansThatDoNotMatchTheRequestAreRejectedAndRecordedAsFailedJobs) {
  ApplyStore s;
  ASSERT_TRUE(s.make("sql_server"));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  const struct {
    const char* name;
    std::function<void(SQLApplyPlan&)> change;
  } cases[] = {
      {"digest of 63", [](SQLApplyPlan& p) { p.approvalDigest.pop_back(); }},
      {"digest of 65", [](SQLApplyPlan& p) { p.approvalDigest += 'd'; }},
      {"no scripts", [](SQLApplyPlan& p) { p.scripts.clear(); }},
      {"another bundle", [](SQLApplyPlan& p) { p.bundle = "nano"; }},
      {"remote target", [](SQLApplyPlan& p) { p.target.remoteTarget = true; }},
      {"expired", [](SQLApplyPlan& p) { p.expiresAtUnixMs = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = sqlServerPlan(s.root, s.farFuture);
    c.change(plan);
    ASSERT_TRUE(s.prepare(plan));
    EXPECT_FALSE(store.sql().sqlApplyToConfirm().has_value());
    EXPECT_EQ(store.statusText(), "SQL approval failed");
    EXPECT_EQ(store.serverActionSafetyAlert()->message, "Engine returned an invalid SQL approval plan.");
    ASSERT_TRUE(store.sql().sqlApplyStatus(mini, s.entry).has_value());
    EXPECT_EQ(store.sql().sqlApplyStatus(mini, s.entry)->message, "SQL approval preparation failed");
  }
  // A generation that leaves no expected script plans nothing.
  std::filesystem::remove(std::filesystem::path(s.root) / "sql_scripts/mini_scripts/1. policyperiod_cleanup.sql");
  const auto plans = s.h.calls("plan-sql-bundle");
  s.h.script("generate-sql-server-bundle", {"exit:0"});
  store.sql().runIDEProjectSQLApply(mini, s.entry, "");
  ASSERT_TRUE(s.h.runUntil([&] { return !store.sql().sqlApplyPreparationKey().has_value(); }));
  EXPECT_EQ(store.statusText(), "SQL preparation failed");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "No scripts apply to the current database schema.");
  EXPECT_EQ(s.h.calls("plan-sql-bundle"), plans);
}

TEST(StoreSQLApply, ExpiredApprovalsRunNothingAndStatusRepliesKeepTheirOwnKeys) {
  ApplyStore s;
  ASSERT_TRUE(s.make("sql_server"));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  ASSERT_TRUE(s.prepare(sqlServerPlan(s.root, s.farFuture)));
  auto stale = *store.sql().sqlApplyToConfirm();
  stale.id = "replaced";
  store.sql().runConfirmedSQLApply(stale);
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "SQL approval expired");
  EXPECT_FALSE(store.sql().sqlApplyToConfirm().has_value());
  s.h.settle();
  EXPECT_EQ(s.h.calls("apply-sql-bundle"), 0);

  const auto jobKey = SqlController::sqlApplyJobKey(s.root, "mini");
  auto other = *SqlController::decodeSQLApplyStatus(jobStatus("/elsewhere", "running"));
  store.sql().storeSQLApplyStatus(other, jobKey);
  EXPECT_FALSE(store.sql().sqlApplyStatus(mini, s.entry).has_value());
  EXPECT_TRUE(store.sql().sqlApplyStatuses().contains(SqlController::sqlApplyJobKey("/elsewhere", "mini")));
  auto notFound = *SqlController::decodeSQLApplyStatus(jobStatus("/elsewhere", "not_found"));
  store.sql().storeSQLApplyStatus(notFound, jobKey);
  EXPECT_TRUE(store.sql().sqlApplyStatuses().empty());

  // A failing status run turns an active entry into a failed one, without an alert.
  store.sql().storeSQLApplyStatus(*SqlController::decodeSQLApplyStatus(jobStatus(s.root, "running")), jobKey);
  store.serverActionSafetyAlert.set(std::nullopt);
  s.h.fail("sql-apply-status", "status file unreadable");
  ASSERT_TRUE(s.h.runUntilAdvancing([&] {
    const auto status = store.sql().sqlApplyStatus(mini, s.entry);
    return status && status->phase == SQLApplyJobPhase::failed;
  }));
  EXPECT_FALSE(store.serverActionSafetyAlert().has_value());

  // Cancelling: the engine's answer is stored; a failed cancel says so.
  s.h.answer("cancel-sql-apply", jobStatus(s.root, "cancel_requested"), 1);
  s.h.fail("cancel-sql-apply", "no such job", 2);
  store.sql().cancelIDEProjectSQLApply(mini, s.entry);
  EXPECT_EQ(store.statusText(), "SQL Apply cancelling");
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "SQL Apply cancel requested"; }));
  EXPECT_EQ(s.h.arguments("cancel-sql-apply", 1),
            (std::vector<std::string>{"cancel-sql-apply", "--project-root", s.root, "--bundle", "mini", "--pretty"}));
  store.sql().cancelIDEProjectSQLApply(mini, s.entry);
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "SQL Apply cancel failed"; }));
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "SQL Apply cancel failed");
}

}  // namespace
}  // namespace velmora::mac
