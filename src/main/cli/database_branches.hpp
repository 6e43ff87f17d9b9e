#pragma once
// The database branches: `optimize-database` prints the project's database optimization report.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_optimize_database(const Commands& command);

}  // namespace velmora::cli
