#pragma once
// A local project clone's own copy of the project's database: an H2 file snapshotted and
// imported into the clone's H2 database, or a SQL Server database backed up from its container
// and restored into a new engine-owned container, the clone's configuration pointed at it, with
// the receipt that rolls it back.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error/result.hpp"
#include "project_database_transfer/implementation/config_rewrite.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"
#include "project_database_transfer/implementation/rollback_receipts.hpp"

namespace velmora::project_database_transfer {

namespace clone_outcome {
struct Skipped {};
struct H2Copied {};
struct Unavailable {
  std::string message;
};
struct SqlServer {
  implementation::DatabaseEndpointRewrite rewrite;
  implementation::LocalDatabaseCloneRollbackReceipt receipt;  // its target connection taken out
};
}  // namespace clone_outcome

using LocalDatabaseCloneOutcome =
    std::variant<clone_outcome::Skipped, clone_outcome::H2Copied, clone_outcome::Unavailable, clone_outcome::SqlServer>;

Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(implementation::DockerCli& docker,
                                                                   const std::filesystem::path& source_root,
                                                                   const std::filesystem::path& clone_root,
                                                                   const std::optional<std::filesystem::path>& cancel_file);
// The same with the `docker` program of the engine's PATH.
Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(const std::filesystem::path& source_root,
                                                                   const std::filesystem::path& clone_root,
                                                                   const std::optional<std::filesystem::path>& cancel_file);

}  // namespace velmora::project_database_transfer
