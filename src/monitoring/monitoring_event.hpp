#pragma once
// One lifecycle event: what a server or build monitor hands to the notification side.
//
// Every optional text has three states that matter: absent (left out of the event line and
// hashed as an empty text), present but empty, and present. Producers fill `details` only
// with text already made safe and bounded (see event_details.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_vocabulary.hpp"

namespace velmora::monitoring {

struct MonitoringEvent {
  std::string source;
  std::string message;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
  std::optional<std::string> details;
  bridge::EventLevel level = bridge::EventLevel::Info;
  bridge::MonitoringEventType event_type = bridge::MonitoringEventType::StartupStarted;

  bool operator==(const MonitoringEvent&) const = default;
};

// The sources of the engine's own lifecycle producers.
inline constexpr std::string_view kStartupMonitorSource = "startup-monitor";
inline constexpr std::string_view kIdeBuildMonitorSource = "ide-build-monitor";
inline constexpr std::string_view kServerPortRepairSource = "server-port-repair";
inline constexpr std::string_view kServerLaunchRepairSource = "server-launch-repair";
inline constexpr std::string_view kServerReadinessRefreshSource = "server-readiness-refresh";

// True for exactly the five sources above (byte for byte).
bool is_internal_lifecycle_event(std::string_view source) noexcept;

// True for the twelve (source, type, level) combinations that may become lifecycle
// notifications; nothing from "server-readiness-refresh" is one.
bool is_publishable_lifecycle_shape(std::string_view source, bridge::MonitoringEventType event_type,
                                    bridge::EventLevel level) noexcept;

}  // namespace velmora::monitoring
