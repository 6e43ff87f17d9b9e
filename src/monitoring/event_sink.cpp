/*
 * Forwards an event to its sink, or reports success without one.
 */
#include "monitoring/event_sink.hpp"

namespace velmora::monitoring {

Status publish_event(const EventSinkRef& sink, MonitoringEvent event) {
  if (!sink) return ok();
  return sink->publish(std::move(event));
}

}  // namespace velmora::monitoring
