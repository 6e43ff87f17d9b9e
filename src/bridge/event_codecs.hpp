#pragma once
// Field-table codecs (json/fields.hpp) for the event type and level: written as their wire
// names, read only from them. Include from .cpp files that declare field tables.

#include <span>
#include <string_view>

#include "bridge/event_vocabulary.hpp"
#include "json/decode.hpp"
#include "json/fields.hpp"

namespace velmora::bridge {

std::span<const std::string_view> monitoring_event_type_wire_names() noexcept;
std::span<const std::string_view> event_level_wire_names() noexcept;

// The index of a wire name given as a string or as a one-member object {"name": null}.
Result<std::size_t> read_wire_variant(const json::Value& value, std::span<const std::string_view> names);

struct MonitoringEventTypeCodec {
  json::OrderedJson write(MonitoringEventType type) const { return json::OrderedJson(std::string(wire_name(type))); }
  Result<MonitoringEventType> read(const json::Value& value) const {
    return static_cast<MonitoringEventType>(TRY(read_wire_variant(value, monitoring_event_type_wire_names())));
  }
};

struct EventLevelCodec {
  json::OrderedJson write(EventLevel level) const { return json::OrderedJson(std::string(wire_name(level))); }
  Result<EventLevel> read(const json::Value& value) const {
    return static_cast<EventLevel>(TRY(read_wire_variant(value, event_level_wire_names())));
  }
};

}  // namespace velmora::bridge
