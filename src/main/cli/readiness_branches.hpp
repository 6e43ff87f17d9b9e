#pragma once
// The dispatch branch of `invalidate-server-readiness`: invalidates the login readiness of the
// project's Application in the default readiness state directory and prints the
// "server_readiness_invalidation.v1" report as JSON (indented with --pretty). The feature's
// error ends the run unchanged with nothing printed.
//
// The branch of `refresh-server-readiness`: re-proves the login readiness of the project's
// Application (login time-out from --timeout-ms, see server_readiness_refresh.hpp) and prints
// the "server_readiness_refresh.v1" report as JSON, exit status 0 whatever its status.
// --notify-ready is accepted and changes nothing.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_invalidate_server_readiness(const Commands& command);
Status run_refresh_server_readiness(const Commands& command);

}  // namespace velmora::cli
