#include "account_devices/account_device.hpp"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using decoding::Keyed;
using Json = nlohmann::ordered_json;

Decoded<AccountDeviceStatus> AccountDeviceStatus::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceStatus"));
  return AccountDeviceStatus{TRY(keyed.required("summary", decoding::string))};
}

std::string_view rawValue(RemoteLifecycleStopIntent intent) {
  return intent == RemoteLifecycleStopIntent::cancelAppOwnedBuild ? "cancel_app_owned_build" : "stop_server";
}

bool matchesSourceAvailableActionIDs(RemoteLifecycleStopIntent intent, const std::vector<std::string>& actionIDs) {
  const std::set<std::string> distinct(actionIDs.begin(), actionIDs.end());
  if (distinct.size() != actionIDs.size()) return false;
  if (distinct == std::set<std::string>{"ide.stop"}) return true;
  return intent == RemoteLifecycleStopIntent::stopServer && distinct == std::set<std::string>{"ide.stop", "ide.restart"};
}

Decoded<RemoteLifecycleStopIntent> decodeStopIntent(const json::Value& value) {
  static constexpr std::array<std::pair<std::string_view, RemoteLifecycleStopIntent>, 2> cases{
      {{"cancel_app_owned_build", RemoteLifecycleStopIntent::cancelAppOwnedBuild},
       {"stop_server", RemoteLifecycleStopIntent::stopServer}}};
  return decoding::closedEnum(value, cases);
}

Decoded<AccountDeviceIDEInstance> AccountDeviceIDEInstance::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceIDEInstance"));
  AccountDeviceIDEInstance out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.title = TRY(keyed.required("title", decoding::string));
  out.product = TRY(keyed.required("product", decoding::string));
  out.applicationName = TRY(keyed.required("application_name", decoding::string));
  out.usedBytes = TRY(keyed.optional("used_bytes", decoding::integer<std::uint64_t>));
  out.active = TRY(keyed.required("active", decoding::boolean));
  out.status = TRY(keyed.required("status", decoding::string));
  out.availableActionIDs = TRY(keyed.optional("available_action_ids", decoding::stringList));
  out.stopIntent = TRY(keyed.optional("stop_intent", decodeStopIntent));
  out.titleSemantics = TRY(keyed.optional("title_semantics", decoding::string));
  return out;
}

Decoded<AccountDeviceSnapshotV1Metadata> AccountDeviceSnapshotV1Metadata::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceSnapshotV1Metadata"));
  AccountDeviceSnapshotV1Metadata out;
  out.schemaVersion = TRY(keyed.optional("schema_version", decoding::integer<std::int64_t>));
  out.platform = TRY(keyed.optional("platform", decoding::string));
  out.osName = TRY(keyed.optional("os_name", decoding::string));
  out.osVersion = TRY(keyed.optional("os_version", decoding::string));
  out.architecture = TRY(keyed.optional("architecture", decoding::string));
  return out;
}

namespace {

Decoded<std::vector<AccountDeviceIDEInstance>> instanceList(const json::Value& value) {
  return decoding::list(value, AccountDeviceIDEInstance::decode);
}

}  // namespace

Decoded<AccountDeviceSession> AccountDeviceSession::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceSession"));
  AccountDeviceSession out;
  out.active = TRY(keyed.required("active", decoding::boolean));
  out.displayName = TRY(keyed.required("display_name", decoding::string));
  out.ideInstances = TRY(keyed.required("ide_instances", instanceList));
  out.allowedActionIDs = TRY(keyed.required("allowed_action_ids", decoding::stringList));
  out.status = TRY(keyed.optional("status", AccountDeviceStatus::decode));
  out.capturedAt = TRY(keyed.required("captured_at", decoding::string));
  out.receivedAt = TRY(keyed.required("received_at", decoding::string));
  out.snapshotV1 = TRY(keyed.optional("snapshot_v1", AccountDeviceSnapshotV1Metadata::decode));
  return out;
}

