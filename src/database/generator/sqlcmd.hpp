#pragma once
// SQL Server through sqlcmd: the live schema snapshot (a FOR JSON query over the user tables, then
// one over the foreign-key column pairs) and the one-row access probe. Each query run is framed by
// the local TLS policy's revalidation of a bound target, before and after; the password reaches
// sqlcmd only through SQLCMDPASSWORD in the child's environment, and sqlcmd's error output loses
// the password and the user name before it joins a message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/records.hpp"
#include "database/generator/snapshot.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"
#include "local_sql_server_tls/tls_policy.hpp"

namespace velmora::database::generator {

// The two collection queries and the probe, passed to sqlcmd's -Q exactly as written.
extern const std::string_view kSnapshotTableQuery;
extern const std::string_view kSnapshotForeignKeyQuery;
extern const std::string_view kAccessProbeQuery;

// Each captured stream keeps this much; a run still going after kSqlcmdTimeLimit is killed and fails
// with "{program} did not finish within 120 s" (a hung server would otherwise hold the engine).
inline constexpr std::size_t kSqlcmdOutputBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kSqlcmdTimeLimit{120};

// The snapshot of the runtime's database, rows in the order sqlcmd returned them (not normalized).
// Fails with "database server could not be derived from runtime; ...", "database name could not
// be derived from runtime; ...", the TLS policy's errors ("live schema collection"), the two
// authentication messages, the runner's CommandIo, CommandFailed with the redacted standard
// error, or the payload reading's errors.
Result<DatabaseSchemaSnapshot> collect_snapshot_with_sqlcmd(
    const CleanupSqlGeneratorRequest& request, const DatabaseRuntime& runtime,
    const local_sql_server_tls::LocalSqlServerTargetInspector& inspector);
Result<DatabaseSchemaSnapshot> collect_snapshot_with_sqlcmd(const CleanupSqlGeneratorRequest& request,
                                                            const DatabaseRuntime& runtime);

struct SqlServerAccessProbeRequest {
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;
  bool trusted_connection = false;
};

// Succeeds when the probe answers exactly one row whose velmora_database_access is 1, else "database
// access check returned an invalid result"; the server host is trimmed and must not be blank
// ("database server could not be derived from the selected runtime"), nor the database name
// ("database name could not be derived from the selected runtime"). Otherwise as the collection,
// for the purpose "database access check".
Status check_sql_server_access(const SqlServerAccessProbeRequest& request, const DatabaseRuntime& runtime,
                               const local_sql_server_tls::LocalSqlServerTargetInspector& inspector);
Status check_sql_server_access(const SqlServerAccessProbeRequest& request, const DatabaseRuntime& runtime);

// The text with every occurrence of the password, then of the user name, replaced by "<redacted>"
// (non-empty values only, untrimmed, left to right).
std::string redact_sqlcmd_output(std::string_view text, const std::optional<std::string>& sql_user,
                                 const std::optional<std::string>& sql_password);
std::string redact_sqlcmd_output(std::string_view text, const CleanupSqlGeneratorRequest& request);

// sqlcmd's standard output as a JSON array of rows, in at most three attempts: the whole text;
// the slice from the first '[' or '{' to the last ']' or '}'; that slice without its line ends
// (FOR JSON's long answer reaches sqlcmd cut into lines, inside strings too). Fails with "sqlcmd
// returned empty stdout for JSON snapshot query", "sqlcmd output did not contain a JSON payload",
// "sqlcmd output did not contain a complete JSON payload" or the last attempt's Json error.
Result<std::vector<SnapshotTable>> read_table_rows(std::string_view stdout_text);
Result<std::vector<SnapshotForeignKey>> read_foreign_key_rows(std::string_view stdout_text);
// The probe's rows: the one required member velmora_database_access (i32) each.
Result<std::vector<std::int32_t>> read_access_probe_rows(std::string_view stdout_text);

}  // namespace velmora::database::generator
