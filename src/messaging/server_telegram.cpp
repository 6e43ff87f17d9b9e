/*
 * Posts a notification as signed JSON to the Telegram relay and reports success only when the
 * answer confirms the delivery. from_config validates the settings and creates the messenger; send
 * builds the body, gets a device proof over its hash, adds the bearer credential if there is one,
 * and posts. The answer goes to require_provider_delivery_confirmation for a 2xx status, or to
 * bounded_relay_error_body for any other. Both refuse bodies that are incomplete or too large. The
 * serialized body must stay unchanged from signing to posting.
 */
#include "messaging/server_telegram.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "json/parse.hpp"
#include "messaging/redaction.hpp"
#include "text/text.hpp"

namespace velmora::messaging::server_telegram {
namespace {

// One constant serves both the signer and the address, so the path that is signed is the path that
// is called.
constexpr std::string_view kPath = "/v1/events/telegram";

VelmoraError delivery_failure(std::string message, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return VelmoraError::NotificationDelivery{std::move(message), retry_after};
}

// Gives JSON null for an absent value, so the key stays in the request instead of disappearing.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

}  // namespace

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty) {
  // Qualified on purpose; the bare name would resolve to this function and recurse without end.
  return messaging::normalize_required_value(value, missing, empty);
}

Result<HttpClient> secure_telegram_relay_client() {
  auto client = secure_provider_http_client();
  if (!client) return VelmoraError::message("telegram relay client initialization failed");
  return client;
}

VelmoraError invalid_telegram_relay_origin() {
  return VelmoraError::message(
      "telegram server origin must be the production relay or a literal loopback development origin");
}

bool require_provider_delivery_confirmation(const http::Response& response) {
  // Size and completeness are checked before parsing, so a cut-off answer can never count as a
  // confirmation.
  if (response.body_state != http::BodyState::complete || response.body.size() > kRelayBodyLimit) return false;
  auto document = json::parse(response.body);
  if (!document || !document->is_object()) return false;
  const json::Value* accepted = document->find("accepted");
  const json::Value* kind = document->find("kind");
  const json::Value* message = document->find("message");
  if (accepted == nullptr || kind == nullptr || message == nullptr) return false;
  // The kinds are settled here so that boolean() and string() below are read only from values of
  // that kind.
  if (accepted->kind() != json::Value::Kind::boolean || kind->kind() != json::Value::Kind::string ||
      message->kind() != json::Value::Kind::string) {
    return false;
  }
  // Needs accepted to be true, kind to be "push" and one of two exact texts. {"accepted": true,
  // "kind": "push"} without a message has already failed above.
  return accepted->boolean() && kind->string() == "push" &&
         (message->string() == "telegram notification sent" ||
          message->string() == "telegram notification already delivered");
}

// The relay's text is returned unredacted, so the caller must redact it before showing it, as send
// does. Incomplete, oversized or non-UTF-8 bodies are replaced by a fixed note.
std::string bounded_relay_error_body(const http::Response& response) {
  if (response.body_state != http::BodyState::complete || response.body.size() > kRelayBodyLimit ||
      !text::is_valid_utf8(response.body)) {
    return "[relay response body omitted]";
  }
  return response.body;
}

// The credential is optional here, and without it send adds no authorization header. from_config
// always supplies one.
ServerTelegramMessenger::ServerTelegramMessenger(std::string origin, std::string client_id,
                                                 std::filesystem::path device_state_dir,
                                                 std::optional<std::string> relay_credential, HttpClient client,
                                                 DeviceRequestSignerRef signer)
    : origin_(std::move(origin)),
      client_id_(std::move(client_id)),
      device_state_dir_(std::move(device_state_dir)),
      relay_credential_(std::move(relay_credential)),
      client_(std::move(client)),
      signer_(std::move(signer)) {}

Result<std::optional<std::shared_ptr<const ServerTelegramMessenger>>> ServerTelegramMessenger::from_config(
    const config::TelegramConfig& settings, DeviceRequestSignerRef signer) {
  using Out = std::optional<std::shared_ptr<const ServerTelegramMessenger>>;
  // Comes first, so a disabled channel needs no url, credential or directory and yields an empty
  // optional, not an error.
  if (!settings.enabled) return Out{};
  const std::string url = TRY(
      normalize_required_value(settings.server_url, "telegram server url is missing", "telegram server url is empty"));
  auto origin = relay_origin(url);
  if (!origin) return invalid_telegram_relay_origin();
  std::string client_id =
      TRY(normalize_required_value(settings.client_id, "telegram client id is missing", "telegram client id is empty"));
  std::string credential = TRY(normalize_required_value(settings.auth_token, "telegram relay credential is missing",
                                                        "telegram relay credential is empty"));
  if (!settings.device_state_dir) return VelmoraError::message("telegram device state directory is missing");
  if (!settings.device_state_dir->is_absolute()) {
    return VelmoraError::message("telegram device state directory must be absolute");
  }
  // Built last, so a mistake in the settings is reported before any failure of the client.
  HttpClient client = TRY(secure_telegram_relay_client());
  return Out{std::make_shared<const ServerTelegramMessenger>(std::move(*origin), std::move(client_id),
                                                             *settings.device_state_dir, std::move(credential),
                                                             std::move(client), std::move(signer))};
}

