// The database optimization report: the runtime from the run configuration and
// database-config.xml, the local SQL configuration, the plans over the fixture model, the text
// form on the built engine, and hostile names in the metadata.

#include "database/optimization_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/engine_run.hpp"
#include "database/report_project.hpp"
#include "database/retention_plans.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::database;
using velmora::testing::read_file;
using velmora::testing::ReportProject;

namespace {

// Each test lays out a throwaway project with ReportProject, changes or removes some of its files,
// and checks what build_report or the built engine makes of it. Some tests keep one project object
// across several builds, so build_report has to read the files anew on each call. Plans are picked
// by position: 0 for the policy period, 1 for the policy, 2 for users, 3 for logs, and 4 for
// configured commands, which is there only when some are set. A change in that order breaks the
// tests even if the SQL stays the same.
std::string golden(const ReportProject& p) {
  std::string text = read_file(velmora::testing::fixture_dir() / "database/optimization_report.txt");
  // The report prints absolute paths, so each six-character {root} mark becomes this run's
  // temporary root. The search starts again from the beginning each time, so the loop ends only
  // because the root path doesn't contain the mark.
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, p.root.string());
  return text;
}

TEST(OptimizationReport, TheEnginePrintsTheFixturesReportLineForLine) {
  ReportProject p;
  const auto run = velmora::testing::run_engine({"optimize-database", "--project-root", p.root.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, golden(p));
  EXPECT_EQ(run.err, "");
}

TEST(OptimizationReport, TheRuntimeFromTheServerConfigurationAndItsDatabaseElement) {
  struct Case {
    std::string_view attributes;
    std::string_view pools;
    // Expected exactly as written in the attribute, blanks included; "unknown" stands for a
    // missing attribute, while an empty one stays empty.
    std::string_view db_type;
    std::string_view database_name;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool type_warning;
  };
  // The first URL shows that property names are matched without regard to case or blanks, and that
  // a host without a port gives no port. In the second, 70000 is above the 65535 a uint16_t can
  // hold, so the port is dropped and the host kept. The h2 URL yields no host, but its
  // databaseName property is still read.
  const Case cases[] = {
      {"", R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://h;  DATABASENAME = pc ;x=1"/>)", "unknown", "pc", "h",
       std::nullopt, true},
      {R"(dbtype=" SqlServer ")", R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://h:70000;databaseName=pc"/>)",
       " SqlServer ", "pc", "h", std::nullopt, false},
      {R"(dbtype="h2")", R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:/x/pc;databaseName=n"/>)", "h2", "n",
       std::nullopt, std::nullopt, false},
      {R"(dbtype="oracle")", R"(<jndi-connection-pool datasource-name="java:pc"/>)", "oracle", "", std::nullopt,
       std::nullopt, false},
      {R"(dbtype="")", R"(<dbcp-connection-pool/>)", "", "", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pools);
    ReportProject p;
    p.database(c.attributes, c.pools);
    const auto report = build_report(project::ZedorizidProject(p.root));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->runtime.run_configuration, "Server");
    EXPECT_EQ(report->runtime.db_type, c.db_type);
    EXPECT_EQ(report->runtime.database_name, c.database_name);
    EXPECT_EQ(report->runtime.server_host, c.host);
    EXPECT_EQ(report->runtime.server_port, c.port);
    // The warning goes with a missing or empty type, not with an unusual one: "oracle" gets none.
    // front() needs a non-empty list, so the report must carry some other warning in the cases
    // that expect false.
    EXPECT_EQ(report->warnings.front() == "Database type was not recognized from database-config.xml.", c.type_warning);
  }
  // Unlike the db_type field, which keeps its text as written, the dialect lookup ignores blanks
  // and case; a type it doesn't know falls back to Generic.
  EXPECT_EQ(dialect_from_db_type(" SqlServer "), DatabaseDialect::SqlServer);
  EXPECT_EQ(dialect_from_db_type("H2"), DatabaseDialect::H2);
  EXPECT_EQ(dialect_from_db_type("oracle"), DatabaseDialect::Generic);
}

