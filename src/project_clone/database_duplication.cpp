/*
 * Connects the clone to the database transfer module and keeps the clone's report in step with the
 * endpoint that was rewritten. The transfer's outcome is translated, alternative by alternative,
 * into the clone's own variant, and the receipt of a SQL Server copy becomes a rollback closure
 * that the caller can run later. The endpoint rewrite from such an outcome can then be folded into
 * the adjustment lists, so that successive changes to one file read as a single change from the
 * first value to the last.
 */
#include "project_clone/database_duplication.hpp"

#include <memory>
#include <type_traits>

#include "project_database_transfer/local_duplication.hpp"

#include "text/text.hpp"

namespace velmora::project_clone {

Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(const std::filesystem::path& source_root,
                                                                   const std::filesystem::path& clone_root,
                                                                   const std::optional<std::filesystem::path>& cancel_file) {
  namespace transfer = project_database_transfer;
  auto outcome = TRY(transfer::duplicate_local_project_database(source_root, clone_root, cancel_file));
  return std::visit(
      [](auto& found) -> LocalDatabaseCloneOutcome {
        using T = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<T, transfer::clone_outcome::Skipped>) {
          return local_database_clone::Skipped{};
        } else if constexpr (std::is_same_v<T, transfer::clone_outcome::H2Copied>) {
          return local_database_clone::H2Copied{};
        } else if constexpr (std::is_same_v<T, transfer::clone_outcome::Unavailable>) {
          return local_database_clone::Unavailable{found.message};
        } else {
          // The remaining alternative has to offer `rewrite` and `receipt`, so a new outcome type
          // without them fails to compile here.
          const auto& r = found.rewrite;
          return local_database_clone::SqlServer{
              DatabaseEndpointRewrite{r.path, r.old_database, r.new_database, r.old_port, r.new_port},
              // The receipt holds a secret and moves only; the closure shares the one copy.
              [receipt = std::make_shared<transfer::implementation::LocalDatabaseCloneRollbackReceipt>(
                   std::move(found.receipt))]() -> Status {
                transfer::implementation::SystemDockerCli docker;
                return transfer::implementation::rollback_database_with_receipt(docker, *receipt);
              }};
        }
      },
      outcome);
}

void record_database_endpoint_rewrite(std::vector<ProjectClonePortAdjustment>& ports,
                                      std::vector<ProjectCloneDatabaseAdjustment>& databases,
                                      const DatabaseEndpointRewrite& rewrite) {
  // A rewrite that continues an earlier one extends it; one that undoes it leaves nothing behind.
  bool port_extended = false;
  for (auto& entry : ports) {
    // With 1433 -> 1434 already listed, a rewrite 1434 -> 1440 turns that entry into 1433 -> 1440.
    if (entry.path == rewrite.path && entry.kind == "database-port" && entry.new_port == rewrite.old_port) {
      entry.new_port = rewrite.new_port;
      port_extended = true;
    }
  }
  // A rewrite 1434 -> 1433 would leave 1433 -> 1433, which is dropped here; `port_extended` stays
  // true, so no new entry replaces it.
  std::erase_if(ports, [&](const ProjectClonePortAdjustment& entry) {
    return entry.path == rewrite.path && entry.kind == "database-port" && entry.old_port == entry.new_port;
  });
  if (!port_extended && rewrite.old_port != rewrite.new_port) {
    ports.push_back(ProjectClonePortAdjustment{rewrite.path, rewrite.old_port, rewrite.new_port, "database-port"});
  }

  bool name_extended = false;
  for (auto& entry : databases) {
    if (entry.path == rewrite.path && text::ascii_iequals(entry.new_value, rewrite.old_database)) {
      entry.new_value = rewrite.new_database;
      name_extended = true;
    }
  }
  // This comparison is exact, unlike the match above, so an entry that ends up differing only in
  // letter case is kept.
  std::erase_if(databases, [&](const ProjectCloneDatabaseAdjustment& entry) {
    return entry.path == rewrite.path && entry.old_value == entry.new_value;
  });
  if (name_extended || text::ascii_iequals(rewrite.old_database, rewrite.new_database)) return;
  databases.push_back(
      ProjectCloneDatabaseAdjustment{rewrite.path, rewrite.old_database, rewrite.new_database, "database-import-name"});
}

}  // namespace velmora::project_clone
