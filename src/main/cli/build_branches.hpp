#pragma once
// The dispatch branches of `run-project-build-task`, `run-project-gunit-suite` and
// `measure-project-build-memory`: the dispatcher's checks, the request for the feature and the
// pass-through of its process output. While a build task runs, SIGINT and SIGTERM ask the build to
// stop (the child's group is settled) instead of ending the engine.
//
// A Build the signed native app starts with its lifecycle session (`--lifecycle-session`,
// `--native-parent-pid`, `--project-name`) runs as the app's Row Build: the app's parent
// ownership is proven and the session bound first, the lifecycle notification sink is attached,
// and the Build runs under the parent watch, publishing its lifecycle events.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_project_build_task(const Commands& command, const std::optional<config::AppConfig>& config);
// The suite with the user's stored low-memory preference; its process output passed through.
Status run_project_gunit_suite(const Commands& command);
Status run_measure_project_build_memory(const Commands& command);

}  // namespace velmora::cli
