#pragma once
// The body of `monitor-idea-builds`: watches the IDE builds of one project one after another, for
// as long as the process that started it stays this process's parent, publishing each build's
// events once through the IDE build watcher. It builds its event context without a sink, so the
// events are built and dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "config/monitoring_config.hpp"
#include "error/result.hpp"

namespace velmora::monitoring {

struct IdeBuildMonitorRequest {
  std::filesystem::path project_root;
  std::string application_name;
  config::MonitoringConfig monitoring;
  std::optional<std::string> project_name;
  std::optional<std::string> correlation_id;
  // The process that must remain this process's parent; none: the command runs until stopped.
  std::optional<std::int32_t> parent_pid;
};

// Success at once when monitoring is disabled, and once the parent has changed (or `stop` is
// requested); otherwise the first watch error, unchanged. While no IDE log exists, a watch that
// gave up is followed by one poll interval of waiting before the next.
Status monitor_idea_builds(IdeBuildMonitorRequest request, std::stop_token stop = {});

}  // namespace velmora::monitoring
