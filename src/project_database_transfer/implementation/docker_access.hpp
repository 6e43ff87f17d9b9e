#pragma once
// The engine's only way of talking to SQL Server: the `docker` program (through DockerCli) with
// bounded output and fixed messages, sqlcmd inside a container (one query on the command line,
// or a script on standard input with restore progress taken from its output), the running
// containers that publish port 1433 on a loopback or wildcard address, full container
// identities, files and free space in a container, SQL quoting, and the project's local SQL
// Server endpoint. Stateless: every call starts its own docker child and waits for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/database_target.hpp"
#include "error/result.hpp"
#include "project_database_transfer/implementation/config_file.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"

namespace velmora::project_database_transfer::implementation {

inline constexpr std::size_t docker_output_limit = 4'194'304;
inline constexpr std::string_view sql_server_data_directory = "/var/opt/mssql/data";

// The in-container sqlcmd wrappers, byte for byte.
extern const std::string_view sqlcmd_query_wrapper;
extern const std::string_view sqlcmd_stdin_wrapper;

struct SqlServerContainer {
  std::string id;  // as docker ps prints it (short), or a full identity
  std::uint16_t port = 0;
  auto operator<=>(const SqlServerContainer&) const = default;
};

struct SqlServerEndpoint {
  std::optional<std::pair<std::size_t, std::size_t>> element_range;  // [start, end) in the file
  std::string host;
  std::string database;
  std::shared_ptr<const SecureDatabaseConfigFile> config_file;
  std::uint16_t port = 1433;
};

namespace endpoint_discovery {
struct Found {
  SqlServerEndpoint endpoint;
};
struct Missing {};
struct Ambiguous {};
struct Unsupported {};
}  // namespace endpoint_discovery
using SqlServerEndpointDiscovery = std::variant<endpoint_discovery::Found, endpoint_discovery::Missing,
                                                endpoint_discovery::Ambiguous, endpoint_discovery::Unsupported>;

// The restore phases' wire names ("validating", "copying", "restoring", "verifying",
// "committing", "finalizing").
struct RestoreProgressEvent {
  std::string message;
  std::uint8_t percent = 0;
  std::string_view phase;
};
using RestoreProgressCallback = std::function<void(const RestoreProgressEvent&)>;

Result<std::string> run_docker_checked(DockerCli& docker, const std::vector<std::string>& args);
Result<process::ProcessOutput> run_docker_status(DockerCli& docker, const std::vector<std::string>& args);
Result<std::string> run_sqlcmd(DockerCli& docker, const SqlServerContainer& container, std::string_view query);
// run_sqlcmd with a deadline: a child still running after `time_limit` is killed and the run
// fails like any other ("Docker SQL Server operation failed").
Result<std::string> run_sqlcmd_within(DockerCli& docker, const SqlServerContainer& container, std::string_view query,
                                      std::chrono::seconds time_limit);
Result<std::string> run_sqlcmd_stdin_internal(DockerCli& docker, const SqlServerContainer& container,
                                              std::string_view script, const RestoreProgressCallback* progress);
// The first percent mark of one output line, if any (the value before the word "percent").
std::optional<unsigned> sqlcmd_progress_mark(std::string_view line);
// True when some line, trimmed, equals `marker` exactly.
bool output_has_marker(std::string_view output, std::string_view marker);
Status require_sqlcmd_marker(std::string_view output);

Result<std::vector<SqlServerContainer>> discover_sql_server_containers(DockerCli& docker);
Result<std::string> resolve_full_container_identity(DockerCli& docker, std::string_view short_id);
Status validate_full_container_identity(std::string_view identity);
Result<std::uint64_t> container_file_size(DockerCli& docker, const SqlServerContainer& container,
                                          std::string_view path);
Status remove_container_file(DockerCli& docker, const SqlServerContainer& container, std::string_view path);
Status ensure_container_available_space(DockerCli& docker, const SqlServerContainer& container,
                                        std::uint64_t required);

std::string quote_sql_literal(std::string_view text);
std::string quote_sql_identifier(std::string_view text);

bool is_loopback_sql_server_host(std::string_view host);
std::optional<SqlServerEndpoint> parse_loopback_sql_server_jdbc_url(std::string_view url);
Result<SqlServerEndpointDiscovery> discover_local_sql_server_endpoint(const std::filesystem::path& project_root);
Result<backup::DatabaseBackend> selected_local_database_backend(const std::filesystem::path& project_root);

// Output split at line feeds with a carriage return before each dropped.
std::vector<std::string_view> output_lines(std::string_view output);

}  // namespace velmora::project_database_transfer::implementation
