#pragma once
// The lifecycle event vocabulary shared by the engine's publishers, its notification files and
// the app: the fourteen event types and three levels, each with a variant name (what digests
// and de-duplication keys hash) and a wire name (what JSON holds).
//
// Reading is strict: only the exact wire names (case-sensitive, no aliases, no numbers), given
// as a JSON string or as a one-member object whose key is the name and whose value is null.
// Anything else is a Json error; an unknown name's message lists the accepted names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::bridge {

enum class MonitoringEventType : std::uint8_t {
  StartupStarted,
  BuildStarted,
  BuildCompleted,
  BuildFailed,
  BuildStopped,
  ServerReady,
  StartupFailed,
  ServerWarning,
  ServerError,
  ServerStopped,
  ServerRestarted,
  ServerPortReassigned,
  ServerStopPortRepaired,
  ServerConsoleCaptureRepaired,
};

enum class EventLevel : std::uint8_t { Info, Warning, Error };

// Every value in declaration order.
inline constexpr std::array<MonitoringEventType, 14> kMonitoringEventTypes = {
    MonitoringEventType::StartupStarted,
    MonitoringEventType::BuildStarted,
    MonitoringEventType::BuildCompleted,
    MonitoringEventType::BuildFailed,
    MonitoringEventType::BuildStopped,
    MonitoringEventType::ServerReady,
    MonitoringEventType::StartupFailed,
    MonitoringEventType::ServerWarning,
    MonitoringEventType::ServerError,
    MonitoringEventType::ServerStopped,
    MonitoringEventType::ServerRestarted,
    MonitoringEventType::ServerPortReassigned,
    MonitoringEventType::ServerStopPortRepaired,
    MonitoringEventType::ServerConsoleCaptureRepaired,
};
inline constexpr std::array<EventLevel, 3> kEventLevels = {EventLevel::Info, EventLevel::Warning, EventLevel::Error};

// "server_ready", "info", ...
std::string_view wire_name(MonitoringEventType type) noexcept;
std::string_view wire_name(EventLevel level) noexcept;
// "ServerReady", "Info", ...
std::string_view variant_name(MonitoringEventType type) noexcept;
std::string_view variant_name(EventLevel level) noexcept;

// The value of an exact wire name; nothing for any other text.
std::optional<MonitoringEventType> monitoring_event_type_from_wire(std::string_view name) noexcept;
std::optional<EventLevel> event_level_from_wire(std::string_view name) noexcept;

// JSON forms: writing gives the wire name as a string.
void to_json(nlohmann::json& out, MonitoringEventType type);
void to_json(nlohmann::json& out, EventLevel level);
void to_json(nlohmann::ordered_json& out, MonitoringEventType type);
void to_json(nlohmann::ordered_json& out, EventLevel level);

// Strict reading, as described above. Fails with the Json error
// "unknown variant `{name}`, expected one of `startup_started`, ..." or an invalid-type text.
Result<MonitoringEventType> monitoring_event_type_from_json(const nlohmann::json& value);
Result<EventLevel> event_level_from_json(const nlohmann::json& value);
Result<MonitoringEventType> monitoring_event_type_from_json(const nlohmann::ordered_json& value);
Result<EventLevel> event_level_from_json(const nlohmann::ordered_json& value);

}  // namespace velmora::bridge
