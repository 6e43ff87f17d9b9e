// The schema snapshot command: which credentials reach sqlcmd, the refusals before anything runs,
// and on the built engine the snapshot file written byte for byte from the fake sqlcmd's split rows.

#include "database/schema_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "database/report_project.hpp"
#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database {
namespace {

namespace fs = std::filesystem;
using testing::ReportProject;

// Follows the snapshot command from the inside out: first the choice of credentials on bare
// values, then requests that must be refused, then whole runs of the built engine against a fake
// sqlcmd. The engine run gets its scenario, log file and password through environment variables,
// and the test then reads the output file and the log. The failing run comes second on purpose,
// since it has to find the first run's file in place.
TEST(SchemaSnapshotAuth, RequestBeforeConnectionAndTrustedBeforeEverything) {
  backup::DatabaseConnection connection;
  connection.user = " url_user ";
  connection.password = "url_pw";
  // The copy keeps the URL's user and password, so the cases show whether integrated security or
  // those credentials win.
  backup::DatabaseConnection integrated = connection;
  integrated.integrated_security = true;
  using O = std::optional<std::string>;
  struct Case {
    O user;
    O password;
    bool trusted;
    const backup::DatabaseConnection* connection;
    SchemaSnapshotAuth auth;
  };
  // A trusted request drops even the credentials given with it. Otherwise a user and password in
  // the request beat integrated security, and are trimmed. User and password are settled
  // separately: "pw" alone is paired with url_user, and a blank password counts as none, so "sa"
  // is paired with url_pw. With nothing usable in the request, integrated security beats the URL's
  // credentials.
  const std::vector<Case> cases = {
      {"sa", "pw", true, &connection, {std::nullopt, std::nullopt, true}},
      {" sa ", " pw ", false, &integrated, {"sa", "pw", false}},
      {std::nullopt, "pw", false, &connection, {"url_user", "pw", false}},
      {"sa", "  ", false, &connection, {"sa", "url_pw", false}},
      {O(""), std::nullopt, false, &integrated, {std::nullopt, std::nullopt, true}},
      {std::nullopt, std::nullopt, false, &connection, {"url_user", "url_pw", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_schema_snapshot_auth(c.user, c.password, c.trusted, *c.connection), c.auth)
        << c.user.value_or("-") << "/" << c.password.value_or("-");
  }
}

TEST(SchemaSnapshotCollection, RefusalsBeforeAnyProcessRuns) {
  ReportProject p;
  auto request = [&](std::string application, std::optional<std::string> env) {
    SchemaSnapshotCollectionRequest out;
    out.project_root = p.root;
    out.application_name = std::move(application);
    out.env = std::move(env);
    // No such program exists, so a request that got as far as starting sqlcmd would fail with
    // another error than the one expected.
    out.sqlcmd_path = fs::path("/nonexistent/sqlcmd");
    return out;
  };
  EXPECT_EQ(collect_schema_snapshot(request(" ", std::nullopt)).error().text(),
            "Application is required for schema snapshot generation");
  EXPECT_NE(collect_schema_snapshot(request("Other", std::nullopt)).error().text().find("Other"), std::string::npos);

  p.put(".idea/runConfigurations/Server.xml", R"(<component name="ProjectRunConfigurationManager">
  <configuration name="Server" type="Application" factoryName="Application"/>
</component>
)");
  // A blank env counts as not given, so the environment must come from the VM option, which the
  // rewritten configuration lacks.
  const auto missing = collect_schema_snapshot(request("Server", "  "));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VelmoraError::MissingProperty>());
  EXPECT_EQ(missing.error().text(), "missing property `Zedorizid environment VM option (-Dgw.pc.env / -Dgw.cc.env)` in " +
                                        (p.root / ".idea/runConfigurations/Server.xml").string());

  p.database(R"(dbtype="h2")", R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:/x/pc"/>)");
  // The run configuration still has no VM option, so this gets past the environment step only
  // through the request's " dev ", trimmed. The h2 database then stops it.
  EXPECT_EQ(collect_schema_snapshot(request("Server", " dev ")).error().text(),
            "schema snapshot generation for environment `dev` requires a SQL Server database target");
}

// A SQL Server project for the engine runs: the Server Application selects dev.
void sql_server_database(const ReportProject& p, std::string_view properties) {
  p.database(R"(dbtype="sqlserver")", "<dbcp-connection-pool jdbc-url=\"jdbc:sqlserver://127.0.0.1:1433;" +
                                          std::string(properties) + "\"/>");
}

TEST(SchemaSnapshotCommand, TheEngineWritesTheSnapshotFromTheSplitRows) {
  ReportProject p;
  // The URL names a user but no password; the password comes from the environment variable below.
  sql_server_database(p, "databaseName=pc;encrypt=true;user=sa");
  testing::TempDir tmp;
  const fs::path log = tmp / "log";
  // The user variable has no value here, which leaves the user to the URL.
  const testing::EngineOptions env{.env = {
                                       {"FAKE_SQLCMD_SCENARIO", (testing::fixture_dir() / "database/sqlcmd/live").string()},
                                       {"FAKE_SQLCMD_LOG", log.string()},
                                       {"ZEDORIZID_DB_SQL_PASSWORD", "s3cret pw"},
                                       {"ZEDORIZID_DB_SQL_USER", std::nullopt},
                                       {"ZEDORIZID_SQLCMD_PATH", testing::helper_path("fake_sqlcmd").string()},
                                   }};
  // The fixture has no db folder, so the engine has to create it.
  const fs::path output = p.root / "db/schema.json";
  const auto run = testing::run_engine(
      {"generate-schema-snapshot", "--project-root", p.root.string(), "--application-name", " Server ", "--output",
       output.string()},
      env);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Generated schema snapshot for Application `Server` env `dev` at " + output.string() + "\n");
  EXPECT_EQ(testing::read_file(output), testing::read_file(testing::fixture_dir() / "database/schema_snapshot.json"));
  const std::string logged = testing::read_file(log);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << "the password is in no argument";
  // The fake logs the hash of the password it received, which proves that the right one arrived
  // without putting it in the log.
  EXPECT_NE(logged.find("\t-U\tsa\npassword\t" + digest::sha256_hex("s3cret pw")), std::string::npos) << logged;

  // The fake answers that its login failed: the error names neither the user nor the password, and
  // the earlier file stays as it was.
  testing::TempDir failing;
  // The scenario is copied because the mode file must not end up in the shared fixture folder.
  fs::copy(testing::fixture_dir() / "database/sqlcmd/live", failing.path(), fs::copy_options::recursive);
  testing::write_file(failing / "mode", "fail");
  // Only the scenario differs from the first run; the credentials and the sqlcmd path stay the
  // same.
  auto fail_env = env;
  fail_env.env["FAKE_SQLCMD_SCENARIO"] = failing.path().string();
  const auto refused = testing::run_engine({"generate-schema-snapshot", "--project-root", p.root.string(),
                                            "--application-name", "Server", "--output", output.string()},
                                           fail_env);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Login failed for user '<redacted>' (password '<redacted>')"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos);
  // The first run's file matched this fixture, so matching it again means the failed run left the
  // file alone.
  EXPECT_EQ(testing::read_file(output), testing::read_file(testing::fixture_dir() / "database/schema_snapshot.json"));
}

}  // namespace
}  // namespace velmora::database
