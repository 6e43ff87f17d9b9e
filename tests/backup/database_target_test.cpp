/*
 * Checks how a backup finds its database: which run configuration sets the environment, which
 * database element serves that environment, and what its JDBC URL yields. The fixture writes small
 * XML and property files into a temporary project, and the resolvers then read them, so each test
 * writes its files before it resolves. The parsing and redaction tests need no files and pass URLs
 * straight in. Failures are mostly compared by their full text, so a reworded message breaks these
 * tests.
 */
#include "backup/database_target.hpp"

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace velmora::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string text_of(const VelmoraError& e) { return e.text(); }

// The expected value when the parser recognises nothing in a URL: the URL is kept and every other
// field stays at its default.
DatabaseConnection url_only(std::string url) {
  DatabaseConnection connection;
  connection.jdbc_url = std::move(url);
  return connection;
}

// dir has to come before project, which is built from its path. Neither file exists until a test
// writes it, and the tests for a missing config and a missing product name rely on that.
class DatabaseTargetTest : public ::testing::Test {
 protected:
  TempDir dir;
  project::ZedorizidProject project{dir.path()};

  // May be called again within a test to replace the earlier config, as the table of pool cases
  // does.
  void write_config(std::string_view xml) {
    fs::create_directories(project.database_config_xml().parent_path());
    write_file(project.database_config_xml(), xml);
  }
  void write_product(std::string_view name) {
    fs::create_directories(project.configuration_root());
    write_file(project.product_properties(), std::string("product.name=") + std::string(name) + "\n");
  }
};

// The default pool, so that tests about element attributes still have a usable connection.
constexpr std::string_view kPool =
    R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://localhost:1433;databaseName=pc"/>)";

std::string database(std::string_view attributes, std::string_view inner = kPool) {
  return "<database " + std::string(attributes) + ">" + std::string(inner) + "</database>";
}

// Joins the elements in the given order under one root; a single call can therefore set up several
// candidates for the same environment.
std::string document(std::initializer_list<std::string> databases) {
  std::string out = "<database-config>";
  for (const auto& d : databases) out += d;
  return out + "</database-config>";
}

// An element without env stands for local and not for every environment: the same config that
// resolves local refuses dev.
TEST_F(DatabaseTargetTest, ElementWithoutEnvServesOnlyLocal) {
  write_config(document({database(R"(name="PolicyCenterDatabase" dbtype="sqlserver")")}));
  auto local = resolve_database_target(project, "local");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->environment, "local");
  EXPECT_EQ(local->backend, DatabaseBackend::from_dbtype("sqlserver"));
  EXPECT_EQ(local->connection.host, "localhost");
  EXPECT_EQ(local->database_config, project.database_config_xml());
  auto dev = resolve_database_target(project, "dev");
  ASSERT_FALSE(dev);
  EXPECT_EQ(text_of(dev.error()), "database target not found for environment `dev`");
}

// Blanks around the value in the file are dropped, so " local " serves local, but case counts:
// "Dev" does not serve dev.
TEST_F(DatabaseTargetTest, EnvIsTrimmedAndCaseSensitive) {
  write_config(document({database(R"(env=" local " name="PolicyCenterDatabase")"),
                         database(R"(env="Dev" name="PolicyCenterDatabase")")}));
  EXPECT_TRUE(resolve_database_target(project, "local"));
  EXPECT_TRUE(resolve_database_target(project, "Dev"));
  EXPECT_FALSE(resolve_database_target(project, "dev"));
}

