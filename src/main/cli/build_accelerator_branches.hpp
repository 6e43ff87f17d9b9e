#pragma once
// The Build Accelerator subcommands: set, inspect, prepare and release (one report each), the
// two watches, and the Gradle bootstrap's install and verification.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Runs the branch when `command` is one of them; false otherwise.
bool run_build_accelerator_command(const Commands& command, Status& status);

}  // namespace velmora::cli
