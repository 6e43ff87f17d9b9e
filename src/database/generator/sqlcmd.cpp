/*
 * Runs SQL Server queries through sqlcmd and turns the JSON it prints into typed rows. Snapshot
 * collection and the access probe take the same path: check the runtime's host and database name,
 * resolve a TLS mode, fill an SqlcmdTarget and an SqlcmdLogin, then call run_query with a query
 * and the row reader that matches its columns. run_query revalidates the target on both sides of
 * the run and hands standard output to read_payload, which the read_*_rows functions also apply to
 * text a caller already holds. Failures travel as Result values and TRY returns the first one, so
 * the foreign-key query runs only after the table query has succeeded.
 */
#include "database/generator/sqlcmd.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

using local_sql_server_tls::LocalSqlServerTargetInspector;
using local_sql_server_tls::SqlServerTlsMode;
using local_sql_server_tls::SqlServerTlsPurpose;

// The LEFT JOIN keeps tables that have no ID column, and the CASE turns the missing match into
// has_id 0. Column names are unique within a table, so the join cannot multiply rows. NOCOUNT
// keeps the "rows affected" message out of the output that read_payload has to parse. The aliases
// are the JSON member names, so they must change together with read_snapshot_table.
const std::string_view kSnapshotTableQuery =
    "SET NOCOUNT ON;\n"
    "SELECT\n"
    "    sch.name AS schema_name,\n"
    "    tbl.name AS table_name,\n"
    "    tbl.object_id AS object_id,\n"
    "    CASE WHEN id_col.column_id IS NULL THEN CAST(0 AS bit) ELSE CAST(1 AS bit) END AS has_id\n"
    "FROM sys.tables tbl\n"
    "JOIN sys.schemas sch\n"
    "  ON sch.schema_id = tbl.schema_id\n"
    "LEFT JOIN sys.columns id_col\n"
    "  ON id_col.object_id = tbl.object_id\n"
    " AND id_col.name = N'ID'\n"
    "WHERE tbl.is_ms_shipped = 0\n"
    "FOR JSON PATH, INCLUDE_NULL_VALUES;";

// Yields one row per column pair, not per constraint: a two-column key gives two rows, each with
// column_count 2, because the windowed COUNT does not collapse them. Beware the word "parent": in
// sys.foreign_keys parent_object_id is the referencing table, which this query returns as
// child_object_id, while its own parent_object_id output is the referenced table.
const std::string_view kSnapshotForeignKeyQuery =
    "SET NOCOUNT ON;\n"
    "SELECT\n"
    "    fk.name AS fk_name,\n"
    "    sch_child.name AS child_schema,\n"
    "    tbl_child.name AS child_table,\n"
    "    fk.parent_object_id AS child_object_id,\n"
    "    sch_parent.name AS parent_schema,\n"
    "    tbl_parent.name AS parent_table,\n"
    "    fk.referenced_object_id AS parent_object_id,\n"
    "    col_child.name AS child_column,\n"
    "    col_parent.name AS parent_column,\n"
    "    fk.is_disabled AS is_disabled,\n"
    "    COUNT(*) OVER (PARTITION BY fk.object_id) AS column_count\n"
    "FROM sys.foreign_keys fk\n"
    "JOIN sys.foreign_key_columns fkc\n"
    "  ON fkc.constraint_object_id = fk.object_id\n"
    "JOIN sys.tables tbl_child\n"
    "  ON tbl_child.object_id = fk.parent_object_id\n"
    "JOIN sys.schemas sch_child\n"
    "  ON sch_child.schema_id = tbl_child.schema_id\n"
    "JOIN sys.tables tbl_parent\n"
    "  ON tbl_parent.object_id = fk.referenced_object_id\n"
    "JOIN sys.schemas sch_parent\n"
    "  ON sch_parent.schema_id = tbl_parent.schema_id\n"
    "JOIN sys.columns col_child\n"
    "  ON col_child.object_id = fkc.parent_object_id\n"
    " AND col_child.column_id = fkc.parent_column_id\n"
    "JOIN sys.columns col_parent\n"
    "  ON col_parent.object_id = fkc.referenced_object_id\n"
    " AND col_parent.column_id = fkc.referenced_column_id\n"
    "WHERE tbl_child.is_ms_shipped = 0\n"
    "  AND tbl_parent.is_ms_shipped = 0\n"
    "FOR JSON PATH, INCLUDE_NULL_VALUES;";

