#pragma once
// The lifecycle events of the startup monitor and the IDE build watchers, built from a monitor's
// request and its evidence; the composers of their detail texts; the publisher through which the
// engine's own Build runs announce their build lifecycle; and a project's current git branch.
//
// The builders are pure: they copy and format and cannot fail. Text composed from log content
// goes through safe_monitoring_details and is cut to 3500 characters. `timestamp` is never set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_vocabulary.hpp"
#include "logs/log_tail.hpp"
#include "monitoring/event_sink.hpp"
#include "monitoring/idea_build_log.hpp"
#include "monitoring/monitoring_event.hpp"
#include "monitoring/startup_monitor_request.hpp"

namespace velmora::monitoring {

inline constexpr std::size_t kEventDetailsLimit = 3500;

MonitoringEvent startup_started_event(const StartupMonitorRequest& request);
MonitoringEvent startup_failed_event(const StartupMonitorRequest& request,
                                     const std::optional<logs::LogTailResult>& result, std::string message,
                                     std::optional<std::string> details);
// Details: the result's matched line unchanged. The caller may overwrite fields afterwards.
MonitoringEvent server_ready_event(const StartupMonitorRequest& request, const logs::LogTailResult& result);
MonitoringEvent server_stopped_event(const StartupMonitorRequest& request, std::uint32_t pid,
                                     const std::optional<logs::LogTailResult>& result);
// "Line: {}", a blank line, "--- last {n} lines ---" and the context; redacted, at most 3500
// characters; empty without a matched line or context.
std::string startup_error_details(const logs::LogTailResult& result);

MonitoringEvent build_started_event(const StartupMonitorRequest& request, const IdeBuildStartedSignal& signal);
MonitoringEvent build_completed_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result);
MonitoringEvent build_failed_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result,
                                   std::optional<std::string> details);
MonitoringEvent build_stopped_event(const StartupMonitorRequest& request, const IdeBuildWatchResult& result);
// The retained errors sorted by bytes, one per line; redacted, at most 3500 characters.
std::string build_failure_details(const IdeBuildWatchResult& result);
// "build command failed; check local command output"
std::string safe_build_failure_details();

// Build lifecycle events of a Build the engine runs for a server Start or Restart. Used by one
// task; the sink is shared and thread-safe.
struct AppOwnedBuildLifecyclePublisher {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::string> project_name;
  std::optional<std::string> correlation_id;
  EventSinkRef event_sink;
  bool detailed_push = false;

  MonitoringEvent event(bridge::MonitoringEventType event_type, bridge::EventLevel level, std::string_view message,
                        std::optional<std::string> details) const;
  // Build the started / failed event and hand it to publish_event with the sink: without a sink
  // nothing is published and the result is success. The completed and stopped events are built
  // with event() and published the same way by the owner.
  Status publish_started() const;
  Status publish_failed() const;
};

// The branch of root/modules/configuration, else of the root itself.
std::optional<std::string> project_git_branch(const std::filesystem::path& project_root);
// The branch named by dir/.git's HEAD (or the HEAD of the work tree a ".git" file points to); a
// detached head gives its commit. Only regular files of at most 64 KiB are read; anything else
// gives no branch.
std::optional<std::string> project_git_branch_from_root(const std::filesystem::path& dir);

}  // namespace velmora::monitoring
