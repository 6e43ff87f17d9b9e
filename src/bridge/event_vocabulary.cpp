/*
 * Translates event types and levels to and from their JSON names through two tables whose row
 * number is the enum value. Writing indexes a table with the enum; reading scans it for the name
 * and uses the row found as an index into kMonitoringEventTypes or kEventLevels. Enum, table and
 * value array must therefore keep the same order and length. One template serves both nlohmann
 * JSON flavours, so they accept the same input and fail with the same texts.
 */
#include "bridge/event_vocabulary.hpp"

#include <span>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::bridge {

namespace {

struct Names {
  std::string_view variant;
  std::string_view wire;
};

// Row i must describe the enumerator with value i: ServerReady is 5, so row 5 holds
// "server_ready". Swapped rows would still compile but put the wrong name into JSON.
constexpr std::array<Names, 14> kTypeNames = {{
    {"StartupStarted", "startup_started"},
    {"BuildStarted", "build_started"},
    {"BuildCompleted", "build_completed"},
    {"BuildFailed", "build_failed"},
    {"BuildStopped", "build_stopped"},
    {"ServerReady", "server_ready"},
    {"StartupFailed", "startup_failed"},
    {"ServerWarning", "server_warning"},
    {"ServerError", "server_error"},
    {"ServerStopped", "server_stopped"},
    {"ServerRestarted", "server_restarted"},
    {"ServerPortReassigned", "server_port_reassigned"},
    {"ServerStopPortRepaired", "server_stop_port_repaired"},
    {"ServerConsoleCaptureRepaired", "server_console_capture_repaired"},
}};

constexpr std::array<Names, 3> kLevelNames = {{
    {"Info", "info"},
    {"Warning", "warning"},
    {"Error", "error"},
}};

template <std::size_t N>
constexpr std::array<std::string_view, N> wire_names_of(const std::array<Names, N>& names) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i].wire;
  return out;
}

// Built at compile time with static storage, so the spans handed out at the end of the file stay
// valid for the whole run.
constexpr auto kTypeWireNames = wire_names_of(kTypeNames);
constexpr auto kLevelWireNames = wire_names_of(kLevelNames);

template <std::size_t N>
std::string expected_list(const std::array<Names, N>& names) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i].wire);
  }
  return out;
}

// Compares exactly: in kLevelNames "warning" gives 1 and "Warning" gives nothing. A miss cannot be
// reported as 0, because 0 is the first row.
template <std::size_t N>
std::optional<std::size_t> wire_index(const std::array<Names, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].wire == name) return i;
  }
  return std::nullopt;
}

std::string_view json_kind(const auto& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return "string";
}

// A string, or a one-member object {"name": null}; the index of its wire name.
template <class Json, std::size_t N>
Result<std::size_t> read_variant(const Json& value, const std::array<Names, N>& names, std::string_view what) {
  // Points into the caller's value in both accepted shapes, so the name is looked up once below
  // without a copy.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.template get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Refuses the empty object too, which keeps begin() below on a real member.
    if (value.size() != 1) {
      return JsonError{fmt::format("invalid value: map with {} entries, expected map with a single key", value.size())};
    }
    const auto member = value.begin();
    name = &member.key();
    // Only a known name with a payload is a type error: {"info": 1} gives "invalid type: number,
    // expected unit variant EventLevel::info". An unknown name such as {"loud": 1} falls through,
    // so its message lists the accepted names.
    if (!member.value().is_null()) {
      if (wire_index(names, *name)) {
        return JsonError{
            fmt::format("invalid type: {}, expected unit variant {}::{}", json_kind(member.value()), what, *name)};
      }
    }
  } else {
    return JsonError{fmt::format("invalid type: {}, expected enum {}", json_kind(value), what)};
  }
  if (const auto index = wire_index(names, *name)) return *index;
  return JsonError{fmt::format("unknown variant `{}`, {}", *name, expected_list(names))};
}

}  // namespace

// The enum value is used as the row unchecked, so it must be a declared enumerator.
std::string_view wire_name(MonitoringEventType type) noexcept {
  return kTypeNames[static_cast<std::size_t>(type)].wire;
}
std::string_view wire_name(EventLevel level) noexcept { return kLevelNames[static_cast<std::size_t>(level)].wire; }
std::string_view variant_name(MonitoringEventType type) noexcept {
  return kTypeNames[static_cast<std::size_t>(type)].variant;
}
std::string_view variant_name(EventLevel level) noexcept {
  return kLevelNames[static_cast<std::size_t>(level)].variant;
}

std::optional<MonitoringEventType> monitoring_event_type_from_wire(std::string_view name) noexcept {
  if (const auto index = wire_index(kTypeNames, name)) return kMonitoringEventTypes[*index];
  return std::nullopt;
}

std::optional<EventLevel> event_level_from_wire(std::string_view name) noexcept {
  if (const auto index = wire_index(kLevelNames, name)) return kEventLevels[*index];
  return std::nullopt;
}

// nlohmann finds these overloads by argument-dependent lookup; without them it would write an enum
// as its number.
void to_json(nlohmann::json& out, MonitoringEventType type) { out = std::string(wire_name(type)); }
void to_json(nlohmann::json& out, EventLevel level) { out = std::string(wire_name(level)); }
void to_json(nlohmann::ordered_json& out, MonitoringEventType type) { out = std::string(wire_name(type)); }
void to_json(nlohmann::ordered_json& out, EventLevel level) { out = std::string(wire_name(level)); }

// TRY returns the error to the caller before the array is indexed, so only a row found in the
// table reaches it.
Result<MonitoringEventType> monitoring_event_type_from_json(const nlohmann::json& value) {
  return kMonitoringEventTypes[TRY(read_variant(value, kTypeNames, "MonitoringEventType"))];
}
Result<EventLevel> event_level_from_json(const nlohmann::json& value) {
  return kEventLevels[TRY(read_variant(value, kLevelNames, "EventLevel"))];
}
Result<MonitoringEventType> monitoring_event_type_from_json(const nlohmann::ordered_json& value) {
  return kMonitoringEventTypes[TRY(read_variant(value, kTypeNames, "MonitoringEventType"))];
}
Result<EventLevel> event_level_from_json(const nlohmann::ordered_json& value) {
  return kEventLevels[TRY(read_variant(value, kLevelNames, "EventLevel"))];
}

// A position in these spans equals the enum value, which the codecs rely on when they cast an
// index to the enum.
std::span<const std::string_view> monitoring_event_type_wire_names() noexcept { return kTypeWireNames; }
std::span<const std::string_view> event_level_wire_names() noexcept { return kLevelWireNames; }

}  // namespace velmora::bridge
