/*
 * Checks the layer that reaches SQL Server through Docker, and the search for a local endpoint in
 * a project's configuration. The Docker tests run against FakeDockerEngine, whose containers,
 * files and call log they set up and inspect, so no real engine is needed. They cover running
 * queries and scripts, finding containers, verifying identities and measuring space. The remaining
 * tests feed text to the quoting, JDBC and XML code and compare the outcome, with discovery_kind
 * reducing a discovery to one short string.
 */
#include "project_database_transfer/implementation/docker_access.hpp"

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"

#include "support/fake_docker_engine.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;

using testing::status_text;

TEST(SqlcmdWrappers, AreTheFixedShellTexts) {
  // The byte counts also guard the middle of each text, which the checks of its start and end do
  // not reach.
  EXPECT_EQ(sqlcmd_query_wrapper.size(), 373u);
  EXPECT_EQ(sqlcmd_stdin_wrapper.size(), 398u);
  // The password is taken from the container's own environment, with SA_PASSWORD as the fallback,
  // and reaches sqlcmd as an environment variable. If both are empty, the script stops with status
  // 73. The query is the positional argument $1, so the shell does not parse its text.
  EXPECT_TRUE(sqlcmd_query_wrapper.ends_with(
      "  exit 72\nfi\nSQLCMDPASSWORD=\"${MSSQL_SA_PASSWORD:-${SA_PASSWORD:-}}\"\n[ -n \"$SQLCMDPASSWORD\" ] || exit "
      "73\nexport SQLCMDPASSWORD\nexec \"$SQLCMD\" -S localhost -U sa -C -b -W -h -1 -s '|' -Q \"$1\"\n"));
  // The script is read from standard input here, and the wide line setting keeps long rows from
  // being wrapped.
  EXPECT_TRUE(sqlcmd_stdin_wrapper.ends_with(
      "exec \"$SQLCMD\" -S localhost -d master -U sa -C -b -W -w 65535 -h -1 -s '|' -i /dev/stdin\n"));
  EXPECT_TRUE(sqlcmd_query_wrapper.starts_with("\nset -eu\nif [ -x /opt/mssql-tools18/bin/sqlcmd ]; then\n  SQLCMD="));
}

TEST(SqlcmdProgress, TakesTheFirstPercentMark) {
  // The mark is the number that stands before the word percent, in any letter case and with spaces
  // or a bracket between them. A number after the word does not count, 300 is out of range and
  // gives no mark, and of two marks in a line the first wins.
  const struct {
    std::string line;
    std::optional<unsigned> mark;
  } cases[] = {{"50 percent processed.", 50u},      {"100 percent processed.", 100u}, {"300 percent processed.", std::nullopt},
               {"10 PERCENT done", 10u},            {"(7) percent, 9 percent", 7u},  {"no mark here", std::nullopt},
               {"percent 20", std::nullopt},        {"  5  percent.\r\n", 5u}};
  for (const auto& [line, mark] : cases) EXPECT_EQ(sqlcmd_progress_mark(line), mark) << line;
}

