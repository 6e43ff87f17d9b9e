#include "cli/database_branches.hpp"

#include "database/optimization_report.hpp"

namespace velmora::cli {

Status run_optimize_database(const Commands& command) { return database::optimize(command.path("project_root")); }

}  // namespace velmora::cli
