#pragma once
// Pointing a cloned or imported project at its own database: the JDBC URL of the local SQL
// Server element in database-config.xml is rewritten (database name, host and port, and the
// administrator login of an owned container) and the file replaced through its verified record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer::implementation {

struct DatabaseEndpointRewrite {
  std::string path;
  std::string old_database;
  std::string new_database;
  std::uint16_t old_port = 0;
  std::uint16_t new_port = 0;
  bool operator==(const DatabaseEndpointRewrite&) const = default;
};

enum class JdbcCredentialProperty { user, password };

// The properties with the one user (user or username) or password property set to `value`, or
// appended when there is none; nothing when the value cannot be written or the property repeats.
std::optional<std::string> rewrite_single_jdbc_property(std::string_view properties, JdbcCredentialProperty property,
                                                        std::string_view name, std::string_view value);

Result<DatabaseEndpointRewrite> rewrite_database_config_endpoint(const std::filesystem::path& project_root,
                                                                 const SqlServerEndpoint& endpoint,
                                                                 std::string_view new_database,
                                                                 const DatabaseImportResult& import_result,
                                                                 const DatabaseTargetConnection* connection);
Result<std::optional<DatabaseEndpointRewrite>> rewrite_imported_database_config(
    const std::filesystem::path& project_root, std::string_view new_database, const DatabaseImportResult& import_result,
    const DatabaseTargetConnection* connection);

}  // namespace velmora::project_database_transfer::implementation
