// The database access check: the refusals before any database is touched, and on the built engine
// the SQL Server answer through the fake sqlcmd (login only in SQLCMDPASSWORD, the TLS refusal) and
// the H2 answer on a real store, refused while the Application's server runs.

#include "database/access/access.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "database/h2_project.hpp"
#include "database/report_project.hpp"
#include "digest/sha256.hpp"
#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database::access {
namespace {

namespace fs = std::filesystem;
using testing::ReportProject;

// Gives the text of a run configuration named Server with the given VM parameters. The text is
// pasted into an XML attribute without escaping, so it must not contain quotes or markup.
std::string server_configuration(std::string_view vm) {
  return fmt::format(R"(<component name="ProjectRunConfigurationManager">
  <configuration name="Server" type="Application" factoryName="Application">
    <option name="VM_PARAMETERS" value="{}" />
  </configuration>
</component>
)",
                     vm);
}

// Each step repairs or changes just enough of the project to get past one refusal and meet the
// next, so the order of the steps matters: the files written by one step are still there for those
// that follow.
TEST(DatabaseAccessCheck, RefusalsInOrder) {
  ReportProject p;
  // Runs the check with a new request each time and reduces the result to one string, "ok" or the
  // error text. The sqlcmd path names no program, so no case depends on one being installed.
  auto check = [&](std::string application, std::string environment) {
    DatabaseAccessRequest request;
    request.project_root = p.root;
    request.application_name = std::move(application);
    request.environment = std::move(environment);
    request.sqlcmd_path = fs::path("/nonexistent/sqlcmd");
    auto result = check_database_access(std::move(request));
    return result ? std::string("ok") : result.error().text();
  };
  // Both values are blank, and the application is the one reported: it is checked first.
  EXPECT_EQ(check(" ", " "), "Application is required for the database access check");
  EXPECT_EQ(check("Server", "\t"), "Environment is required for the database access check");
  // An unknown application is only required to be named in the message; the rest of the wording is
  // left open.
  EXPECT_NE(check("Other", "dev").find("Other"), std::string::npos);
  // The run configuration selects dev: another request is refused before database-config.xml is read.
  std::filesystem::remove(p.root / "modules/configuration/config/database-config.xml");
  EXPECT_EQ(check("Server", "local"), "selected Application environment does not match the database access request");
  // Without the -Dgw.pc.env option the configuration selects no environment, which is a different
  // refusal from selecting another one.
  p.put(".idea/runConfigurations/Server.xml", server_configuration("-Xmx2g"));
  EXPECT_EQ(check("Server", "dev"), "selected Application environment could not be resolved");
  // Selects dev again, so that the check gets as far as the database configuration, which
  // p.database writes anew after its removal above.
  p.put(".idea/runConfigurations/Server.xml", server_configuration("-Dgw.pc.env=dev"));
  p.database(R"(dbtype="oracle")", R"(<dbcp-connection-pool jdbc-url="jdbc:oracle:thin:@h:1521/pc"/>)");
  // The blanks around dev are trimmed before the comparison; otherwise this would stop at the
  // environment mismatch.
  EXPECT_EQ(check("Server", " dev "), "database access check does not support backend `oracle`");
  p.database(R"(dbtype="sqlserver")", R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://h;databaseName=pc"/>)");
  // The URL has no encrypt property at all, so leaving it out counts as not encrypted.
  EXPECT_EQ(check("Server", "dev"),
            "database access check requires encrypt=true (or strict) in the selected SQL Server JDBC target");
}

TEST(DatabaseAccessCommand, SqlServerThroughTheFakeSqlcmd) {
  ReportProject p;
  p.database(R"(dbtype="sqlserver")",
             R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true"/>)");
  testing::TempDir tmp;
  const fs::path log = tmp / "log";
  // The login is handed over in environment variables only. The password contains a blank, so a
  // place that splits it would change its digest in the log.
  const testing::EngineOptions env{.env = {
                                       {"FAKE_SQLCMD_SCENARIO", (testing::fixture_dir() / "database/sqlcmd/live").string()},
                                       {"FAKE_SQLCMD_LOG", log.string()},
                                       {"ZEDORIZID_DB_SQL_PASSWORD", "pa55 word"},
                                       {"ZEDORIZID_DB_SQL_USER", "reader"},
                                   }};
  // The environment is passed with blanks around it, and the report below must show it as plain
  // dev.
  const std::vector<std::string> args = {"check-database-access", "--project-root", p.root.string(),
                                         "--application-name", "Server", "--env", " dev ", "--sqlcmd-path",
                                         testing::helper_path("fake_sqlcmd").string()};
  const auto run = testing::run_engine(args, env);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Compares the whole output, so an added field, another field order or a missing final newline
  // breaks this test.
  EXPECT_EQ(run.out, R"({"schema_version":1,"project_root":")" + p.root.string() +
                         R"(","application_name":"Server","environment":"dev","backend":"sql_server","available":true})"
                         "\n");
  const std::string logged = testing::read_file(log);
  EXPECT_EQ(logged.substr(0, logged.find("\t-Q")), "argv\t-N\t-S\t127.0.0.1,1433\t-d\tpc\t-h\t-1\t-W\t-w\t65535\t-y\t0");
  // The log carries the SHA-256 of the password it received, which proves that the right one
  // arrived without writing it down.
  EXPECT_NE(logged.find("\t-U\treader\npassword\t" + digest::sha256_hex("pa55 word") + "\n"), std::string::npos)
      << logged;
  // Covers the logged arguments too: the password must not be on the command line, where other
  // processes could read it.
  EXPECT_EQ(logged.find("pa55"), std::string::npos);

  auto pretty = args;
  pretty.push_back("--pretty");
  // The first 23 characters run up to the version number and are enough to show the line breaks
  // and the two-space indent.
  EXPECT_EQ(testing::run_engine(pretty, env).out.substr(0, 23), "{\n  \"schema_version\": 1");

  // The same server and login as before, with only encrypt=true left out, so the refusal can have
  // no other cause.
  p.database(R"(dbtype="sqlserver")",
             R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://127.0.0.1:1433;databaseName=pc"/>)");
  const auto refused = testing::run_engine(args, env);
  EXPECT_EQ(refused.exit_status, 1);
  // On failure standard output stays empty, so a caller that parses it never sees half a report.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("database access check requires encrypt=true (or strict) in the selected SQL Server "
                             "JDBC target"),
            std::string::npos)
      << refused.err;
}

