#pragma once
// The `headless-jps-broker` branch: the engine's own broker process for one project and
// Application. It ignores SIGPIPE, so a peer that hung up shows as a write error.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_headless_jps_broker_command(const Commands& command);

}  // namespace velmora::cli
