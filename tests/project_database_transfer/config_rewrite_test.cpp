/*
 * Checks how the JDBC URL in a project's database configuration is pointed at a newly imported
 * database. RewriteProject writes a configuration around one URL, finds its endpoint through
 * discovery and passes that to the rewrite, then reads the URL back from disk. The tests compare
 * the whole resulting URL, require refusals to leave the file alone, and try the replacement of a
 * single property without any file.
 */
#include "project_database_transfer/implementation/config_rewrite.hpp"

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;

struct RewriteProject {
  testing::TempDir dir;
  fs::path config = dir / "modules/configuration/config/database-config.xml";
  // The URL goes into the XML attribute as it stands, so it must hold no character that needs
  // escaping there.
  explicit RewriteProject(const std::string& url) {
    testing::write_file_creating_parents(
        config, "<databases>\n  <database env=\"local\" dbtype=\"sqlserver\">\n    <dbcp-connection-pool jdbc-url=\"" + url +
                    "\"/>\n  </database>\n</databases>\n");
  }
  Result<DatabaseEndpointRewrite> rewrite(const DatabaseTargetConnection* connection, std::uint16_t port = 14330,
                                          std::string host = "localhost") {
    const auto discovery = discover_local_sql_server_endpoint(dir.path());
    // Discovery has to end in Found for this access, so each URL used with this helper must be a
    // loopback one with a database name. A null connection means that the credentials are not to
    // be changed.
    const auto& endpoint = std::get<endpoint_discovery::Found>(*discovery).endpoint;
    return rewrite_database_config_endpoint(dir.path(), endpoint, "NEWDB",
                                            {"Restored", host, "c", port, DatabaseImportStatus::Restored}, connection);
  }
  std::string url() const {
    const auto text = testing::read_file(config);
    // The offset 10 is the length of the text jdbc-url=" including its quote, so the result starts
    // at the first character of the value.
    const auto start = text.find("jdbc-url=\"") + 10;
    return text.substr(start, text.find('"', start) - start);
  }
};

TEST(EndpointRewrite, PointsTheUrlAtTheNewDatabaseAndLogin) {
  const auto connection = DatabaseTargetConnection::sql_server_administrator(SecretText("Vl7secret#q2"));
  // The cases cover four rules. Existing user and password pairs are replaced where they stand,
  // and encrypt=true keeps its place after them. Missing ones are appended. Without a connection,
  // the old login stays as it is. A trailing semicolon is not doubled when properties are added.
  // The database key keeps the spelling it had in the file.
  const struct {
    std::string url;
    bool with_connection;
    std::string expected;
  } cases[] = {
      {"jdbc:sqlserver://LOCALHOST:1433;DatabaseName=SRC;user=app;password=old;encrypt=true", true,
       "jdbc:sqlserver://localhost:14330;DatabaseName=NEWDB;User=sa;Password=Vl7secret#q2;encrypt=true"},
      {"jdbc:sqlserver://localhost:1433;databaseName=src", true,
       "jdbc:sqlserver://localhost:14330;databaseName=NEWDB;User=sa;Password=Vl7secret#q2"},
      {"jdbc:sqlserver://localhost;databaseName=src;username=app;password=old", false,
       "jdbc:sqlserver://localhost:14330;databaseName=NEWDB;username=app;password=old"},
      {"jdbc:sqlserver://127.0.0.1:1433;databaseName=src;", true,
       "jdbc:sqlserver://localhost:14330;databaseName=NEWDB;User=sa;Password=Vl7secret#q2"},
  };
  for (const auto& [url, with_connection, expected] : cases) {
    RewriteProject project(url);
    const auto rewrite = project.rewrite(with_connection ? &connection : nullptr);
    ASSERT_TRUE(rewrite) << url << ": " << rewrite.error().text();
    EXPECT_EQ(project.url(), expected) << url;
    // The record names the file, the old and new database and the old and new port. The old port
    // is 1433 even for the URL that has none, as that is the default.
    EXPECT_EQ(*rewrite, (DatabaseEndpointRewrite{"modules/configuration/config/database-config.xml",
                                                 url.find("SRC") != std::string::npos ? "SRC" : "src", "NEWDB", 1433,
                                                 14330}))
        << url;
  }
}

TEST(EndpointRewrite, RefusalsLeaveTheFileUnchanged) {
  // In the first case user and username are two spellings of one property, so it is unclear which
  // to replace. A semicolon would end the password early and start a new property, and a space is
  // refused as well. The last case fails on the import host, which has to be local, and has its
  // own message.
  const struct {
    std::string url;
    std::string password;
    std::string host;
    std::string expected;
  } cases[] = {
      {"jdbc:sqlserver://localhost;databaseName=src;user=a;username=b", "Vl7secret#q2", "localhost",
       "cloned database endpoint could not be updated"},
      {"jdbc:sqlserver://localhost;databaseName=src", "bad;secret", "localhost", "cloned database endpoint could not be updated"},
      {"jdbc:sqlserver://localhost;databaseName=src", "bad secret", "localhost", "cloned database endpoint could not be updated"},
      {"jdbc:sqlserver://localhost;databaseName=src", "Vl7secret#q2", "db.example.com", "database import endpoint is invalid"},
  };
  for (const auto& [url, password, host, expected] : cases) {
    RewriteProject project(url);
    const std::string before = testing::read_file(project.config);
    const auto connection = DatabaseTargetConnection::sql_server_administrator(SecretText(password));
    const auto rewrite = project.rewrite(&connection, 14330, host);
    // Success is turned into "ok", so a rewrite that wrongly goes through shows up as a text
    // mismatch.
    EXPECT_EQ(rewrite ? "ok" : rewrite.error().text(), expected) << url << " " << password;
    EXPECT_EQ(testing::read_file(project.config), before) << url;
  }
  // Without a local SQL Server configuration there is nothing to rewrite.
  testing::TempDir empty;
  const auto none = rewrite_imported_database_config(empty.path(), "NEWDB", {}, nullptr);
  ASSERT_TRUE(none);
  // Finding nothing is reported as a success with an empty value, so callers can tell it from a
  // failed rewrite.
  EXPECT_FALSE(*none);
}

TEST(EndpointRewrite, SingleProperty) {
  EXPECT_EQ(rewrite_single_jdbc_property("", JdbcCredentialProperty::user, "User", "sa"), ";User=sa");
  // The closing semicolon is taken as the separator for the new pair, which avoids an empty
  // property between them.
  EXPECT_EQ(rewrite_single_jdbc_property(";a=b;", JdbcCredentialProperty::user, "User", "sa"), ";a=b;User=sa");
  // The name is matched without regard to case and through its alias username. The new pair takes
  // the old one's place and uses the given spelling.
  EXPECT_EQ(rewrite_single_jdbc_property(";USERNAME=x;a=b", JdbcCredentialProperty::user, "User", "sa"), ";User=sa;a=b");
  // A property with an empty value still counts as present, so it is replaced and no second one is
  // appended.
  EXPECT_EQ(rewrite_single_jdbc_property(";password=;a=b", JdbcCredentialProperty::password, "Password", "p"), ";Password=p;a=b");
  // A value of 257 characters is refused, not cut short.
  EXPECT_FALSE(rewrite_single_jdbc_property(";a=b", JdbcCredentialProperty::user, "User", std::string(257, 'x')));
  // The two last bytes are one non-ASCII letter in UTF-8, which a credential value may not
  // contain.
  EXPECT_FALSE(rewrite_single_jdbc_property(";a=b", JdbcCredentialProperty::user, "User", "caf\xc3\xa9"));
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