TEST_F(DatabaseTargetTest, ProductNameNarrowsByElementName) {
  // Both elements serve dev and differ in name and backend, so the fields of the result show which
  // one was picked.
  write_config(document({database(R"(env="dev" name="PolicyCenterDatabase" dbtype="h2")",
                                  R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:/data/pc"/>)"),
                         database(R"(env="dev" name="ClaimCenterDatabase")")}));
  // Without product.properties both product names count.
  auto ambiguous = resolve_database_target(project, "dev");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(text_of(ambiguous.error()), "database target is ambiguous for environment `dev`: 2 matching entries");

  // The blanks around the name are trimmed, and PolicyCenter then selects the element named
  // PolicyCenterDatabase, leaving one match out of two.
  write_product(" PolicyCenter ");
  auto target = resolve_database_target(project, "dev");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_TRUE(target->backend.is_h2());
  EXPECT_EQ(target->connection.h2_database, "/data/pc");

  // A product that matches no element gives "not found"; the search does not fall back to the two
  // elements it has just ruled out.
  write_product("Other");
  EXPECT_EQ(text_of(resolve_database_target(project, "dev").error()),
            "database target not found for environment `dev`");
}

TEST_F(DatabaseTargetTest, NamespacedAndNestedDatabaseElementsCount) {
  // Elements are matched by local name at any depth: here they have a prefix, sit inside a group,
  // and the root is not called database-config.
  write_config(R"(<c:config xmlns:c="urn:x"><group><c:database env="qa" name="BillingCenterDatabase">)"
               R"(<c:dbcp-connection-pool jdbc-url="u"/></c:database></group></c:config>)");
  auto target = resolve_database_target(project, "qa");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->connection.jdbc_url, "u");
  // The element has no dbtype, which gives the backend the name "unknown" instead of an error.
  EXPECT_EQ(target->backend.debug_text(), "Unknown(\"unknown\")");
}

TEST_F(DatabaseTargetTest, PoolRules) {
  struct Case {
    std::string inner;
    std::string result;  // the URL, or the error text
  };
  // A JNDI pool is refused even when a usable pool stands beside it. A pool without a jdbc-url is
  // passed over for the next one, and a pool that is not a direct child of the database element
  // does not count.
  const std::vector<Case> cases = {
      {R"(<jndi-connection-pool/><dbcp-connection-pool jdbc-url="a"/>)",
       "jndi connection pools are not supported by backup planning for environment `local`"},
      {R"(<dbcp-connection-pool/><dbcp-connection-pool jdbc-url="second"/>)", "second"},
      {R"(<dbcp-connection-pool/>)", "connection pool not found for environment `local`"},
      {R"(<x><dbcp-connection-pool jdbc-url="deep"/></x>)", "connection pool not found for environment `local`"},
      {"", "connection pool not found for environment `local`"},
  };
  for (const auto& c : cases) {
    // No dbtype is given, so the backend is unknown; the pool choice does not depend on the
    // backend, and the URL comes back as written.
    write_config(document({database(R"(name="PolicyCenterDatabase")", c.inner)}));
    auto target = resolve_database_target(project, "local");
    EXPECT_EQ(target ? target->connection.jdbc_url : text_of(target.error()), c.result) << c.inner;
  }
}

TEST_F(DatabaseTargetTest, FileFailures) {
  auto missing = resolve_database_target(project, "local");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<VelmoraError::MissingFile>());
  EXPECT_EQ(text_of(missing.error()), "required file was not found: " + project.database_config_xml().string());

  // Well-formed XML, but the document type declaration alone is enough for an XML error.
  write_config("<!DOCTYPE x><x/>");
  auto doctype = resolve_database_target(project, "local");
  ASSERT_FALSE(doctype);
  EXPECT_TRUE(doctype.error().is<VelmoraError::Xml>()) << doctype.error().diagnostic();

  // The byte 0xff cannot occur in UTF-8. Such a file is reported as an I/O error and not as an XML
  // one, so the encoding fault is kept apart from faults in the markup.
  write_config("<x>\xff</x>");
  auto invalid = resolve_database_target(project, "local");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is<VelmoraError::Io>()) << invalid.error().diagnostic();

  // One byte more than 4 MiB (4 * 1024 * 1024 = 4,194,304). The content is blank and would not
  // parse either, so the expected text shows that the size refusal is what gets reported.
  write_config(std::string(4'194'305, ' '));
  auto huge = resolve_database_target(project, "local");
  ASSERT_FALSE(huge);
  EXPECT_EQ(text_of(huge.error()), "metadata XML input exceeds its byte bound");
}

