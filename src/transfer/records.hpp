#pragma once
// The transfer records: the signed description of an encrypted payload and its manifest, the
// transfer relay's records, and the device proof records printed for the app.
//
// Writing is compact JSON in each record's key order, absent optional keys left out (or null where
// a table says so), strings with minimal escapes (quotation mark and backslash; \b \t \n \f \r;
// other controls as \u00xx in lower case; everything else, "/", U+007F and non-ASCII included,
// as its UTF-8 bytes), whole numbers in plain decimal. The compact JSON of a
// TransferSignedPayload is the exact text its signature covers.
//
// Reading takes keys in any order with any white space, skips keys a record does not know, and
// fails (the Json error, with the reader's position) on a repeated key ("duplicate field `k`"),
// a missing required key ("missing field `k`") or a value of the wrong type; an optional key may
// be missing or null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::transfer {

struct DatabaseArtifactManifest {
  bool requested = false;
  std::string status;  // "not_requested", "skipped" or "included"
  std::optional<std::string> artifact_id;
  std::optional<std::string> format;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<std::string> created_at;
  bool operator==(const DatabaseArtifactManifest&) const = default;
};

struct TransferSignedPayload {
  std::string transfer_id;
  std::string sender_device_id;
  std::string recipient_device_id;
  std::optional<std::string> project_name;
  std::optional<std::string> archive_name;
  std::optional<std::string> plaintext_sha256;
  std::string ciphertext_sha256;
  std::uint64_t created_at_unix_seconds = 0;
  std::optional<std::string> purpose;
  std::optional<std::string> clone_request_id;
  std::optional<std::string> source_account_device_id;
  std::optional<std::string> target_account_device_id;
  std::optional<std::uint32_t> private_metadata_version;
  std::optional<std::string> source_ide_instance_id;
  std::optional<DatabaseArtifactManifest> database_artifact;
  bool operator==(const TransferSignedPayload&) const = default;
};

struct TransferManifest {
  TransferSignedPayload signed_payload;
  std::string signature_hex;
  std::string sender_signing_public_key_hex;
  std::string sender_encryption_public_key;
  bool operator==(const TransferManifest&) const = default;
};

// Written only: the body of a relay registration.
struct RegisterDeviceBody {
  std::string device_id;
  std::optional<std::string> display_name;  // null when absent
  std::string encryption_public_key;
  std::string signing_public_key_hex;
  std::string auth_token;
};

// Read only: a device's public identity as the relay reports it.
struct DevicePublicInfo {
  std::string device_id;
  std::optional<std::string> display_name;
  std::string encryption_public_key;
  std::string signing_public_key_hex;
  std::string encryption_fingerprint;
  std::string signing_fingerprint;
  bool operator==(const DevicePublicInfo&) const = default;
};

// Read only: one entry of the relay's pending list.
struct PendingTransferInfo {
  std::string transfer_id;
  std::string sender_device_id;
  std::uint64_t created_at_unix_seconds = 0;
  bool operator==(const PendingTransferInfo&) const = default;
};

// A device this one trusts for relay transfers (kept in "trusted-peers.toml").
struct TrustedPeer {
  std::string device_id;
  std::optional<std::string> label;
  std::string encryption_public_key;
  std::string signing_public_key_hex;
  std::string encryption_fingerprint;
  std::string signing_fingerprint;
  std::uint64_t trusted_at_unix_seconds = 0;
  bool operator==(const TrustedPeer&) const = default;
};

struct AccountDeviceRequestProof {
  std::string device_id;
  std::string timestamp;
  std::string nonce;
  std::string signature;
};

struct AccountDeviceSessionProof {
  std::string device_id;
  std::string issued_at;
  std::string nonce;
  std::string signature;
};

struct AccountRegistrationDeviceClaim {
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::optional<std::string> app_version;
  std::optional<std::string> device_kind;
  std::string request_signing_public_key;
  std::string issued_at;
  std::string nonce;
  std::string signature;
};

struct AccountDeviceRequestKeyRotationState {
  std::string device_id;
  bool rotation_required = false;
  std::optional<std::string> previous_request_signing_public_key;
  std::string current_request_signing_public_key;
};

// Compact JSON, never failing.
std::string to_json(const DatabaseArtifactManifest& record);
std::string to_json(const TransferSignedPayload& record);
std::string to_json(const TransferManifest& record);
std::string to_json(const RegisterDeviceBody& record);
std::string to_json(const AccountDeviceRequestProof& record);
std::string to_json(const AccountDeviceSessionProof& record);
std::string to_json(const AccountRegistrationDeviceClaim& record);
std::string to_json(const AccountDeviceRequestKeyRotationState& record);

Result<TransferSignedPayload> read_transfer_signed_payload(std::string_view json);
Result<TransferManifest> read_transfer_manifest(std::string_view json);
Result<DevicePublicInfo> read_device_public_info(std::string_view json);
Result<std::vector<PendingTransferInfo>> read_pending_transfers(std::string_view json);

}  // namespace velmora::transfer
