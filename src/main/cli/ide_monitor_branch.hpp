#pragma once
// The dispatch branch of `monitor-ide`: the monitor runs until SIGINT or SIGTERM, either of which
// ends it with success; it prints nothing.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_monitor_ide(const Commands& command);

}  // namespace velmora::cli
