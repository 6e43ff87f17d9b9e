/*
 * Converts control messages between JSON and records: bot commands, push events, status events and
 * the response to them. Each reader declares an ordered table of fields and hands it to
 * read_record(), which accepts either an object with those keys or an array with the values in
 * table order. The order of a table is therefore part of the wire format. Enum values travel as
 * names, whose position in a list is the enumerator's value. The tables are static, built on the
 * first call and not changed afterwards.
 */
#include "bridge/control_envelopes.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/parse.hpp"

namespace velmora::bridge {
namespace {

// The position in each of these lists is the enumerator's numeric value, for reading as well as
// for wire_name(); reordering a list or its enum alone would silently change meanings.
constexpr std::array<std::string_view, 4> kTargets = {"telegram", "webex", "teams", "broadcast"};
constexpr std::array<std::string_view, 3> kPlatforms = {"telegram", "webex", "teams"};
constexpr std::array<std::string_view, 2> kBodyFormats = {"plain", "telegram_html"};
constexpr std::array<std::string_view, 3> kKinds = {"command", "push", "status"};

// One declared field: how to read its value into the record. `optional` fields take null (or a
// missing key) as absent; `positional_default` fields may be left out at the end of the array form.
template <class Record>
struct FieldReader {
  // required concerns the object form only: it makes a missing key an error. In the array form
  // each field has its place whether required or not.
  std::string_view key;
  bool required = false;
  bool positional_default = false;
  // Stores the decoded value in the record, or returns the error and leaves it to read_record() to
  // add the field name.
  std::function<Status(const json::Value&, Record&)> read;
};

Result<std::string> read_text(const json::Value& value) { return json::read_string(value); }

// read_variant() gives the index of the matched name, which is cast to the enum: "teams" in
// kPlatforms is 2. The enumerators must therefore count up from 0 in list order.
template <class Enum, std::size_t N>
Result<Enum> read_spelled(const json::Value& value, const std::array<std::string_view, N>& names) {
  return static_cast<Enum>(TRY(json::read_variant(value, names)));
}

// The names come from wire_name(), so the spellings live in one place. The matched index is cast
// directly, not looked up, so kMonitoringEventTypes must list the enumerators in the order of
// their values; read_level() needs the same of kEventLevels.
Result<MonitoringEventType> read_event_type(const json::Value& value) {
  std::array<std::string_view, kMonitoringEventTypes.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = wire_name(kMonitoringEventTypes[i]);
  return read_spelled<MonitoringEventType>(value, names);
}

Result<EventLevel> read_level(const json::Value& value) {
  std::array<std::string_view, kEventLevels.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = wire_name(kEventLevels[i]);
  return read_spelled<EventLevel>(value, names);
}

// Null gets no special treatment here: it goes to the value reader like any other value.
template <class Record, class T, class Read>
FieldReader<Record> required(std::string_view key, T Record::*member, Read read) {
  return {key, true, false, [member, read](const json::Value& value, Record& record) -> Status {
            record.*member = TRY(read(value));
            return ok();
          }};
}

// Null clears the member without calling the reader; any other value must decode, so a wrong type
// is an error and not taken as absent.
template <class Record, class T, class Read>
FieldReader<Record> optional(std::string_view key, std::optional<T> Record::*member, Read read) {
  return {key, false, false, [member, read](const json::Value& value, Record& record) -> Status {
            if (value.is_null()) {
              (record.*member).reset();
            } else {
              record.*member = TRY(read(value));
            }
            return ok();
          }};
}

// A value error names the field it is about.
VelmoraError at_field(std::string_view key, const VelmoraError& error) {
  // Only JSON errors get the prefix, as in "level: " followed by the original text; other kinds
  // pass through unchanged.
  if (const auto* json_error = error.as<VelmoraError::Json>()) {
    return JsonError{std::string(key) + ": " + json_error->error.text()};
  }
  return error;
}

// Fills a record from either form, starting from Record{} so that a field left out keeps its
// initial value. The first error ends the read, and no partly filled record is returned.
template <class Record>
Result<Record> read_record(const json::Value& value, std::string_view name,
                           const std::vector<FieldReader<Record>>& fields) {
  std::vector<std::string_view> keys;
  for (const auto& field : fields) keys.push_back(field.key);
  Record record{};
  if (value.kind() == json::Value::Kind::array) {
    const auto& items = value.items();
    std::size_t next = 0;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const auto& field = fields[index];
      // When the items run out, a positional_default field is passed over and any other field is a
      // length error carrying that field's index. An optional field needs its place too, with null
      // for absent.
      if (next >= items.size()) {
        if (field.positional_default) continue;
        return json::invalid_length(value, index,
                                    std::string(name) + " with " + std::to_string(fields.size()) + " elements");
      }
      if (auto read = field.read(items[next], record); !read) return at_field(field.key, read.error());
      ++next;
    }
    // Items beyond the last field are refused, with the error placed at the first of them.
    if (next < items.size()) return json::error_at(items[next], "trailing characters");
    return record;
  }
  const json::Object object = TRY(json::Object::open(value, name));
  // Runs before any value is read, so an unknown key is reported ahead of a missing or malformed
  // field. After that, errors follow the table's order, not the order of keys in the input.
  TRY(json::refuse_unknown_fields(value, keys));
  for (const auto& field : fields) {
    const json::Value* member = object.find(field.key);
    if (member == nullptr) {
      if (field.required) return json::missing_field(value, field.key);
      continue;
    }
    if (auto read = field.read(*member, record); !read) return at_field(field.key, read.error());
  }
  return record;
}

}  // namespace