Decoded<AccountDevice> AccountDevice::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDevice"));
  AccountDevice out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.displayName = TRY(keyed.required("display_name", decoding::string));
  out.platform = TRY(keyed.required("platform", decoding::string));
  out.appVersion = TRY(keyed.optional("app_version", decoding::string));
  out.deviceKind = TRY(keyed.optional("device_kind", decoding::string));
  out.requestSigningPublicKey = TRY(keyed.optional("request_signing_public_key", decoding::string));
  out.transferEncryptionPublicKey = TRY(keyed.optional("transfer_encryption_public_key", decoding::string));
  out.transferSigningPublicKey = TRY(keyed.optional("transfer_signing_public_key", decoding::string));
  out.transferEncryptionFingerprint = TRY(keyed.optional("transfer_encryption_fingerprint", decoding::string));
  out.transferSigningFingerprint = TRY(keyed.optional("transfer_signing_fingerprint", decoding::string));
  out.metadataUpdatedAt = TRY(keyed.optional("metadata_updated_at", decoding::string));
  out.lastSeenAt = TRY(keyed.required("last_seen_at", decoding::string));
  out.current = TRY(keyed.required("current", decoding::boolean));
  out.session = TRY(keyed.optional("session", AccountDeviceSession::decode));
  return out;
}

namespace {

std::string deviceRedactedOrNil(const std::optional<std::string>& value) { return value ? "[redacted]" : "nil"; }

}  // namespace

std::string AccountDevice::description() const {
  return "AccountDevice(id: [redacted], displayName: [redacted], platform: " + platform +
         ", appVersion: " + appVersion.value_or("nil") + ", deviceKind: " + deviceKind.value_or("nil") +
         ", requestSigningPublicKey: " + deviceRedactedOrNil(requestSigningPublicKey) +
         ", transferEncryptionPublicKey: " + deviceRedactedOrNil(transferEncryptionPublicKey) +
         ", transferSigningPublicKey: " + deviceRedactedOrNil(transferSigningPublicKey) +
         ", transferEncryptionFingerprint: " + deviceRedactedOrNil(transferEncryptionFingerprint) +
         ", transferSigningFingerprint: " + deviceRedactedOrNil(transferSigningFingerprint) +
         ", metadataUpdatedAt: " + metadataUpdatedAt.value_or("nil") + ", lastSeenAt: " + lastSeenAt +
         ", current: " + (current ? "true" : "false") + ", session: " + (session ? "[redacted]" : "nil") + ")";
}

Decoded<AccountDeviceRegisterRequest> AccountDeviceRegisterRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceRegisterRequest"));
  AccountDeviceRegisterRequest out;
  out.enrollmentGrant = TRY(keyed.optional("enrollment_grant", decoding::string));
  out.deviceID = TRY(keyed.optional("device_id", decoding::string));
  out.displayName = TRY(keyed.required("display_name", decoding::string));
  out.platform = TRY(keyed.required("platform", decoding::string));
  out.appVersion = TRY(keyed.optional("app_version", decoding::string));
  out.deviceKind = TRY(keyed.optional("device_kind", decoding::string));
  out.requestSigningPublicKey = TRY(keyed.required("request_signing_public_key", decoding::string));
  out.transferEncryptionPublicKey = TRY(keyed.optional("transfer_encryption_public_key", decoding::string));
  out.transferSigningPublicKey = TRY(keyed.optional("transfer_signing_public_key", decoding::string));
  out.transferEncryptionFingerprint = TRY(keyed.optional("transfer_encryption_fingerprint", decoding::string));
  out.transferSigningFingerprint = TRY(keyed.optional("transfer_signing_fingerprint", decoding::string));
  return out;
}

