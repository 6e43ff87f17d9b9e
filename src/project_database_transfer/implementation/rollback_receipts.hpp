#pragma once
// Rollback receipts of imported SQL Server databases: the drop that acts only on a database
// still carrying the receipt's ownership stamp (or removes the container and volume the engine
// provisioned for it), the cleanup of a failed staged import, and the small local-file checks
// that exports and imports share.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer::implementation {

inline constexpr std::string_view rollback_stamp_property = "VelmoraRollbackToken";

struct LocalDatabaseCloneRollbackReceipt {
  std::string container_id;
  std::string database_name;
  std::string operation_token;
  // (volume name, provisioning token) of a container provisioned for this import.
  std::optional<std::pair<std::string, std::string>> owned_container;
  std::optional<DatabaseTargetConnection> target_connection;
  std::uint16_t port = 0;

  static LocalDatabaseCloneRollbackReceipt for_database(const SqlServerContainer& container, std::string database_name,
                                                        std::string operation_token) {
    return {container.id, std::move(database_name), std::move(operation_token), std::nullopt, std::nullopt,
            container.port};
  }
};

struct RestoreOwnershipState {
  std::string staging_name;
  std::string target_name;
  bool committed = false;
};

// The ownership-checked drop batch of a receipt (exposed for its golden text).
Result<std::string> build_rollback_query(std::string_view database_name, std::string_view operation_token);
Status rollback_database_with_receipt(DockerCli& docker, const LocalDatabaseCloneRollbackReceipt& receipt);
Status cleanup_failed_database_restore(DockerCli& docker, const RestoreOwnershipState& state, bool stamped,
                                       bool commit_attempted, const SqlServerContainer& container,
                                       std::string_view operation_token);

Status ensure_new_private_artifact_path(const std::filesystem::path& path);
// Room for `required` bytes plus 1 GiB on the file system of the path's parent.
Status ensure_local_artifact_space(const std::filesystem::path& path, std::uint64_t required);
// Available bytes for unprivileged users (statvfs), or nothing when the call fails.
std::optional<std::uint64_t> local_available_bytes(const std::filesystem::path& directory);
Status remove_owned_local_file_and_sync_parent(const std::filesystem::path& path);
Status sync_parent_directory(const std::filesystem::path& path);
Result<bool> same_file_metadata(const struct stat& a, const struct stat& b);

}  // namespace velmora::project_database_transfer::implementation
