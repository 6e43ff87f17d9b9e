/*
 * Turns transfer, relay and device-proof records into compact JSON and reads some of them back,
 * both ways driven by constant tables that pair a JSON key with a struct member. Writing goes from
 * a to_json overload through compact to the table's write and the library's dump; reading hands
 * the text to read_document, which gives a record or an error. The tables for the signed payload,
 * its manifest and the database artifact are shared through records_fields.hpp, while those used
 * only here stay private. The order of entries in a table is the order of keys in the output.
 */
#include "transfer/records.hpp"

#include "json/write.hpp"
#include "transfer/records_fields.hpp"

namespace velmora::transfer {
namespace {

// display_name is nullable, not optional, so the key stays in the body when there is no name, as
// "display_name":null. Changing it to optional would drop the key.
constexpr auto kRegisterDeviceBody = json::record<RegisterDeviceBody>(
    "struct RegisterDeviceBody", json::required("device_id", &RegisterDeviceBody::device_id),
    json::nullable("display_name", &RegisterDeviceBody::display_name),
    json::required("encryption_public_key", &RegisterDeviceBody::encryption_public_key),
    json::required("signing_public_key_hex", &RegisterDeviceBody::signing_public_key_hex),
    json::required("auth_token", &RegisterDeviceBody::auth_token));

// Presence and type are all this table asks for: hex lengths, and whether a fingerprint belongs to
// its key, are not judged at this step.
constexpr auto kDevicePublicInfo = json::record<DevicePublicInfo>(
    "struct DevicePublicInfo", json::required("device_id", &DevicePublicInfo::device_id),
    json::optional("display_name", &DevicePublicInfo::display_name),
    json::required("encryption_public_key", &DevicePublicInfo::encryption_public_key),
    json::required("signing_public_key_hex", &DevicePublicInfo::signing_public_key_hex),
    json::required("encryption_fingerprint", &DevicePublicInfo::encryption_fingerprint),
    json::required("signing_fingerprint", &DevicePublicInfo::signing_fingerprint));

constexpr auto kPendingTransferInfo = json::record<PendingTransferInfo>(
    "struct PendingTransferInfo", json::required("transfer_id", &PendingTransferInfo::transfer_id),
    json::required("sender_device_id", &PendingTransferInfo::sender_device_id),
    json::required("created_at_unix_seconds", &PendingTransferInfo::created_at_unix_seconds));

// The signature also covers the method, path and body digest, but the record does not carry them.
// Whoever checks a proof has to take them from the request it came with.
constexpr auto kRequestProof = json::record<AccountDeviceRequestProof>(
    "struct AccountDeviceRequestProof", json::required("device_id", &AccountDeviceRequestProof::device_id),
    json::required("timestamp", &AccountDeviceRequestProof::timestamp),
    json::required("nonce", &AccountDeviceRequestProof::nonce),
    json::required("signature", &AccountDeviceRequestProof::signature));

// Plain session and password sign-in proofs share this shape. Neither the domain tag nor the
// e-mail is written, so the checker must know which kind it expects.
constexpr auto kSessionProof = json::record<AccountDeviceSessionProof>(
    "struct AccountDeviceSessionProof", json::required("device_id", &AccountDeviceSessionProof::device_id),
    json::required("issued_at", &AccountDeviceSessionProof::issued_at),
    json::required("nonce", &AccountDeviceSessionProof::nonce),
    json::required("signature", &AccountDeviceSessionProof::signature));

// An absent app_version or device_kind leaves its key out here, yet the signed bytes still hold an
// empty field for it. A checker rebuilding those bytes must turn the missing key into "\n0:".
constexpr auto kRegistrationClaim = json::record<AccountRegistrationDeviceClaim>(
    "struct AccountRegistrationDeviceClaim", json::required("device_id", &AccountRegistrationDeviceClaim::device_id),
    json::required("display_name", &AccountRegistrationDeviceClaim::display_name),
    json::required("platform", &AccountRegistrationDeviceClaim::platform),
    json::optional("app_version", &AccountRegistrationDeviceClaim::app_version),
    json::optional("device_kind", &AccountRegistrationDeviceClaim::device_kind),
    json::required("request_signing_public_key", &AccountRegistrationDeviceClaim::request_signing_public_key),
    json::required("issued_at", &AccountRegistrationDeviceClaim::issued_at),
    json::required("nonce", &AccountRegistrationDeviceClaim::nonce),
    json::required("signature", &AccountRegistrationDeviceClaim::signature));

// rotation_required is written when false too; only the previous key can be missing from the
// output.
constexpr auto kRotationState = json::record<AccountDeviceRequestKeyRotationState>(
    "struct AccountDeviceRequestKeyRotationState",
    json::required("device_id", &AccountDeviceRequestKeyRotationState::device_id),
    json::required("rotation_required", &AccountDeviceRequestKeyRotationState::rotation_required),
    json::optional("previous_request_signing_public_key",
                   &AccountDeviceRequestKeyRotationState::previous_request_signing_public_key),
    json::required("current_request_signing_public_key",
                   &AccountDeviceRequestKeyRotationState::current_request_signing_public_key));

// The library's compact writer escapes exactly the canonical set: quotation mark, backslash, the
// five short controls and \u00xx (lower-case digits) for the other controls, nothing else.
template <class Table, class Record>
std::string compact(const Table& table, const Record& record) {
  // The payload's signing text comes through here as well, so a change of spacing or escaping
  // would alter the signed bytes and earlier signatures would no longer match.
  return json::dump(table.write(record), false);
}

}  // namespace

std::string to_json(const DatabaseArtifactManifest& record) { return compact(fields::kDatabaseArtifactManifest, record); }
// With no optional member set, the text is
// {"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r","ciphertext_sha256":"c","created_at_unix_seconds":5}.
std::string to_json(const TransferSignedPayload& record) { return compact(fields::kTransferSignedPayload, record); }
// The payload is nested as an object, not as a quoted string. Writing signed_payload again through
// its own overload gives the text to check the signature against; unknown keys skipped on reading
// are not in it.
std::string to_json(const TransferManifest& record) { return compact(fields::kTransferManifest, record); }
std::string to_json(const RegisterDeviceBody& record) { return compact(kRegisterDeviceBody, record); }
std::string to_json(const AccountDeviceRequestProof& record) { return compact(kRequestProof, record); }
std::string to_json(const AccountDeviceSessionProof& record) { return compact(kSessionProof, record); }
std::string to_json(const AccountRegistrationDeviceClaim& record) { return compact(kRegistrationClaim, record); }
std::string to_json(const AccountDeviceRequestKeyRotationState& record) { return compact(kRotationState, record); }

Result<TransferSignedPayload> read_transfer_signed_payload(std::string_view json) {
  return fields::kTransferSignedPayload.read_document(json);
}

Result<TransferManifest> read_transfer_manifest(std::string_view json) {
  return fields::kTransferManifest.read_document(json);
}

Result<DevicePublicInfo> read_device_public_info(std::string_view json) { return kDevicePublicInfo.read_document(json); }

// The document is the list itself rather than an object, so the general reader parses it and the
// table is applied to one item at a time. An empty array gives an empty vector.
Result<std::vector<PendingTransferInfo>> read_pending_transfers(std::string_view json) {
  return json::read_document(json, [](const json::Value& value) {
    return json::read_list(value, [](const json::Value& item) { return kPendingTransferInfo.read(item); });
  });
}

}  // namespace velmora::transfer
