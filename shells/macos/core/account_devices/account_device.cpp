#include "account_devices/account_device.hpp"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Json = nlohmann::ordered_json;

Decoded<AccountDeviceStatus> AccountDeviceStatus::decode(const json::Value& value) {
  using R = AccountDeviceStatus;
  static const auto kTable =
      decoding::table<R>("AccountDeviceStatus", decoding::required("summary", &R::summary, decoding::string));
  return kTable.decode(value);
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
  using R = AccountDeviceIDEInstance;
  static const auto kTable =
      decoding::table<R>("AccountDeviceIDEInstance", decoding::required("id", &R::id, decoding::string),
                         decoding::required("title", &R::title, decoding::string),
                         decoding::required("product", &R::product, decoding::string),
                         decoding::required("application_name", &R::applicationName, decoding::string),
                         decoding::optional("used_bytes", &R::usedBytes, decoding::integer<std::uint64_t>),
                         decoding::required("active", &R::active, decoding::boolean),
                         decoding::required("status", &R::status, decoding::string),
                         decoding::optional("available_action_ids", &R::availableActionIDs, decoding::stringList),
                         decoding::optional("stop_intent", &R::stopIntent, decodeStopIntent),
                         decoding::optional("title_semantics", &R::titleSemantics, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountDeviceSnapshotV1Metadata> AccountDeviceSnapshotV1Metadata::decode(const json::Value& value) {
  using R = AccountDeviceSnapshotV1Metadata;
  static const auto kTable =
      decoding::table<R>("AccountDeviceSnapshotV1Metadata",
                         decoding::optional("schema_version", &R::schemaVersion, decoding::integer<std::int64_t>),
                         decoding::optional("platform", &R::platform, decoding::string),
                         decoding::optional("os_name", &R::osName, decoding::string),
                         decoding::optional("os_version", &R::osVersion, decoding::string),
                         decoding::optional("architecture", &R::architecture, decoding::string));
  return kTable.decode(value);
}

namespace {

Decoded<std::vector<AccountDeviceIDEInstance>> instanceList(const json::Value& value) {
  return decoding::list(value, AccountDeviceIDEInstance::decode);
}

}  // namespace

Decoded<AccountDeviceSession> AccountDeviceSession::decode(const json::Value& value) {
  using R = AccountDeviceSession;
  static const auto kTable =
      decoding::table<R>("AccountDeviceSession", decoding::required("active", &R::active, decoding::boolean),
                         decoding::required("display_name", &R::displayName, decoding::string),
                         decoding::required("ide_instances", &R::ideInstances, instanceList),
                         decoding::required("allowed_action_ids", &R::allowedActionIDs, decoding::stringList),
                         decoding::optional("status", &R::status, AccountDeviceStatus::decode),
                         decoding::required("captured_at", &R::capturedAt, decoding::string),
                         decoding::required("received_at", &R::receivedAt, decoding::string),
                         decoding::optional("snapshot_v1", &R::snapshotV1, AccountDeviceSnapshotV1Metadata::decode));
  return kTable.decode(value);
}

Decoded<AccountDevice> AccountDevice::decode(const json::Value& value) {
  using R = AccountDevice;
  static const auto kTable = decoding::table<R>(
      "AccountDevice", decoding::required("id", &R::id, decoding::string),
      decoding::required("display_name", &R::displayName, decoding::string),
      decoding::required("platform", &R::platform, decoding::string),
      decoding::optional("app_version", &R::appVersion, decoding::string),
      decoding::optional("device_kind", &R::deviceKind, decoding::string),
      decoding::optional("request_signing_public_key", &R::requestSigningPublicKey, decoding::string),
      decoding::optional("transfer_encryption_public_key", &R::transferEncryptionPublicKey, decoding::string),
      decoding::optional("transfer_signing_public_key", &R::transferSigningPublicKey, decoding::string),
      decoding::optional("transfer_encryption_fingerprint", &R::transferEncryptionFingerprint, decoding::string),
      decoding::optional("transfer_signing_fingerprint", &R::transferSigningFingerprint, decoding::string),
      decoding::optional("metadata_updated_at", &R::metadataUpdatedAt, decoding::string),
      decoding::required("last_seen_at", &R::lastSeenAt, decoding::string),
      decoding::required("current", &R::current, decoding::boolean),
      decoding::optional("session", &R::session, AccountDeviceSession::decode));
  return kTable.decode(value);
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
  using R = AccountDeviceRegisterRequest;
  static const auto kTable = decoding::table<R>(
      "AccountDeviceRegisterRequest", decoding::optional("enrollment_grant", &R::enrollmentGrant, decoding::string),
      decoding::optional("device_id", &R::deviceID, decoding::string),
      decoding::required("display_name", &R::displayName, decoding::string),
      decoding::required("platform", &R::platform, decoding::string),
      decoding::optional("app_version", &R::appVersion, decoding::string),
      decoding::optional("device_kind", &R::deviceKind, decoding::string),
      decoding::required("request_signing_public_key", &R::requestSigningPublicKey, decoding::string),
      decoding::optional("transfer_encryption_public_key", &R::transferEncryptionPublicKey, decoding::string),
      decoding::optional("transfer_signing_public_key", &R::transferSigningPublicKey, decoding::string),
      decoding::optional("transfer_encryption_fingerprint", &R::transferEncryptionFingerprint, decoding::string),
      decoding::optional("transfer_signing_fingerprint", &R::transferSigningFingerprint, decoding::string));
  return kTable.decode(value);
}

std::string AccountDeviceRegisterRequest::description() const {
  return "AccountDeviceRegisterRequest(enrollmentGrant: " + deviceRedactedOrNil(enrollmentGrant) +
         ", deviceID: " + deviceRedactedOrNil(deviceID) + ", displayName: [redacted], platform: " + platform +
         ", appVersion: " + appVersion.value_or("nil") + ", deviceKind: " + deviceKind.value_or("nil") +
         ", requestSigningPublicKey: [redacted])";
}

Decoded<AccountDeviceRenameRequest> AccountDeviceRenameRequest::decode(const json::Value& value) {
  using R = AccountDeviceRenameRequest;
  static const auto kTable = decoding::table<R>("AccountDeviceRenameRequest",
                                                decoding::required("display_name", &R::displayName, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountDeviceResponseEnvelope> AccountDeviceResponseEnvelope::decode(const json::Value& value) {
  using R = AccountDeviceResponseEnvelope;
  static const auto kTable = decoding::table<R>(
      "AccountDeviceResponseEnvelope", decoding::optional("capabilities", &R::capabilities, decoding::stringList),
      decoding::required("device", &R::device, AccountDevice::decode));
  return kTable.decode(value);
}

Decoded<AccountDeviceListResponse> AccountDeviceListResponse::decode(const json::Value& value) {
  using R = AccountDeviceListResponse;
  static const auto kTable = decoding::table<R>(
      "AccountDeviceListResponse", decoding::required("devices", &R::devices, decoding::listOf(AccountDevice::decode)));
  return kTable.decode(value);
}

Decoded<AccountDeviceSessionPublishRequest> AccountDeviceSessionPublishRequest::decode(const json::Value& value) {
  using R = AccountDeviceSessionPublishRequest;
  static const auto kTable = decoding::table<R>(
      "AccountDeviceSessionPublishRequest", decoding::required("device_id", &R::deviceID, decoding::string),
      decoding::required("active", &R::active, decoding::boolean),
      decoding::required("display_name", &R::displayName, decoding::string),
      decoding::required("ide_instances", &R::ideInstances, instanceList),
      decoding::required("allowed_action_ids", &R::allowedActionIDs, decoding::stringList),
      decoding::optional("status", &R::status, AccountDeviceStatus::decode),
      decoding::required("captured_at", &R::capturedAt, decoding::string));
  return kTable.decode(value);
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
