#pragma once
// Running SQL against a project's H2 database through the H2 Shell of its own JAR, and the H2
// database access check. Every run is guarded: the selected Application's server must be stopped,
// and the database and the runtime are checked before and after the Shell runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/h2_bundle/runtime.hpp"
#include "database_restore/h2_target.hpp"
#include "error/result.hpp"

namespace velmora::database::h2_bundle {

// The Shell's standard output for `sql`, run read-only ("-user" the configured user, an empty
// password) under the name "H2 schema collector", 32 MiB kept per stream. Before: the server-stop
// guard, the database's metadata check "before H2 schema collection", the runtime check. After:
// the database's full check "after H2 schema collection" and the runtime check (the database's
// failure wins). A run still going after 120 s is killed and fails with "H2 schema collector did
// not finish within 120 s"; a non-zero exit, or a statement the Shell reports failed ("Error: ..."
// on its output, where it goes on and exits 0), is CommandFailed with "H2 schema collection
// failed; inspect local diagnostics" (the Shell's output stays out of it).
Result<std::string> run_h2_schema_query(const database_restore::SupportedH2Database& database,
                                        std::string_view application, const H2RuntimeIdentity& runtime,
                                        std::string_view sql);

// Whether the H2 database of `environment` answers "SELECT 1" through the project's runtime, the
// Application (trimmed, as the environment) being the one that selects it. Fails with
// "Application is required for the H2 database access check", "Environment is required for the
// H2 database access check", or the errors of the steps.
Status check_h2_database_access(const std::filesystem::path& project_root, std::string_view application,
                                std::string_view environment, const std::optional<std::filesystem::path>& java_path,
                                const std::optional<std::filesystem::path>& h2_jar_path);

// The Application's run configuration assigns exactly `environment`. Fails with the run
// configuration lookup's errors, "selected Application environment could not be resolved" or
// "selected Application environment does not match the requested H2 environment".
Status validate_h2_application_environment(const database_restore::SupportedH2Database& database,
                                           std::string_view application, std::string_view environment);

}  // namespace velmora::database::h2_bundle
