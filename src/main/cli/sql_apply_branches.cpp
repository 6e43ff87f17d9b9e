/*
 * Builds the requests of the SQL apply subcommands and prints their reports as JSON. Planning and
 * applying fill nearly the same request from the command line, with the password read from the
 * environment, while status and cancel need only the lookup made by `job_lookup`. All four results
 * end in `print_report`, which makes one Status of the library's error or the printing's outcome.
 */
#include "cli/sql_apply_branches.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/print_json.hpp"
#include "sql_apply/apply_runner.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

// Turns the accessor's pointer into an owned copy, so the request doesn't depend on the command
// record. Null becomes an empty optional.
std::optional<std::filesystem::path> sql_apply_optional_path(const Commands& command, std::string_view id) {
  if (const auto* path = command.optional_path(id)) return *path;
  return std::nullopt;
}

std::optional<std::string> sql_apply_optional_text(const Commands& command, std::string_view id) {
  if (const auto* text = command.optional_text(id)) return *text;
  return std::nullopt;
}

// ZEDORIZID_DB_SQL_PASSWORD when set and valid Unicode; never a command-line value.
std::optional<std::string> zedorizid_db_sql_password() {
  const char* value = std::getenv("ZEDORIZID_DB_SQL_PASSWORD");
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because `getenv` points into the environment, which a later change to it may
  // overwrite. A variable set to nothing gives an empty string here, not an absent value.
  return std::string(value);
}

sql_apply::SqlApplyBundle sql_apply_bundle(const Commands& command) {
  // The result is dereferenced directly, so the words the definition admits for `bundle` must all
  // be known to `parse_bundle_size`. A new bundle size has to be added on both sides.
  return *database::bundle::parse_bundle_size(command.enumeration("bundle"));
}

// The project root, state directory and bundle together find the job, so status and cancel must be
// given the same three as the plan.
sql_apply::SqlApplyJobLookup job_lookup(const Commands& command) {
  return {command.path("project_root"), sql_apply_optional_path(command, "state_dir"), sql_apply_bundle(command)};
}

// Takes the result by value so that its error can be moved out. On an error nothing is printed.
template <class Report>
Status print_report(Result<Report> report, const Commands& command) {
  if (!report) return std::unexpected(std::move(report.error()));
  return print_json(*report, command.flag("pretty"));
}

}  // namespace

// A failed command also returns true, with its error in `status`; the bool only says that the name
// was recognised.
bool run_sql_apply_command(const Commands& command, Status& status) {
  if (command.name == "plan-sql-bundle") {
    sql_apply::SqlApplyPlanRequest request{
        .project_root = command.path("project_root"),
        .application_name = command.text("application_name"),
        .env = command.text("env"),
        .bundle = sql_apply_bundle(command),
        .state_dir = sql_apply_optional_path(command, "state_dir"),
        .sqlcmd_path = sql_apply_optional_path(command, "sqlcmd_path"),
        .java_path = sql_apply_optional_path(command, "java_path"),
        .h2_jar_path = sql_apply_optional_path(command, "h2_jar_path"),
        .sql_user = sql_apply_optional_text(command, "sql_user"),
        .sql_password = zedorizid_db_sql_password(),
        .trusted_connection = command.flag("trusted_connection"),
        .allow_remote_target = command.flag("allow_remote_target")};
    status = print_report(sql_apply::plan_sql_bundle(request), command);
    return true;
  }
  if (command.name == "apply-sql-bundle") {
    // Differs from the plan's request by the approval digest, which is read with `text` and so has
    // to be present. An option added to one request probably belongs in the other too.
    sql_apply::SqlApplyJobRequest request{
        .project_root = command.path("project_root"),
        .application_name = command.text("application_name"),
        .env = command.text("env"),
        .bundle = sql_apply_bundle(command),
        .state_dir = sql_apply_optional_path(command, "state_dir"),
        .sqlcmd_path = sql_apply_optional_path(command, "sqlcmd_path"),
        .java_path = sql_apply_optional_path(command, "java_path"),
        .h2_jar_path = sql_apply_optional_path(command, "h2_jar_path"),
        .sql_user = sql_apply_optional_text(command, "sql_user"),
        .sql_password = zedorizid_db_sql_password(),
        .trusted_connection = command.flag("trusted_connection"),
        .approval_digest = command.text("approval_digest"),
        .allow_remote_target = command.flag("allow_remote_target")};
    status = print_report(sql_apply::apply_sql_bundle(request), command);
    return true;
  }
  if (command.name == "sql-apply-status") {
    status = print_report(sql_apply::sql_apply_status(job_lookup(command)), command);
    return true;
  }
  if (command.name == "cancel-sql-apply") {
    status = print_report(sql_apply::cancel_sql_apply(job_lookup(command)), command);
    return true;
  }
  // `status` hasn't been touched here, so the caller must not take it for an outcome.
  return false;
}

}  // namespace velmora::cli
