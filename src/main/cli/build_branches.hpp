#pragma once
// The dispatch branch of `run-project-build-task`: the dispatcher's checks, the request for the
// project build task runner and the pass-through of its process output. While the task runs, SIGINT
// and SIGTERM ask the build to stop (the child's group is settled) instead of ending the engine.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_project_build_task(const Commands& command);

}  // namespace velmora::cli
