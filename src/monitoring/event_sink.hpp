#pragma once
// The interface through which every monitor publishes lifecycle events.
//
// A sink is shared by reference between publishers that run on any threads at the same time;
// an implementation makes all five operations thread-safe and lets publishes overlap. A run
// that is not bound to a lifecycle session carries no sink: publishers hold an optional
// shared reference (`EventSinkRef`, null for none) and go through publish_event.
//
// Operations (in this order):
//   delivery_enabled                   whether the sink delivers at all;
//   delivery_enabled_for(event)        whether publishing this event can lead to a
//                                      notification (no side effects); a producer asks before
//                                      doing work that only a notification needs;
//   owns_per_adapter_delivery_claims   yes when the sink itself admits each event identity
//                                      exactly once; then the server-ready marker is neither
//                                      read nor written;
//   publish(event)                     consumes the event; blocks the calling thread until
//                                      the sink has taken or refused it;
//   publish_with_retry_identity(event, retry identity)
//                                      as publish, with the event's identity derived from the
//                                      retry identity, so a repeated publish of one logical
//                                      event is admitted once.

#include <memory>
#include <string_view>

#include "error/result.hpp"
#include "monitoring/monitoring_event.hpp"

namespace velmora::monitoring {

class MonitoringEventSink {
 public:
  virtual ~MonitoringEventSink() = default;

  virtual bool delivery_enabled() const = 0;
  virtual bool delivery_enabled_for(const MonitoringEvent& event) const = 0;
  virtual bool owns_per_adapter_delivery_claims() const = 0;
  virtual Status publish(MonitoringEvent event) = 0;
  virtual Status publish_with_retry_identity(MonitoringEvent event, std::string_view retry_identity) = 0;
};

using EventSinkRef = std::shared_ptr<MonitoringEventSink>;

// Without a sink the event is dropped and the result is success; with one, the sink's
// publish is called on this thread and its result returned unchanged.
Status publish_event(const EventSinkRef& sink, MonitoringEvent event);

}  // namespace velmora::monitoring
