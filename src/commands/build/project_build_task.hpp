#pragma once
// The runner of `run-project-build-task`: one Build, Clean, full Clean or explicit idea-gclasses
// alignment of a project. It picks the route that carries the task (the exactly matching running
// Studio, else the fixed Gradle route; a Clean always runs the wrapper's `gwb clean`), takes and
// releases the project's leases in a fixed order, checks the cancel marker at fixed points and
// composes the one ProcessOutput the subcommand prints, or ends with one error. Every lease,
// descriptor and reservation it holds is released when it returns, on every path. Blocks the
// calling thread for the whole task.

#include <filesystem>
#include <optional>

#include "commands/build/build_task_request.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "process/process_output.hpp"

namespace velmora::commands {

// The defaults are the subcommand's: scope "application", no Gosu failures ignored, no
// MakeNoErrorCheck, a plain Build Project on the native route.
struct ProjectBuildTaskParameters {
  ProjectBuildTaskRequest request;
  bool build_accelerator = false;
  headless_jps::HeadlessJpsBuildScope scope = headless_jps::HeadlessJpsBuildScope::Application;
  // The before-launch Make a server start hands to the native Studio route (its provider, 1 to 4);
  // 0 for a Build Project.
  int before_launch_provider = 0;
  bool ignore_gosu_failures = false;
  bool selected_make_no_error_check = false;
  bool block_build_on_low_memory = false;
  std::optional<std::filesystem::path> cancel_file;
};

Result<process::ProcessOutput> run_project_build_task(const ProjectBuildTaskParameters& parameters);

}  // namespace velmora::commands
