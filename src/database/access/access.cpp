/*
 * Checks a request in stages, each of which returns its error at once, so a report comes back only
 * when the last stage has passed. The trimmed names are matched against the project's run
 * configuration first, then the environment is resolved to a database target, and the target's
 * backend picks the H2 check or the SQL Server probe. Nothing contacts a database before the names
 * agree with the project.
 */
#include "database/access/access.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backup/database_target.hpp"
#include "database/generator/sqlcmd.hpp"
#include "database/h2_bundle/access.hpp"
#include "database/schema_snapshot.hpp"
#include "paths/display.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::access {

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
void to_json(nlohmann::ordered_json& out, const DatabaseAccessReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = 1;
  out["project_root"] = paths::display(report.project_root);
  out["application_name"] = report.application_name;
  out["environment"] = report.environment;
  out["backend"] = report.backend;
  out["available"] = report.available;
}

Result<DatabaseAccessReport> check_database_access(DatabaseAccessRequest request,
                                                   const local_sql_server_tls::LocalSqlServerTargetInspector& inspector) {
  const std::string application(text::trim(request.application_name));
  if (application.empty()) return VelmoraError::message("Application is required for the database access check");
  const std::string environment(text::trim(request.environment));
  if (environment.empty()) return VelmoraError::message("Environment is required for the database access check");

  const project::ZedorizidProject project(request.project_root);
  const auto configuration = TRY(project.find_run_configuration_by_type_and_name("Application", application));
  const auto assignment = project::inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
  // Both conditions are needed: the comparison below dereferences the optional assignment.
  if (assignment.kind != project::ZedorizidEnvironmentInspection::Kind::Resolved || !assignment.assignment) {
    return VelmoraError::message("selected Application environment could not be resolved");
  }
  // Only the request side was trimmed: a request for " dev " is compared as "dev" and matches an
  // assignment of "dev".
  if (assignment.assignment->value != environment) {
    return VelmoraError::message("selected Application environment does not match the database access request");
  }

  const auto target = TRY(backup::resolve_database_target(project, environment));
  // The backend stays empty until its check has passed, and `available` can start as true because
  // a failed check returns an error and drops this report.
  DatabaseAccessReport report{request.project_root, application, environment, "", true};
  if (target.backend.is_h2()) {
    TRY(h2_bundle::check_h2_database_access(request.project_root, application, environment, request.java_path,
                                            request.h2_jar_path));
    report.backend = "h2_file";
    return report;
  }
  if (!target.backend.is_sql_server()) {
    return VelmoraError::message(
        fmt::format("database access check does not support backend `{}`", target.backend.unknown_type));
  }
  // From here on the probe takes its login from this result, which also weighs the target's
  // connection, and not from the raw request fields.
  const auto auth = resolve_schema_snapshot_auth(request.sql_user, request.sql_password, request.trusted_connection,
                                                 target.connection);
  // A connection without a database name passes an empty string on, not an error.
  const DatabaseRuntime runtime{.run_configuration = application,
                                .environment = environment,
                                .db_type = "sqlserver",
                                .connection_source = target.connection.jdbc_url,
                                .database_name = target.connection.database_name.value_or(""),
                                .server_host = target.connection.host,
                                .server_port = target.connection.port};
  const generator::SqlServerAccessProbeRequest probe{.sqlcmd_path = request.sqlcmd_path,
                                                     .sql_user = auth.sql_user,
                                                     .sql_password = auth.sql_password,
                                                     .trusted_connection = auth.trusted_connection};
  TRY(generator::check_sql_server_access(probe, runtime, inspector));
  report.backend = "sql_server";
  return report;
}

// Supplies the Docker-based inspector; the other overload lets a caller pass its own. The
// temporary lives until the call returns, so binding it to the reference parameter is sound.
Result<DatabaseAccessReport> check_database_access(DatabaseAccessRequest request) {
  return check_database_access(std::move(request), local_sql_server_tls::DockerLocalSqlServerTargetInspector{});
}

}  // namespace velmora::database::access
