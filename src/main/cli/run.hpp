#pragma once
// The dispatcher: loads --config when given (a failure ends the run before any branch), runs
// the one branch of the subcommand and returns its outcome unchanged. A branch writes its own
// output; `run` never prints an error (the entry does). Blocks the calling thread until the
// branch ends.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run(Cli cli);

}  // namespace velmora::cli
