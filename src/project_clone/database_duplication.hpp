#pragma once
// What the clone needs of the local database duplication: one call from the source root to the
// clone root with its outcome, and the adjustment records its endpoint rewrite adds to the
// clone's report. The duplication itself belongs to the database transfer module; the clone sees
// it through `LocalDatabaseDuplicator`, so its tests can stand a duplicator of their own in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "project_clone/report.hpp"

namespace velmora::project_clone {

struct DatabaseEndpointRewrite {
  std::string path;  // the rewritten configuration file, relative to the clone root
  std::string old_database;
  std::string new_database;
  std::uint16_t old_port = 0;
  std::uint16_t new_port = 0;
};

namespace local_database_clone {
struct Skipped {};   // nothing to duplicate and nothing to report
struct H2Copied {};  // the clone's H2 store holds a verified copy
struct Unavailable {
  std::string message;  // why nothing was duplicated; becomes a warning
};
struct SqlServer {
  DatabaseEndpointRewrite rewrite;
  // Undoes the copy (the rollback of its receipt); run when the clone is not committed.
  std::function<Status()> rollback;
};
}  // namespace local_database_clone

using LocalDatabaseCloneOutcome =
    std::variant<local_database_clone::Skipped, local_database_clone::H2Copied, local_database_clone::Unavailable,
                 local_database_clone::SqlServer>;

// (source root, clone root, cancel file) -> outcome; "account clone cancelled" means cancelled.
using LocalDatabaseDuplicator = std::function<Result<LocalDatabaseCloneOutcome>(
    const std::filesystem::path&, const std::filesystem::path&, const std::optional<std::filesystem::path>&)>;

// The database transfer module's duplication (the engine's `docker` for a SQL Server database),
// its rollback receipt kept in the outcome's closure until the clone commits.
Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(const std::filesystem::path& source_root,
                                                                   const std::filesystem::path& clone_root,
                                                                   const std::optional<std::filesystem::path>& cancel_file);

// Folds one endpoint rewrite into the adjustment lists: every "database-port" entry of the same
// file that ends at the old port moves on to the new one, else a changed port adds one; entries
// left pointing where they started are dropped. A changed name (ignoring ASCII case) likewise for
// "database-import-name". Never fails.
void record_database_endpoint_rewrite(std::vector<ProjectClonePortAdjustment>& ports,
                                      std::vector<ProjectCloneDatabaseAdjustment>& databases,
                                      const DatabaseEndpointRewrite& rewrite);

}  // namespace velmora::project_clone
