/*
 * Drives the restore command from project files to the finished database, with a fake Docker
 * engine in place of a real server. A dry run yields a confirmation token, and a second run with
 * that token replaces the old content while its progress lines are collected. The token is then
 * replayed against a changed container, and further dry runs try database names that must be
 * refused. All steps share one project, one container and one list of lines, so their order
 * matters.
 */
#include "project_database_transfer/restore_backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "database/h2_bundle/stage_proof.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/fake_java.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer {
namespace {

namespace fs = std::filesystem;

// `restore-database` of a SQL Server environment through the Docker backend and the in-process Docker.
TEST(SqlServerRestoreCommand, DryRunThenRestoreThroughTheDockerBackend) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("project");
  fs::create_directories(root / ".idea/settings");
  testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
  testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", testing::free_loopback_port()));
  // The host is written in capitals with spaces around it on purpose: the plan must still come out
  // as `localhost:14331`, the port on which the fake container is published.
  testing::write_file_creating_parents(
      root / "modules/configuration/config/database-config.xml",
      R"(<database-config><database env="local" name="PolicyCenterDatabase" dbtype="sqlserver">)"
      R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver:// LOCALHOST :14331;databaseName=Pc_db;encrypt=true"/></database></database-config>)");
  const fs::path backup = jdk.base() / "restore.bak";
  // The fake takes the text after the bar as the content of the backup, so a successful restore
  // leaves `new rows` in the database.
  testing::write_file(backup, "FAKEBAK|new rows");
  testing::FakeDockerEngine docker;
  auto& container = docker.add_container("local", 14331, "127.0.0.1");
  container.databases.push_back({"Pc_db", "6f1d2c3b-0000-4000-8000-0000000000aa", {}, "old rows", true});

  const DockerSqlServerRestoreBackend backend(docker);
  const database_restore::FileRestoreLockProvider locks;
  const database_restore::FreshConfiguredServerGuard guard;
  std::vector<nlohmann::json> lines;
  // Without a token this is a dry run, with one it is the confirmed restore; the request and the
  // reporter both derive their mode from that single argument. Every call appends to the same
  // `lines`.
  const auto run = [&](std::optional<std::string> token) {
    const database_restore::DatabaseRestoreRequest request{root, "Server", "local", backup, !token, token, true};
    database_restore::DatabaseRestoreProgressReporter reporter(token.has_value(),
                                                               [&](std::string_view line) { lines.push_back(nlohmann::json::parse(line)); });
    database::h2_bundle::ShellH2StageProof proof;  // a SQL Server target never asks it
    return database_restore::run_with_dependencies_and_progress(request, locks, guard, backend, proof, reporter);
  };
  const auto planned = run(std::nullopt);
  ASSERT_TRUE(planned) << planned.error().text();
  EXPECT_EQ(planned->backend, "sql_server");
  EXPECT_EQ(planned->target_label, "Pc_db @ localhost:14331");
  const auto restored = run(planned->confirmation_token);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->warnings.empty());
  EXPECT_EQ(container.database("Pc_db")->content, "new rows");
  // A single database left means that neither the staging copy nor the renamed old database
  // outlived the restore.
  EXPECT_EQ(container.databases.size(), 1u);
  std::vector<std::string> phases;
  for (const auto& line : lines) {
    const std::string phase = line["phase"];
    // Several reports in a row from one phase count once, but a phase that comes back later is
    // listed again. That is why `validating` and `verifying` each appear twice in the expected
    // order.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"validating", "copying", "validating", "restoring", "verifying", "committing",
                                              "verifying", "finalizing", "completed"}));
  // The container was recreated since the dry run: the old token no longer fits.
  container.id = std::string(64, 'f');
  EXPECT_EQ(run(planned->confirmation_token).error().text(),
            "database restore confirmation is stale or does not match the current plan");

  // A name plan-sql-bundle refuses for what it holds is refused here in the same words.
  for (const char* name : {"Pc]db", "Pc'db", "Pc&#10;db"}) {
    // The bracket and the quote are the characters that end a quoted name and a string literal in
    // T-SQL. The XML parser turns `&#10;` into a line feed, so the third name holds a control
    // character although the file shows none.
    testing::write_file_creating_parents(
        root / "modules/configuration/config/database-config.xml",
        fmt::format(R"(<database-config><database env="local" name="PolicyCenterDatabase" dbtype="sqlserver">)"
                    R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://localhost:14331;databaseName={};encrypt=true"/>)"
                    R"(</database></database-config>)",
                    name));
    const auto refused = run(std::nullopt);
    EXPECT_EQ(refused ? "ok" : refused.error().text(),
              "target database name is invalid: the SQL Server database name of environment `local` holds `]`, `'`, "
              "`;` or a control character; correct it in the project's database-config.xml")
        << name;
  }
}

}  // namespace
}  // namespace velmora::project_database_transfer
