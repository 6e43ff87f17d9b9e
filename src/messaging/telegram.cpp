/*
 * Renders an outbound message as Telegram HTML, posts it to the Bot API and turns the answer into
 * a status, or hands the message to the relay messenger when the settings ask for server delivery.
 * from_config makes that choice once, and TelegramMessenger::send then follows the stored variant.
 * In a direct send the answer is judged in a fixed order: transport, body state, status, then the
 * confirmation in the body. The rendering and answer-reading functions keep no state, and a retry
 * delay travels inside the failure.
 */
#include "messaging/telegram.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "messaging/redaction.hpp"
#include "messaging/server_telegram.hpp"
#include "text/text.hpp"

namespace velmora::messaging::telegram {
namespace {

VelmoraError delivery_failure(std::string message, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return VelmoraError::NotificationDelivery{std::move(message), retry_after};
}

}  // namespace

// The qualified call matters: an unqualified one would find this function first and recurse
// without end.
Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty) {
  return messaging::normalize_required_value(value, missing, empty);
}

// One pass over the input, so the "&" of an inserted entity is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". The escaped characters are all ASCII, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Trimming only decides whether the title is blank; the title itself goes out untrimmed, so " Hi "
// gives "<b> Hi </b>". It is escaped even when the body is HTML, whereas an HTML body is passed on
// as it is and must already be valid markup.
std::string render_html_message(const std::optional<std::string>& title, std::string_view body, bool body_is_html) {
  std::string body_part = body_is_html ? std::string(body) : escape_html(body);
  if (title && !text::trim(*title).empty()) return "<b>" + escape_html(*title) + "</b>\n" + body_part;
  return body_part;
}

// The size is checked before parsing, so an oversized answer costs no parse. The kind is checked
// before the value: "ok": 1 or "ok": "true" does not confirm.
bool telegram_provider_confirmed_delivery(std::string_view body) {
  if (body.empty() || body.size() > kProviderBodyLimit) return false;
  auto document = json::parse(body);
  if (!document || !document->is_object()) return false;
  const json::Value* ok = document->find("ok");
  return ok != nullptr && ok->kind() == json::Value::Kind::boolean && ok->boolean();
}

std::optional<std::uint64_t> telegram_retry_after_millis(long status, const std::vector<http::Header>& headers,
                                                         std::string_view text) {
  if (status != 429) return std::nullopt;
  std::optional<std::uint64_t> delay = bounded_retry_after_millis(headers);
  if (auto document = json::parse(text); document && document->is_object()) {
    const json::Value* parameters = document->find("parameters");
    const json::Value* retry = parameters != nullptr ? parameters->find("retry_after") : nullptr;
    // The parsed number may be of the unsigned or the signed kind, so both are accepted. A
    // negative, fractional or textual value leaves this empty, and the header's delay stands
    // alone.
    std::optional<std::uint64_t> seconds;
    if (retry != nullptr && retry->kind() == json::Value::Kind::unsigned_integer) seconds = retry->unsigned_integer();
    if (retry != nullptr && retry->kind() == json::Value::Kind::signed_integer && retry->signed_integer() >= 0) {
      seconds = static_cast<std::uint64_t>(retry->signed_integer());
    }
    if (seconds) {
      // Dividing the cap instead of multiplying the seconds first keeps a huge value from wrapping
      // round to a short delay. With a header delay of 5000 ms and an answer of 30 seconds, millis
      // is 30000 and wins.
      const std::uint64_t millis = *seconds > kRetryAfterCapMillis / 1000
                                       ? kRetryAfterCapMillis
                                       : std::min(*seconds * 1000, kRetryAfterCapMillis);
      delay = std::max(delay.value_or(0), millis);
    }
  }
  return delay;
}

LocalTelegramMessenger::LocalTelegramMessenger(std::string bot_token, std::string chat_id, std::string bot_api_origin,
                                               HttpClient client)
    : bot_token_(std::move(bot_token)),
      chat_id_(std::move(chat_id)),
      bot_api_origin_(std::move(bot_api_origin)),
      client_(std::move(client)) {}

