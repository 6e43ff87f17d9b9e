/*
 * Sends a notification as signed JSON to the relay for Webex or Teams and accepts it as delivered
 * only on an explicit confirmation. from_config checks the settings in a fixed order and builds a
 * messenger bound to one target. send then builds the body, has its hash signed, posts it and
 * judges the answer. Failures from the post onward are NotificationDelivery errors, which may
 * carry a retry delay; earlier ones are plain messages. The body must not change between signing
 * and posting, because the proof covers its hash.
 */
#include "messaging/server_notifications.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "json/parse.hpp"
#include "messaging/redaction.hpp"
#include "messaging/server_telegram.hpp"
#include "text/text.hpp"

namespace velmora::messaging::server_notifications {
namespace {

// Used both for the signed path and for the posted address, so the two can't drift apart.
constexpr std::string_view kPath = "/v1/events/notifications";
constexpr std::size_t kRelayBodyLimit = server_telegram::kRelayBodyLimit;

// The views point at string literals, so a text taken from a row stays valid for the whole run.
struct AllowedText {
  RelayTarget target;
  long status;
  std::string_view text;
};
// A row matches only as a whole: the Teams text "is not configured" counts with 503 but not with
// 502. The array size must be changed along with the rows.
constexpr std::array<AllowedText, 7> kAllowList = {{
    {RelayTarget::Teams, 502, "Teams notification provider is unavailable"},
    {RelayTarget::Teams, 502, "Teams notification provider rejected delivery"},
    {RelayTarget::Teams, 503, "Teams notification delivery is not configured"},
    {RelayTarget::Webex, 502, "Webex notification provider is unavailable"},
    {RelayTarget::Webex, 502, "Webex notification provider rejected delivery"},
    {RelayTarget::Webex, 422, "Webex cannot deliver to the current profile email"},
    {RelayTarget::Webex, 503, "Webex notification delivery is not configured"},
}};

// The router looks for this error type to read the retry delay, so failures of the exchange with
// the relay must be built here and not as plain messages.
VelmoraError delivery_failure(std::string message, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return VelmoraError::NotificationDelivery{std::move(message), retry_after};
}

ChannelKind channel_of(RelayTarget target) {
  return target == RelayTarget::Webex ? ChannelKind::Webex : ChannelKind::Teams;
}

// Covers code points 0 to 31 and 127 to 159, so a line feed (10) and U+0085 (133) are found while
// U+00A0 (160) passes. Text that can't be decoded also gives true, which makes the caller drop it.
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t used = text::decode_one(text.substr(i), &c);
    if (used == 0) return true;
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    i += used;
  }
  return false;
}

// Counts code points, not bytes: "aé" is three bytes in UTF-8 but gives 2. A byte that can't be
// decoded counts as one and moves on by one, which keeps the loop from standing still.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t used = text::decode_one(text.substr(i), &c);
    i += used == 0 ? 1 : used;
    ++count;
  }
  return count;
}

}  // namespace

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty) {
  // The qualifier is needed: without it the name would find this function and call itself.
  return messaging::normalize_required_value(value, missing, empty);
}

Result<HttpClient> secure_notification_relay_client() {
  auto client = secure_provider_http_client();
  if (!client) return VelmoraError::message("notification relay client initialization failed");
  return client;
}

VelmoraError invalid_notification_relay_origin() {
  return VelmoraError::message(
      "notification relay origin must be the production relay or a literal loopback development origin");
}

std::optional<std::string_view> allowlisted_relay_error_message(RelayTarget target, long status,
                                                                std::string_view text) {
  for (const AllowedText& row : kAllowList) {
    // Returns the table's own text, not the argument, so the result doesn't depend on the lifetime
    // of the parsed answer. The comparison is exact, including case.
    if (row.target == target && row.status == status && row.text == text) return row.text;
  }
  return std::nullopt;
}

// Any check that fails gives an empty string, so the caller can append the result without a test.
// A 503 for Teams with a listed text gives ": Teams notification delivery is not configured".
std::string bounded_relay_error_detail(const http::Response& response, RelayTarget target) {
  if (response.body_state != http::BodyState::complete || response.body.size() > kRelayBodyLimit) return {};
  auto document = json::parse(response.body);
  if (!document || !document->is_object()) return {};
  const json::Value* message = document->find("message");
  // The kind must be known to be string before string() is read below.
  if (message == nullptr || message->kind() != json::Value::Kind::string) return {};
  const std::string& text = message->string();
  if (text.empty() || count_characters(text) > 256 || has_control_character(text)) return {};
  const auto allowed = allowlisted_relay_error_message(target, response.status, text);
  if (!allowed) return {};
  return ": " + std::string(*allowed);
}

// Stores the values without checking them; the rules on origin, client id and directory are
// enforced in from_config.
ServerNotificationMessenger::ServerNotificationMessenger(std::string origin, std::string client_id,
                                                         std::filesystem::path device_state_dir, HttpClient client,
                                                         RelayTarget target, DeviceRequestSignerRef signer)
    : origin_(std::move(origin)),
      client_id_(std::move(client_id)),
      device_state_dir_(std::move(device_state_dir)),
      client_(std::move(client)),
      target_(target),
      signer_(std::move(signer)) {}

