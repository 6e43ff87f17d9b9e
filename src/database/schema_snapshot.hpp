#pragma once
// `generate-schema-snapshot`: the structure (user tables and foreign keys) of the SQL Server
// database one Application of a project uses, collected live through sqlcmd and written into the
// project as the schema snapshot file the cleanup generators read. Never changes the database.

#include <filesystem>
#include <optional>
#include <string>

#include "backup/database_target.hpp"
#include "database/generator/snapshot.hpp"
#include "error/result.hpp"
#include "local_sql_server_tls/tls_policy.hpp"

namespace velmora::database {

struct SchemaSnapshotCollectionRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::string> env;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;  // only from the engine's environment
  bool trusted_connection = false;
};

struct SchemaSnapshotGeneratorRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::filesystem::path output;
  std::optional<std::string> env;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;
  bool trusted_connection = false;
};

SchemaSnapshotCollectionRequest collection_request_from(const SchemaSnapshotGeneratorRequest& request);

// How sqlcmd authenticates; with `trusted_connection` both texts are absent.
struct SchemaSnapshotAuth {
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;
  bool trusted_connection = false;
  bool operator==(const SchemaSnapshotAuth&) const = default;
};

// The request's user and password (each counting when not blank, taken trimmed) before the
// connection's; the connection's integrated security only when the request gives neither; the
// request's --trusted-connection before everything. Never fails.
SchemaSnapshotAuth resolve_schema_snapshot_auth(const std::optional<std::string>& sql_user,
                                                const std::optional<std::string>& sql_password,
                                                bool trusted_connection, const backup::DatabaseConnection& connection);
SchemaSnapshotAuth resolve_schema_snapshot_auth(const SchemaSnapshotCollectionRequest& request,
                                                const backup::DatabaseConnection& connection);

struct CollectedSchemaSnapshot {
  std::string environment;
  generator::DatabaseSchemaSnapshot snapshot;
};

// The Application's SQL Server database (environment from --env, else its VM parameters),
// collected through sqlcmd. Fails with "Application is required for schema snapshot generation",
// the run configuration lookup's errors, MissingProperty for the environment VM option, the
// target's errors, "schema snapshot generation for environment `{}` requires a SQL Server
// database target", or the collector's errors.
Result<CollectedSchemaSnapshot> collect_schema_snapshot(SchemaSnapshotCollectionRequest request,
                                                        const local_sql_server_tls::LocalSqlServerTargetInspector& inspector);
Result<CollectedSchemaSnapshot> collect_schema_snapshot(SchemaSnapshotCollectionRequest request);

// The command: collects, writes the file ("writing generated database schema snapshot") and
// returns the line to print, "Generated schema snapshot for Application `{}` env `{}` at {}\n".
Result<std::string> generate_schema_snapshot(const SchemaSnapshotGeneratorRequest& request);

}  // namespace velmora::database