TEST(OptimizationReport, FailuresEndTheReport) {
  ReportProject p;
  const project::ZedorizidProject project(p.root);
  const fs::path config = p.root / "modules/configuration/config/database-config.xml";
  // Reads error() without a check first, so each state of the project below has to make the build
  // fail.
  const auto error = [&] { return build_report(project).error().text(); };
  p.database(R"(dbtype="sqlserver")", "<other/>");
  EXPECT_EQ(error(), "unsupported database node in " + config.string());
  // The run configuration selects `dev`. "Dev" and " dev" show that env is compared exactly, and
  // the third element has the right env under another database name.
  velmora::testing::write_file(config, R"(<c><database name="PolicyCenterDatabase" env="Dev"/>
    <database name="PolicyCenterDatabase" env=" dev"/><database name="ClaimCenterDatabase" env="dev"/></c>)");
  EXPECT_EQ(error(), "database configuration for env `dev` was not found in " + config.string());
  fs::remove(config);
  EXPECT_EQ(error(), "required file was not found: " + config.string());
  // The database file is still gone here, yet the error is about the run configuration, so that is
  // looked up before the database file.
  fs::remove(p.root / ".idea/runConfigurations/Server.xml");
  EXPECT_EQ(error(), "run configuration `TestServer` was not found");
}

TEST(OptimizationReport, OnlyATestServerConfigurationServesToo) {
  ReportProject p;
  // The file keeps the name Server.xml; only the name attribute inside it changes, and that is
  // what the lookup goes by.
  p.put(".idea/runConfigurations/Server.xml", R"(<component name="ProjectRunConfigurationManager">
  <configuration name="TestServer" type="Application" factoryName="Application">
    <option name="VM_PARAMETERS" value="-Dgw.pc.env=dev" />
  </configuration>
</component>
)");
  const auto report = build_report(project::ZedorizidProject(p.root));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->runtime.run_configuration, "TestServer");
}

