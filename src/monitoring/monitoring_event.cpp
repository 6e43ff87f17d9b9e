/*
 * Classifies lifecycle events by fixed values: one function tells whether a source belongs to the
 * engine's own producers, the other whether source, type and level together make an allowed
 * notification. The second searches a compile-time table and does not consult the first, so a new
 * source has to be considered in both places.
 */
#include "monitoring/monitoring_event.hpp"

#include <array>

namespace velmora::monitoring {

namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;

struct Shape {
  std::string_view source;
  MonitoringEventType event_type;
  EventLevel level;
};

// The size must change together with the rows: one row too many does not compile, but one too few
// compiles and leaves an entry with an empty source.
constexpr std::array<Shape, 12> kLifecycleShapes = {{
    {kStartupMonitorSource, MonitoringEventType::StartupStarted, EventLevel::Info},
    {kStartupMonitorSource, MonitoringEventType::ServerReady, EventLevel::Info},
    {kStartupMonitorSource, MonitoringEventType::StartupFailed, EventLevel::Error},
    {kStartupMonitorSource, MonitoringEventType::ServerWarning, EventLevel::Warning},
    {kStartupMonitorSource, MonitoringEventType::ServerStopped, EventLevel::Error},
    {kIdeBuildMonitorSource, MonitoringEventType::BuildStarted, EventLevel::Info},
    {kIdeBuildMonitorSource, MonitoringEventType::BuildCompleted, EventLevel::Info},
    {kIdeBuildMonitorSource, MonitoringEventType::BuildFailed, EventLevel::Error},
    {kIdeBuildMonitorSource, MonitoringEventType::BuildStopped, EventLevel::Warning},
    {kServerPortRepairSource, MonitoringEventType::ServerPortReassigned, EventLevel::Info},
    {kServerPortRepairSource, MonitoringEventType::ServerStopPortRepaired, EventLevel::Info},
    {kServerLaunchRepairSource, MonitoringEventType::ServerConsoleCaptureRepaired, EventLevel::Info},
}};

}  // namespace

bool is_internal_lifecycle_event(std::string_view source) noexcept {
  return source == kStartupMonitorSource || source == kIdeBuildMonitorSource || source == kServerPortRepairSource ||
         source == kServerLaunchRepairSource || source == kServerReadinessRefreshSource;
}

bool is_publishable_lifecycle_shape(std::string_view source, MonitoringEventType event_type,
                                    EventLevel level) noexcept {
  for (const Shape& shape : kLifecycleShapes) {
    // All three values must match within one row: ServerWarning from the startup monitor passes at
    // Warning, but not at Error.
    if (shape.source == source && shape.event_type == event_type && shape.level == level) return true;
  }
  return false;
}

}  // namespace velmora::monitoring
