#include "project_clone/database_duplication.hpp"

#include "text/text.hpp"

namespace velmora::project_clone {

Result<LocalDatabaseCloneOutcome> interim_duplicate_local_project_database(const std::filesystem::path&,
                                                                          const std::filesystem::path&,
                                                                          const std::optional<std::filesystem::path>&) {
  return LocalDatabaseCloneOutcome(local_database_clone::Unavailable{std::string(kLocalDatabaseDuplicationUnavailable)});
}

void record_database_endpoint_rewrite(std::vector<ProjectClonePortAdjustment>& ports,
                                      std::vector<ProjectCloneDatabaseAdjustment>& databases,
                                      const DatabaseEndpointRewrite& rewrite) {
  if (rewrite.old_port != rewrite.new_port) {
    bool extended = false;
    for (auto& entry : ports) {
      if (entry.path == rewrite.path && entry.kind == "database-port" && entry.new_port == rewrite.old_port) {
        entry.new_port = rewrite.new_port;
        extended = true;
        break;
      }
    }
    if (!extended) {
      ports.push_back(ProjectClonePortAdjustment{rewrite.path, rewrite.old_port, rewrite.new_port, "database-port"});
    }
  }
  if (!text::ascii_iequals(rewrite.old_database, rewrite.new_database)) {
    for (auto& entry : databases) {
      if (entry.path == rewrite.path && text::ascii_iequals(entry.new_value, rewrite.old_database)) {
        entry.new_value = rewrite.new_database;
        return;
      }
    }
    databases.push_back(
        ProjectCloneDatabaseAdjustment{rewrite.path, rewrite.old_database, rewrite.new_database, "database-import-name"});
  }
}

}  // namespace velmora::project_clone