std::string AccountDeviceRegisterRequest::description() const {
  return "AccountDeviceRegisterRequest(enrollmentGrant: " + deviceRedactedOrNil(enrollmentGrant) +
         ", deviceID: " + deviceRedactedOrNil(deviceID) + ", displayName: [redacted], platform: " + platform +
         ", appVersion: " + appVersion.value_or("nil") + ", deviceKind: " + deviceKind.value_or("nil") +
         ", requestSigningPublicKey: [redacted])";
}

Decoded<AccountDeviceRenameRequest> AccountDeviceRenameRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceRenameRequest"));
  return AccountDeviceRenameRequest{TRY(keyed.required("display_name", decoding::string))};
}

Decoded<AccountDeviceResponseEnvelope> AccountDeviceResponseEnvelope::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceResponseEnvelope"));
  AccountDeviceResponseEnvelope out;
  out.capabilities = TRY(keyed.optional("capabilities", decoding::stringList));
  out.device = TRY(keyed.required("device", AccountDevice::decode));
  return out;
}

Decoded<AccountDeviceListResponse> AccountDeviceListResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceListResponse"));
  const auto devices = [](const json::Value& v) { return decoding::list(v, AccountDevice::decode); };
  return AccountDeviceListResponse{TRY(keyed.required("devices", devices))};
}

Decoded<AccountDeviceSessionPublishRequest> AccountDeviceSessionPublishRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceSessionPublishRequest"));
  AccountDeviceSessionPublishRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.active = TRY(keyed.required("active", decoding::boolean));
  out.displayName = TRY(keyed.required("display_name", decoding::string));
  out.ideInstances = TRY(keyed.required("ide_instances", instanceList));
  out.allowedActionIDs = TRY(keyed.required("allowed_action_ids", decoding::stringList));
  out.status = TRY(keyed.optional("status", AccountDeviceStatus::decode));
  out.capturedAt = TRY(keyed.required("captured_at", decoding::string));
  return out;
}

std::optional<AccountInstant> AccountDeviceServerTimestamp::date(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return parseAccountTimestamp(trimmed);
}

bool AccountDeviceServerTimestamp::sameInstant(std::string_view a, std::string_view b) {
  const auto first = date(a);
  const auto second = date(b);
  return first && second && *first == *second;
}

