#pragma once
// SQL Server containers and volumes that the engine provisions and owns: names from one operation
// token, the three labels, the image rules, Docker's run arguments, the private credential file,
// the published-port check, the ownership inspections and the verified removal. Removal acts only
// on what carries the caller's token.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer::implementation {

inline constexpr std::string_view owned_container_prefix = "velmora-sql-";
inline constexpr std::string_view owned_volume_prefix = "velmora-sql-data-";
inline constexpr std::string_view sql_server_registry_host = "mcr.microsoft.com";
inline constexpr std::string_view default_sql_server_image = "mcr.microsoft.com/mssql/server:2022-latest";

Status validate_sql_server_operation_token(std::string_view token);
Status validate_owned_sql_server_resource_name(std::string_view name, std::string_view prefix, std::string_view token);
Status validate_sql_server_resource_name(std::string_view name);
Result<std::array<std::string, 3>> owned_sql_server_labels(std::string_view token);
// The printable, quote-free image references of Microsoft's registry (mssql/server, azure-sql-edge).
bool is_supported_sql_server_image(std::string_view image);
// The image of an existing container when it follows the rules, else the default. Never fails.
std::string source_sql_server_image(DockerCli& docker, const SqlServerContainer& container);
Result<std::vector<std::string>> build_owned_sql_server_run_arguments(std::string_view container_name,
                                                                      std::string_view volume_name,
                                                                      std::string_view token,
                                                                      const std::filesystem::path& credential_file,
                                                                      std::string_view image);
// The credential file in the system temporary directory (mode 0600, one link).
Result<std::filesystem::path> create_private_sql_server_env_file(const SecretText& password);
// The loopback port of `docker port ID 1433/tcp` output.
Result<std::uint16_t> parse_owned_sql_server_port(std::string_view output);
Result<std::optional<std::string>> inspect_owned_sql_server_container(DockerCli& docker, std::string_view container,
                                                                      std::string_view volume_name,
                                                                      std::string_view token);
Result<bool> inspect_owned_sql_server_volume(DockerCli& docker, std::string_view volume_name, std::string_view token);
Status remove_owned_sql_server_resources(DockerCli& docker, const std::optional<std::string>& container,
                                         std::string_view volume_name, std::string_view token);

}  // namespace velmora::project_database_transfer::implementation