TEST(OptimizationReport, TheFirstLocalConfigurationFileDecides) {
  ReportProject p;
  const project::ZedorizidProject project(p.root);
  // Builds a whole new report on each call, so it sees the files as they are at that moment.
  const auto sql = [&] { return build_report(project).value().sql; };
  p.put("config/velmora.toml", "[sql]\nupdate_vcs_files = false\npre_server_commands = [\"A\"]\n");
  EXPECT_EQ(sql().pre_server_commands, std::vector<std::string>{"A"});
  p.put(".velmora.toml", "[sql]\npre_server_commands = [\"B\", \"C\"]\n");
  EXPECT_EQ(sql().pre_server_commands, (std::vector<std::string>{"B", "C"}));
  // The order is velmora.toml, then .velmora.toml, then config/velmora.toml, and the files aren't
  // merged: this one sets no commands, so B and C from .velmora.toml vanish instead of filling the
  // gap.
  p.put("velmora.toml", "[sql]\nupdate_vcs_files = false\n");
  const auto report = build_report(project).value();
  EXPECT_FALSE(report.sql.update_vcs_files);
  EXPECT_TRUE(report.sql.pre_server_commands.empty());
  EXPECT_EQ(report.plans.size(), 4u);  // no configured commands, no fifth plan
  const std::string text = render_report(report);
  EXPECT_NE(text.find("- VCS refresh: disabled\n- Pre-server SQL commands: none\n"), std::string::npos);
  p.put(".velmora.toml", "[sql]\npre_server_commands = [\"B\", \"C\"]\n");
  // With the first file gone, .velmora.toml decides again, and its two commands make the fifth
  // plan.
  fs::remove(p.root / "velmora.toml");
  const auto with_commands = build_report(project).value();
  ASSERT_EQ(with_commands.plans.size(), 5u);
  EXPECT_EQ(with_commands.plans[4].candidate_sql, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(with_commands.plans[4].scope, "configuration");
  EXPECT_NE(render_report(with_commands).find("- Pre-server SQL commands:\n  B\n  C\n"), std::string::npos);
  // The broken file comes first in the order, so the build must not pass over it to the
  // .velmora.toml that still parses.
  p.put("velmora.toml", "[sql\n");
  EXPECT_FALSE(build_report(project));  // an optional file that can't be parsed still fails
}

TEST(OptimizationReport, EntitiesWithoutTheirTimestampOrMetadata) {
  ReportProject p;
  // The fixture's constructor has already written its entities, so they have to go before User and
  // Policy can stand alone.
  fs::remove_all(p.entity);
  fs::create_directories(p.entity);
  p.model("User", R"(table="pc_user")", R"(<column name="CreateTime"/>)");
  p.model("Policy", R"(table="pc_policy")", R"(<column name="RecordDate"/>)");
  const auto report = build_report(project::ZedorizidProject(p.root)).value();
  const SqlPlan& period = report.plans[0];
  EXPECT_EQ(
      period.validation_sql,
      std::vector<std::string>{"-- PolicyPeriod metadata is missing, so the module only emits validation steps."});
  EXPECT_EQ(period.candidate_sql, std::vector<std::string>{"-- No PolicyPeriod cleanup SQL could be generated."});
  // No preferred name: the first stored column.
  EXPECT_EQ(report.plans[1].candidate_sql,
            std::vector<std::string>{
                "DELETE FROM pc_policy WHERE RecordDate < DATEADD(month, -6, CONVERT(date, GETDATE()));"});
  // CreateTime is enough for the policy's and period's cleanup but isn't a login timestamp, so the
  // user plan must not fall back to it and delete accounts by age.
  const SqlPlan& user = report.plans[2];
  ASSERT_EQ(user.validation_sql.size(), 2u);
  EXPECT_EQ(user.validation_sql[0], "-- The User entity does not expose a cleanup timestamp in metadata for " +
                                        (p.entity / "User.eti").string() + ".");
  EXPECT_EQ(user.candidate_sql, std::vector<std::string>{"-- No destructive user cleanup SQL was generated."});
  EXPECT_EQ(user.notes,
            std::vector<std::string>{"Cleanup remains validation-only until a timestamp column is configured."});
  EXPECT_EQ(report.plans[3].candidate_sql, std::vector<std::string>{"-- No log cleanup SQL could be generated."});

  // Now User is missing altogether, which gives a different text from a User without a login
  // column.
  fs::remove_all(p.entity);
  fs::create_directories(p.entity);
  const auto empty = build_report(project::ZedorizidProject(p.root)).value();
  EXPECT_EQ(empty.plans[2].candidate_sql, std::vector<std::string>{"-- No User cleanup SQL could be generated."});
  EXPECT_NE(std::ranges::find(empty.warnings, "No metadata entities were discovered under config/metadata/entity."),
            empty.warnings.end());
  EXPECT_NE(render_report(empty).find("Discovered entities: 0\n"), std::string::npos);
}

TEST(OptimizationReport, DialectsAndTimestampPreferences) {
  EntityMetadata entity;
  // The match ignores case, the preference order beats the order in the entity, and the result has
  // the spelling of the preference list: WRITTENDATE comes back as WrittenDate, ahead of
  // createtime.
  entity.timestamp_columns = {"createtime", "WRITTENDATE"};
  EXPECT_EQ(preferred_timestamp_column(entity), "WrittenDate");
  // Without a preferred name the first column listed wins, not the first by alphabet. The login
  // lookup has no such fallback and returns nothing.
  entity.timestamp_columns = {"Zeta", "Alpha"};
  EXPECT_EQ(preferred_timestamp_column(entity), "Zeta");
  EXPECT_EQ(preferred_login_timestamp_column(entity), std::nullopt);
  entity.timestamp_columns = {"accesstime", "LastLoginDate"};
  EXPECT_EQ(preferred_login_timestamp_column(entity), "LastLoginDate");
  entity.timestamp_columns.clear();
  EXPECT_EQ(preferred_timestamp_column(entity), std::nullopt);

  ReportProject p;
  // The log plan's 90-day cutoff in both dialects; oracle stands for the generic one.
  for (const auto& [dbtype, cutoff] : {std::pair{"h2", "DATEADD('DAY', -90, CURRENT_DATE)"},
                                       std::pair{"oracle", "CURRENT_DATE - INTERVAL '90' DAY"}}) {
    p.database(std::string("dbtype=\"") + dbtype + "\"", R"(<dbcp-connection-pool jdbc-url="jdbc:x"/>)");
    const auto report = build_report(project::ZedorizidProject(p.root)).value();
    // The last log statement is the one for pc_processlog, whose entity has both UpdateTime and
    // LogDate; UpdateTime is chosen.
    EXPECT_EQ(report.plans[3].candidate_sql.back(),
              std::string("DELETE FROM pc_processlog WHERE UpdateTime < ") + cutoff + ";");
  }
  // The loop left the project on oracle, so this render shows the generic form of the policy
  // plan's six-month cutoff.
  EXPECT_NE(
      render_report(build_report(project::ZedorizidProject(p.root)).value()).find("CURRENT_DATE - INTERVAL '6' MONTH"),
      std::string::npos);
}

// Names from the metadata go into the plans' SQL unquoted, so any that isn't a plain identifier
// must not reach a statement.
TEST(GeneratedSqlInjection, ReportPlansRefuseHostileNames) {
  ReportProject p;
  // Replaces the fixture's PolicyPeriod. Pasted in unquoted, this column name would close a
  // parenthesis and add a condition that holds for every row.
  p.model("PolicyPeriod", R"(table="pc_policyperiod")",
          R"(<column name="CreateTime"/><foreignkey fkentity="Policy" columnName="PolicyID) OR 1=1 OR (x"/>)");
  p.model("Evil", R"(table="pc_evil;DROP TABLE pc_user;--")",
          R"(<foreignkey fkentity="PolicyPeriod" columnName="PeriodID"/>)");
  // The line feed is written as a character reference because an XML parser turns a literal one in
  // an attribute into a space, and the name would then reach the report on one line.
  p.model("AuditNote", "table=\"pc_audit&#10;DELETE FROM pc_account;\"", R"(<column name="CreateTime"/>)");
  const auto report = build_report(project::ZedorizidProject(p.root));
  ASSERT_TRUE(report) << report.error().text();
  for (const auto& plan : report->plans) {
    for (const auto* list : {&plan.validation_sql, &plan.candidate_sql}) {
      for (const auto& statement : *list) {
        SCOPED_TRACE(statement);
        EXPECT_EQ(statement.find("DROP"), std::string::npos);
        EXPECT_EQ(statement.find("1=1"), std::string::npos);
        EXPECT_EQ(statement.find("pc_account"), std::string::npos);
        // A line feed would end a "--" comment and turn the rest of the name into a statement, so
        // comment lines are checked as well.
        EXPECT_EQ(statement.find('\n'), std::string::npos);
        // Comment lines may hold any number of semicolons; a statement must have exactly one.
        if (!statement.starts_with("--")) {
          EXPECT_EQ(std::ranges::count(statement, ';'), 1) << "one statement a line";
        }
      }
    }
    // Notes may quote a refused name in full, so only line breaks are ruled out here.
    for (const auto& note : plan.notes) EXPECT_EQ(note.find('\n'), std::string::npos) << note;
  }
  const auto has_note = [&](const SqlPlan& plan, std::string_view note) {
    return std::ranges::find(plan.notes, note) != plan.notes.end();
  };
  EXPECT_TRUE(has_note(report->plans[0],
                       "Skipped cleanup for pc_evil;DROP TABLE pc_user;-- because its table name is "
                       "not a plain SQL identifier."));
  EXPECT_TRUE(has_note(report->plans[1],
                       "Skipped cleanup for pc_policyperiod because a column that refers to "
                       "pc_policy is not a plain SQL identifier."));
  // Leaving out the period's cleanup doesn't take the policy's own delete with it, which stays as
  // the single candidate.
  EXPECT_EQ(report->plans[1].candidate_sql,
            std::vector<std::string>{
                "DELETE FROM pc_policy WHERE CreateTime < DATEADD(month, -6, CONVERT(date, GETDATE()));"});
  // The line feed in the table name shows up as U+FFFD, which keeps the note on one line.
  EXPECT_TRUE(has_note(report->plans[3],
                       "Skipped cleanup for pc_audit\uFFFDDELETE FROM pc_account; because its table "
                       "name is not a plain SQL identifier."));
}

}  // namespace
