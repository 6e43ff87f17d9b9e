// Cleanup SQL generation from the app: the engine commands for each database kind, the row's
// steps and its final count of the scripts that landed, and the refusals before any run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runner/command_catalog.hpp"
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
    (void)h.store->refreshDatabaseAccess(entry, "");
    return h.runUntil([&] {
      const auto state = h.store->databaseAccessState(entry);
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
  store.runIDEProjectSQLBundle(mini, s.entry, "");
  ASSERT_TRUE(store.sqlGenerationState(mini, s.entry).has_value());
  EXPECT_EQ(store.sqlGenerationState(mini, s.entry)->message, "Preparing script generation");
  store.runIDEProjectSQLBundle(mini, s.entry, "");  // one generation per row
  ASSERT_TRUE(s.h.runUntil([&] { return store.sqlGenerationState(mini, s.entry)->currentStep == 1; }));
  EXPECT_EQ(store.sqlGenerationState(mini, s.entry)->message, "Generating scripts 1/2");
  ASSERT_TRUE(s.h.runUntil([&] { return !store.sqlGenerationState(mini, s.entry)->isActive(); }));
  EXPECT_EQ(s.h.calls("generate-schema-snapshot"), 1);
  const auto snapshot = s.root + "/schema-snapshot.json";
  EXPECT_EQ(s.h.arguments("generate-schema-snapshot", 1),
            (std::vector<std::string>{"generate-schema-snapshot", "--project-root", s.root, "--application-name",
                                      "Server", "--env", "local", "--output", snapshot}));
  EXPECT_EQ(s.h.arguments("generate-sql-server-bundle", 1),
            (std::vector<std::string>{"generate-sql-server-bundle", "--project-root", s.root, "--fk-snapshot", snapshot,
                                      "--bundle", "mini", "--pretty"}));
  const auto done = *store.sqlGenerationState(mini, s.entry);
  EXPECT_EQ(done.phase, SQLGenerationOperationPhase::succeeded);
  EXPECT_EQ(done.currentStep, 2);
  EXPECT_EQ(done.totalSteps, 2);
  EXPECT_EQ(done.generatedScriptCount, 2);
  EXPECT_EQ(done.message, "Generated 2 SQL scripts");

  // A failing bundle step ends the row failed, with what is there counted.
  s.h.fail("generate-sql-server-bundle", "snapshot rejected");
  store.runIDEProjectSQLBundle(mini, s.entry, "");
  ASSERT_TRUE(s.h.runUntil([&] { return store.sqlGenerationState(mini, s.entry)->phase ==
                                        SQLGenerationOperationPhase::failed; }));
  EXPECT_EQ(store.sqlGenerationState(mini, s.entry)->message, "Script generation failed; executable bundle was cleared");
  EXPECT_EQ(store.sqlGenerationState(mini, s.entry)->currentStep, 0);
}

TEST(StoreSQLGeneration, H2RunsOneCommandWithTheProjectJavaOrRecordsItsAbsence) {
  GenerationStore s;
  ASSERT_TRUE(s.make("h2_file"));
  auto& store = *s.h.store;
  const auto nano = bundleNamed("generate-nano-sql");
  s.h.script("generate-h2-sql-bundle", s.writing("nano_scripts", {"6. unused_contact_cleanup.sql"}));
  store.runIDEProjectSQLBundle(nano, s.entry, "/etc/velmora.toml");
  EXPECT_EQ(store.sqlGenerationState(nano, s.entry)->message, "Generating H2 scripts");
  ASSERT_TRUE(s.h.runUntil([&] { return !store.sqlGenerationState(nano, s.entry)->isActive(); }));
  EXPECT_EQ(s.h.arguments("generate-h2-sql-bundle", 1),
            (std::vector<std::string>{"generate-h2-sql-bundle", "--project-root", s.root, "--application-name", "Server",
                                      "--env", "local", "--bundle", "nano", "--java-path", "/opt/jdk/bin/java",
                                      "--pretty"}));
  const auto done = *store.sqlGenerationState(nano, s.entry);
  EXPECT_EQ(done.message, "Generated 1 SQL script");
  EXPECT_EQ(done.currentStep, 1);
  EXPECT_EQ(done.totalSteps, 1);

  auto relative = s.entry.fields();
  relative.runtimeMetadata->jdk->javaExecutablePath = "bin/java";
  const IdeDiscoveryEntry noJava(relative);
  store.runIDEProjectSQLBundle(nano, noJava, "");
  EXPECT_EQ(store.statusText(), "H2 Java unavailable");
  EXPECT_EQ(store.sqlGenerationState(nano, noJava)->phase, SQLGenerationOperationPhase::failed);
  EXPECT_EQ(store.sqlGenerationState(nano, noJava)->message, "H2 Java unavailable");
  s.h.settle();
  EXPECT_EQ(s.h.calls("generate-h2-sql-bundle"), 1);
}

TEST(StoreSQLGeneration, RefusalsRunNothingAndLeaveTheRowAlone) {
  GenerationStore s;
  ASSERT_TRUE(s.make("h2_file", false));
  auto& store = *s.h.store;
  const auto mini = bundleNamed("generate-mini-sql");
  store.runIDEProjectSQLBundle(mini, s.entry, "");
  EXPECT_EQ(store.statusText(), "SQL unavailable");
  auto unknown = mini;
  unknown.id = "generate-micro-sql";
  unknown.title = "Generate micro SQL";
  store.runIDEProjectSQLBundle(unknown, s.entry, "");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Generate micro SQL is not available as an IDE row action.");
  auto noEnvironment = s.entry.fields();
  noEnvironment.applicationEnvironments.clear();
  noEnvironment.availableEnvironments.clear();
  store.runIDEProjectSQLBundle(mini, IdeDiscoveryEntry(noEnvironment), "");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Choose an environment before generating SQL for claims.");
  EXPECT_FALSE(store.sqlGenerationState(mini, s.entry).has_value());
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
  EXPECT_EQ(AppStore::generatedSQLScriptCount(dir.path().string(), expected), 1);
  EXPECT_EQ(AppStore::generatedSQLScriptCount((dir.path() / "missing").string(), expected), 0);
}

}  // namespace
}  // namespace velmora::mac
