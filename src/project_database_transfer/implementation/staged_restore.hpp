#pragma once
// Replacing a project's local SQL Server database from a .bak file without restoring over it:
// the backup is streamed into a private file in the container, restored under a staging name,
// checked and stamped, swapped in by one guarded batch, verified, and only then is the displaced
// database dropped. A failure after staging reverses the swap, or leaves the owned databases in
// place and says so. Also the restore target inspection (the one container on a loopback port and
// the database's identity).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"

namespace velmora::project_database_transfer::implementation {

struct LocalSqlServerRestoreRequest {
  std::filesystem::path source_path;
  std::string database;
  std::string container_identity;
  std::string database_identity;
  std::string source_sha256;
  std::uint16_t port = 0;
};

struct LocalSqlServerRestoreTarget {
  std::string container_identity;
  std::uint16_t port = 0;
  std::string database_identity;
  bool operator==(const LocalSqlServerRestoreTarget&) const = default;
};

struct LocalSqlServerRestoreResult {
  std::vector<std::string> warnings;
};

using StopRecheck = std::function<Status()>;

Result<LocalSqlServerRestoreTarget> inspect_local_sql_server_restore_target_internal(DockerCli& docker,
                                                                                     std::uint16_t port,
                                                                                     std::string_view database);
Result<LocalSqlServerRestoreResult> restore_local_sql_server_database_from_file_with_progress(
    DockerCli& docker, LocalSqlServerRestoreRequest request, const StopRecheck& stop_recheck,
    const RestoreProgressCallback& progress);

Result<std::string> sha256_regular_file_stable(const std::filesystem::path& path, const struct stat& reference);
Result<platform::UniqueFd> open_local_restore_source_nofollow(const std::filesystem::path& path);
Result<std::string> reserve_private_container_restore_artifact(DockerCli& docker, const SqlServerContainer& container);

}  // namespace velmora::project_database_transfer::implementation
