#pragma once
// `check-database-access`: whether the engine can reach the database an Application's environment
// configures, with the credentials and tools it would use for real work: one sqlcmd probe for SQL
// Server (under the local TLS policy), one query through the project's pinned H2 runtime for H2.
// Never changes the database; a failure produces no report.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "local_sql_server_tls/tls_policy.hpp"

namespace velmora::database::access {

struct DatabaseAccessRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::filesystem::path> java_path;
  std::optional<std::filesystem::path> h2_jar_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;  // only from the engine's environment
  bool trusted_connection = false;
};

struct DatabaseAccessReport {
  std::filesystem::path project_root;
  std::string application_name;  // trimmed
  std::string environment;       // trimmed
  std::string backend;           // "sql_server" or "h2_file"
  bool available = true;
};
// {"schema_version":1,"project_root":…,"application_name":…,"environment":…,"backend":…,"available":true}
void to_json(nlohmann::ordered_json& out, const DatabaseAccessReport& report);

// Fails with "Application is required for the database access check", "Environment is required
// for the database access check", the run configuration lookup's errors, "selected Application
// environment does not match the database access request", "selected Application environment
// could not be resolved", the target's errors, "database access check does not support backend
// `{}`", or the H2 check's, the TLS policy's and the probe's errors unchanged.
Result<DatabaseAccessReport> check_database_access(DatabaseAccessRequest request,
                                                   const local_sql_server_tls::LocalSqlServerTargetInspector& inspector);
Result<DatabaseAccessReport> check_database_access(DatabaseAccessRequest request);

}  // namespace velmora::database::access
