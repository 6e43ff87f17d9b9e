/*
 * Turns a request that names an Application into a live schema snapshot and, for the command, into
 * a file in the project. The application name picks a run configuration, the environment picks the
 * database target, and the target's connection merged with the request's credentials decides how
 * sqlcmd logs in. A failing step returns its error at once, so the output is written only after
 * both collection and rendering have succeeded. No state is kept between calls.
 */
#include "database/schema_snapshot.hpp"

#include <fmt/format.h>

#include "database/generator/sqlcmd.hpp"
#include "database/output/project_artifact.hpp"
#include "paths/display.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database {
namespace {

// Makes blank and absent the same, so later code tests presence alone: " sa " gives "sa" and "   "
// gives nothing. The result is a fresh string because the trimmed view points into the argument.
std::optional<std::string> counted(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The output path is left behind, since collecting writes no project artifact; only
// generate_schema_snapshot uses it.
SchemaSnapshotCollectionRequest collection_request_from(const SchemaSnapshotGeneratorRequest& request) {
  return {.project_root = request.project_root,
          .application_name = request.application_name,
          .env = request.env,
          .sqlcmd_path = request.sqlcmd_path,
          .sql_user = request.sql_user,
          .sql_password = request.sql_password,
          .trusted_connection = request.trusted_connection};
}

SchemaSnapshotAuth resolve_schema_snapshot_auth(const std::optional<std::string>& sql_user,
                                                const std::optional<std::string>& sql_password,
                                                bool trusted_connection,
                                                const backup::DatabaseConnection& connection) {
  // Comes first so that a user or password given alongside is dropped instead of being mixed with
  // integrated login.
  if (trusted_connection) return {std::nullopt, std::nullopt, true};
  const auto user = counted(sql_user);
  const auto password = counted(sql_password);
  if (user && password) return {.sql_user = user, .sql_password = password};
  // User and password are filled in separately: a request with only the password "p" and a
  // connection user "app" gives app/p. These two cases come before the integrated security test,
  // so one credential in the request is enough to override that setting.
  if (password) return {.sql_user = counted(connection.user), .sql_password = password};
  if (user) return {.sql_user = user, .sql_password = counted(connection.password)};
  if (connection.integrated_security) return {std::nullopt, std::nullopt, true};
  // Either value may still be absent here; that is passed on as it is, without an error.
  return {.sql_user = counted(connection.user), .sql_password = counted(connection.password)};
}

SchemaSnapshotAuth resolve_schema_snapshot_auth(const SchemaSnapshotCollectionRequest& request,
                                                const backup::DatabaseConnection& connection) {
  return resolve_schema_snapshot_auth(request.sql_user, request.sql_password, request.trusted_connection, connection);
}

Result<CollectedSchemaSnapshot> collect_schema_snapshot(SchemaSnapshotCollectionRequest request,
                                                        const local_sql_server_tls::LocalSqlServerTargetInspector& inspector) {
  const project::ZedorizidProject project(request.project_root);
  const std::string application(text::trim(request.application_name));
  if (application.empty()) return VelmoraError::message("Application is required for schema snapshot generation");
  // The lookup runs even when the environment is given, because it also proves that the
  // Application exists. Its result supplies the fallback parameters and the path named in the
  // error below.
  const auto configuration = TRY(project.find_run_configuration_by_type_and_name("Application", application));

  // A blank environment counts as not given, so it falls through to the VM parameters instead of
  // being looked up as a name.
  std::optional<std::string> environment = counted(request.env);
  if (!environment && configuration.vm_parameters) {
    if (auto found = project::extract_zedorizid_environment(*configuration.vm_parameters);
        found && !text::trim(*found).empty()) {
      environment = std::move(found);
    }
  }
  if (!environment) {
    return VelmoraError::MissingProperty{"Zedorizid environment VM option (-Dgw.pc.env / -Dgw.cc.env)",
                                         paths::display(configuration.source_path)};
  }

  const auto target = TRY(backup::resolve_database_target(project, *environment));
  // Checked before any credentials are resolved or sqlcmd is involved, since the runtime below is
  // fixed to "sqlserver".
  if (!target.backend.is_sql_server()) {
    return VelmoraError::message(fmt::format(
        "schema snapshot generation for environment `{}` requires a SQL Server database target", *environment));
  }
  const auto auth = resolve_schema_snapshot_auth(request, target.connection);
  // Describes the resolved target to the collector. A connection without a database name is passed
  // as an empty string, not as an error.
  const DatabaseRuntime runtime{.run_configuration = application,
                                .environment = *environment,
                                .db_type = "sqlserver",
                                .connection_source = target.connection.jdbc_url,
                                .database_name = target.connection.database_name.value_or(""),
                                .server_host = target.connection.host,
                                .server_port = target.connection.port};
  generator::CleanupSqlGeneratorRequest collector;
  collector.project_root = request.project_root;
  collector.root_entity = "PolicyPeriod";
  collector.sqlcmd_path = request.sqlcmd_path;
  // The collector gets the resolved credentials, not the request's own, so the precedence rules
  // above are settled before it runs.
  collector.sql_user = auth.sql_user;
  collector.sql_password = auth.sql_password;
  collector.trusted_connection = auth.trusted_connection;
  auto snapshot = TRY(generator::collect_snapshot_with_sqlcmd(collector, runtime, inspector));
  return CollectedSchemaSnapshot{*environment, std::move(snapshot)};
}

Result<CollectedSchemaSnapshot> collect_schema_snapshot(SchemaSnapshotCollectionRequest request) {
  // The temporary inspector lives until the end of this full expression, so the reference stays
  // valid for the whole call.
  return collect_schema_snapshot(std::move(request), local_sql_server_tls::DockerLocalSqlServerTargetInspector{});
}

Result<std::string> generate_schema_snapshot(const SchemaSnapshotGeneratorRequest& request) {
  const auto collected = TRY(collect_schema_snapshot(collection_request_from(request)));
  const std::string rendered = TRY(generator::render_snapshot(collected.snapshot));
  // The message below shows the path the writer returned, not the one requested.
  const auto written = TRY(output::write_project_artifact(request.project_root, request.output, rendered,
                                                          "writing generated database schema snapshot"));
  return fmt::format("Generated schema snapshot for Application `{}` env `{}` at {}\n",
                  text::trim(request.application_name), collected.environment, paths::display(written));
}

}  // namespace velmora::database
