#include "cli/database_branches.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "backup/backup_plan.hpp"
#include "cli/output.hpp"
#include "cli/print_json.hpp"
#include "database/access/access.hpp"
#include "database/h2_bundle/bundle.hpp"
#include "database/h2_bundle/stage_proof.hpp"
#include "database/optimization_report.hpp"
#include "database/schema_snapshot.hpp"
#include "database/sql_server_bundle/sql_server_bundle.hpp"
#include "project_database_transfer/restore_backend.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

std::optional<std::filesystem::path> optional_path(const Commands& command, std::string_view id) {
  if (const auto* path = command.optional_path(id)) return *path;
  return std::nullopt;
}

std::optional<std::string> optional_text(const Commands& command, std::string_view id) {
  if (const auto* text = command.optional_text(id)) return *text;
  return std::nullopt;
}

// The SQL password comes only from the engine's environment, never from the command line; a value
// that is not UTF-8 counts as unset.
std::optional<std::string> sql_password_from_environment() {
  const char* value = std::getenv("ZEDORIZID_DB_SQL_PASSWORD");
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

database::bundle::BundleSize bundle_size(const Commands& command) {
  return *database::bundle::parse_bundle_size(command.enumeration("bundle"));
}

}  // namespace

Status run_optimize_database(const Commands& command) { return database::optimize(command.path("project_root")); }

Status run_backup(const Commands& command) { return backup::run(command.path("project_root")); }

Status run_generate_schema_snapshot(const Commands& command) {
  const database::SchemaSnapshotGeneratorRequest request{.project_root = command.path("project_root"),
                                                         .application_name = command.text("application_name"),
                                                         .output = command.path("output"),
                                                         .env = optional_text(command, "env"),
                                                         .sqlcmd_path = optional_path(command, "sqlcmd_path"),
                                                         .sql_user = optional_text(command, "sql_user"),
                                                         .sql_password = sql_password_from_environment(),
                                                         .trusted_connection = command.flag("trusted_connection")};
  write_stdout(TRY(database::generate_schema_snapshot(request)));
  return ok();
}

Status run_check_database_access(const Commands& command) {
  database::access::DatabaseAccessRequest request{.project_root = command.path("project_root"),
                                                  .application_name = command.text("application_name"),
                                                  .environment = command.text("env"),
                                                  .sqlcmd_path = optional_path(command, "sqlcmd_path"),
                                                  .java_path = optional_path(command, "java_path"),
                                                  .h2_jar_path = optional_path(command, "h2_jar_path"),
                                                  .sql_user = optional_text(command, "sql_user"),
                                                  .sql_password = sql_password_from_environment(),
                                                  .trusted_connection = command.flag("trusted_connection")};
  const auto report = TRY(database::access::check_database_access(std::move(request)));
  return print_json(report, command.flag("pretty"));
}

Status run_generate_sql_server_bundle(const Commands& command) {
  const auto report = TRY(database::sql_server_bundle::generate_sql_server_bundle(
      command.path("project_root"), command.path("fk_snapshot"), bundle_size(command)));
  return print_json(report, command.flag("pretty"));
}

Status run_generate_h2_sql_bundle(const Commands& command) {
  const database::h2_bundle::H2SqlBundleGeneratorRequest request{.project_root = command.path("project_root"),
                                                                 .application_name = command.text("application_name"),
                                                                 .environment = command.text("env"),
                                                                 .java_path = optional_path(command, "java_path"),
                                                                 .h2_jar_path = optional_path(command, "h2_jar_path"),
                                                                 .bundle = bundle_size(command)};
  const auto report = TRY(database::h2_bundle::generate_h2_sql_bundle(request));
  return print_json(report, command.flag("pretty"));
}

Status run_restore_database(const Commands& command) {
  database_restore::DatabaseRestoreRequest request{.project_root = command.path("project_root"),
                                                   .application_name = command.text("application_name"),
                                                   .env = command.text("env"),
                                                   .backup_path = command.path("backup_path"),
                                                   .dry_run = command.flag("dry_run"),
                                                   .confirmation_token = optional_text(command, "confirmation_token"),
                                                   .progress_json = command.flag("progress_json")};
  database::h2_bundle::ShellH2StageProof proof;
  const auto report = TRY(project_database_transfer::run_database_restore_with_progress(request, proof));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