// Refuses a foreign channel before anything is built, so that refusal is a plain message and not a
// delivery failure.
Status LocalTelegramMessenger::send(const CanonicalOutboundMessage& canonical) const {
  const OutboundMessage& message = canonical.message;
  if (message.channel != ChannelKind::Telegram && message.channel != ChannelKind::Broadcast) {
    return VelmoraError::message("telegram messenger received unsupported channel");
  }
  // A lifecycle message ignores its HTML body even when one is set. The flag also guards the
  // dereference in the next statement.
  const bool html = !canonical.event_id.is_lifecycle() && message.telegram_body_html.has_value();
  const std::string text = render_html_message(message.title, html ? *message.telegram_body_html : message.body, html);
  nlohmann::ordered_json request;
  request["chat_id"] = chat_id_;
  request["text"] = text;
  request["parse_mode"] = "HTML";
  request["disable_web_page_preview"] = true;
  // Bytes that are not UTF-8 reach Telegram as U+FFFD.
  std::string body = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // All trailing slashes go, because the path appended below starts with its own.
  std::string origin = bot_api_origin_;
  while (origin.ends_with('/')) origin.pop_back();
  // The request path contains the token, so even a transport error's text may repeat it; the
  // provider's answer may echo either value.
  const std::vector<std::string> secrets{bot_token_, chat_id_};
  auto response =
      post(client_, origin + "/bot" + bot_token_ + "/sendMessage", json_headers(), std::move(body), kProviderBodyLimit);
  if (!response) {
    return delivery_failure("telegram request failed: " + redact_sensitive_text(response.error().text, secrets));
  }
  // Computed from the header alone, since the two failures below have no complete body from which
  // to read parameters.retry_after.
  const std::optional<std::uint64_t> header_delay =
      response->status == 429 ? bounded_retry_after_millis(response->headers) : std::nullopt;
  // The body state comes before the status: a 2xx answer whose body was cut off or lost cannot
  // show its confirmation and counts as a failure.
  if (response->body_state == http::BodyState::over_limit) {
    return delivery_failure("telegram provider response exceeded the size limit", header_delay);
  }
  if (response->body_state == http::BodyState::read_failed) {
    return delivery_failure("telegram provider response could not be read", header_delay);
  }
  if (response->status >= 200 && response->status <= 299) {
    if (telegram_provider_confirmed_delivery(response->body)) return ok();
    return delivery_failure("telegram provider did not confirm delivery");
  }
  // Invalid bytes are replaced first, so the JSON reading and the failure text both work on valid
  // UTF-8.
  const std::string answer = text::lossy_utf8(response->body);
  std::optional<std::uint64_t> delay = telegram_retry_after_millis(response->status, response->headers, answer);
  // Applied after the larger delay has been picked, so the cap also holds for a delay that came
  // from the header.
  if (delay) delay = std::min(*delay, kRetryAfterCapMillis);
  return delivery_failure(
      "telegram send failed: " + http::status_text(response->status) + " " + redact_sensitive_text(answer, secrets),
      delay);
}

// An empty optional means Telegram is switched off, while an error means it is on but wrongly
// configured. Server mode uses neither the client nor the bot_api_origin passed in, and does not
// ask for a bot token or chat id here.
Result<std::optional<std::shared_ptr<const TelegramMessenger>>> TelegramMessenger::from_config(
    HttpClient client, const config::TelegramConfig& settings, std::string_view bot_api_origin,
    DeviceRequestSignerRef signer) {
  using Out = std::optional<std::shared_ptr<const TelegramMessenger>>;
  if (!settings.enabled) return Out{};
  if (settings.delivery == config::TelegramDeliveryMode::server) {
    auto relay = TRY(server_telegram::ServerTelegramMessenger::from_config(settings, std::move(signer)));
    if (!relay) return Out{};
    return Out{std::make_shared<const TelegramMessenger>(Variant{std::move(*relay)})};
  }
  std::string token =
      TRY(normalize_required_value(settings.bot_token, "telegram bot token is missing", "telegram bot token is empty"));
  std::string chat =
      TRY(normalize_required_value(settings.chat_id, "telegram chat id is missing", "telegram chat id is empty"));
  auto local = std::make_shared<const LocalTelegramMessenger>(std::move(token), std::move(chat),
                                                              std::string(bot_api_origin), std::move(client));
  return Out{std::make_shared<const TelegramMessenger>(Variant{std::move(local)})};
}

// Both alternatives are shared pointers with the same send signature, so one generic lambda serves
// them. The pointer is dereferenced unchecked: whoever builds the variant must put a non-null
// messenger in it.
Status TelegramMessenger::send(const CanonicalOutboundMessage& message) const {
  return std::visit([&](const auto& messenger) { return messenger->send(message); }, variant_);
}

}  // namespace velmora::messaging::telegram
