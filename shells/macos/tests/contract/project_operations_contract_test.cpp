// The project and database operations' command lines against the built engine: the app's lists
// parse (a usage error would be status 2), a status query with no job answers "not_found" in the
// record the store decodes, and a restore plan of a project without a database is refused in
// words.

#include <gtest/gtest.h>

#include "main/cli/not_wired.hpp"
#include "server_ops/database_restore.hpp"
#include "store/app_store.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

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
    const auto result = run({"sql-apply-status", "--project-root", root, "--bundle", bundle, "--pretty"});
    ASSERT_TRUE(result) << describe(result.error());
    const auto decoded = AppStore::decodeSQLApplyStatus(result->stdout);
    ASSERT_TRUE(decoded) << result->stdout;
    EXPECT_EQ(decoded->phase, SQLApplyJobPhase::notFound);
    EXPECT_EQ(decoded->bundle, bundle);
  }
}

TEST_F(ProjectOperationsContract, TheAppsCommandLinesParseAndARestorePlanWithoutADatabaseIsRefused) {
  const std::vector<std::vector<std::string>> lists = {
      {"plan-sql-bundle", "--project-root", root, "--application-name", "Server", "--env", "local", "--bundle", "mini",
       "--pretty"},
      {"cancel-sql-apply", "--project-root", root, "--bundle", "nano", "--pretty"},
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

}  // namespace
}  // namespace velmora::mac
