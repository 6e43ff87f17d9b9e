#pragma once
// The agent guidance subcommands: `sync-application-agents-guidance` ("application_agents_guidance.v1"),
// `inspect-application-agents-guidance` and `set-application-agents-guidance`
// ("application_agents_guidance_catalog.v1").

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Runs the branch when `command` is one of them; false otherwise.
bool run_guidance_command(const Commands& command, Status& status);

}  // namespace velmora::cli