Status ServerTelegramMessenger::send(const CanonicalOutboundMessage& canonical) const {
  const OutboundMessage& message = canonical.message;
  if (message.channel != ChannelKind::Telegram && message.channel != ChannelKind::Broadcast) {
    return VelmoraError::message("server telegram messenger received unsupported channel");
  }
  nlohmann::ordered_json request;
  request["client_id"] = client_id_;
  request["title"] = optional_text(message.title);
  request["body"] = message.body;
  request["body_format"] = "plain";
  // The HTML form goes along only for events that are not lifecycle events. Unlike the other
  // optional fields its key is left out when unused; the plain body is sent in either case.
  if (message.telegram_body_html && !canonical.event_id.is_lifecycle()) {
    request["telegram_body_html"] = *message.telegram_body_html;
  }
  request["source"] = optional_text(message.source);
  // Both branches are wrapped in the JSON type because a conditional expression needs a common
  // type, which a string and nullptr don't provide.
  request["event_type"] = message.event_type
                              ? nlohmann::ordered_json(std::string(bridge::wire_name(*message.event_type)))
                              : nlohmann::ordered_json(nullptr);
  request["level"] = message.level ? nlohmann::ordered_json(std::string(bridge::wire_name(*message.level)))
                                   : nlohmann::ordered_json(nullptr);
  request["project_name"] = optional_text(message.project_name);
  request["project_root"] = optional_text(message.project_root);
  request["application_name"] = optional_text(message.application_name);
  request["log_path"] = optional_text(message.log_path);
  request["timestamp"] = optional_text(message.timestamp);
  request["correlation_id"] = optional_text(message.correlation_id);
  request["event_id"] = canonical.event_id.text();
  request["details"] = optional_text(message.details);
  std::string body;
  try {
    // Text that is not valid UTF-8 makes dump throw; it is caught here so that send reports a
    // status and nothing is posted.
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    return VelmoraError::message("telegram request serialization failed");
  }
  // Must run while body still holds the text, since post takes it by move. The signer gets the
  // hash, not the body itself.
  auto proof = signer_->sign_request(device_state_dir_, kPath, digest::sha256_hex(body));
  if (!proof) return VelmoraError::message("telegram device proof is unavailable");
  if (proof->device_id != client_id_) {
    return VelmoraError::message("telegram device proof does not match the configured client");
  }
  std::vector<http::Header> headers = json_headers({{"x-velmora-device-id", proof->device_id},
                                                    {"x-velmora-device-timestamp", proof->timestamp},
                                                    {"x-velmora-device-nonce", proof->nonce},
                                                    {"x-velmora-device-signature", proof->signature}});
  // Added after signing; the signer is given only the directory, path and body hash, so this
  // header is not among its inputs.
  if (relay_credential_) headers.push_back({"authorization", "Bearer " + *relay_credential_});
  // Used for both kinds of failure text below, the transport error and the relay's answer, so that
  // neither repeats the credential or client id.
  const std::vector<std::string> secrets{relay_credential_.value_or(""), client_id_};
  auto response = post(client_, origin_ + std::string(kPath), std::move(headers), std::move(body), kRelayBodyLimit);
  if (!response) {
    return delivery_failure("telegram server request failed: " + redact_sensitive_text(response.error().text, secrets));
  }
  if (response->status >= 200 && response->status <= 299) {
    if (require_provider_delivery_confirmation(*response)) return ok();
    // A 2xx answer without the confirmation is a failure with no retry delay.
    return delivery_failure("telegram relay did not confirm provider delivery");
  }
  // Only this branch can carry a delay. It is capped when present and stays empty when the headers
  // give none, which leaves the timing to the caller.
  std::optional<std::uint64_t> delay = bounded_retry_after_millis(response->headers);
  if (delay) delay = std::min(*delay, kRetryAfterCapMillis);
  return delivery_failure("telegram server send failed: " + http::status_text(response->status) + " " +
                              redact_sensitive_text(bounded_relay_error_body(*response), secrets),
                          delay);
}

}  // namespace velmora::messaging::server_telegram
