#pragma once
// The marked line with which the engine announces an admitted lifecycle notification to the app
// that reads its standard error: "VELMORA_LIFECYCLE_EVENT_JSON:", one compact JSON object and a
// line feed. Members in order: schema_version ("velmora_lifecycle_event.v1"), event_id,
// event_type, level, source, message, body, then timestamp and correlation_id only when the event
// has them (never null). Line breaks inside texts are escaped, so the record stays one line.

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "monitoring/monitoring_event.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kLifecycleEventLinePrefix = "VELMORA_LIFECYCLE_EVENT_JSON:";

// The whole line, line feed included; a text that is not UTF-8 is a Json error.
Result<std::string> lifecycle_event_line(std::string_view event_id, const MonitoringEvent& event,
                                         std::string_view body);

// Writes the line to standard error under the process's standard-error lock: Json or Io errors.
Status emit_lifecycle_event_envelope(std::string_view event_id, const MonitoringEvent& event, std::string_view body);

}  // namespace velmora::monitoring
