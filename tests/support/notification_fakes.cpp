#include "support/notification_fakes.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "platform/random.hpp"
#include "support/proof_verifier.hpp"

namespace velmora::testing {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string public_hex(void* key) {
  unsigned char bytes[32];
  std::size_t length = sizeof bytes;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key), bytes, &length);
  return to_hex(bytes, length);
}

// An RFC 3339 UTC time ("YYYY-MM-DDTHH:MM:SS[.fraction]Z") as Unix seconds.
std::optional<std::int64_t> unix_seconds(std::string_view timestamp) {
  std::tm utc{};
  const std::string text(timestamp);
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  if (std::string_view(rest) != "Z") return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&utc));
}

ScriptedAnswer json_answer(int status, nlohmann::json body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump(), {}};
}

}  // namespace

TestDeviceSigner::TestDeviceSigner(std::string device_id) : device_id_(std::move(device_id)) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(context);
  EVP_PKEY_keygen(context, &key);
  EVP_PKEY_CTX_free(context);
  key_ = key;
}

TestDeviceSigner::TestDeviceSigner(std::string device_id, std::string_view seed) : device_id_(std::move(device_id)) {
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                      seed.size());
}

TestDeviceSigner::~TestDeviceSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Result<messaging::AccountDeviceRequestProof> TestDeviceSigner::sign_request(const std::filesystem::path&,
                                                                            std::string_view path,
                                                                            std::string_view body_sha256) const {
  const std::string nonce = *platform::random_hex(32);
  const std::string timestamp = "2026-01-02T03:04:05Z";
  const std::string text = proof_verifier::request_text(device_id_, "POST", path, body_sha256, timestamp, nonce);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  return messaging::AccountDeviceRequestProof{device_id_, timestamp, nonce, to_hex(signature, length)};
}

bool TestDeviceSigner::verify(std::string_view device_id, std::string_view path, std::string_view body_sha256,
                              std::string_view timestamp, std::string_view nonce, std::string_view signature) const {
  return proof_verifier::verify(public_hex(key_),
                                proof_verifier::request_text(device_id, "POST", path, body_sha256, timestamp, nonce),
                                signature);
}

void FakePeer::script(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(answer));
}

void FakePeer::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakePeer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

http::ServerResponse FakePeer::on_request(http::ServerRequest request) {
  std::optional<ScriptedAnswer> scripted;
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    }
    latency = latency_;
  }
  ScriptedAnswer chosen = scripted ? std::move(*scripted) : answer(request);
  std::this_thread::sleep_for(latency + chosen.delay);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.head.method, request.head.target, request.head.headers, request.body,
                         std::chrono::steady_clock::now(), chosen.status});
  }
  return {chosen.status, std::move(chosen.headers), std::move(chosen.body)};
}

ScriptedAnswer FakeBotApi::answer(const http::ServerRequest& request) {
  if (request.head.method != "POST" || !request.head.target.starts_with("/bot") ||
      !request.head.target.ends_with("/sendMessage")) {
    return json_answer(404, {{"ok", false}, {"description", "Not Found"}});
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("chat_id") || !body.contains("text")) {
    return json_answer(400, {{"ok", false}, {"description", "Bad Request"}});
  }
  return json_answer(200, {{"ok", true}, {"result", {{"message_id", 1}}}});
}

bool FakeRelay::proof_accepted(std::string_view device_id, std::string_view path, std::string_view body_sha256,
                               std::string_view timestamp, std::string_view nonce, std::string_view signature) {
  if (signer_) return signer_->verify(device_id, path, body_sha256, timestamp, nonce, signature);
  if (device_id != key_->device_id ||
      !proof_verifier::verify(key_->request_signing_public_key_hex,
                              proof_verifier::request_text(device_id, "POST", path, body_sha256, timestamp, nonce),
                              signature)) {
    return false;
  }
  const auto signed_at = unix_seconds(timestamp);
  if (!signed_at || std::abs(static_cast<std::int64_t>(::time(nullptr)) - *signed_at) > 300) return false;
  std::lock_guard lock(mutex_);
  return nonces_.insert(std::string(nonce)).second;
}

std::set<std::string> FakeRelay::delivered_event_ids() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

ScriptedAnswer FakeRelay::answer(const http::ServerRequest& request) {
  const std::string_view path = request.head.path();
  const bool telegram = path == "/v1/events/telegram";
  if (request.head.method != "POST" || (!telegram && path != "/v1/events/notifications")) {
    return json_answer(404, {{"message", "not found"}});
  }
  const auto header = [&](std::string_view name) {
    const std::string* value = request.head.header(name);
    return value ? *value : std::string();
  };
  if (telegram && header("authorization") != "Bearer " + credential_)
    return json_answer(401, {{"message", "unauthorized"}});
  if (!proof_accepted(header("x-velmora-device-id"), path, digest::sha256_hex(request.body),
                      header("x-velmora-device-timestamp"), header("x-velmora-device-nonce"),
                      header("x-velmora-device-signature"))) {
    return json_answer(401, {{"message", "device proof rejected"}});
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("client_id", "") != header("x-velmora-device-id")) {
    return json_answer(403, {{"message", "device does not match the client"}});
  }
  const std::string event_id = body.value("event_id", "");
  bool repeated = false;
  {
    std::lock_guard lock(mutex_);
    repeated = !delivered_.insert(event_id).second;
  }
  std::string message;
  if (telegram) {
    message = repeated ? "telegram notification already delivered" : "telegram notification sent";
  } else {
    message = repeated ? "lifecycle notification already delivered" : "notification delivered";
  }
  return json_answer(200, {{"accepted", true}, {"kind", "push"}, {"message", message}});
}

}  // namespace velmora::testing