TEST(DockerRuns, ScriptModeReportsProgressBoundsItsInputAndJudgesTheStatus) {
  FakeDockerEngine docker;
  auto& container = docker.add_container("c1", 1433);
  container.files["/var/opt/mssql/data/a.bak"] = "FAKEBAK|payload";
  const SqlServerContainer target{container.short_id(), 1433};
  std::vector<unsigned> percents;
  // The callback only collects the values, so their order and any repeats remain visible to the
  // comparison below.
  const RestoreProgressCallback progress = [&](const RestoreProgressEvent& event) {
    EXPECT_EQ(event.phase, "restoring");
    percents.push_back(event.percent);
  };
  auto output = run_sqlcmd_stdin_internal(
      docker, target, "RESTORE DATABASE [VL_S] FROM DISK = N'/var/opt/mssql/data/a.bak' WITH RECOVERY", &progress);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(percents, (std::vector<unsigned>{43, 57, 75}));
  // The script goes to the stdin wrapper with one newline after it.
  const auto started = docker.calls({"exec", "-i"});
  ASSERT_EQ(started.size(), 1u);
  // The whole argument list is compared, so an extra argument, such as the script text itself,
  // would fail the test.
  EXPECT_EQ(started[0], (std::vector<std::string>{"exec", "-i", target.id, "/bin/sh", "-lc",
                                                  std::string(sqlcmd_stdin_wrapper)}));

  // This text alone has the full permitted length, so the one space added below takes the script
  // over the limit.
  const std::string largest(docker_output_limit, ' ');
  // The log is emptied first, so that finding it empty afterwards proves the size was refused
  // before any Docker call.
  docker.log.clear();
  EXPECT_EQ(run_sqlcmd_stdin_internal(docker, target, largest + " ", nullptr).error().text(),
            "SQL Server restore operation is too large");
  EXPECT_TRUE(docker.log.empty());
  // A rejected query and a container without sqlcmd give the same general text, so the caller does
  // not learn which of the two it was.
  EXPECT_EQ(run_sqlcmd(docker, target, "SELECT nonsense").error().text(), "Docker SQL Server operation failed");
  container.has_sqlcmd = false;
  EXPECT_EQ(run_sqlcmd(docker, target, "SET NOCOUNT ON; SELECT 1").error().text(), "Docker SQL Server operation failed");
  // An engine that cannot be reached has a message of its own, and queries, scripts and discovery
  // must all report it.
  docker.unavailable = true;
  EXPECT_EQ(run_sqlcmd(docker, target, "SET NOCOUNT ON; SELECT 1").error().text(), "Docker is unavailable");
  EXPECT_EQ(run_sqlcmd_stdin_internal(docker, target, "SELECT 1", nullptr).error().text(), "Docker is unavailable");
  EXPECT_EQ(discover_sql_server_containers(docker).error().text(), "Docker is unavailable");
}

TEST(DockerRuns, DiscoveryKeepsLoopbackAndWildcardMappingsOfContainersWithSqlcmd) {
  FakeDockerEngine docker;
  docker.add_container("loopback", 14331, "127.0.0.1");
  // This port is published on one particular network address, neither loopback nor wildcard, so
  // the container is left out.
  docker.add_container("lan", 1433, "192.168.1.20");
  docker.add_container("no-sqlcmd", 1500).has_sqlcmd = false;
  auto& both = docker.add_container("both", 1433);
  // The first mapping is usable and settles the port as 1433. The out-of-range port 99999 further
  // on does no harm.
  both.ports = "0.0.0.0:1433->1433/tcp, [::]:1433->1433/tcp, 0.0.0.0:99999->1433/tcp";
  auto& wide = docker.add_container("wide", 1);
  wide.ports = "0.0.0.0:70000->1433/tcp, 127.0.0.1:1444->1433/tcp";
  auto found = discover_sql_server_containers(docker);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<SqlServerContainer> expected = {{docker.container("loopback")->short_id(), 14331},
                                              {both.short_id(), 1433}};
  // The result comes back sorted. The ids are made by the fake, so the expected list is sorted in
  // the same way and not written in a fixed order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*found, expected);  // the first mapping of a line decides: 70000 skips "wide"
}

