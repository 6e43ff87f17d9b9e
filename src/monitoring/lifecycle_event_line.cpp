/*
 * Turns one lifecycle event into a single marked JSON line and writes it to standard error,
 * building the whole line before any output.
 */
#include "monitoring/lifecycle_event_line.hpp"

#include <nlohmann/json.hpp>

#include "platform/standard_error.hpp"

namespace velmora::monitoring {

Result<std::string> lifecycle_event_line(std::string_view event_id, const MonitoringEvent& event,
                                         std::string_view body) {
  // The ordered variant keeps insertion order, where plain nlohmann json would sort the keys, so
  // the order of these assignments is the output order.
  nlohmann::ordered_json record;
  record["schema_version"] = "velmora_lifecycle_event.v1";
  record["event_id"] = event_id;
  record["event_type"] = std::string(bridge::wire_name(event.event_type));
  record["level"] = std::string(bridge::wire_name(event.level));
  record["source"] = event.source;
  record["message"] = event.message;
  record["body"] = body;
  if (event.timestamp) record["timestamp"] = *event.timestamp;
  if (event.correlation_id) record["correlation_id"] = *event.correlation_id;
  try {
    // Text that is not UTF-8 is detected here, when dump throws, not at the assignments above.
    return std::string(kLifecycleEventLinePrefix) + record.dump(-1, ' ', false) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return JsonError{error.what()};
  }
}

Status emit_lifecycle_event_envelope(std::string_view event_id, const MonitoringEvent& event, std::string_view body) {
  const std::string line = TRY(lifecycle_event_line(event_id, event, body));
  return platform::write_standard_error(line);
}

}  // namespace velmora::monitoring
