// The project and database operations' command lines against the built engine: the app's lists
// parse (a usage error would be status 2), a status query with no job answers "not_found" in the
// record the store decodes, and a restore plan of a project without a database is refused in
// words. The store's client imports a ZIP that Info-ZIP packed from an engine clone (and a folder
// in place), refuses an archive without a project, and the store deletes a fixture project and
// forgets it. The clone rebinds what it copies under the account's home, so the import tests run
// with a home of their own (PrivateHome).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine_client/process_scanner_client.hpp"
#include "main/cli/not_wired.hpp"
#include "overview/overview_process_grouping.hpp"
#include "server_ops/database_restore.hpp"
#include "store/app_store.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProjectOperationsContract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();

  EngineResult<EngineCommandResult> run(const std::vector<std::string>& arguments) const {
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = testing::engineBinary();
    request.arguments = arguments;
    request.timeoutSeconds = 60;
    request.stderrCaptureLimit = 262144;
    return runner.run(request);
  }
  static std::optional<int> status(const EngineResult<EngineCommandResult>& result) {
    if (result) return 0;
    const auto* engine = std::get_if<EngineCommandError>(&result.error());
    const auto* exit = engine ? engine->as<EngineCommandError::NonZeroExit>() : nullptr;
    return exit ? std::optional(exit->status) : std::nullopt;
  }
};

TEST_F(ProjectOperationsContract, StatusWithoutAJobIsNotFound) {
  if (cli::is_not_wired("sql-apply-status")) GTEST_SKIP() << "sql-apply-status is not wired yet";
  for (const char* bundle : {"mini", "nano"}) {
    const auto result = run(SQLApplyCommands::status(root, bundle));
    ASSERT_TRUE(result) << describe(result.error());
    const auto decoded = SqlController::decodeSQLApplyStatus(result->stdout);
    ASSERT_TRUE(decoded) << result->stdout;
    EXPECT_EQ(decoded->phase, SQLApplyJobPhase::notFound);
    EXPECT_EQ(decoded->bundle, bundle);
  }
}

TEST_F(ProjectOperationsContract, TheAppsCommandLinesParseAndARestorePlanWithoutADatabaseIsRefused) {
  const auto nano = CommandCatalog::sqlGenerationBundles().back();
  const std::string digest(64, 'a');
  const std::vector<std::vector<std::string>> lists = {
      SQLApplyCommands::plan(root, "Server", "local", "mini", "", std::nullopt),
      SQLApplyCommands::plan(root, "Server", "local", "nano", "", "/usr/bin/java"),
      SQLApplyCommands::applyH2(root, "Server", "local", "nano", digest, "/usr/bin/java", "/usr/share/java/h2.jar"),
      SQLApplyCommands::applySQLServer(root, "Server", "local", "mini", digest, "/usr/bin/sqlcmd"),
      SQLApplyCommands::cancel(root, "nano"),
      nano.buildH2BundleCommand(root, "Server", "local", "/usr/bin/java"),
      {"check-database-access", "--project-root", root, "--application-name", "Server", "--env", "local", "--pretty"},
  };
  for (const auto& arguments : lists) {
    const auto code = status(run(arguments));
    ASSERT_TRUE(code) << arguments.front();
    EXPECT_NE(*code, 2) << arguments.front();  // never a usage error
  }
  if (cli::is_not_wired("restore-database")) GTEST_SKIP() << "restore-database is not wired yet";
  const DatabaseRestoreRequest request{root, "Server", "local", (dir.path() / "backup.h2.zip").string(),
                                       DatabaseRestoreRequest::DryRun{}};
  const auto result = run(request.arguments());
  ASSERT_EQ(status(result), 1);
  const auto* engine = std::get_if<EngineCommandError>(&result.error());
  EXPECT_FALSE(engine->as<EngineCommandError::NonZeroExit>()->stderr.empty());
}

std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

using ProjectImportContractPrivateHome = ProjectOperationsContract;

TEST_F(ProjectImportContractPrivateHome, AZipOfAnEngineCloneImportsAsANewProjectAndAFolderInPlace) {
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  const fs::path base = fs::canonical(dir.path());
  const fs::path source = base / "p";
  // The engine's own clone, packed as a user would pack a project folder.
  std::vector<ProjectCloneProgressEvent> events;
  const auto cloned = client.cloneProject(testing::engineBinary(), source.string(), false, 120, true,
                                          (base / "markers/clone.cancel").string(),
                                          [&](const ProjectCloneProgressEvent& event) { events.push_back(event); });
  ASSERT_TRUE(cloned) << describe(cloned.error());
  const auto report = decodeProjectCloneReport(cloned->stdout);
  ASSERT_TRUE(report) << cloned->stdout;
  ASSERT_TRUE(report->copied && !report->cancelled) << report->message;
  EXPECT_EQ(report->targetProjectRoot, (base / "p_1").string());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, ProjectCloneProgressPhase::completed);
  const fs::path downloads = base / "Downloads";
  fs::create_directories(downloads);
  const fs::path archive = downloads / "Claims.zip";
  ASSERT_TRUE(testing::zipFolder(report->targetProjectRoot, archive));
  const auto archiveBytes = testing::readFile(archive);

  const auto imported = client.importProject(testing::engineBinary(), archive.string(),
                                             (base / "markers/import.cancel").string(),
                                             ProcessScannerClient::projectImportTimeoutSeconds);
  ASSERT_TRUE(imported) << describe(imported.error());
  EXPECT_EQ(imported->sourceKind, ProjectImportSourceKind::zip);
  EXPECT_TRUE(imported->extracted);
  const auto root = ProjectImportReportValidator::validatedTargetProjectRoot(*imported, archive.string());
  ASSERT_TRUE(root) << describe(root.error());
  // The archive's top folder becomes the project, published under the archive's name.
  EXPECT_EQ(*root, (downloads / "Claims/p_1").string());
  EXPECT_EQ(testing::readFile(fs::path(*root) / ".idea/workspace.xml"),
            testing::readFile(fs::path(report->targetProjectRoot) / ".idea/workspace.xml"));
  EXPECT_EQ(testing::readFile(fs::path(*root) / "modules/configuration/product.properties"),
            "product.name=PolicyCenter\n");
  // Nothing else beside the archive: no staging folder, the archive unchanged.
  EXPECT_EQ(folderNames(downloads), (std::vector<std::string>{"Claims", "Claims.zip"}));
  EXPECT_EQ(testing::readFile(archive), archiveBytes);

  // A project folder is admitted where it is.
  const auto folder = client.importProject(testing::engineBinary(), source.string(), "",
                                           ProcessScannerClient::projectImportTimeoutSeconds);
  ASSERT_TRUE(folder) << describe(folder.error());
  EXPECT_EQ(folder->sourceKind, ProjectImportSourceKind::folder);
  EXPECT_FALSE(folder->extracted);
  EXPECT_EQ(ProjectImportReportValidator::validatedTargetProjectRoot(*folder, source.string()), source.string());
}

