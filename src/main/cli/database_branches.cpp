#include "cli/database_branches.hpp"

#include "backup/backup_plan.hpp"
#include "database/optimization_report.hpp"

namespace velmora::cli {

Status run_optimize_database(const Commands& command) { return database::optimize(command.path("project_root")); }

Status run_backup(const Commands& command) { return backup::run(command.path("project_root")); }

}  // namespace velmora::cli
