/*
 * Runs one build watch after another for a single project and returns the first watch error as it
 * is, or success once the parent has changed or a stop was requested. The request is turned into a
 * startup context once, and each watch reads from it.
 */
#include "monitoring/idea_build_monitor.hpp"

#include <algorithm>

#include "monitoring/idea_build_log.hpp"
#include "monitoring/idea_build_watcher.hpp"
#include "monitoring/startup_monitor_request.hpp"

namespace velmora::monitoring {
namespace {

bool any_log_exists(const std::filesystem::path& root) {
  const auto paths = idea_build_log_paths(root);
  return std::any_of(paths.begin(), paths.end(), [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  });
}

}  // namespace

Status monitor_idea_builds(IdeBuildMonitorRequest request, std::stop_token stop) {
  if (!request.monitoring.enabled) return ok();
  const ParentProcessGuard guard{request.parent_pid};
  StartupMonitorRequest context;
  context.project_root = request.project_root;
  context.application_name = request.application_name;
  context.monitoring = std::move(request.monitoring);
  context.project_name = std::move(request.project_name);
  context.correlation_id = std::move(request.correlation_id);
  const auto poll = startup_poll_period(context);

  for (;;) {
    if (guard.is_stale() || stop.stop_requested()) return ok();
    const auto published = TRY(watch_and_publish_idea_build(context, guard, true, true, stop));
    // A stop during the wait below also gives false; the test at the top of the loop then ends the
    // monitor.
    if (published == IdeBuildPublication::None && !any_log_exists(context.project_root)) {
      // One poll interval, or until the parent is gone, whichever comes first.
      if (guard.wait_until_stale(poll, stop)) return ok();
    }
  }
}

}  // namespace velmora::monitoring