TEST(DockerRuns, IdentitiesSizesAndFreeSpace) {
  FakeDockerEngine docker;
  auto& container = docker.add_container("c1", 1433);
  const SqlServerContainer target{container.short_id(), 1433};
  EXPECT_EQ(*resolve_full_container_identity(docker, container.short_id()), container.id);
  // A full identity has 64 hexadecimal digits, and capitals are accepted; 63 digits are refused.
  EXPECT_EQ(status_text(validate_full_container_identity(std::string(64, 'A'))), "ok");
  EXPECT_EQ(status_text(validate_full_container_identity(std::string(63, 'a'))), "SQL Server restore container identity is invalid");
  // A container called "other" now exists, but that name is not the beginning of its id, so it
  // cannot serve as proof of identity.
  docker.container("c1")->name = "other";
  EXPECT_EQ(resolve_full_container_identity(docker, "other").error().text(),
            "SQL Server restore container identity could not be verified");

  container.files["/var/opt/mssql/data/x.bak"] = "12345";
  EXPECT_EQ(*container_file_size(docker, target, "/var/opt/mssql/data/x.bak"), 5u);
  // A missing file is an error and not a size of 0, so it cannot be mistaken for an empty one.
  EXPECT_EQ(container_file_size(docker, target, "/missing").error().text(), "Docker SQL Server operation failed");
  EXPECT_EQ(status_text(remove_container_file(docker, target, "/var/opt/mssql/data/x.bak")), "ok");
  EXPECT_FALSE(container.files.contains("/var/opt/mssql/data/x.bak"));

  // Free space is counted in KiB: 4 KiB is 4096 bytes, which is just enough for 4096 and one short
  // of 4097.
  container.free_kib = 4;
  EXPECT_EQ(status_text(ensure_container_available_space(docker, target, 4096)), "ok");
  EXPECT_EQ(status_text(ensure_container_available_space(docker, target, 4097)), "insufficient free space for safe database clone");
  // 2^54 KiB is 2^64 bytes, one more than a 64-bit integer can hold. A plain multiplication by
  // 1024 would wrap to 0 and refuse the request, so the comparison has to cope with the overflow.
  container.free_kib = std::uint64_t{1} << 54;
  EXPECT_EQ(status_text(ensure_container_available_space(docker, target, UINT64_MAX)), "ok");
}

TEST(SqlQuoting, DoublesOnlyTheClosingCharacter) {
  // Inside a literal the single quote is the closing character, so it is the one that is doubled.
  EXPECT_EQ(quote_sql_literal("O'Brien"), "N'O''Brien'");
  EXPECT_EQ(quote_sql_identifier("a]b"), "[a]]b]");
  // In brackets only ] can end the name. The quote and the semicolons stay as they are and remain
  // part of the identifier.
  EXPECT_EQ(quote_sql_identifier("x'; DROP DATABASE y; --"), "[x'; DROP DATABASE y; --]");
}

TEST(LocalEndpoint, LoopbackJdbcUrls) {
  // The scheme, host and property names are matched in any letter case, spaces around the URL and
  // the database name are dropped, and a missing port becomes 1433. No endpoint results from a
  // missing or empty database name, from port 70000, which is above 65535, or from a host that is
  // not loopback.
  const struct {
    std::string url;
    std::optional<std::pair<std::string, std::uint16_t>> endpoint;  // database, port
  } cases[] = {
      {"jdbc:sqlserver://LOCALHOST;databaseName=pc", std::pair{"pc", 1433}},
      {" jdbc:sqlserver://[::1]:1433;encrypt=true;databaseName= pc2 ;", std::pair{"pc2", 1433}},
      {"JDBC:SQLSERVER://127.0.0.1:14331;DATABASENAME=pc", std::pair{"pc", 14331}},
      {"jdbc:sqlserver://localhost;encrypt=true", std::nullopt},
      {"jdbc:sqlserver://localhost;databaseName=", std::nullopt},
      {"jdbc:sqlserver://localhost:70000;databaseName=pc", std::nullopt},
      {"jdbc:sqlserver://db.example.com;databaseName=pc", std::nullopt},
      {"jdbc:sqlserver://localhost", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    const auto endpoint = parse_loopback_sql_server_jdbc_url(url);
    ASSERT_EQ(endpoint.has_value(), expected.has_value()) << url;
    if (endpoint) {
      EXPECT_EQ(endpoint->database, expected->first) << url;
      EXPECT_EQ(endpoint->port, expected->second) << url;
      // A URL on its own has no position in a file. The range is filled in only when discovery
      // finds the element in the configuration.
      EXPECT_FALSE(endpoint->element_range);
    }
  }
}

std::string discovery_kind(const Result<SqlServerEndpointDiscovery>& discovery) {
  // A failed discovery yields its error text, so one expected string can stand for an error as
  // well as an outcome.
  if (!discovery) return discovery.error().text();
  return std::visit(
      [](const auto& outcome) -> std::string {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, endpoint_discovery::Found>) return "found " + outcome.endpoint.database;
        if constexpr (std::is_same_v<T, endpoint_discovery::Missing>) return "missing";
        if constexpr (std::is_same_v<T, endpoint_discovery::Ambiguous>) return "ambiguous";
        return "unsupported";
      },
      *discovery);
}