Result<std::optional<std::shared_ptr<const ServerNotificationMessenger>>> ServerNotificationMessenger::from_config(
    const config::NotificationRelayConfig& relay, ChannelKind channel, bool enabled, DeviceRequestSignerRef signer) {
  using Out = std::optional<std::shared_ptr<const ServerNotificationMessenger>>;
  // Tested before any setting is read, so a switched-off channel with an incomplete relay section
  // gives no messenger rather than an error.
  if (!enabled) return Out{};
  if (channel != ChannelKind::Webex && channel != ChannelKind::Teams) {
    return VelmoraError::message("notification relay target is invalid");
  }
  const std::string url = TRY(normalize_required_value(relay.server_url, "notification relay server url is missing",
                                                       "notification relay server url is empty"));
  auto origin = relay_origin(url);
  if (!origin) return invalid_notification_relay_origin();
  std::string client_id = TRY(normalize_required_value(relay.client_id, "notification relay client id is missing",
                                                       "notification relay client id is empty"));
  // send compares this id byte for byte with the device id in the proof, so its spelling matters
  // and not just its value.
  if (!is_canonical_lowercase_uuid(client_id)) {
    return VelmoraError::message("notification relay client id must be a canonical lowercase UUID");
  }
  if (!relay.device_state_dir) return VelmoraError::message("notification relay device state directory is missing");
  // A relative path would depend on the working directory of the process at the time of each
  // signing.
  if (!relay.device_state_dir->is_absolute()) {
    return VelmoraError::message("notification relay device state directory must be absolute");
  }
  HttpClient client = TRY(secure_notification_relay_client());
  const RelayTarget target = channel == ChannelKind::Webex ? RelayTarget::Webex : RelayTarget::Teams;
  return Out{std::make_shared<const ServerNotificationMessenger>(
      std::move(*origin), std::move(client_id), *relay.device_state_dir, std::move(client), target, std::move(signer))};
}

Status ServerNotificationMessenger::send(const CanonicalOutboundMessage& canonical) const {
  const OutboundMessage& message = canonical.message;
  // Broadcast is accepted as well, but the request still names only this messenger's own target.
  if (message.channel != channel_of(target_) && message.channel != ChannelKind::Broadcast) {
    return VelmoraError::message("notification relay messenger received unsupported channel");
  }
  // The ordered type keeps keys in the order they are set. Optional fields that are absent are
  // left out altogether, not sent as null.
  nlohmann::ordered_json request;
  request["client_id"] = client_id_;
  request["target"] = target_ == RelayTarget::Webex ? "webex" : "teams";
  if (message.title) request["title"] = *message.title;
  request["body"] = message.body;
  if (message.source) request["source"] = *message.source;
  if (message.event_type) request["event_type"] = std::string(bridge::wire_name(*message.event_type));
  if (message.level) request["level"] = std::string(bridge::wire_name(*message.level));
  if (message.timestamp) request["timestamp"] = *message.timestamp;
  if (message.correlation_id) request["correlation_id"] = *message.correlation_id;
  if (message.project_name) request["project_name"] = *message.project_name;
  if (message.project_root) request["project_root"] = *message.project_root;
  if (message.application_name) request["application_name"] = *message.application_name;
  // Taken from the parsed canonical id, not from the optional event_id of the message.
  request["event_id"] = canonical.event_id.text();
  std::string body;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
    // before anything is signed or sent.
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    return VelmoraError::message("notification relay request serialization failed");
  }
  // Hashes the very string that is posted below. This has to come before body is moved into post,
  // and any later edit would make the proof disagree with the request.
  auto proof = signer_->sign_request(device_state_dir_, kPath, digest::sha256_hex(body));
  if (!proof) return VelmoraError::message("notification relay device proof is unavailable");
  // The request body already names client_id_, so a proof made for another device would contradict
  // it; the send stops before the network is used.
  if (proof->device_id != client_id_) {
    return VelmoraError::message("notification relay device proof does not match the configured client");
  }
  std::vector<http::Header> headers = json_headers({{"x-velmora-device-id", proof->device_id},
                                                    {"x-velmora-device-timestamp", proof->timestamp},
                                                    {"x-velmora-device-nonce", proof->nonce},
                                                    {"x-velmora-device-signature", proof->signature}});
  auto response = post(client_, origin_ + std::string(kPath), std::move(headers), std::move(body), kRelayBodyLimit);
  if (!response) {
    // The origin and client id are passed to the redaction because a transport error text may
    // contain them.
    const std::vector<std::string> secrets{origin_, client_id_};
    return delivery_failure("notification relay request failed: " +
                            redact_sensitive_text(response.error().text, secrets));
  }
  // The status alone is not enough: a 204 without a body ends as unconfirmed, with no retry delay.
  if (response->status >= 200 && response->status <= 299) {
    bool confirmed = false;
    if (response->body_state == http::BodyState::complete) {
      auto document = json::parse(response->body);
      if (document && document->is_object()) {
        const json::Value* accepted = document->find("accepted");
        const json::Value* kind = document->find("kind");
        const json::Value* text = document->find("message");
        // The order matters: pointers are tested for null, then kinds, and only then are the
        // values read. "already delivered" counts as success, so repeating an event the relay has
        // handled doesn't fail.
        confirmed = accepted != nullptr && kind != nullptr && text != nullptr &&
                    accepted->kind() == json::Value::Kind::boolean && kind->kind() == json::Value::Kind::string &&
                    text->kind() == json::Value::Kind::string && accepted->boolean() && kind->string() == "push" &&
                    (text->string() == "notification delivered" ||
                     text->string() == "lifecycle notification already delivered");
      }
    }
    if (confirmed) return ok();
    return delivery_failure("notification relay did not confirm provider delivery");
  }
  std::optional<std::uint64_t> delay = bounded_retry_after_millis(response->headers);
  // Keeps the smaller of the relay's delay and the cap. Without a usable header the delay stays
  // empty rather than zero.
  if (delay) delay = std::min(*delay, kRetryAfterCapMillis);
  return delivery_failure("notification relay send failed with status " + http::status_text(response->status) +
                              bounded_relay_error_detail(*response, target_),
                          delay);
}

}  // namespace velmora::messaging::server_notifications
