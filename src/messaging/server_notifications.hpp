#pragma once
// The Teams and Webex channel through the notification relay: POST
// "{relay origin}/v1/events/notifications" with a device proof over the exact body and no bearer
// credential. Delivery is confirmed only by a 2xx answer {"accepted": true, "kind": "push",
// "message": "notification delivered"} (or "lifecycle notification already delivered"). The
// relay's own error texts reach the user only through a fixed allow-list per target and status.
//
// One send: a message for another channel than the messenger's own or broadcast is refused
// ("notification relay messenger received unsupported channel"); serialisation ("notification
// relay request serialization failed"), the proof ("notification relay device proof is
// unavailable"), the proof's device ("notification relay device proof does not match the
// configured client") come before any request. Transport failure: NotificationDelivery
// "notification relay request failed: {redacted}"; 2xx without the confirmation: "notification
// relay did not confirm provider delivery"; another status: "notification relay send failed with
// status {status}{detail}" with the "retry-after" delay.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/notification_config.hpp"
#include "error/result.hpp"
#include "messaging/device_proof.hpp"
#include "messaging/outbound_message.hpp"
#include "messaging/provider_http.hpp"

namespace velmora::messaging::server_notifications {

enum class RelayTarget : std::uint8_t { Webex, Teams };

class ServerNotificationMessenger final : public Messenger {
 public:
  // No messenger when `enabled` is false. Otherwise the channel must be Webex or Teams
  // ("notification relay target is invalid"), then the server url ("notification relay server
  // url is missing" / "... is empty"), its origin ("notification relay origin must be the
  // production relay or a literal loopback development origin"), the client id ("notification
  // relay client id is missing" / "... is empty"), which must be a canonical lowercase UUID
  // ("notification relay client id must be a canonical lowercase UUID"), an absolute device state
  // directory ("notification relay device state directory is missing" / "... must be absolute")
  // and the relay client ("notification relay client initialization failed").
  static Result<std::optional<std::shared_ptr<const ServerNotificationMessenger>>> from_config(
      const config::NotificationRelayConfig& relay, ChannelKind channel, bool enabled,
      DeviceRequestSignerRef signer = default_device_request_signer());

  Status send(const CanonicalOutboundMessage& message) const override;

  ServerNotificationMessenger(std::string origin, std::string client_id, std::filesystem::path device_state_dir,
                              HttpClient client, RelayTarget target, DeviceRequestSignerRef signer);

 private:
  std::string origin_;
  std::string client_id_;
  std::filesystem::path device_state_dir_;
  HttpClient client_;
  RelayTarget target_;
  DeviceRequestSignerRef signer_;
};

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty);
Result<HttpClient> secure_notification_relay_client();
VelmoraError invalid_notification_relay_origin();
// One of the seven fixed texts for (target, status, text); nothing otherwise.
std::optional<std::string_view> allowlisted_relay_error_message(RelayTarget target, long status, std::string_view text);
// ": {allow-listed text}", or empty.
std::string bounded_relay_error_detail(const http::Response& response, RelayTarget target);

}  // namespace velmora::messaging::server_notifications