namespace {

void putOptionalDeviceText(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

Json encodeDeviceRecord(const AccountDeviceStatus& status) { return Json{{"summary", status.summary}}; }

Json encodeDeviceRecord(const AccountDeviceIDEInstance& instance) {
  Json out{{"id", instance.id},
           {"title", instance.title},
           {"product", instance.product},
           {"application_name", instance.applicationName}};
  if (instance.usedBytes) out["used_bytes"] = *instance.usedBytes;
  out["active"] = instance.active;
  out["status"] = instance.status;
  if (instance.availableActionIDs) out["available_action_ids"] = *instance.availableActionIDs;
  if (instance.stopIntent) out["stop_intent"] = std::string(rawValue(*instance.stopIntent));
  putOptionalDeviceText(out, "title_semantics", instance.titleSemantics);
  return out;
}

Json encodeDeviceRecord(const std::vector<AccountDeviceIDEInstance>& instances) {
  Json out = Json::array();
  for (const auto& instance : instances) out.push_back(encodeDeviceRecord(instance));
  return out;
}

Json encodeDeviceRecord(const AccountDeviceSession& session) {
  Json out{{"active", session.active},
           {"display_name", session.displayName},
           {"ide_instances", encodeDeviceRecord(session.ideInstances)},
           {"allowed_action_ids", session.allowedActionIDs}};
  if (session.status) out["status"] = encodeDeviceRecord(*session.status);
  out["captured_at"] = session.capturedAt;
  out["received_at"] = session.receivedAt;
  if (session.snapshotV1) {
    const auto& v1 = *session.snapshotV1;
    Json metadata = Json::object();
    if (v1.schemaVersion) metadata["schema_version"] = *v1.schemaVersion;
    putOptionalDeviceText(metadata, "platform", v1.platform);
    putOptionalDeviceText(metadata, "os_name", v1.osName);
    putOptionalDeviceText(metadata, "os_version", v1.osVersion);
    putOptionalDeviceText(metadata, "architecture", v1.architecture);
    out["snapshot_v1"] = std::move(metadata);
  }
  return out;
}

Json encodeDeviceRecord(const AccountDevice& device) {
  Json out{{"id", device.id}, {"display_name", device.displayName}, {"platform", device.platform}};
  putOptionalDeviceText(out, "app_version", device.appVersion);
  putOptionalDeviceText(out, "device_kind", device.deviceKind);
  putOptionalDeviceText(out, "request_signing_public_key", device.requestSigningPublicKey);
  putOptionalDeviceText(out, "transfer_encryption_public_key", device.transferEncryptionPublicKey);
  putOptionalDeviceText(out, "transfer_signing_public_key", device.transferSigningPublicKey);
  putOptionalDeviceText(out, "transfer_encryption_fingerprint", device.transferEncryptionFingerprint);
  putOptionalDeviceText(out, "transfer_signing_fingerprint", device.transferSigningFingerprint);
  putOptionalDeviceText(out, "metadata_updated_at", device.metadataUpdatedAt);
  out["last_seen_at"] = device.lastSeenAt;
  out["current"] = device.current;
  if (device.session) out["session"] = encodeDeviceRecord(*device.session);
  return out;
}

account_device_json::Encoded dumpDeviceRecord(const Json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

account_device_json::Encoded account_device_json::text(const AccountDevice& device) { return dumpDeviceRecord(encodeDeviceRecord(device)); }

account_device_json::Encoded account_device_json::text(const AccountDeviceRegisterRequest& request) {
  Json out = Json::object();
  putOptionalDeviceText(out, "enrollment_grant", request.enrollmentGrant);
  putOptionalDeviceText(out, "device_id", request.deviceID);
  out["display_name"] = request.displayName;
  out["platform"] = request.platform;
  putOptionalDeviceText(out, "app_version", request.appVersion);
  putOptionalDeviceText(out, "device_kind", request.deviceKind);
  out["request_signing_public_key"] = request.requestSigningPublicKey;
  putOptionalDeviceText(out, "transfer_encryption_public_key", request.transferEncryptionPublicKey);
  putOptionalDeviceText(out, "transfer_signing_public_key", request.transferSigningPublicKey);
  putOptionalDeviceText(out, "transfer_encryption_fingerprint", request.transferEncryptionFingerprint);
  putOptionalDeviceText(out, "transfer_signing_fingerprint", request.transferSigningFingerprint);
  return dumpDeviceRecord(out);
}

account_device_json::Encoded account_device_json::text(const AccountDeviceRenameRequest& request) {
  return dumpDeviceRecord(Json{{"display_name", request.displayName}});
}

account_device_json::Encoded account_device_json::text(const AccountDeviceResponseEnvelope& envelope) {
  Json out = Json::object();
  if (envelope.capabilities) out["capabilities"] = *envelope.capabilities;
  out["device"] = encodeDeviceRecord(envelope.device);
  return dumpDeviceRecord(out);
}

account_device_json::Encoded account_device_json::text(const AccountDeviceListResponse& list) {
  Json devices = Json::array();
  for (const auto& device : list.devices) devices.push_back(encodeDeviceRecord(device));
  return dumpDeviceRecord(Json{{"devices", std::move(devices)}});
}

account_device_json::Encoded account_device_json::text(const AccountDeviceSessionPublishRequest& request) {
  Json out{{"device_id", request.deviceID},
           {"active", request.active},
           {"display_name", request.displayName},
           {"ide_instances", encodeDeviceRecord(request.ideInstances)},
           {"allowed_action_ids", request.allowedActionIDs}};
  if (request.status) out["status"] = encodeDeviceRecord(*request.status);
  out["captured_at"] = request.capturedAt;
  return dumpDeviceRecord(out);
}

}  // namespace velmora::mac
