#pragma once
// The dispatch branch of `scan-processes`: the request is the command line's options as
// given (no default, no clamp here; the scan applies its own limit), the snapshot is printed
// as one JSON document with a line feed (indented with --pretty). The scan's error ends the
// run unchanged with nothing printed.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_scan_processes(const Commands& command);

}  // namespace velmora::cli
