#pragma once
// The Lightweight IDE subcommands: `set-lightweight-ide` and `inspect-lightweight-ide`, one
// "lightweight_ide.v1" report each.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Runs the branch when `command` is one of them; false otherwise.
bool run_lightweight_ide_command(const Commands& command, Status& status);

}  // namespace velmora::cli