TEST_F(ProjectImportContractPrivateHome, AnArchiveWithoutAProjectIsRefusedAndLeavesNothing) {
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  const fs::path base = fs::canonical(dir.path());
  testing::writeFile(base / "notes/readme.txt", "no project here\n");
  const fs::path downloads = base / "Downloads";
  fs::create_directories(downloads);
  ASSERT_TRUE(testing::zipFolder(base / "notes", downloads / "Notes.zip"));
  const auto imported = client.importProject(testing::engineBinary(), (downloads / "Notes.zip").string(), "",
                                             ProcessScannerClient::projectImportTimeoutSeconds);
  ASSERT_FALSE(imported);
  const auto alert = commandExecutionFailureAlert(imported.error(), "Project could not be added", "import-project");
  EXPECT_NE(alert.message.find("does not contain a supported Zedorizid project"), std::string::npos) << alert.message;
  EXPECT_EQ(folderNames(downloads), (std::vector<std::string>{"Notes.zip"}));
}

// The store on a thread actor deletes a fixture project through the engine: a dry run first, which
// keeps everything, then the confirmation, the run, the engine's result checked against it, and the
// project forgotten; its neighbour stays.
TEST_F(ProjectOperationsContract, TheStoreDeletesAFixtureProjectAndForgetsIt) {
  const fs::path base = fs::canonical(dir.path());
  const fs::path doomed = testing::makeProject(base / "Projects/doomed", "-Dgw.port=8280");
  const fs::path kept = testing::makeProject(base / "Projects/kept", "-Dgw.port=8380");
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  const auto onActor = [&](const std::function<void()>& work) { testing::onActor(actor, work); };
  const auto waitUntil = [&](const std::function<bool()>& condition) {
    return testing::waitOnActor(actor, condition, 60s);
  };
  onActor([&] {
    auto dependencies = testing::sealedAppStoreDependencies(actor, base);
    dependencies.bundle = AppBundle::forExecutable(testing::engineBinary());
    dependencies.environment["VELMORA_CLI_PATH"] = testing::engineBinary();
    store = AppStore::make(std::move(dependencies));
    const auto first = testing::discoveredProject("doomed", doomed), second = testing::discoveredProject("kept", kept);
    ASSERT_TRUE(first && second);
    store->setIdeDiscoveryEntries({*first, *second});
  });
  const auto roots = [&] {
    std::vector<std::string> found;
    for (const auto& entry : store->ideDiscoveryEntries()) found.push_back(entry.projectRoot());
    return found;
  };
  std::string status;
  for (const bool dryRun : {true, false}) {
    onActor([&] {
      const auto entry = store->ideDiscoveryEntries().front();
      store->projectDelete().requestIDEProjectDelete(entry, "", dryRun);
      ASSERT_TRUE(store->projectDelete().projectDeleteToConfirm());
      EXPECT_EQ(store->projectDelete().projectDeleteToConfirm()->projectRoot, doomed.string());
      store->projectDelete().runConfirmedProjectDelete(*store->projectDelete().projectDeleteToConfirm());
      store->projectDelete().projectDeleteToConfirm.set(std::nullopt);
      EXPECT_TRUE(store->projectDelete().projectDeleteProgress(entry));
    });
    ASSERT_TRUE(waitUntil([&] {
      status = store->statusText() + " / " + store->output();
      return !store->foreground().isRunning() && store->projectDelete().projectDeleteProgressStates().empty();
    })) << status;
    if (!dryRun) break;
    onActor([&] {
      EXPECT_EQ(store->statusText(), "Project deletion plan completed") << status;
      EXPECT_EQ(roots(), (std::vector<std::string>{doomed.string(), kept.string()}));
    });
    EXPECT_TRUE(fs::exists(doomed / "modules/configuration/product.properties"));
  }
  onActor([&] {
    EXPECT_EQ(store->statusText(), "Project deleted") << status;
    EXPECT_FALSE(store->serverActionSafetyAlert()) << store->serverActionSafetyAlert()->message;
    EXPECT_EQ(roots(), (std::vector<std::string>{kept.string()}));
  });
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_TRUE(fs::exists(kept / "modules/configuration/product.properties"));
  EXPECT_EQ(folderNames(base / "Projects"), (std::vector<std::string>{"kept"}));
  onActor([&] {
    store->stopProcessPolling();
    store.reset();
  });
  EXPECT_TRUE(testing::waitOnActor(actor, [] { return ActorTask::liveCount() == 0; }, 20s));
}

}  // namespace
}  // namespace velmora::mac
