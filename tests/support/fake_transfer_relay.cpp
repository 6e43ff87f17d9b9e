/*
 * Answers a small HTTP API from memory: devices register, upload a manifest with a payload for
 * another device, and the recipient lists, fetches and acknowledges it. answer() routes each
 * request; registration comes first, because every other route needs the bearer token that
 * registration stored, which caller() turns back into a device. The test calls the remaining
 * public methods to read what was stored or to tamper with it between requests. Devices,
 * transfers, substituted identities, refused bodies and the counter clock_ are shared by both
 * sides and touched only under mutex_, and lookups hand out copies that stay valid after the lock
 * is released.
 */
#include "support/fake_transfer_relay.hpp"

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"

namespace velmora::testing {

namespace {

ScriptedAnswer relay_json(int status, const nlohmann::json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump(), {}};
}

ScriptedAnswer relay_text(int status, std::string body) { return {status, {}, std::move(body), {}}; }

// The header block is kept as raw text without its closing blank line, so upload() can compare it
// whole.
struct FormPart {
  std::string disposition;
  std::string headers;
  std::string body;
};

// The parts of a multipart/form-data body; nothing when it is not one.
std::optional<std::vector<FormPart>> form_parts(const std::string& body, const std::string& content_type) {
  const std::string marker = "boundary=";
  const auto at = content_type.find(marker);
  if (!content_type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
  // Everything after "boundary=" counts as the boundary, so the content type has to end with it,
  // unquoted.
  const std::string delimiter = "--" + content_type.substr(at + marker.size());
  std::vector<FormPart> parts;
  std::size_t position = 0;
  if (body.compare(0, delimiter.size(), delimiter) != 0) return std::nullopt;
  position = delimiter.size();
  // On each pass position stands just behind a delimiter: "--" there ends the body, a line break
  // opens another part. With boundary "b" the delimiter "--b" has 3 characters, so a part whose
  // closing line break is at offset 50 moves position to 50 + 2 + 3 = 55.
  for (;;) {
    if (body.compare(position, 2, "--") == 0) return parts;
    if (body.compare(position, 2, "\r\n") != 0) return std::nullopt;
    position += 2;
    const auto header_end = body.find("\r\n\r\n", position);
    if (header_end == std::string::npos) return std::nullopt;
    FormPart part;
    part.headers = body.substr(position, header_end - position);
    // The line break before a delimiter belongs to the delimiter, not to the part, so binary
    // content comes back byte for byte and an empty part gives an empty body.
    const auto next = body.find("\r\n" + delimiter, header_end + 4);
    if (next == std::string::npos) return std::nullopt;
    part.body = body.substr(header_end + 4, next - header_end - 4);
    parts.push_back(std::move(part));
    position = next + 2 + delimiter.size();
  }
}

}  // namespace

std::optional<RelayDevice> FakeTransferRelay::device(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::optional<RelayTransfer> FakeTransferRelay::transfer(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const RelayTransfer& transfer : transfers_) {
    if (transfer.transfer_id == id) return transfer;
  }
  return std::nullopt;
}

// Changes only what the public lookup in answer() shows for this id; authentication and device()
// still use the registered record.
void FakeTransferRelay::substitute_public_identity(const std::string& id, const RelayDevice& shown) {
  std::lock_guard lock(mutex_);
  shown_[id] = shown;
}

void FakeTransferRelay::flip_payload_byte(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (RelayTransfer& transfer : transfers_) {
    // Inverts the lowest bit of the middle byte, so the length stays the same and a second call
    // restores the content.
    if (transfer.transfer_id == id) transfer.payload[transfer.payload.size() / 2] ^= 0x01;
  }
}

void FakeTransferRelay::replay(const std::string& id, const std::string& new_id) {
  std::lock_guard lock(mutex_);
  for (const RelayTransfer& transfer : transfers_) {
    if (transfer.transfer_id != id) continue;
    // The stored manifest text is copied unchanged and still names the old transfer id; only the
    // relay's own record carries new_id. The copy is pending again, whether or not the first was
    // acknowledged.
    RelayTransfer copy = transfer;
    copy.transfer_id = new_id;
    copy.acknowledged = false;
    copy.created_at = ++clock_;
    transfers_.push_back(std::move(copy));
    // Leaving at once matters, since appending to transfers_ may invalidate the loop's iterators.
    // An unknown id changes nothing.
    return;
  }
}

std::vector<std::string> FakeTransferRelay::refused_uploads() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Takes mutex_ itself, so answer() calls it before locking.
std::optional<RelayDevice> FakeTransferRelay::caller(const http::ServerRequest& request) const {
  const std::string* authorization = request.head.header("authorization");
  if (authorization == nullptr || !authorization->starts_with("Bearer ")) return std::nullopt;
  const std::string token = authorization->substr(7);
  std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) {
    if (device.auth_token == token) return device;
  }
  return std::nullopt;
}