// Reads no table, so an answer shows only that the login could open the database and run a
// statement. read_probe_row looks the alias up by name.
const std::string_view kAccessProbeQuery = "SELECT CAST(1 AS int) AS velmora_database_access FOR JSON PATH;";

namespace {

constexpr std::string_view kBefore = "immediately before SQL execution";
constexpr std::string_view kAfter = "immediately after SQL execution";

// Where and how one collection or probe reaches its database.
struct SqlcmdTarget {
  std::string program;  // also the label of the run's errors
  std::string server_argument;
  std::string database;
  std::uint16_t tls_port = 1433;
  SqlServerTlsMode mode;
  SqlServerTlsPurpose purpose;
};

// Holds references into the request, so the request must outlive it; both users build it on the
// stack and finish with it before returning. When trusted is set, the user and password play no
// part in the command.
struct SqlcmdLogin {
  const std::optional<std::string>& user;
  const std::optional<std::string>& password;
  bool trusted = false;
};

template <class Row>
using RowReader = Result<Row> (*)(const json::Value&);

template <class Row>
Result<std::vector<Row>> parse_rows(std::string_view text, RowReader<Row> read_row) {
  return json::read_document(text, [read_row](const json::Value& v) { return json::read_list(v, read_row); });
}

// Tries the cheapest reading first and drops the errors of the first two attempts, so a caller
// sees only the last one's. Stray text around the payload is handled by the slice. A string that
// was cut, such as "Ord", line break, "ers", is still invalid JSON in the slice and becomes
// "Orders" only in the joined copy.
template <class Row>
Result<std::vector<Row>> read_payload(std::string_view stdout_text, RowReader<Row> read_row) {
  const std::string_view text = text::trim(stdout_text);
  // Blank output is an error rather than an empty list.
  if (text.empty()) return VelmoraError::message("sqlcmd returned empty stdout for JSON snapshot query");
  if (auto whole = parse_rows(text, read_row)) return whole;
  const std::size_t start = text.find_first_of("[{");
  if (start == std::string_view::npos) return VelmoraError::message("sqlcmd output did not contain a JSON payload");
  const std::size_t end = text.find_last_of("]}");
  // Text such as "] [" has its first opener at 2 and its last closer at 0. Without the order test,
  // the unsigned length below would wrap to a huge value and substr would take the rest of the
  // text.
  if (end == std::string_view::npos || end < start) {
    return VelmoraError::message("sqlcmd output did not contain a complete JSON payload");
  }
  // The + 1 keeps the closing bracket: for "x[1]y", start is 1 and end is 3, so three characters,
  // "[1]", are taken.
  const std::string_view slice = text.substr(start, end - start + 1);
  if (auto sliced = parse_rows(slice, read_row)) return sliced;
  std::string joined;
  joined.reserve(slice.size());
  for (const char c : slice) {
    // Dropping raw line ends loses no data: FOR JSON writes a line break inside a value as an
    // escape, so an actual CR or LF here is layout.
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return parse_rows(std::string_view(joined), read_row);
}

// The argument list and SQLCMDPASSWORD of one run, or one of the two authentication refusals.
Result<platform::SpawnRequest> sqlcmd_command(const SqlcmdTarget& target, const SqlcmdLogin& login,
                                              std::string_view query) {
  auto command = process::credential_free_std_command(target.program);
  command.argv.emplace_back("-N");
  // -N above asks for encryption in every mode; -C, which accepts the server's certificate without
  // validating it, is added only when the resolved mode is the bound local target.
  if (std::holds_alternative<local_sql_server_tls::TrustBoundLocalTarget>(target.mode)) command.argv.emplace_back("-C");
  command.argv.insert(command.argv.end(), {"-S", target.server_argument, "-d", target.database, "-h", "-1", "-W", "-w",
                                           "65535", "-y", "0", "-Q", std::string(query)});
  // Trusted login is decided first, so a user or password that is also present is ignored and no
  // SQLCMDPASSWORD is added.
  if (login.trusted) {
    command.argv.emplace_back("-E");
    return command;
  }
  if (!login.user) {
    return VelmoraError::message(
        "live snapshot generation requires either trusted connection auth or SQL user/password auth from "
        "database-config.xml or runtime overrides");
  }
  // Trimming serves only this blank test. The password is passed on untrimmed below, since outer
  // spaces may belong to it.
  if (!login.password || text::trim(*login.password).empty()) {
    return VelmoraError::message(
        "live snapshot generation requires a SQL password when SQL user authentication is selected");
  }
  command.argv.insert(command.argv.end(), {"-U", *login.user});
  // Passed through the environment because command-line arguments can show up in process listings.
  command.env.push_back("SQLCMDPASSWORD=" + *login.password);
  return command;
}

// One query: revalidate, run, read, revalidate again. The second revalidation runs whatever the
// run gave (even when it never started for lack of credentials) and outranks its outcome.
template <class Row>
Result<std::vector<Row>> run_query(const SqlcmdTarget& target, const SqlcmdLogin& login, std::string_view query,
                                   RowReader<Row> read_row, const LocalSqlServerTargetInspector& inspector) {
  // A failure here returns at once: sqlcmd is not started and the second revalidation is not
  // reached.
  TRY(local_sql_server_tls::revalidate_bound_local_sql_server_target(target.mode, target.tls_port, target.database,
                                                                     target.purpose, kBefore, inspector));
  // The lambda is what lets the second revalidation run after a failure: TRY and return inside it
  // leave only the lambda, so the error is stored in outcome. Written inline, they would leave
  // run_query and skip that step.
  auto outcome = [&]() -> Result<std::vector<Row>> {
    auto command = TRY(sqlcmd_command(target, login, query));
    const auto output = TRY(process::run_std_command_bounded_within(std::move(command), target.program,
                                                                    kSqlcmdOutputBytes, kSqlcmdTimeLimit));
    if (output.status != 0) {
      // Redaction comes before trimming, because a password that ends in a space would no longer
      // match at the end of text already trimmed.
      return VelmoraError::CommandFailed{
          target.program, output.status,
          std::string(text::trim(redact_sqlcmd_output(output.stderr_text, login.user, login.password)))};
    }
    return read_payload(output.stdout_text, read_row);
  }();
  TRY(local_sql_server_tls::revalidate_bound_local_sql_server_target(target.mode, target.tls_port, target.database,
                                                                     target.purpose, kAfter, inspector));
  return outcome;
}

// With a port the result has sqlcmd's comma form, such as "db1,1434"; without one the host stands
// alone.
std::string server_argument(std::string_view host, const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("{},{}", host, *port) : std::string(host);
}

std::string program_of(const std::optional<std::filesystem::path>& sqlcmd_path) {
  return sqlcmd_path ? sqlcmd_path->string() : std::string("sqlcmd");
}

Result<std::int32_t> read_probe_row(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct DatabaseAccessProbeRow"));
  return object.required("velmora_database_access", read_i32);
}

// The value must not be empty: find would match at the same position for ever and the loop would
// not advance. Both callers test for that. The search resumes after each match in the source text,
// so inserted markers are not scanned again; "aaa" with value "aa" becomes "<redacted>a".
void replace_all(std::string& text, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(value, from)) != std::string::npos; from = at + value.size()) {
    out.append(text, from, at - from).append("<redacted>");
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string redact_sqlcmd_output(std::string_view text, const std::optional<std::string>& sql_user,
                                 const std::optional<std::string>& sql_password) {
  std::string out(text);
  // The password goes first because the user name may be part of it. With user "sa" and password
  // "sa123", replacing the user first would leave "<redacted>123" and the password would no longer
  // be found.
  if (sql_password && !sql_password->empty()) replace_all(out, *sql_password);
  if (sql_user && !sql_user->empty()) replace_all(out, *sql_user);
  return out;
}

std::string redact_sqlcmd_output(std::string_view text, const CleanupSqlGeneratorRequest& request) {
  return redact_sqlcmd_output(text, request.sql_user, request.sql_password);
}

Result<std::vector<SnapshotTable>> read_table_rows(std::string_view stdout_text) {
  return read_payload<SnapshotTable>(stdout_text, read_snapshot_table);
}

Result<std::vector<SnapshotForeignKey>> read_foreign_key_rows(std::string_view stdout_text) {
  return read_payload<SnapshotForeignKey>(stdout_text, read_snapshot_foreign_key);
}

// Returns the values as read; the rule that there must be exactly one row equal to 1 is applied in
// check_sql_server_access.
Result<std::vector<std::int32_t>> read_access_probe_rows(std::string_view stdout_text) {
  return read_payload<std::int32_t>(stdout_text, read_probe_row);
}

// The two lists come from two separate sqlcmd runs, each framed by its own revalidation, and are
// not cross-checked here. If the schema changes in between, a foreign key can name a table that
// the first list lacks.
Result<DatabaseSchemaSnapshot> collect_snapshot_with_sqlcmd(const CleanupSqlGeneratorRequest& request,
                                                            const DatabaseRuntime& runtime,
                                                            const LocalSqlServerTargetInspector& inspector) {
  if (!runtime.server_host) {
    return VelmoraError::message(
        "database server could not be derived from runtime; pass --fk-snapshot or use a runtime with a SQL Server "
        "jdbc-url");
  }
  if (text::trim(runtime.database_name).empty()) {
    return VelmoraError::message(
        "database name could not be derived from runtime; pass --fk-snapshot for offline generation");
  }
  // The fallback serves the TLS policy only. server_argument gets the original optional port, so
  // without one sqlcmd is given the bare host.
  const std::uint16_t tls_port = runtime.server_port.value_or(1433);
  const auto purpose = SqlServerTlsPurpose::LiveSchemaCollection;
  // Resolved before the target: a failure returning from inside its initializer would leak the
  // members already built.
  const auto mode = TRY(local_sql_server_tls::resolve_sql_server_tls_mode(
      runtime.connection_source, *runtime.server_host, tls_port, runtime.database_name, purpose, inspector));
  SqlcmdTarget target{.program = program_of(request.sqlcmd_path),
                      .server_argument = server_argument(*runtime.server_host, runtime.server_port),
                      .database = runtime.database_name,
                      .tls_port = tls_port,
                      .mode = mode,
                      .purpose = purpose};
  const SqlcmdLogin login{request.sql_user, request.sql_password, request.trusted_connection};
  DatabaseSchemaSnapshot snapshot;
  snapshot.tables = TRY(run_query<SnapshotTable>(target, login, kSnapshotTableQuery, read_snapshot_table, inspector));
  snapshot.foreign_keys =
      TRY(run_query<SnapshotForeignKey>(target, login, kSnapshotForeignKeyQuery, read_snapshot_foreign_key, inspector));
  return snapshot;
}

Result<DatabaseSchemaSnapshot> collect_snapshot_with_sqlcmd(const CleanupSqlGeneratorRequest& request,
                                                            const DatabaseRuntime& runtime) {
  // The temporary inspector lives until the end of this full expression, so the reference stays
  // valid for the whole collection.
  return collect_snapshot_with_sqlcmd(request, runtime, local_sql_server_tls::DockerLocalSqlServerTargetInspector{});
}

Status check_sql_server_access(const SqlServerAccessProbeRequest& request, const DatabaseRuntime& runtime,
                               const LocalSqlServerTargetInspector& inspector) {
  // Folds a missing host and a blank one into a single error. The view points into
  // runtime.server_host, so runtime must stay unchanged while host is in use.
  const std::string_view host = runtime.server_host ? text::trim(*runtime.server_host) : std::string_view{};
  if (host.empty()) return VelmoraError::message("database server could not be derived from the selected runtime");
  if (text::trim(runtime.database_name).empty()) {
    return VelmoraError::message("database name could not be derived from the selected runtime");
  }
  const std::uint16_t tls_port = runtime.server_port.value_or(1433);
  const auto purpose = SqlServerTlsPurpose::DatabaseAccessCheck;
  const auto mode = TRY(local_sql_server_tls::resolve_sql_server_tls_mode(runtime.connection_source, host, tls_port,
                                                                          runtime.database_name, purpose, inspector));
  SqlcmdTarget target{.program = program_of(request.sqlcmd_path),
                      .server_argument = server_argument(host, runtime.server_port),
                      .database = runtime.database_name,
                      .tls_port = tls_port,
                      .mode = mode,
                      .purpose = purpose};
  const SqlcmdLogin login{request.sql_user, request.sql_password, request.trusted_connection};
  const auto rows = TRY(run_query<std::int32_t>(target, login, kAccessProbeQuery, read_probe_row, inspector));
  // The size is tested first, so front() is not reached on an empty list. No rows, two rows, or a
  // single 0 all fail.
  if (rows.size() != 1 || rows.front() != 1) {
    return VelmoraError::message("database access check returned an invalid result");
  }
  return ok();
}

Status check_sql_server_access(const SqlServerAccessProbeRequest& request, const DatabaseRuntime& runtime) {
  return check_sql_server_access(request, runtime, local_sql_server_tls::DockerLocalSqlServerTargetInspector{});
}

}  // namespace velmora::database::generator
