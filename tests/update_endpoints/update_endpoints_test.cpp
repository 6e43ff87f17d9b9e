// The endpoint update's readers in process: the JDBC URL, the script's prefix and lookup, the
// database target and the Application's environment.

#include "update_endpoints/update_endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "update_endpoints/endpoints_project.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::update_endpoints;
using velmora::testing::EndpointsProject;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

namespace {

constexpr std::string_view kNoHost = "cannot parse SQL Server host from the selected JDBC target";
constexpr std::string_view kNoDatabase = "DatabaseName is missing from the selected JDBC target";

// A row with an empty server expects a failure, which works because no successful row has one. The
// host ends at a colon, backslash, slash or semicolon.
TEST(UpdateEndpointsJdbcUrl, ServerAndDatabaseOrTheFailureText) {
  struct Case {
    std::string_view url;
    std::string_view server;    // empty: a failure with `error`
    std::string_view database;
    std::string_view error;
  };
  // `dbhost:1433` becomes `dbhost,1433`, while `dbhost:` with nothing after the colon gives plain
  // `dbhost`. Scheme and key match in any letter case, and ` DataBaseName = db ` is trimmed on
  // both sides of the equals sign. A blank before the scheme is not trimmed, so that URL fails for
  // want of a host.
  const Case cases[] = {
      {"jdbc:sqlserver://dbhost;databaseName=db", "dbhost", "db", ""},
      {"jdbc:sqlserver://dbhost:1433;databaseName=db", "dbhost,1433", "db", ""},
      {"JDBC:SqlServer://dbhost:1433;user=u; DataBaseName = db ;x=y", "dbhost,1433", "db", ""},
      // A named instance: the instance and the port after it are not used.
      {R"(jdbc:sqlserver://dbhost\SQLEXPRESS:1433;databaseName=db)", "dbhost", "db", ""},
      {"jdbc:sqlserver://dbhost/x;databaseName=db", "dbhost", "db", ""},
      {"jdbc:sqlserver://dbhost:;databaseName=db", "dbhost", "db", ""},
      {"jdbc:sqlserver://:1433;databaseName=db", "", "", kNoHost},
      {"jdbc:sqlserver://", "", "", kNoHost},
      {"jdbc:h2:file:/tmp/db;databaseName=db", "", "", kNoHost},
      {" jdbc:sqlserver://dbhost;databaseName=db", "", "", kNoHost},
      // The first databaseName key decides, even when empty.
      {"jdbc:sqlserver://dbhost;databaseName=;databaseName=db", "", "", kNoDatabase},
      {"jdbc:sqlserver://dbhost;databaseName=  ", "", "", kNoDatabase},
      {"jdbc:sqlserver://dbhost;databaseName;user=u", "", "", kNoDatabase},
      {"jdbc:sqlserver://dbhost:1433", "", "", kNoDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_sqlserver_jdbc_url(c.url);
    // The two branches keep error() and the parsed value apart: each is touched only after the
    // ASSERT has confirmed which one is there.
    if (c.server.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->server, c.server);
      EXPECT_EQ(parsed->database, c.database);
    }
  }
}

// A given prefix is trimmed but keeps its letters, so `  qaTeam ` stays `qaTeam`; a blank one
// counts as not given. Otherwise the trimmed environment is used with its first character in upper
// case and the rest in lower case.
TEST(UpdateEndpointsScript, PrefixFromTheRequestOrTheEnvironment) {
  struct Case {
    std::optional<std::string> prefix;
    std::string_view environment;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "dev", "Dev"},       {std::nullopt, "DEV", "Dev"},   {std::nullopt, " dEv ", "Dev"},
      {"  qaTeam ", "dev", "qaTeam"},     {"   ", "dev", "Dev"},          {std::nullopt, "  ", ""},
      {std::nullopt, "\u00dfeta", "SSeta"}, {std::nullopt, "\u00e9T\u00c9", "\u00c9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.environment));
    EXPECT_EQ(endpoint_script_prefix(c.prefix, c.environment), c.expected);
  }
}

TEST(UpdateEndpointsScript, TheFirstCandidateThatIsARegularFile) {
  TempDir tmp;
  const fs::path dir = tmp / "Endpoints";
  fs::create_directories(dir);
  // Searches again on each call, so every step below sees the folder as it stands at that moment.
  const auto found = [&] { return find_endpoint_sql_file(dir, std::nullopt, "dev"); };

  EXPECT_EQ(found().error().text(), "none of the endpoint SQL files were found in " + dir.string());
  // A folder bearing a candidate's name is not taken.
  fs::create_directory(dir / "DevEndpointsQuery.sql");
  // The folder blocks nothing: it is skipped, and the search fails because no singular file exists
  // yet. Once the link is made, the same search passes over the folder and takes the link.
  EXPECT_FALSE(found());
  write_file(tmp / "elsewhere.sql", "x");
  fs::create_symlink(tmp / "elsewhere.sql", dir / "DevEndpointQuery.sql");
  EXPECT_EQ(found().value(), dir / "DevEndpointQuery.sql");  // links are followed
  fs::remove(dir / "DevEndpointsQuery.sql");
  write_file(dir / "DevEndpointsQuery.sql", "x");
  EXPECT_EQ(found().value(), dir / "DevEndpointsQuery.sql");  // the plural name first

  // A missing folder has its own error text, distinct from a folder that holds no candidate.
  const fs::path missing = tmp / "missing";
  EXPECT_EQ(find_endpoint_sql_file(missing, std::nullopt, "dev").error().text(),
            "required file was not found: " + missing.string());
}

TEST(UpdateEndpointsDatabaseTarget, TheFirstElementOfTheEnvironmentDecides) {
  EndpointsProject p;
  const project::ZedorizidProject project(p.root);
  const fs::path config = p.root / "modules/configuration/config/database-config.xml";
  const auto target = load_database_target(project, "dev");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->server, "dbhost,1433");
  EXPECT_EQ(target->database, "db");
  EXPECT_EQ(target->configuration_file, config);

