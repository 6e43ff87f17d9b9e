#pragma once
// The database target of one environment of a Zedorizid project: its `database` element in
// modules/configuration/config/database-config.xml, with the connection parsed from the
// pool's JDBC URL.
//
// Everything here only reads the project's files and parses text; nothing connects to a
// database. The records are plain values owned by the caller. A connection's `jdbc_url` may
// hold credentials: never show it as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project/zedorizid_project.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::backup {

// The configured database type, from the `dbtype` attribute compared after ASCII
// lower-casing: "h2" and "sqlserver" are known; anything else (a missing attribute counts as
// "unknown") is Unknown with that lower-cased text.
struct DatabaseBackend {
  enum class Kind { h2, sql_server, unknown };
  Kind kind = Kind::unknown;
  std::string unknown_type;  // Unknown only

  static DatabaseBackend from_dbtype(std::string_view dbtype);
  bool is_h2() const noexcept { return kind == Kind::h2; }
  bool is_sql_server() const noexcept { return kind == Kind::sql_server; }
  // "H2", "SqlServer" or `Unknown("oracle")`.
  std::string debug_text() const;
  bool operator==(const DatabaseBackend&) const = default;
};

struct DatabaseConnection {
  std::string jdbc_url;                      // as written, credentials included
  std::optional<std::string> host;           // SQL Server
  std::optional<std::uint16_t> port;         // SQL Server
  std::optional<std::string> database_name;  // SQL Server
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> h2_database;  // H2 file path or in-memory name
  bool integrated_security = false;        // SQL Server
  bool operator==(const DatabaseConnection&) const = default;
};

struct DatabaseTarget {
  std::string environment;  // as the caller asked for it
  DatabaseConnection connection;
  std::filesystem::path database_config;
  DatabaseBackend backend;
  bool operator==(const DatabaseTarget&) const = default;
};

// The start of a SQL Server JDBC URL as `(?i)^jdbc:sqlserver://(?P<host>[^;:/\\]+)(:(?P<port>\d+))?`
// matches it: the host and the port's digits (empty when there are none). Nothing when the URL
// doesn't begin that way or names no host.
struct SqlServerUrlServer {
  std::string host;
  std::string port_digits;
};
std::optional<SqlServerUrlServer> sqlserver_url_server(std::string_view url);

// The trimmed value of the first ';'-separated part whose key, trimmed, is "databaseName" in any
// ASCII case (it decides even when empty); nothing without such a part.
std::optional<std::string> jdbc_database_name_property(std::string_view url);

// database-config.xml (or any file at that path) as UTF-8 text: MissingFile when nothing can be
// found there, the read's I/O error, the XML reader's byte bound, or the invalid UTF-8 error. The
// read stops one byte past the bound instead of taking in a file the parse would refuse anyway.
Result<std::string> read_database_config(const std::filesystem::path& path);

// read_database_config parsed by the XML reader (a document type declaration refused).
Result<xml_metadata::Document> parse_database_config(const std::filesystem::path& path);

// The first `database` element, in document order, named exactly "PolicyCenterDatabase" whose `env`
// is exactly the environment (no trimming, case kept): the server-side tools' choice.
std::optional<xml_metadata::Node> first_policycenter_database(const xml_metadata::Document& document,
                                                              std::string_view environment);

// The environment the project's run configurations select.
struct ActiveEnvironment {
  std::string run_configuration;
  std::string environment;  // gw.pc.env as extracted (may be empty)
  std::filesystem::path run_configuration_source;
  bool operator==(const ActiveEnvironment&) const = default;
};

// The gw.pc.env of the preferred run configuration, else "Server", else "TestServer" (a lookup
// failure of one of them only moves on), else of the first listed run configuration carrying it.
// Fails with the listing's error or "unable to resolve active environment from IntelliJ run
// configurations".
Result<ActiveEnvironment> resolve_active_environment(const project::ZedorizidProject& project,
                                                     const std::optional<std::string>& preferred);

// The URL with the user-info before '@' and the values of `user`, `username` and `password`
// properties (braced ones whole) replaced by "<redacted>". Never fails.
std::string redact_jdbc_url(std::string_view url);

// The target of `environment`. The one `database` element (any depth, any namespace) whose
// trimmed `env` equals the name exactly (no or a blank `env` matches only "local"), narrowed
// by its `name`: "{product name}Database" when the project names its product, else one of the
// four product database names. Fails with MissingFile when the file can't be found, the read
// or XML error, "database target not found for environment `{}`", "database target is
// ambiguous for environment `{}`: {} matching entries", "jndi connection pools are not
// supported by backup planning for environment `{}`" or "connection pool not found for
// environment `{}`".
Result<DatabaseTarget> resolve_database_target(const project::ZedorizidProject& project, std::string_view environment);

// Splits a JDBC URL under the backend's rules; text that fits no rule is left out. Never fails.
DatabaseConnection parse_connection(const DatabaseBackend& backend, std::string_view url);

// The text before its first ';' (all of it without one), trimmed.
std::string strip_h2_options(std::string_view text);

// Reads the ';'-separated options after the H2 database part of `remainder` into `user` and
// `password`; an empty value is stored too, a later option wins.
void apply_h2_connection_properties(DatabaseConnection& connection, std::string_view remainder);

// A connection property key without tabs, line ends, form feeds, spaces, '-' and '_', in ASCII
// lower case ("Trust-Server_Certificate" is "trustservercertificate").
std::string normalize_connection_property_key(std::string_view key);

}  // namespace velmora::backup
