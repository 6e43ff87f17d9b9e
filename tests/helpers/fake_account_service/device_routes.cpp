// The account service stand-in's devices: the device endpoints of a signed-in account, kept in
// memory, and the device proofs the service requires on its proof paths.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "service.hpp"
#include "support/proof_verifier.hpp"

namespace fake_account {
namespace {

// strftime has no fraction of a second, so the milliseconds are appended. Padding to three digits,
// 42 ms as ".042Z", keeps the width fixed, so comparing the texts also compares the times.
std::string isoWithFraction(std::chrono::system_clock::time_point now) {
  const auto at = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&at));
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
  return out;
}

std::string isoNowWithFraction() { return isoWithFraction(std::chrono::system_clock::now()); }

// A session's receipt time: later than every earlier one, as a real service's clock orders them.
std::string sessionReceiptTime() {
  // Kept between calls. If two sessions arrive in the same millisecond, or the clock steps back,
  // the later one gets the previous time plus 1 ms: two calls at 5000 give 5000 and 5001. One
  // millisecond is also the smallest step the text can show.
  static std::chrono::milliseconds last{0};
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (now <= last) now = last + std::chrono::milliseconds(1);
  last = now;
  return isoWithFraction(std::chrono::system_clock::time_point(now));
}

// "current" depends on who asks, so it is worked out on a copy for each answer and not stored with
// the device.
json deviceAnswer(const Device& device, const std::string& callerID, const json& scripted) {
  json record = withHostileTransferKeys(device.record, scripted);
  record["current"] = record.value("id", "") == callerID;
  return record;
}

json deviceEnvelope(const Device& device, const std::string& callerID, const json& scripted) {
  json out = {{"device", deviceAnswer(device, callerID, scripted)}};
  const json fallback = {"account_device_title_semantics_v1", "account_device_project_size_v1",
                         "account_device_lifecycle_actions_v1", "account_device_lifecycle_stop_intent_v1"};
  // The script has three choices: without the key the fallback list is sent, a null leaves
  // "capabilities" out of the answer altogether, and any other value is sent as given.
  const json capabilities = scripted.contains("device_capabilities") ? scripted["device_capabilities"] : fallback;
  if (!capabilities.is_null()) out["capabilities"] = capabilities;
  return out;
}

// Exact length and lowercase only; "AB" fails where "ab" passes.
bool lowerHex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Searches the devices of all accounts, so callers compare the userID themselves before using the
// result. The pointer leads into the shared list and should not be kept across adding or removing
// a device.
Device* deviceByID(const std::string& id) {
  for (Device& device : g_service.devices) {
    if (device.record.value("id", "") == id) return &device;
  }
  return nullptr;
}

