// A driver of the engine library for the lifecycle notification tests, run as the child of the
// fake native app: it binds a launch session with its parent, attaches the lifecycle notification
// sink and runs the startup monitor on a server log, so the monitor's events go through the real
// sink: admitted into the outbox and announced on standard error.
//
//   notification_driver SESSION PROJECT_ROOT APPLICATION LOG [CONFIG]
// Exit 0 when the monitor ran (its outcome on stdout), 1 with the error on stderr otherwise.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "monitoring/notification_sink.hpp"
#include "monitoring/startup_monitor.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: notification_driver SESSION PROJECT_ROOT APPLICATION LOG [CONFIG]\n");
    return 2;
  }
  std::optional<config::AppConfig> config;
  if (argc > 5) {
    auto loaded = config::AppConfig::load(argv[5]);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      return 1;
    }
    config = std::move(*loaded);
  }
  auto authority = monitoring::LifecycleSessionAuthority::bind_native_app_launch(
      argv[1], static_cast<std::uint32_t>(::getppid()), argv[2], argv[3]);
  if (!authority) {
    std::fprintf(stderr, "%s\n", authority.error().text().c_str());
    return 1;
  }
  monitoring::StartupMonitorRequest request;
  request.project_root = argv[2];
  request.application_name = argv[3];
  request.correlation_id = authority->correlation_id();
  request.monitoring.enabled = true;
  request.monitoring.poll_interval_ms = 50;
  request.monitoring.startup_timeout_seconds = 3;
  request.monitoring.logs.server_log_paths = {argv[4]};
  request.event_sink = monitoring::lifecycle_notification_sink(config, std::move(*authority));
  const auto outcome = monitoring::monitor_startup(std::move(request));
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
    return 1;
  }
  std::printf("monitored\n");
  return 0;
}
