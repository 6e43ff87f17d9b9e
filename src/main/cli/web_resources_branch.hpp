#pragma once
// The branch of `run-project-web-resources`.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Prints the run's report (exit status 0), also for a refused cancel marker or native parent;
// fails only when the child's process family could not be proved ended.
Status run_project_web_resources(const Commands& command);

}  // namespace velmora::cli
