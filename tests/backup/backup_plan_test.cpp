// Backup plans: the step of each backend, its failures, the printed lines on the built engine, and
// a database name or path that would end its bracket or quote.

#include "backup/backup_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/engine_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::backup;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

namespace {

// A minimal project on disk: one run configuration and one database config. tmp comes before root
// because root is built from it.
struct Project {
  TempDir tmp;
  fs::path root = tmp / "pc";

  // The database argument is raw XML placed inside the root element. The run configuration selects
  // the environment local, which has to match the env attribute that element() writes, or no
  // target would be found.
  explicit Project(std::string_view database, std::string_view configuration = "TestServer") {
    write_file_creating_parents(
        root / ".idea/runConfigurations/Run.xml",
        "<component name=\"ProjectRunConfigurationManager\"><configuration name=\"" + std::string(configuration) +
            "\" type=\"Application\" factoryName=\"Application\"><option "
            "name=\"VM_PARAMETERS\" value=\"-Dgw.pc.env=local\" /></configuration></component>");
    write_file_creating_parents(root / "modules/configuration/config/database-config.xml",
                                "<database-config>" + std::string(database) + "</database-config>");
  }
};

// Both arguments go into the attributes unescaped, so they must not contain double quotes,
// ampersands or <.
std::string element(std::string_view dbtype, std::string_view url) {
  return "<database name=\"PolicyCenterDatabase\" env=\"local\" dbtype=\"" + std::string(dbtype) +
         "\"><dbcp-connection-pool jdbc-url=\"" + std::string(url) + "\"/></database>";
}

TEST(BackupPlan, TheStepOfEachBackendOrItsRefusal) {
  // An empty step marks a case that must fail; error is compared only then.
  struct Case {
    std::string_view dbtype;
    std::string_view url;
    std::string step;  // the printed step, with {root} for the project root; empty: `error`
    std::string_view error;
  };
  // A SQL Server port follows the host after a comma, as in localhost,1433, and is left out when
  // the URL has none. The backup file takes the database name, or for H2 the last part of the
  // path: /data/h2/pc gives pc.bak. An empty H2 path falls back to h2.mv.db.bak, and an H2 server
  // URL gets a script step instead of a file copy.
  const Case cases[] = {
      {"sqlserver", "jdbc:sqlserver://localhost:1433;databaseName=pc",
       "RunSqlServerBackup { server: \"localhost,1433\", database_name: \"pc\", backup_file: "
       "\"{root}/backup/local/pc.bak\", script: \"BACKUP DATABASE [pc] TO DISK = N'{root}/backup/local/pc.bak' WITH "
       "INIT, COMPRESSION, STATS = 10;\" }",
       ""},
      {"sqlserver", "jdbc:sqlserver://dbhost;databaseName=pc",
       "RunSqlServerBackup { server: \"dbhost\", database_name: \"pc\", backup_file: \"{root}/backup/local/pc.bak\", "
       "script: \"BACKUP DATABASE [pc] TO DISK = N'{root}/backup/local/pc.bak' WITH INIT, COMPRESSION, STATS = 10;\" }",
       ""},
      {"sqlserver", "jdbc:sqlserver://dbhost;user=sa", "",
       "sql server database name is missing for environment `local`"},
      {"sqlserver", "jdbc:sqlserver://;databaseName=pc", "", "sql server host is missing for environment `local`"},
      {"h2", "jdbc:h2:file:/data/h2/pc",
       "CopyH2Database { source: \"/data/h2/pc\", destination: \"{root}/backup/local/pc.bak\" }", ""},
      {"h2", "jdbc:h2:file:", "CopyH2Database { source: \"\", destination: \"{root}/backup/local/h2.mv.db.bak\" }", ""},
      {"h2", "jdbc:h2:tcp://h/x;USER=sa;password=secret",
       "RunH2Script { jdbc_url: \"jdbc:h2:tcp://h/x;USER=<redacted>;password=<redacted>\", destination: "
       "\"{root}/backup/local/h2-script.sql\" }",
       ""},
      {"oracle", "jdbc:oracle:thin:@h:1521:pc", "", "unsupported database backend `oracle` for backup planning"},
  };
  for (const auto& c : cases) {
    // Names the URL in any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.url);
    Project p(element(c.dbtype, c.url));
    const auto plan = build_backup_plan(p.root, std::nullopt);
    if (c.step.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().text(), c.error);
      // A refused plan has nothing to render, and the engine's own handling of a refusal is
      // checked in the next test.
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->run_configuration, "TestServer");
    std::string step = c.step;
    // Each pass replaces the first remaining {root}, six characters long, until none is left; the
    // SQL Server steps contain it twice. The loop ends because the project path does not itself
    // contain that placeholder.
    for (std::size_t at; (at = step.find("{root}")) != std::string::npos;) step.replace(at, 6, p.root.string());
    const std::string text = render_plan(*plan);
    // Compares just the last line of the plan; the header lines are spelled out in the next test.
    EXPECT_TRUE(text.ends_with("Step: " + step + "\n")) << text;
    // The engine prints the same plan (the H2 server URL's user and password redacted).
    const auto run = velmora::testing::run_engine({"backup", "--project-root", p.root.string()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, text);
  }
}

TEST(BackupPlan, TheEnginePrintsThePlanAndTheCadenceIgnoresTheConfiguration) {
  Project p(element("sqlserver", "jdbc:sqlserver://localhost:1433;databaseName=pc"), "Server");
  // The file asks for a daily cadence, yet the printed plan is expected to say OnServerRestart. A
  // configuration passed straight to build_backup_plan does take effect, as the Daily check
  // further down shows.
  write_file_creating_parents(p.root / "velmora.toml", "[backup]\nenabled = true\ncadence = \"daily\"\n");
  const auto run = velmora::testing::run_engine({"backup", "--project-root", p.root.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string file = p.root.string() + "/backup/local/pc.bak";
  EXPECT_EQ(run.out,
            "Backup plan for " + p.root.string() +
                "\nRun configuration: Server -> local\nCadence: OnServerRestart\n"
                "Backend: SqlServer\nStep: RunSqlServerBackup { server: \"localhost,1433\", database_name: \"pc\", "
                "backup_file: \"" +
                file + "\", script: \"BACKUP DATABASE [pc] TO DISK = N'" + file +
                "' WITH INIT, COMPRESSION, STATS = 10;\" }\n");
  EXPECT_EQ(run.err, "");

  config::AppConfig config;
  config.backup.enabled = true;
  config.backup.cadence = config::BackupCadence::daily;
  EXPECT_EQ(build_backup_plan(p.root, config)->schedule, BackupSchedule::Daily);

  Project broken(element("oracle", "jdbc:oracle:thin:@h"));
  // A refusal leaves standard output empty and puts the error text with a newline on standard
  // error, so a caller can tell it from a plan by the exit status or by the stream.
  const auto refused = velmora::testing::run_engine({"backup", "--project-root", broken.root.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "unsupported database backend `oracle` for backup planning\n");
}

// The database name goes between [ and ], the path between N' and ': each doubles its closing
// character, so neither can end early and run what follows.
TEST(GeneratedSqlInjection, BackupScriptDoublesBracketsAndQuotes) {
  TempDir tmp;
  // The apostrophe puts a quote into the backup path. The directory itself is not created here,
  // since the test only builds the steps.
  const fs::path root = tmp / "it's";
  // Filled in by hand, so the odd database name reaches the step builder directly, without passing
  // through XML or URL parsing.
  DatabaseTarget target;
  target.environment = "local";
  target.backend = DatabaseBackend::from_dbtype("sqlserver");
  target.connection.host = "localhost";
  target.connection.database_name = "pc]; DROP DATABASE master; --";
  const auto steps = build_backup_steps(root, target);
  ASSERT_TRUE(steps) << steps.error().text();
  const auto& step = std::get<RunSqlServerBackup>(steps->front());
  // backup_file keeps the plain path with its single apostrophe and bracket; the doubling belongs
  // to the SQL text alone.
  const std::string file = root.string() + "/backup/local/pc]; DROP DATABASE master; --.bak";
  EXPECT_EQ(step.backup_file, file);
  std::string quoted_file = file;
  // The insert puts the new quote at position at and moves the original to at + 1, so the search
  // must resume at at + 2. A smaller step would find the original again and never finish.
  for (std::size_t at = 0; (at = quoted_file.find('\'', at)) != std::string::npos; at += 2) quoted_file.insert(at, "'");
  // The ] in the name becomes ]], so the bracketed name runs on to the final ] and the rest of the
  // text stays part of it. Inside the path the same ] stays single, because there only the quote
  // is special.
  EXPECT_EQ(step.script, "BACKUP DATABASE [pc]]; DROP DATABASE master; --] TO DISK = N'" + quoted_file +
                             "' WITH INIT, COMPRESSION, STATS = 10;");
  // A name and path without special characters come out unchanged, so the doubling adds nothing
  // where it is not needed.
  target.connection.database_name = "pc";
  EXPECT_EQ(std::get<RunSqlServerBackup>(build_backup_steps("/p", target)->front()).script,
            "BACKUP DATABASE [pc] TO DISK = N'/p/backup/local/pc.bak' WITH INIT, COMPRESSION, STATS = 10;");
}

}  // namespace