// Runs the same command twice, first with the server down and then with it up, so the difference
// lies in the running process alone.
TEST(DatabaseAccessCommand, H2FileOnARealStoreH2RealJvm) {
  testing::H2Project project;
  const std::vector<std::string> args = {"check-database-access", "--project-root", project.root.string(),
                                         "--application-name", "Server", "--env", "dev", "--java-path",
                                         testing::kJdk17Java.string()};
  const auto run = testing::run_engine(args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"schema_version":1,"project_root":")" + project.root.string() +
                         R"(","application_name":"Server","environment":"dev","backend":"h2_file","available":true})"
                         "\n");

  testing::FakeJdk jdk;
  // The child carries what identifies the project's server: its port, environment, root directory
  // and main class, and it listens on that port. It has to stay in scope until the second run is
  // over.
  testing::ReportingChild server(
      testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(project.port), "-Dgw.pc.env=dev",
                               "-Dgw.devroot.dir=" + project.root.string(), testing::kServerMain}),
      {fmt::format("FAKE_LISTEN=127.0.0.1:{}", project.port)});
  const auto blocked = testing::run_engine(args);
  // The arguments are those that succeeded above, so only the running server can have caused the
  // refusal.
  EXPECT_EQ(blocked.exit_status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_NE(blocked.err.find("database restore is blocked while the selected Application server is running"),
            std::string::npos)
      << blocked.err;
}

}  // namespace
}  // namespace velmora::database::access
