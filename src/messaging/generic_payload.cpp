/*
 * Turns an outbound message into the normalized payload that is stored with a manifest, and back
 * into a message for sending. from_message trims, checks and shortens the text fields through the
 * durable functions, then runs validate on the result. validate applies the same functions again
 * and accepts a field if it comes back unchanged, so the normalizing functions must be idempotent:
 * a change that makes a second pass differ would get freshly built payloads rejected. Limits on
 * text count characters, while the limit on the whole payload counts bytes of its JSON.
 */
#include "messaging/generic_payload.hpp"

#include "json/write.hpp"
#include "messaging/generic_payload_codec.hpp"
#include "text/text.hpp"

namespace velmora::messaging {
namespace {

VelmoraError invalid() { return VelmoraError::message("generic notification payload is invalid"); }

// Calls `f` with each character; false when the text is not UTF-8.
template <class F>
bool for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t used = text::decode_one(text.substr(i), &c);
    if (used == 0) return false;
    f(c);
    i += used;
  }
  return true;
}

// Covers the C0 range, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Counting stops at the first invalid sequence. The canonical functions below reject such text
// before they rely on a count.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](char32_t) { ++count; });
  return count;
}

// The byte offset after the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  // Advances by whole characters, so a cut cannot split a multi-byte one. An undecodable byte
  // counts as one character, which keeps the loop moving.
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    char32_t c = 0;
    const std::size_t used = text::decode_one(text.substr(i), &c);
    i += used == 0 ? 1 : used;
    --n;
  }
  return i;
}

}  // namespace

namespace durable {

// The result has at most limit characters, marker included. With limit 256 and the 12-character "
// [truncated]", a longer title keeps its first 244 characters. When the limit leaves no room for
// text, the marker itself is cut to fit.
std::string truncate_chars_with_marker(std::string_view text, std::size_t limit, std::string_view marker) {
  if (char_count(text) <= limit) return std::string(text);
  const std::size_t marker_chars = char_count(marker);
  if (limit > marker_chars)
    return std::string(text.substr(0, prefix_bytes(text, limit - marker_chars))) + std::string(marker);
  return std::string(marker.substr(0, prefix_bytes(marker, limit)));
}

// A blank body is an error, but surrounding whitespace of an accepted one is kept. The scan covers
// the full text, so a forbidden character beyond the cut still causes a refusal.
Result<std::string> canonical_body(std::string_view body) {
  if (text::trim(body).empty()) return invalid();
  bool clean = true;
  if (!for_each_char(body,
                     [&](char32_t c) {
                       if (is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') clean = false;
                     }) ||
      !clean) {
    return invalid();
  }
  return truncate_chars_with_marker(body, 16'384, "\n[truncated]");
}

// Absent and blank values both become an empty optional. Unlike the body, tabs and line breaks
// inside the text are refused here.
Result<std::optional<std::string>> canonical_optional_text(const std::optional<std::string>& value, std::size_t limit) {
  if (!value) return std::optional<std::string>{};
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::optional<std::string>{};
  bool clean = true;
  if (!for_each_char(trimmed, [&](char32_t c) { clean = clean && !is_control(c); }) || !clean) return invalid();
  return std::optional<std::string>(truncate_chars_with_marker(trimmed, limit, " [truncated]"));
}

Result<std::optional<std::string>> canonical_timestamp(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>{};
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::optional<std::string>{};
  bool clean = true;
  if (!for_each_char(trimmed, [&](char32_t c) { clean = clean && !is_control(c); }) || !clean) return invalid();
  // Too long is an error rather than a cut, since a shortened timestamp with a marker would be
  // misleading. The format of the date is not checked.
  if (char_count(trimmed) > 128) return invalid();
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> generic_payload_json(const GenericNotificationPayload& payload) {
  return json::dump_exact(kGenericPayloadFields.write(payload), false);
}

}  // namespace durable

// Title, body, source, timestamp and correlation id are normalized; the other fields are copied as
// they are. The closing validate call is what applies the HTML rules and the size limit.
Result<GenericNotificationPayload> GenericNotificationPayload::from_message(const OutboundMessage& message) {
  GenericNotificationPayload payload;
  payload.title = TRY(durable::canonical_optional_text(message.title, 256));
  payload.message = message.message;
  payload.body = TRY(durable::canonical_body(message.body));
  payload.telegram_body_html = message.telegram_body_html;
  payload.source = TRY(durable::canonical_optional_text(message.source, 64));
  payload.event_type = message.event_type;
  payload.level = message.level;
  payload.project_name = message.project_name;
  payload.project_root = message.project_root;
  payload.application_name = message.application_name;
  payload.log_path = message.log_path;
  payload.timestamp = TRY(durable::canonical_timestamp(message.timestamp));
  payload.correlation_id = TRY(durable::canonical_optional_text(message.correlation_id, 128));
  payload.details = message.details;
  TRY(payload.validate());
  return payload;
}

Status GenericNotificationPayload::validate() const {
  // Serialized first, so a payload that cannot be written as JSON returns that error instead of
  // the general one.
  const std::string json = TRY(durable::generic_payload_json(*this));
  bool html_ok = true;
  if (telegram_body_html) {
    // Optional HTML must have visible content, at most 4096 characters and no NUL. It is refused
    // when too long, because a cut could break a tag.
    html_ok = !text::trim(*telegram_body_html).empty() && char_count(*telegram_body_html) <= 4096 &&
              telegram_body_html->find('\0') == std::string::npos;
  }
  auto body_form = durable::canonical_body(body);
  // A stored value must equal its canonical form. A title of " Build ", for example, would
  // normalize to "Build" and is therefore rejected below.
  if (!body_form || *body_form != body) return invalid();
  auto title_form = durable::canonical_optional_text(title, 256);
  if (!title_form || *title_form != title) return invalid();
  auto source_form = durable::canonical_optional_text(source, 64);
  if (!source_form || *source_form != source) return invalid();
  auto timestamp_form = durable::canonical_timestamp(timestamp);
  if (!timestamp_form || *timestamp_form != timestamp) return invalid();
  auto correlation_form = durable::canonical_optional_text(correlation_id, 128);
  if (!correlation_form || *correlation_form != correlation_id) return invalid();
  if (!html_ok || json.size() > kGenericPayloadJsonLimit) return invalid();
  return ok();
}

// Copies without checking or normalizing. Event id and channel are not set here and have to be
// added by the caller.
OutboundMessage GenericNotificationPayload::to_message() const {
  OutboundMessage out;
  out.title = title;
  out.message = message;
  out.body = body;
  out.telegram_body_html = telegram_body_html;
  out.source = source;
  out.event_type = event_type;
  out.level = level;
  out.project_name = project_name;
  out.project_root = project_root;
  out.application_name = application_name;
  out.log_path = log_path;
  out.timestamp = timestamp;
  out.correlation_id = correlation_id;
  out.details = details;
  return out;
}

}  // namespace velmora::messaging
