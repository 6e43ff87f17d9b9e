#include "cli/idea_build_branches.hpp"

#include <limits>

#include "monitoring/idea_batch/batch_monitor.hpp"
#include "monitoring/idea_build_monitor.hpp"

namespace velmora::cli {
namespace {

// A process id as the kernel's signed form; one beyond its range names no process, so it is
// kept as -1, which no parent can ever be.
std::int32_t signed_pid(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? -1
             : static_cast<std::int32_t>(value);
}

}  // namespace

Status run_monitor_idea_builds(const Commands& command, const config::AppConfig& config) {
  monitoring::IdeBuildMonitorRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  request.monitoring = config.monitoring;
  if (const auto* name = command.optional_text("project_name")) request.project_name = *name;
  if (const auto* id = command.optional_text("correlation_id")) request.correlation_id = *id;
  if (const auto pid = command.optional_number("parent_pid")) request.parent_pid = signed_pid(*pid);
  return monitoring::monitor_idea_builds(std::move(request));
}

Status run_monitor_idea_builds_batch(const Commands& command, const config::AppConfig& config) {
  return monitoring::idea_batch::monitor_idea_builds_batch(config.monitoring, command.text("targets_json"),
                                                           signed_pid(command.number("parent_pid")));
}

}  // namespace velmora::cli
