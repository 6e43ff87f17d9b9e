#pragma once
// The app's Row Build: a real project Build run under the native app's lifecycle session, which
// reports its start and its end twice: as lifecycle notifications through the app-owned publisher
// and as build execution lines on standard error. Neither report can change the Build's result; a
// report that fails leaves one warning line on standard error. Blocks for the whole Build.

#include "commands/build/project_build_task.hpp"
#include "error/result.hpp"
#include "monitoring/event_builders.hpp"
#include "process/process_output.hpp"

namespace velmora::commands {

// One real Build of an exact Application with an absolute marker and a valid root.
Status validate_trusted_row_build_lifecycle_request(const ProjectBuildTaskParameters& parameters);

Result<process::ProcessOutput> run_row_build(const ProjectBuildTaskParameters& parameters,
                                             const monitoring::AppOwnedBuildLifecyclePublisher& publisher);

}  // namespace velmora::commands
