#pragma once
// The content of a generic notification (a test notification, a push or a status event from the
// control server) as the generic outbox keeps it: fourteen fields, the same names as the outbound
// message's, canonicalised before they are stored and validated whenever they are read back.
//
// Canonical forms (characters are Unicode scalar values; trimming is Unicode white space):
//   body                    not blank; tab, line feed and carriage return are the only control
//                           characters allowed; not trimmed; cut to 16,384 with "\n[truncated]"
//   title, source,          absent, or trimmed and not blank, free of control characters, cut to
//   correlation_id          256, 64 and 128 with " [truncated]"
//   timestamp               absent, or trimmed, not blank, at most 128 (refused, not cut), free of
//                           control characters
//   telegram_body_html      as given; when present not blank, at most 4,096, no U+0000
//   the others              as given
// Every refusal is "generic notification payload is invalid". The compact JSON form (all keys, nulls
// for absent values) is at most 131,072 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/event_vocabulary.hpp"
#include "error/result.hpp"
#include "messaging/outbound_message.hpp"

namespace velmora::messaging {

struct GenericNotificationPayload {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::string body;
  std::optional<std::string> telegram_body_html;
  std::optional<std::string> source;
  std::optional<bridge::MonitoringEventType> event_type;
  std::optional<bridge::EventLevel> level;
  std::optional<std::string> project_name;
  std::optional<std::string> project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> log_path;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlation_id;
  std::optional<std::string> details;

  bool operator==(const GenericNotificationPayload&) const = default;

  // The canonical payload of a message's fields.
  static Result<GenericNotificationPayload> from_message(const OutboundMessage& message);
  // Checks the canonical forms and the size; the JSON variant when it can't be written.
  Status validate() const;
  // The fields copied back into a message (no event id, channel broadcast).
  OutboundMessage to_message() const;
};

inline constexpr std::size_t kGenericPayloadJsonLimit = 131'072;

namespace durable {

Result<std::string> canonical_body(std::string_view body);
Result<std::optional<std::string>> canonical_optional_text(const std::optional<std::string>& text, std::size_t limit);
Result<std::optional<std::string>> canonical_timestamp(const std::optional<std::string>& text);
// A text of at most `limit` characters unchanged; otherwise its first limit - 12 characters and
// the twelve-character marker (or, for a limit of at most 12, the marker's first characters).
std::string truncate_chars_with_marker(std::string_view text, std::size_t limit, std::string_view marker);

// The payload's compact JSON and its reading (unknown keys refused; `body` required).
Result<std::string> generic_payload_json(const GenericNotificationPayload& payload);

}  // namespace durable
}  // namespace velmora::messaging
