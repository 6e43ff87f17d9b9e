// `restore-database` on the built engine against a real H2 store made by H2's own RunScript.

#include <nlohmann/json.hpp>

#include <string>

#include "cli/engine_run.hpp"
#include "database/h2_project.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Takes a copy of a database store, changes the live store, and has the engine put the copy back.
// The order matters: a dry run prints a plan with a confirmation token, the real run must present
// that token, and a second real run with it must fail. Results are read as JSON from standard
// output and progress as JSON lines from standard error.
TEST(RestoreDatabaseEngine, H2RealJvmDryRunThenRestoreWithProgress) {
  H2Project project;
  const fs::path backup = project.tmp / "backup.mv.db";
  fs::copy_file(project.store, backup);
  write_file(project.tmp / "more.sql", "INSERT INTO PC_ACCOUNT VALUES (2, 'A-2');\n");
  project.run_script(project.tmp / "more.sql");
  // Proves that the insert changed the store. Otherwise the equality check after the restore could
  // pass with nothing restored.
  ASSERT_NE(read_file(project.store), read_file(backup));
  const std::vector<std::string> base = {"restore-database", "--project-root", project.root.string(), "--application-name",
                                         "Server", "--env", "dev", "--backup-path", backup.string()};

  auto dry = base;
  dry.push_back("--dry-run");
  const auto planned = run_engine(dry);
  ASSERT_EQ(planned.exit_status, 0) << planned.err;
  const auto report = nlohmann::json::parse(planned.out);
  EXPECT_EQ(report["target_label"], "db/pc.mv.db");
  EXPECT_EQ(report["warnings"], nlohmann::json::array());
  EXPECT_TRUE(planned.err.empty()) << planned.err;
  const std::string token = report["confirmation_token"];

  auto real = base;
  // Same arguments as the dry run plus its token, so that the plan being confirmed is the one that
  // was shown.
  real.insert(real.end(), {"--confirmation-token", token, "--progress-json"});
  const auto restored = run_engine(real);
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_EQ(nlohmann::json::parse(restored.out)["phase"], "completed");
  EXPECT_EQ(read_file(project.store), read_file(backup));
  // No work file with this prefix may stay beside the store.
  for (const auto& entry : fs::directory_iterator(project.root / "db")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pc.mv.db.vl-h2-")) << entry.path();
  }
  // Progress lines on standard error, in order, ending at 100.
  std::vector<nlohmann::json> lines;
  // Cuts at each newline and parses every piece, so any plain text among the progress lines makes
  // the parse throw.
  for (std::size_t start = 0; start < restored.err.size();) {
    const auto end = restored.err.find('\n', start);
    lines.push_back(nlohmann::json::parse(restored.err.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["phase"], "completed");
  EXPECT_EQ(lines.back()["percent"], 100);

  // The same token again is stale: the database it planned for was replaced.
  const auto again = run_engine(real);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("database restore confirmation is stale or does not match the current plan"), std::string::npos)
      << again.err;
}

}  // namespace
}  // namespace velmora::testing
