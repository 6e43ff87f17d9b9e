/*
 * Runs one SQL text through the H2 Shell in a child JVM and hands back what it printed. The outer
 * path is the access check: it requires both names, inspects the database, matches the
 * Application's environment, asks for a stopped server, resolves the runtime and sends a trivial
 * query through the same runner that schema collection uses. The runner repeats the server,
 * database and runtime checks itself, so values a caller obtained earlier are checked again just
 * before launch. No state is kept between calls.
 */
#include "database/h2_bundle/access.hpp"

#include <chrono>

#include "database/h2_bundle/jdbc_url.hpp"
#include "database_restore/server_stop_guard.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::h2_bundle {

namespace {

constexpr std::string_view kCollector = "H2 schema collector";
constexpr std::size_t kShellCaptureBytes = 32 * 1024 * 1024;
// A held store or a hung JVM must not hang the engine and the app's checks for ever.
constexpr std::chrono::seconds kShellTimeLimit{120};

// The Shell reports a failed statement on its standard output as a line "Error: ..." and goes on
// with the next one, exiting 0: such output is no answer.
bool shell_reported_error(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    // Tested before the end-of-text return, so a last line without a newline counts too. Only a
    // line start matches: "1\nError: x" is caught on the second pass, while a value with "Error: "
    // inside a line is not.
    if (output.starts_with("Error: ")) return true;
    if (end == std::string_view::npos) return false;
    output.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Result<std::string> run_h2_schema_query(const database_restore::SupportedH2Database& database,
                                        std::string_view application, const H2RuntimeIdentity& runtime,
                                        std::string_view sql) {
  TRY(database_restore::FreshConfiguredServerGuard().ensure_stopped(database.project_root, application));
  TRY(database_restore::revalidate_supported_h2_database_metadata(database, "before H2 schema collection"));
  TRY(revalidate_h2_runtime(runtime));
  // Read-only also suits the checks below, which compare the store with what was inspected before
  // the run.
  const std::string url = TRY(h2_file_jdbc_url(database, true));

  auto command = process::credential_free_std_command(runtime.java.canonical_path.string());
  command.argv.insert(command.argv.end(), {"-cp", runtime.h2_jar.canonical_path.string(), "org.h2.tools.Shell", "-url",
                                           url, "-user", database.user, "-password", "", "-sql", std::string(sql)});
  auto output =
      TRY(process::run_std_command_bounded_within(std::move(command), kCollector, kShellCaptureBytes, kShellTimeLimit));

  // Both results are held without TRY so that the runtime is checked even when the database check
  // fails. They are judged before the exit status, so output read from files that changed
  // meanwhile is never returned, and a change is reported ahead of a failed command.
  const auto database_after =
      database_restore::revalidate_supported_h2_database(database, "after H2 schema collection");
  const auto runtime_after = revalidate_h2_runtime(runtime);
  TRY(database_after);
  TRY(runtime_after);
  if (output.status != 0 || shell_reported_error(output.stdout_text)) {
    return VelmoraError::CommandFailed{std::string(kCollector), output.status,
                                       "H2 schema collection failed; inspect local diagnostics"};
  }
  // A member of a local is not moved implicitly; without the move, up to 32 MiB would be copied.
  return std::move(output.stdout_text);
}

Status validate_h2_application_environment(const database_restore::SupportedH2Database& database,
                                           std::string_view application, std::string_view environment) {
  const auto configuration = TRY(project::ZedorizidProject(database.project_root)
                                     .find_run_configuration_by_type_and_name("Application", application));
  const auto inspection = project::inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
  if (inspection.kind != project::ZedorizidEnvironmentInspection::Kind::Resolved || !inspection.assignment ||
      inspection.assignment->value.empty()) {
    return VelmoraError::message("selected Application environment could not be resolved");
  }
  // The comparison is exact, so "Prod" does not match "prod".
  if (inspection.assignment->value != environment) {
    return VelmoraError::message("selected Application environment does not match the requested H2 environment");
  }
  return ok();
}

Status check_h2_database_access(const std::filesystem::path& project_root, std::string_view application,
                                std::string_view environment, const std::optional<std::filesystem::path>& java_path,
                                const std::optional<std::filesystem::path>& h2_jar_path) {
  // Trimming comes first so that a name of blanks only is refused as empty.
  application = text::trim(application);
  environment = text::trim(environment);
  if (application.empty()) return VelmoraError::message("Application is required for the H2 database access check");
  if (environment.empty()) return VelmoraError::message("Environment is required for the H2 database access check");
  const auto database = TRY(database_restore::inspect_supported_h2_database(project_root, environment));
  TRY(validate_h2_application_environment(database, application, environment));
  // Asked here as well, so that a running server is reported before the runtime files are read and
  // hashed.
  TRY(database_restore::FreshConfiguredServerGuard().ensure_stopped(database.project_root, application));
  const auto runtime = TRY(resolve_h2_runtime(database.project_root, java_path, h2_jar_path));
  // The query names no table, so the answer doesn't depend on the schema. The printed rows are
  // dropped; only success counts.
  TRY(run_h2_schema_query(database, application, runtime, "SELECT 1 AS VELMORA_DATABASE_ACCESS;"));
  return ok();
}

}  // namespace velmora::database::h2_bundle