// The type is compared without regard to case, and an unknown one is kept in lower case: "Oracle"
// becomes "oracle".
TEST(DatabaseBackend, FromDbtype) {
  EXPECT_TRUE(DatabaseBackend::from_dbtype("SQLServer").is_sql_server());
  EXPECT_TRUE(DatabaseBackend::from_dbtype("H2").is_h2());
  EXPECT_EQ(DatabaseBackend::from_dbtype("Oracle").debug_text(), "Unknown(\"oracle\")");
  EXPECT_EQ(DatabaseBackend::from_dbtype("sqlserver").debug_text(), "SqlServer");
}

TEST(ParseConnection, SqlServerUrls) {
  auto sql = DatabaseBackend::from_dbtype("sqlserver");
  // Properties are split at each semicolon, so the password is "p"; the "w" left over has no
  // equals sign and is ignored.
  auto a = parse_connection(sql, "jdbc:sqlserver://localhost:1433;databaseName=pc;user=sa;password=p;w");
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.port, 1433);
  EXPECT_EQ(a.database_name, "pc");
  EXPECT_EQ(a.user, "sa");
  EXPECT_EQ(a.password, "p");
  EXPECT_FALSE(a.integrated_security);

  // "abc" is not a number, so the whole text stays in the host and the port is empty. The key
  // matches in capitals and with blanks around the equals sign.
  auto b = parse_connection(sql, "jdbc:sqlserver://dbhost:abc;DATABASENAME = pc");
  EXPECT_EQ(b.host, "dbhost:abc");
  EXPECT_EQ(b.port, std::nullopt);
  EXPECT_EQ(b.database_name, "pc");

  // The port follows the last colon, after the bracket, so the colons inside the IPv6 address do
  // not split it; the host keeps its brackets.
  auto c = parse_connection(sql, "jdbc:sqlserver://[::1]:1433");
  EXPECT_EQ(c.host, "[::1]");
  EXPECT_EQ(c.port, 1433);
  // 70000 is above 65535, the highest port, so it is treated like text that is no number and stays
  // in the host. A plus sign is accepted in the next check, while a bare colon with no digits
  // stays in the host too.
  EXPECT_EQ(parse_connection(sql, "jdbc:sqlserver://h:70000").host, "h:70000");
  EXPECT_EQ(parse_connection(sql, "jdbc:sqlserver://h:+80").port, 80);
  EXPECT_EQ(parse_connection(sql, "jdbc:sqlserver://h:").host, "h:");
  // A host of blanks counts as absent, which is how the planner comes to report a missing host.
  EXPECT_EQ(parse_connection(sql, "jdbc:sqlserver:// ;user=x").host, std::nullopt);

  // One property that turns integrated security on is enough: the later integratedSecurity=false
  // does not undo trustedConnection=yes. Underscores in a key are ignored, so Database_Name sets
  // the database name.
  auto d =
      parse_connection(sql, "jdbc:sqlserver://h;trustedConnection=yes;integratedSecurity=false;user=;Database_Name=x");
  EXPECT_TRUE(d.integrated_security);
  EXPECT_EQ(d.user, std::nullopt);  // an empty value leaves the field alone
  EXPECT_EQ(d.database_name, "x");
  EXPECT_TRUE(parse_connection(sql, "jdbc:sqlserver://h;integratedSecurity=TRUE").integrated_security);

  // The URL prefix is compared with its case, unlike the property keys. With JDBC in capitals
  // nothing is parsed, not even the user.
  auto other = parse_connection(sql, "JDBC:sqlserver://h;user=a");
  EXPECT_EQ(other, url_only("JDBC:sqlserver://h;user=a"));
}

