#pragma once
// The Telegram relay channel: POST "{relay origin}/v1/events/telegram" with the relay credential
// as bearer token and a device proof over the exact body. Delivery is confirmed only by a 2xx
// answer {"accepted": true, "kind": "push", "message": "telegram notification sent"} (or
// "telegram notification already delivered"). Answers are read at most to 4096 bytes.
//
// One send: a message for another channel than Telegram or broadcast is refused ("server
// telegram messenger received unsupported channel"); the body is serialised (failure: "telegram
// request serialization failed"); the proof is signed (any failure: "telegram device proof is
// unavailable") and its device id must be the client id ("telegram device proof does not match
// the configured client"); only then is the request sent. Transport failure: NotificationDelivery
// "telegram server request failed: {redacted}"; 2xx without the confirmation: "telegram relay
// did not confirm provider delivery"; another status: "telegram server send failed: {status}
// {redacted body or [relay response body omitted]}" with the "retry-after" delay.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/notification_config.hpp"
#include "error/result.hpp"
#include "messaging/device_proof.hpp"
#include "messaging/outbound_message.hpp"
#include "messaging/provider_http.hpp"

namespace velmora::messaging::server_telegram {

inline constexpr std::size_t kRelayBodyLimit = 4096;

class ServerTelegramMessenger final : public Messenger {
 public:
  // No messenger while Telegram is off. Otherwise the server url ("telegram server url is
  // missing" / "... is empty"), its origin ("telegram server origin must be the production relay
  // or a literal loopback development origin"), the client id, the relay credential ("telegram
  // relay credential is missing" / "... is empty"), an absolute device state directory ("telegram
  // device state directory is missing" / "... must be absolute") and the relay client ("telegram
  // relay client initialization failed"), in this order.
  static Result<std::optional<std::shared_ptr<const ServerTelegramMessenger>>> from_config(
      const config::TelegramConfig& settings, DeviceRequestSignerRef signer = default_device_request_signer());

  Status send(const CanonicalOutboundMessage& message) const override;

  const std::string& origin() const noexcept { return origin_; }

  ServerTelegramMessenger(std::string origin, std::string client_id, std::filesystem::path device_state_dir,
                          std::optional<std::string> relay_credential, HttpClient client,
                          DeviceRequestSignerRef signer);

 private:
  std::string origin_;
  std::string client_id_;
  std::filesystem::path device_state_dir_;
  std::optional<std::string> relay_credential_;
  HttpClient client_;
  DeviceRequestSignerRef signer_;
};

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty);
Result<HttpClient> secure_telegram_relay_client();
VelmoraError invalid_telegram_relay_origin();
// Whether a 2xx answer carries the fixed confirmation (bounded to 4096 bytes).
bool require_provider_delivery_confirmation(const http::Response& response);
// The failure answer's body as text: "[relay response body omitted]" when it is over 4096 bytes,
// unreadable or not UTF-8.
std::string bounded_relay_error_body(const http::Response& response);

}  // namespace velmora::messaging::server_telegram
