#pragma once
// The Telegram channel: a LocalTelegramMessenger calls the Bot API's sendMessage with the
// user's bot token and chat id; in server delivery mode the relay messenger
// (server_telegram.hpp) sends instead. The bot token travels only in the request path; every
// outside text that enters a failure passes the redaction with the token and the chat id.
//
// One send (LocalTelegramMessenger): a message for another channel than Telegram or broadcast
// is refused ("telegram messenger received unsupported channel"); a lifecycle message sends its
// plain body escaped, another message its Telegram HTML body when it has one (else the plain
// body escaped), after a "<b>{title}</b>" line when the title is not blank. Outcomes:
//   transport failure          NotificationDelivery "telegram request failed: {redacted}"
//   answer over 65,536 bytes   "telegram provider response exceeded the size limit"
//   answer unreadable          "telegram provider response could not be read"
//     (both with the "retry-after" delay when the status is 429)
//   2xx without "ok": true     "telegram provider did not confirm delivery"
//   other status               "telegram send failed: {status} {redacted answer}", for 429
//                              the larger of the header's and the answer's delay, at most 24 h

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/notification_config.hpp"
#include "error/result.hpp"
#include "messaging/device_proof.hpp"
#include "messaging/outbound_message.hpp"
#include "messaging/provider_http.hpp"

namespace velmora::messaging::server_telegram {
class ServerTelegramMessenger;
}

namespace velmora::messaging::telegram {

// The public Bot API (a build constant; library callers may pass another origin).
inline constexpr std::string_view kBotApiOrigin = "https://api.telegram.org";
inline constexpr std::size_t kProviderBodyLimit = 65'536;

class LocalTelegramMessenger final : public Messenger {
 public:
  LocalTelegramMessenger(std::string bot_token, std::string chat_id, std::string bot_api_origin, HttpClient client);
  Status send(const CanonicalOutboundMessage& message) const override;

 private:
  std::string bot_token_;
  std::string chat_id_;
  std::string bot_api_origin_;
  HttpClient client_;
};

class TelegramMessenger final : public Messenger {
 public:
  using Variant = std::variant<std::shared_ptr<const LocalTelegramMessenger>,
                               std::shared_ptr<const server_telegram::ServerTelegramMessenger>>;
  explicit TelegramMessenger(Variant variant) : variant_(std::move(variant)) {}

  // No channel while Telegram is off; the relay messenger in server mode; else the direct one
  // with the required bot token ("telegram bot token is missing" / "... is empty") and chat id
  // ("telegram chat id is missing" / "... is empty").
  static Result<std::optional<std::shared_ptr<const TelegramMessenger>>> from_config(
      HttpClient client, const config::TelegramConfig& settings, std::string_view bot_api_origin = kBotApiOrigin,
      DeviceRequestSignerRef signer = default_device_request_signer());

  Status send(const CanonicalOutboundMessage& message) const override;
  const Variant& variant() const noexcept { return variant_; }

 private:
  Variant variant_;
};

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty);

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
std::string escape_html(std::string_view text);
// "<b>{escaped title}</b>\n{body part}" for a title that is not blank, else the body part; the
// body part is the body itself when it is HTML already, else escaped.
std::string render_html_message(const std::optional<std::string>& title, std::string_view body, bool body_is_html);
// A non-empty answer of at most 65,536 bytes that is one JSON object with the boolean "ok" true.
bool telegram_provider_confirmed_delivery(std::string_view body);
// For status 429: the larger of the "retry-after" header's delay and the answer's
// parameters.retry_after (non-negative integer seconds), at most 24 hours; none otherwise.
std::optional<std::uint64_t> telegram_retry_after_millis(long status, const std::vector<http::Header>& headers,
                                                         std::string_view text);

}  // namespace velmora::messaging::telegram
