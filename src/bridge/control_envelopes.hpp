#pragma once
// The request bodies of the loopback control server and its one reply record.
//
// A request body is one JSON object whose keys are exactly the record's fields (snake case): an
// undeclared or repeated key is refused, a required key must be present, an optional key that is
// missing or null is absent, texts are taken as they are and enumerations are their lower-case
// spellings. A body may instead be a JSON array of the fields by position, in declaration order:
// every position must be there (null for an absent optional field) except `body_format` and
// `telegram_body_html` of a push, which take their defaults when the array ends before them.
//
// Refusals are Json errors in the reader's shape ("missing field `target`", "unknown field
// `user`, expected one of `platform`, ...", "unknown variant `Telegram`, expected one of ...",
// "invalid type: integer `5`, expected struct PushEventEnvelope", "invalid length 2, expected
// struct BotCommandEnvelope with 5 elements"), a field's value error prefixed with "{field}: ",
// each ending in " at line L column C".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_vocabulary.hpp"
#include "error/result.hpp"

namespace velmora::json {
class Value;
}

namespace velmora::bridge {

enum class DeliveryTarget : std::uint8_t { Telegram, Webex, Teams, Broadcast };
enum class BotPlatform : std::uint8_t { Telegram, Webex, Teams };
enum class PushEventBodyFormat : std::uint8_t { Plain, TelegramHtml };
enum class ControlEventKind : std::uint8_t { Command, Push, Status };

// "telegram", "webex", "teams", "broadcast"; "command", "push", "status".
std::string_view wire_name(DeliveryTarget target) noexcept;
std::string_view wire_name(ControlEventKind kind) noexcept;

struct BotCommandEnvelope {
  BotPlatform platform = BotPlatform::Telegram;
  std::optional<std::string> sender_id;
  std::optional<std::string> conversation_id;
  std::string text;
  std::optional<std::string> correlation_id;
};

struct PushEventEnvelope {
  DeliveryTarget target = DeliveryTarget::Broadcast;
  std::optional<std::string> title;
  std::string body;
  PushEventBodyFormat body_format = PushEventBodyFormat::Plain;
  std::optional<std::string> telegram_body_html;
  std::optional<std::string> source;
  std::optional<MonitoringEventType> event_type;
  std::optional<EventLevel> level;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
  std::optional<std::string> details;
};

struct StatusEventEnvelope {
  EventLevel level = EventLevel::Info;
  std::optional<std::string> source;
  std::string message;
  std::optional<std::string> details;
  std::optional<MonitoringEventType> event_type;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
};

struct ControlResponse {
  bool accepted = false;
  ControlEventKind kind = ControlEventKind::Command;
  std::string message;

  bool operator==(const ControlResponse&) const = default;
};

// Readers of a parsed body (json/parse.hpp).
Result<BotCommandEnvelope> read_bot_command_envelope(const json::Value& value);
Result<PushEventEnvelope> read_push_event_envelope(const json::Value& value);
Result<StatusEventEnvelope> read_status_event_envelope(const json::Value& value);

// {"accepted":…,"kind":…,"message":…}, compact, and its reader.
std::string write_control_response(const ControlResponse& response);
Result<ControlResponse> read_control_response(std::string_view text);

}  // namespace velmora::bridge