TEST(ParseConnection, H2Urls) {
  auto h2 = DatabaseBackend::from_dbtype("h2");
  // The path ends at the first semicolon and the options follow it. An empty PASSWORD= is stored
  // as an empty string, whereas the empty user= in the SQL Server test leaves its field unset.
  auto file = parse_connection(h2, "jdbc:h2:file:/data/h2/pc;USER=sa;PASSWORD=");
  EXPECT_EQ(file.h2_database, "/data/h2/pc");
  EXPECT_EQ(file.user, "sa");
  EXPECT_EQ(file.password, "");  // present and empty
  // An empty file path is still a value, not an absent one; the plan for such a URL shows an empty
  // source because of it.
  EXPECT_EQ(parse_connection(h2, "jdbc:h2:file:").h2_database, "");
  EXPECT_EQ(parse_connection(h2, "jdbc:h2:file:./db/app;User-Name=u").user, "u");

  // An unnamed in-memory database has no name to store, in contrast to the empty file path above,
  // but its options are still read.
  auto mem = parse_connection(h2, "jdbc:h2:mem:;user=a");
  EXPECT_EQ(mem.h2_database, std::nullopt);
  EXPECT_EQ(mem.user, "a");
  EXPECT_EQ(parse_connection(h2, "jdbc:h2:mem:test").h2_database, "test");

  // For a server URL even the user is left out, so the caller has just the URL to work with.
  auto tcp = parse_connection(h2, "jdbc:h2:tcp://h/x;user=a");
  EXPECT_EQ(tcp, url_only("jdbc:h2:tcp://h/x;user=a"));
  // The SQL Server rules don't apply to an H2 backend, nor H2 rules to an unknown one.
  EXPECT_EQ(parse_connection(DatabaseBackend::from_dbtype("x"), "jdbc:h2:file:/a").h2_database, std::nullopt);
}

TEST(ParseConnection, HelperRules) {
  // Cuts at the first semicolon and then trims, which also removes the blank before it; without
  // options just the trim remains.
  EXPECT_EQ(strip_h2_options("  ./db/app ;AUTO_SERVER=TRUE"), "./db/app");
  EXPECT_EQ(strip_h2_options(" x "), "x");
  // Drops hyphens, underscores and blanks and lowers the case, so that User-Name, user_name and
  // "user name" all count as one key.
  EXPECT_EQ(normalize_connection_property_key("Trust-Server_Certificate"), "trustservercertificate");
  EXPECT_EQ(normalize_connection_property_key("user name"), "username");
}

TEST(RedactJdbcUrl, CredentialsGoAndTheRestStays) {
  // In Password={a;b}c the braces protect the semicolon, so the whole {a;b} is replaced and the c
  // after it stays. A blank before the equals sign is kept, while one after it goes with the
  // value. User information before an @ is replaced as a unit, with or without a password. Keys
  // must match in full, so superuser is left alone, and a no-break space before a key does not
  // hide it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"jdbc:sqlserver://h;user=sa", "jdbc:sqlserver://h;user=<redacted>"},
      {"jdbc:sqlserver://h;databaseName=pc;User = sa;Password={a;b}c;x=1",
       "jdbc:sqlserver://h;databaseName=pc;User =<redacted>;Password=<redacted>c;x=1"},
      {"jdbc:sqlserver://h;USERNAME=u&password=p", "jdbc:sqlserver://h;USERNAME=<redacted>&password=<redacted>"},
      {"jdbc:postgresql://alice:secret@db:5432/pc?user=x", "jdbc:postgresql://<redacted>@db:5432/pc?user=<redacted>"},
      {"JDBC:MYSQL://bob@db/pc", "JDBC:MYSQL://<redacted>@db/pc"},
      {"user=sa;\u00a0password=p", "user=<redacted>;\u00a0password=<redacted>"},
      {"jdbc:h2:file:/data/pc;AUTO_SERVER=TRUE", "jdbc:h2:file:/data/pc;AUTO_SERVER=TRUE"},
      {"jdbc:sqlserver://h;superuser=sa", "jdbc:sqlserver://h;superuser=sa"},
      {"", ""},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_jdbc_url(url), redacted) << url;
}