// The device endpoints of a signed-in account; nullopt off their paths.
std::optional<Response> deviceEndpoint(const Request& request, const json& body, const std::string& userID,
                                       const json& user, const json& scripted) {
  const std::string& path = request.path;
  const std::string prefix = "/v1/account/devices";
  if (path != prefix && path.rfind(prefix + "/", 0) != 0) return std::nullopt;
  const std::string* caller = request.header("x-velmora-device-id");
  // A missing header becomes an empty id, which registration refuses outright.
  const std::string callerID = caller ? *caller : "";
  // Taken once, so the stamps written by one call agree.
  const std::string now = isoNowWithFraction();
  if (request.method == "POST" && path == prefix + "/register") {
    const std::string id = body.value("device_id", "");
    if (id.empty() || id != callerID) return errorReply(400, "invalid_device", "device_id must match the proof");
    Device* existing = deviceByID(id);
    // A device id belongs to one account at a time; it has to be removed there before another
    // account can register it.
    if (existing && existing->userID != userID)
      return errorReply(409, "device_identity_account_conflict", "This device belongs to another account.");
    // A service that keeps a known device's key unless the password vouches for the change.
    if (existing && scripted.value("refuse_registration_rekey", false) &&
        body.value("request_signing_public_key", "") != existing->record.value("request_signing_public_key", ""))
      return errorReply(401, "device_key_rotation_required", "Sign in again.");
    if (!existing) {
      // The new device starts with an empty record, so first and repeated registrations share the
      // merge below.
      g_service.devices.push_back({userID, json::object()});
      existing = &g_service.devices.back();
    }
    // Starts from what is stored, so a field missing from the body keeps its old value, and a
    // session posted earlier survives a new registration.
    json record = existing->record;
    record["id"] = id;
    for (const char* key : {"display_name", "platform", "app_version", "device_kind", "request_signing_public_key",
                            "transfer_encryption_public_key", "transfer_signing_public_key",
                            "transfer_encryption_fingerprint", "transfer_signing_fingerprint"}) {
      if (body.contains(key)) record[key] = body[key];
    }
    record["metadata_updated_at"] = now;
    record["last_seen_at"] = now;
    existing->record = record;
    return jsonReply(200, deviceEnvelope(*existing, callerID, scripted));
  }
  if (request.method == "GET" && path == prefix) {
    json devices = json::array();
    for (const Device& device : g_service.devices) {
      if (device.userID == userID) devices.push_back(deviceAnswer(device, callerID, scripted));
    }
    return jsonReply(200, {{"devices", devices}});
  }
  if (request.method == "POST" && path == prefix + "/session") {
    Device* device = deviceByID(body.value("device_id", ""));
    // A device can post only its own session: the body, the header and the account must all agree.
    if (device == nullptr || device->userID != userID || body.value("device_id", "") != callerID)
      return errorReply(404, "device_not_found", "Device not found.");
    // The new session replaces the old one whole. Its "ide_instances" are what a later clone
    // request searches for the source's title and product.
    json session = body;
    session.erase("device_id");
    // Set after the body is copied, so the service's time wins over any "received_at" the device
    // sent.
    session["received_at"] = sessionReceiptTime();
    device->record["session"] = session;
    device->record["last_seen_at"] = now;
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  std::string rest = path.substr(prefix.size() + 1);
  const std::string rotation = "/request-signing-key-rotation";
  // The length test demands at least one character before the suffix, so there is an id left to
  // look up. "abc/request-signing-key-rotation" becomes "abc" once the suffix is cut.
  const bool rotating = rest.size() > rotation.size() && rest.compare(rest.size() - rotation.size(), rotation.size(), rotation) == 0;
  if (rotating) rest.resize(rest.size() - rotation.size());
  // The device comes from the path and need not be the caller, so one device can read, rename or
  // remove another of the same account.
  Device* device = deviceByID(rest);
  if (device == nullptr || device->userID != userID) return errorReply(404, "device_not_found", "Device not found.");
  if (rotating && request.method == "POST") {
    if (body.value("current_password", "") != user.value("password", ""))
      return errorReply(403, "invalid_password", "The current password is not correct.");
    // The change goes through only if the caller knows the key now stored. A rotation based on an
    // outdated key gets 409 and leaves the stored key alone.
    if (body.value("previous_request_signing_public_key", "") != device->record.value("request_signing_public_key", ""))
      return errorReply(409, "request_signing_key_mismatch", "The previous key is not this device's.");
    device->record["request_signing_public_key"] = body.value("new_request_signing_public_key", "");
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  if (request.method == "GET") return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  if (request.method == "PATCH") {
    device->record["display_name"] = body.value("display_name", "");
    device->record["metadata_updated_at"] = now;
    return jsonReply(200, deviceEnvelope(*device, callerID, scripted));
  }
  if (request.method == "DELETE") {
    // Erases by address and leaves the pointer invalid, so nothing may use it afterwards. Clone
    // requests naming the device stay, but its own calls to them are then refused as not linked.
    std::erase_if(g_service.devices, [&](const Device& d) { return &d == device; });
    Response response;
    response.status = 204;
    return response;
  }
  return errorReply(405, "", "Method not allowed.");
}

// The device-proof paths, as the service requires proofs on them.
bool requiresProof(const std::string& path) {
  const auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
  // Paths with an id below them are matched both exactly and with a closing slash, so a longer
  // name such as "/v1/account/devicesx" is not taken for one of them.
  if (path == "/v1/auth/registration-continuations/status" || path == "/v1/account/devices" ||
      starts("/v1/account/devices/") || starts("/v1/account/security/") || path == "/v1/account/device-clone-requests" ||
      starts("/v1/account/device-clone-requests/") || path == "/v1/account/notification-bindings/telegram" ||
      path == "/v1/telegram/bindings" || path == "/v1/events/telegram" || path == "/v1/telegram/sessions" ||
      path == "/v1/telegram/actions/next") {
    return true;
  }
  return starts("/v1/telegram/bindings/") || starts("/v1/telegram/actions/");
}

// "absent", "malformed", "verified", "unverified" (a device whose key the script does not give) or "invalid".
std::string checkProof(const Request& request, const json& scripted) {
  const std::string* id = request.header("x-velmora-device-id");
  const std::string* timestamp = request.header("x-velmora-device-timestamp");
  const std::string* nonce = request.header("x-velmora-device-nonce");
  const std::string* signature = request.header("x-velmora-device-signature");
  // Only a request with none of the four headers counts as absent; a partial set is malformed.
  if (!id && !timestamp && !nonce && !signature) return "absent";
  if (!id || !timestamp || !nonce || !signature || id->size() != 36 || !lowerHex(*nonce, 64) ||
      !lowerHex(*signature, 128) || timestamp->empty()) {
    return "malformed";
  }
  // Later sources override earlier ones: the script's keys first, then the registered devices'
  // own, then the key in a registration body. After a rotation the new key is therefore the one
  // used, whatever the script says.
  json keys = scripted.value("device_keys", json::object());
  for (const Device& device : g_service.devices) {
    const std::string key = device.record.value("request_signing_public_key", "");
    // A device without a key must not replace the script's key with an empty one.
    if (!key.empty()) keys[device.record.value("id", "")] = key;
  }
  // A registration proves the key it registers.
  if (request.path == "/v1/account/devices/register") {
    const json body = bodyJSON(request);
    // The body's key counts only if the body names the same device as the header, and only as a
    // string, since it is read as one below.
    if (body.is_object() && body.value("device_id", "") == *id && body.contains("request_signing_public_key") &&
        body["request_signing_public_key"].is_string())
      keys[*id] = body["request_signing_public_key"];
  }
  if (!keys.contains(*id)) return "unverified";
  // The signed text covers the method, target, body digest, timestamp and nonce along with the
  // device id, so changing one of them after signing makes the proof invalid.
  const std::string text = velmora::testing::proof_verifier::request_text(*id, request.method, request.target,
                                                                           sha256Hex(request.body), *timestamp, *nonce);
  return velmora::testing::proof_verifier::verify(keys[*id].get<std::string>(), text, *signature) ? "verified"
                                                                                                  : "invalid";
}

}  // namespace fake_account
