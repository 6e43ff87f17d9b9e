#pragma once
// The database branches: `optimize-database` prints the project's database optimization report,
// `backup` its backup plan.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_optimize_database(const Commands& command);
Status run_backup(const Commands& command);

}  // namespace velmora::cli
