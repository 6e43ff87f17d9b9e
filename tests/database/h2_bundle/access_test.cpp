#include "database/h2_bundle/access.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "database/h2_project.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database::h2_bundle {
namespace {

namespace fs = std::filesystem;

std::string text_of(const Status& status) { return status ? "ok" : status.error().text(); }

TEST(H2ApplicationEnvironment, TheApplicationMustSelectTheEnvironment) {
  testing::TempDir dir;
  database_restore::SupportedH2Database database;
  database.project_root = fs::canonical(dir.path());
  struct Case {
    std::string vm_parameters;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"-Dgw.port=8080 -Dgw.pc.env=dev", "ok"},
      {"-Dgw.port=8080 -Dgw.pc.env=&quot;dev&quot;", "ok"},
      {"-Dgw.port=8080 -Dgw.pc.env=Dev",
       "selected Application environment does not match the requested H2 environment"},
      {"-Dgw.port=8080 -Dgw.pc.env=prod",
       "selected Application environment does not match the requested H2 environment"},
      {"-Dgw.port=8080", "selected Application environment could not be resolved"},
      {"-Dgw.port=8080 -Dgw.pc.env=$UNSET$", "selected Application environment could not be resolved"},
  };
  for (const auto& c : cases) {
    testing::write_server_run_configuration(database.project_root, c.vm_parameters);
    EXPECT_EQ(text_of(validate_h2_application_environment(database, "Server", "dev")), c.result) << c.vm_parameters;
  }
  // The lookup's own error for an Application that isn't there.
  const auto missing = validate_h2_application_environment(database, "Other", "dev");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("Other"), std::string::npos) << missing.error().text();
}

TEST(H2DatabaseAccess, ApplicationAndEnvironmentAreRequired) {
  testing::TempDir dir;
  EXPECT_EQ(text_of(check_h2_database_access(dir.path(), " ", "dev", std::nullopt, std::nullopt)),
            "Application is required for the H2 database access check");
  EXPECT_EQ(text_of(check_h2_database_access(dir.path(), "Server", "\t", std::nullopt, std::nullopt)),
            "Environment is required for the H2 database access check");
}

// The access check and one query on a real store through the real H2 Shell, and the refusal while
// the Application's (fake) server runs.
TEST(H2DatabaseAccess, AccessCheckOnARealStoreH2RealJvm) {
  testing::H2Project project;
  EXPECT_EQ(text_of(check_h2_database_access(project.root, " Server ", " dev ", testing::kJdk17Java, std::nullopt)),
            "ok");

  auto database = database_restore::inspect_supported_h2_database(project.root, "dev");
  ASSERT_TRUE(database) << database.error().text();
  std::optional<H2RuntimeIdentity> runtime;
  {
    // Debian's java on PATH is a link chain: found and pinned by its real file.
    testing::ScopedEnv no_home("JAVA_HOME", nullptr);
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    auto found = resolve_h2_runtime(project.root, std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->java.canonical_path, testing::kJdk17Java);
    EXPECT_EQ(found->h2_jar.canonical_path, project.jar());
    runtime = *found;
  }
  auto rows = run_h2_schema_query(*database, "Server", *runtime,
                                  "SELECT 'T' || CHAR(31) || TABLE_NAME AS ROW_DATA FROM INFORMATION_SCHEMA.TABLES "
                                  "WHERE TABLE_SCHEMA='PUBLIC' AND TABLE_NAME='PC_JOB';");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_NE(rows->find("T\x1FPC_JOB"), std::string::npos) << *rows;

  // Read-only: H2 refuses the write (the store's digest is checked unchanged after the run), and
  // the Shell, which reports it on its output and exits 0, does not make it a success. A refused
  // login ends the Shell with a non-zero status. The Shell's own text stays out of both failures.
  const std::string failed = ": H2 schema collection failed; inspect local diagnostics";
  auto refused = run_h2_schema_query(*database, "Server", *runtime, "DELETE FROM PC_POLICYPERIOD;");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command `H2 schema collector` failed with status 0" + failed);
  testing::write_file(project.root / "modules/configuration/config/database-config.xml",
                      fmt::format(R"(<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="h2">)"
                                  R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:{}/db/pc;USER=sa"/></database>)"
                                  R"(</database-config>)",
                                  project.root.string()));
  auto as_sa = database_restore::inspect_supported_h2_database(project.root, "dev");
  ASSERT_TRUE(as_sa) << as_sa.error().text();
  auto login = run_h2_schema_query(*as_sa, "Server", *runtime, "SELECT 1;");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "command `H2 schema collector` failed with status 1" + failed);

  testing::FakeJdk jdk;
  testing::ReportingChild server(
      testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(project.port), "-Dgw.pc.env=dev",
                               "-Dgw.devroot.dir=" + project.root.string(), testing::kServerMain}),
      {fmt::format("FAKE_LISTEN=127.0.0.1:{}", project.port)});
  const std::string blocked = "database restore is blocked while the selected Application server is running";
  EXPECT_EQ(text_of(check_h2_database_access(project.root, "Server", "dev", testing::kJdk17Java, std::nullopt)),
            blocked);
  EXPECT_EQ(run_h2_schema_query(*database, "Server", *runtime, "SELECT 1;").error().text(), blocked);
  server.end();

  // A changed store is seen before the Shell starts.
  testing::write_file(project.root / "db/pc.lock.db", "");
  EXPECT_EQ(run_h2_schema_query(*database, "Server", *runtime, "SELECT 1;").error().text(),
            "H2 database target changed before H2 schema collection");
}

}  // namespace
}  // namespace velmora::database::h2_bundle