TEST(LocalEndpoint, DiscoveryInTheProjectConfiguration) {
  testing::TempDir dir;
  const auto config = dir / "modules/configuration/config/database-config.xml";
  EXPECT_EQ(discovery_kind(discover_local_sql_server_endpoint(dir.path())), "missing");
  const std::string local =
      R"(<database name="PolicyCenterDatabase" env="local" dbtype="SQLServer"><dbcp-connection-pool jdbc-url="jdbc:sqlserver://localhost:14331;databaseName=pc"/></database>)";
  // The env value is trimmed and matched in any case, and &amp; is decoded in the database name.
  // Two local databases, or two URLs within one, are ambiguous. An element for another env is
  // passed over and counts as missing, whereas a local one without a usable loopback URL is
  // unsupported. Broken XML also ends as unsupported and not as an error.
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {local, "found pc"},
      {R"(<database env=" Local " dbtype="sqlserver" jdbc-url="jdbc:sqlserver://127.0.0.1;databaseName=a&amp;b"/>)", "found a&b"},
      {local + local, "ambiguous"},
      {R"(<database env="dev" dbtype="sqlserver" jdbc-url="jdbc:sqlserver://localhost;databaseName=pc"/>)", "missing"},
      {R"(<database env="local" dbtype="sqlserver"><a jdbc-url="x"/><b jdbc-url="y"/></database>)", "ambiguous"},
      {R"(<database env="local" dbtype="sqlserver"/>)", "unsupported"},
      {R"(<database env="local" dbtype="sqlserver" jdbc-url="jdbc:sqlserver://db.example;databaseName=pc"/>)", "unsupported"},
      {"<database", "unsupported"},
  };
  for (const auto& [body, expected] : cases) {
    testing::write_file_creating_parents(config, "<databases>" + body + "</databases>");
    EXPECT_EQ(discovery_kind(discover_local_sql_server_endpoint(dir.path())), expected) << body;
  }
  // The last case left a malformed file behind, so a good one is written again before the details
  // are checked.
  testing::write_file(config, "<databases>" + local + "</databases>");
  const auto found = discover_local_sql_server_endpoint(dir.path());
  const auto& endpoint = std::get<endpoint_discovery::Found>(*found).endpoint;
  EXPECT_EQ(endpoint.port, 14331);
  ASSERT_TRUE(endpoint.element_range);
  // The range counts bytes from the start of the file with the end excluded. The opening tag has
  // 11 bytes, so the element starts at 11 and spans exactly the length of `local`.
  EXPECT_EQ(endpoint.element_range->first, std::string("<databases>").size());
  EXPECT_EQ(endpoint.element_range->second - endpoint.element_range->first, local.size());
  ASSERT_TRUE(endpoint.config_file);
  // The byte 0xFF never occurs in UTF-8. Unlike broken XML, this gives an error and not one of the
  // discovery outcomes.
  testing::write_file(config, "<databases>\xff</databases>");
  EXPECT_EQ(discovery_kind(discover_local_sql_server_endpoint(dir.path())), "database configuration is not valid UTF-8");
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