// The value indexes the array without a range check, so a new enumerator needs its name added to
// the list first; the same holds for the kinds below.
std::string_view wire_name(DeliveryTarget target) noexcept { return kTargets[static_cast<std::size_t>(target)]; }
std::string_view wire_name(ControlEventKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

Result<BotCommandEnvelope> read_bot_command_envelope(const json::Value& value) {
  using R = BotCommandEnvelope;
  // New fields belong at the end: one inserted earlier would shift the meaning of every later item
  // in the array form.
  static const std::vector<FieldReader<R>> fields = {
      required("platform", &R::platform, [](const json::Value& v) { return read_spelled<BotPlatform>(v, kPlatforms); }),
      optional("sender_id", &R::sender_id, read_text),
      optional("conversation_id", &R::conversation_id, read_text),
      required("text", &R::text, read_text),
      optional("correlation_id", &R::correlation_id, read_text),
  };
  return read_record(value, "struct BotCommandEnvelope", fields);
}

Result<PushEventEnvelope> read_push_event_envelope(const json::Value& value) {
  using R = PushEventEnvelope;
  static const std::vector<FieldReader<R>> fields = [] {
    std::vector<FieldReader<R>> out = {
        required("target", &R::target, [](const json::Value& v) { return read_spelled<DeliveryTarget>(v, kTargets); }),
        optional("title", &R::title, read_text),
        required("body", &R::body, read_text),
        required("body_format", &R::body_format,
                 [](const json::Value& v) { return read_spelled<PushEventBodyFormat>(v, kBodyFormats); }),
        optional("telegram_body_html", &R::telegram_body_html, read_text),
        optional("source", &R::source, read_text),
        optional("event_type", &R::event_type, read_event_type),
        optional("level", &R::level, read_level),
        optional("project_name", &R::project_name, read_text),
        optional("project_root", &R::project_root, read_text),
        optional("log_path", &R::log_path, read_text),
        optional("timestamp", &R::timestamp, read_text),
        optional("correlation_id", &R::correlation_id, read_text),
        optional("details", &R::details, read_text),
    };
    // The body format defaults to plain; both it and the HTML may be left out.
    out[3].required = false;
    // The indexes 3 and 4 are positions in the list above, body_format and telegram_body_html, and
    // must follow if a field is inserted before them. An explicit null for body_format still goes
    // to its reader and isn't taken as left out.
    out[3].positional_default = true;
    out[4].positional_default = true;
    return out;
  }();
  return read_record(value, "struct PushEventEnvelope", fields);
}

Result<StatusEventEnvelope> read_status_event_envelope(const json::Value& value) {
  using R = StatusEventEnvelope;
  // Only level and message must be present in the object form; the array form needs all ten items
  // in this order.
  static const std::vector<FieldReader<R>> fields = {
      required("level", &R::level, read_level),
      optional("source", &R::source, read_text),
      required("message", &R::message, read_text),
      optional("details", &R::details, read_text),
      optional("event_type", &R::event_type, read_event_type),
      optional("project_name", &R::project_name, read_text),
      optional("project_root", &R::project_root, read_text),
      optional("log_path", &R::log_path, read_text),
      optional("timestamp", &R::timestamp, read_text),
      optional("correlation_id", &R::correlation_id, read_text),
  };
  return read_record(value, "struct StatusEventEnvelope", fields);
}

// ordered_json keeps insertion order, so the text is stable:
// {"accepted":true,"kind":"push","message":"ok"}. dump() throws when the message isn't valid
// UTF-8.
std::string write_control_response(const ControlResponse& response) {
  nlohmann::ordered_json out;
  out["accepted"] = response.accepted;
  out["kind"] = std::string(wire_name(response.kind));
  out["message"] = response.message;
  return out.dump();
}

Result<ControlResponse> read_control_response(std::string_view text) {
  using R = ControlResponse;
  // The keys mirror write_control_response(). Since unknown keys are refused, a field added to the
  // writer must be added here as well, or its responses no longer read back.
  static const std::vector<FieldReader<R>> fields = {
      required("accepted", &R::accepted, json::read_bool),
      required("kind", &R::kind, [](const json::Value& v) { return read_spelled<ControlEventKind>(v, kKinds); }),
      required("message", &R::message, read_text),
  };
  const json::Value value = TRY(json::parse(text));
  return read_record(value, "struct ControlResponse", fields);
}

}  // namespace velmora::bridge