// Adds run configurations to the same temporary project; no database config is needed, since these
// tests stop at the environment name.
class ActiveEnvironmentTest : public DatabaseTargetTest {
 protected:
  // Run configurations in listing order: name and VM_PARAMETERS (none when empty).
  void write_configurations(std::initializer_list<std::pair<std::string_view, std::string_view>> configurations) {
    // Numbering the files ties a path to its place in the list: the second entry is 1.xml, which
    // is what the source check below expects.
    int index = 0;
    for (const auto& [name, vm] : configurations) {
      // Empty parameters leave the option out altogether, which differs from a variable that is
      // present with an empty value.
      const std::string option =
          vm.empty() ? "" : "<option name=\"VM_PARAMETERS\" value=\"" + std::string(vm) + "\" />";
      const fs::path file = dir / ".idea/runConfigurations" / (std::to_string(index++) + ".xml");
      fs::create_directories(file.parent_path());
      write_file(file, "<component name=\"ProjectRunConfigurationManager\"><configuration name=\"" + std::string(name) +
                           "\" type=\"Application\" factoryName=\"Application\">" + option +
                           "</configuration></component>");
    }
  }
};

TEST_F(ActiveEnvironmentTest, ServerThenTestServerThenTheFirstListed) {
  // Early is listed first and sets the variable, yet Server wins, so the fixed names come before
  // the listing order.
  write_configurations({{"Early", "-Dgw.pc.env=early"}, {"Server", "-Dgw.pc.env=dev"}, {"TestServer", "-Dgw.pc.env=test"}});
  auto active = resolve_active_environment(project, std::nullopt);
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(active->run_configuration, "Server");
  EXPECT_EQ(active->environment, "dev");
  EXPECT_EQ(active->run_configuration_source, dir / ".idea/runConfigurations/1.xml");
  // A requested name beats the preferred Server. A name that does not exist is no error: the
  // choice falls back to the usual order and gives dev again.
  EXPECT_EQ(resolve_active_environment(project, "Early")->environment, "early");
  EXPECT_EQ(resolve_active_environment(project, "Missing")->environment, "dev");

  // Clears the earlier files, because a shorter list would otherwise leave higher-numbered ones
  // such as 2.xml in place.
  fs::remove_all(dir / ".idea");
  // Server exists but does not set the variable, so it is passed over, and TestServer still comes
  // before Early, which is listed first.
  write_configurations({{"Early", "-Dgw.pc.env="}, {"Server", "-Xmx1g"}, {"TestServer", "-Dgw.pc.env=test"}});
  EXPECT_EQ(resolve_active_environment(project, std::nullopt)->run_configuration, "TestServer");
  fs::remove_all(dir / ".idea");
  // Neither preferred name is usable here: TestServer is absent and Server sets no environment.
  // Other has no parameters at all, so the first listed configuration that does set the variable
  // is Early.
  write_configurations({{"Other", ""}, {"Early", "-Dgw.pc.env="}, {"Server", "-Xmx1g"}});
  active = resolve_active_environment(project, std::nullopt);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->run_configuration, "Early");  // an empty value counts
  EXPECT_EQ(active->environment, "");
  fs::remove_all(dir / ".idea");
  // The only configuration lacks the variable, so there is no candidate left. This is an error
  // rather than a default of local.
  write_configurations({{"Server", "-Xmx1g"}});
  EXPECT_EQ(text_of(resolve_active_environment(project, std::nullopt).error()),
            "unable to resolve active environment from IntelliJ run configurations");
}

}  // namespace
}  // namespace velmora::backup
