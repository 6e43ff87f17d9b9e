#pragma once
// The cleanup SQL generators' branches: each fills its request from the command line and runs
// the generator, which prints its plain-text report.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// True when `command` is one of these generators; `status` then holds its outcome.
bool run_cleanup_sql_command(const Commands& command, Status& status);

}  // namespace velmora::cli
