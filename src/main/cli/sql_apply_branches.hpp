#pragma once
// The SQL apply branches: `plan-sql-bundle` prints the plan it stored, `apply-sql-bundle` runs
// an approved plan and prints the job's final record, `sql-apply-status` and `cancel-sql-apply`
// print the job record they read or flagged.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// True when `command` is one of the four; `status` then holds its outcome.
bool run_sql_apply_command(const Commands& command, Status& status);

}  // namespace velmora::cli