  // Each document below replaces the project's database-config.xml and must fail with exactly this
  // text.
  struct Case {
    std::string_view xml;
    std::string_view environment;
    std::string error;
  };
  const std::string in = " in " + config.string();
  // The second database in the first row has a usable pool, yet the search stops at the first
  // match. A pool without a jdbc-url is reported as no pool. In the third row `Dev` does not match
  // `dev`, and the right environment under another database name does not count either. The last
  // pool sits one level deeper and is still found, since the failure comes from its URL.
  const Case cases[] = {
      // Only the first database element of the environment counts, even without a pool.
      {R"(<c><database name="PolicyCenterDatabase" env="dev"><x/></database>
          <database name="PolicyCenterDatabase" env="dev"><dbcp-connection-pool jdbc-url="jdbc:sqlserver://h;databaseName=d"/></database></c>)",
       "dev", "dbcp-connection-pool node not found for env `dev`" + in},
      {R"(<c><database name="PolicyCenterDatabase" env="dev"><dbcp-connection-pool/></database></c>)", "dev",
       "dbcp-connection-pool node not found for env `dev`" + in},
      {R"(<c><database name="PolicyCenterDatabase" env="Dev"/><database name="ClaimCenterDatabase" env="dev"/></c>)",
       "dev", "database node not found for env `dev`" + in},
      {R"(<c><database name="PolicyCenterDatabase" env="dev"><p><dbcp-connection-pool jdbc-url="jdbc:h2:mem:x"/></p></database></c>)",
       "dev", std::string(kNoHost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // The project object is made once, so a row passes only if the file is read afresh by each
    // call.
    write_file(config, c.xml);
    const auto result = load_database_target(project, c.environment);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // The document is well-formed, but a DOCTYPE that declares an entity is refused. Only the start
  // of the text is compared; the parser's detail after it is left open.
  write_file(config, "<!DOCTYPE c [<!ENTITY e \"x\">]><c/>");
  EXPECT_TRUE(load_database_target(project, "dev").error().text().starts_with("xml parse error: "));
  fs::remove(config);
  EXPECT_EQ(load_database_target(project, "dev").error().text(), "required file was not found: " + config.string());
}

TEST(UpdateEndpointsApplication, TheEnvironmentComesFromTheVmParameters) {
  // The fixture's default parameters are `-Xmx2g -Dgw.pc.env=dev`, so the value has to be picked
  // out from among other JVM options.
  EndpointsProject p;
  const project::ZedorizidProject project(p.root);
  const fs::path file = p.root / ".idea/runConfigurations/Server.xml";
  const auto loaded = load_application_configuration(project, "Server");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->environment, "dev");
  EXPECT_EQ(loaded->run_configuration_file, file);
  EXPECT_EQ(loaded->main_class, "com.zedorizid.commons.jetty.GWServerJettyServerMain");

  EXPECT_EQ(load_application_configuration(project, "Other").error().text(), "run configuration `Other` was not found");
  // Here the option exists but lacks the property, so the error names `gw.pc.env`. The empty
  // string further down makes the fixture leave the option out altogether, and the error names
  // `VM_PARAMETERS` instead.
  p.write_run_configuration("-Xmx2g");
  EXPECT_EQ(load_application_configuration(project, "Server").error().text(),
            "missing property `gw.pc.env` in " + file.string());
  p.write_run_configuration("");
  EXPECT_EQ(load_application_configuration(project, "Server").error().text(),
            "missing property `VM_PARAMETERS` in " + file.string());
}

}  // namespace