ScriptedAnswer FakeTransferRelay::upload(const http::ServerRequest& request, const RelayDevice& sender) {
  const std::string* content_type = request.head.header("content-type");
  const auto parts = form_parts(request.body, content_type ? *content_type : std::string());
  // Exactly two parts, manifest then payload, with no header beyond these: even an added
  // Content-Type line gets the upload refused.
  const bool well_formed =
      parts && parts->size() == 2 &&
      (*parts)[0].headers == "Content-Disposition: form-data; name=\"manifest\"" &&
      (*parts)[1].headers == "Content-Disposition: form-data; name=\"payload\"; filename=\"project.age\"";
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects below.
  const auto manifest = well_formed ? nlohmann::json::parse((*parts)[0].body, nullptr, false) : nlohmann::json();
  if (!well_formed || !manifest.is_object()) {
    std::lock_guard lock(mutex_);
    // Keeps the whole body, so a test can look at what was sent.
    refused_.push_back(request.body);
    return relay_text(400, "malformed upload");
  }
  const auto& signed_payload = manifest["signed_payload"];
  RelayTransfer transfer;
  transfer.transfer_id = signed_payload.value("transfer_id", "");
  // The sender is the authenticated device, whatever the manifest says.
  transfer.sender_device_id = sender.device_id;
  transfer.recipient_device_id = signed_payload.value("recipient_device_id", "");
  // Stored as received, because parsing and dumping again could reorder keys or change spacing and
  // so alter the signed text.
  transfer.manifest = (*parts)[0].body;
  transfer.payload = (*parts)[1].body;
  std::lock_guard lock(mutex_);
  transfer.created_at = ++clock_;
  transfers_.push_back(std::move(transfer));
  return relay_json(201, {{"status", "stored"}});
}

ScriptedAnswer FakeTransferRelay::answer(const http::ServerRequest& request) {
  const std::string path(request.head.path());
  const std::string& method = request.head.method;
  if (method == "POST" && path == "/v1/transfers/devices/register") {
    const std::string* token = request.head.header("x-transfer-registration-token");
    if (token == nullptr || *token != registration_token_) return relay_text(401, "registration refused");
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return relay_text(400, "bad body");
    RelayDevice device;
    device.device_id = body.value("device_id", "");
    // Indexing a missing key inserts null, so an absent or null name leaves display_name unset.
    if (body["display_name"].is_string()) device.display_name = body["display_name"].get<std::string>();
    device.encryption_public_key = body.value("encryption_public_key", "");
    device.signing_public_key_hex = body.value("signing_public_key_hex", "");
    device.auth_token = body.value("auth_token", "");
    std::lock_guard lock(mutex_);
    // Registering an id again replaces its record, and the former token stops working.
    devices_[device.device_id] = device;
    return relay_json(200, {{"registered", true}});
  }
  const auto device = caller(request);
  if (!device) return relay_text(401, "unknown device");
  constexpr std::string_view kDevices = "/v1/transfers/devices/";
  if (method == "GET" && path.starts_with(kDevices) && path.ends_with("/public")) {
    // The 7 is the length of "/public": for id "abc" the path has 32 characters, the prefix 22,
    // and 32 - 22 - 7 = 3 are left.
    const std::string id = path.substr(kDevices.size(), path.size() - kDevices.size() - 7);
    std::lock_guard lock(mutex_);
    const auto shown = shown_.find(id);
    const auto known = devices_.find(id);
    if (shown == shown_.end() && known == devices_.end()) return relay_text(404, "no such device");
    // A substituted identity wins, even for an id that never registered. The fingerprints below
    // are computed from the same record, so they match the substituted keys.
    const RelayDevice& info = shown != shown_.end() ? shown->second : known->second;
    nlohmann::json body = {{"device_id", info.device_id},
                           {"display_name", info.display_name ? nlohmann::json(*info.display_name) : nullptr},
                           {"encryption_public_key", info.encryption_public_key},
                           {"signing_public_key_hex", info.signing_public_key_hex},
                           {"encryption_fingerprint", digest::sha256_hex(info.encryption_public_key)},
                           {"signing_fingerprint", digest::sha256_hex(info.signing_public_key_hex)}};
    return relay_json(200, body);
  }
  if (method == "POST" && path == "/v1/transfers/upload") return upload(request, *device);
  if (method == "GET" && path == "/v1/transfers/pending") {
    // Starts as an array so that a device with nothing pending gets [] and not null.
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    for (const RelayTransfer& transfer : transfers_) {
      if (transfer.recipient_device_id != device->device_id || transfer.acknowledged) continue;
      list.push_back({{"transfer_id", transfer.transfer_id},
                      {"sender_device_id", transfer.sender_device_id},
                      {"created_at_unix_seconds", transfer.created_at}});
    }
    return relay_json(200, list);
  }
  constexpr std::string_view kTransfers = "/v1/transfers/";
  // This prefix also covers the upload and pending paths, so it is tested after them.
  if (path.starts_with(kTransfers)) {
    const std::string rest = path.substr(kTransfers.size());
    // "t1/manifest" splits into id "t1" and what "/manifest"; without a slash, what is empty and
    // the request ends in the 404 below.
    const std::string id = rest.substr(0, rest.find('/'));
    const std::string what = rest.substr(id.size());
    std::lock_guard lock(mutex_);
    for (RelayTransfer& transfer : transfers_) {
      // Another device's transfer is skipped like an unknown one, so both give the same 404.
      if (transfer.transfer_id != id || transfer.recipient_device_id != device->device_id) continue;
      if (method == "GET" && what == "/manifest") return {200, {{"Content-Type", "application/json"}}, transfer.manifest, {}};
      if (method == "GET" && what == "/payload") return {200, {}, transfer.payload, {}};
      if (method == "POST" && what == "/ack") {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        // Only an object with the single member status "applied" is accepted.
        if (!body.is_object() || body.size() != 1 || body.value("status", "") != "applied") {
          return relay_text(400, "bad acknowledgement");
        }
        // Removes the transfer from the pending list only; its manifest and payload can still be
        // fetched.
        transfer.acknowledged = true;
        return relay_json(200, {{"status", "applied"}});
      }
    }
    return relay_text(404, "no such transfer");
  }
  return relay_text(404, "not found");
}

}  // namespace velmora::testing
