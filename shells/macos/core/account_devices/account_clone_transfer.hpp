#pragma once
// The wire records of one encrypted project clone on its way between two devices: the engine's
// signed manifest (relayed unchanged: every field kept, nothing trimmed or case-folded, absent
// optionals left absent, integers exact, so the engine's signature still verifies on the target),
// the single-payload documents ("clone-v1"), and the chunked upload ("clone-v2") with its limits,
// the service's upload metadata and the byte range of each chunk. Descriptions show only
// non-identifying numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_devices/account_device.hpp"

namespace velmora::mac {

enum class AccountDeviceCloneTransferDatabaseArtifactStatus { notRequested, skipped, included };
std::string_view rawValue(AccountDeviceCloneTransferDatabaseArtifactStatus status);
std::optional<AccountDeviceCloneTransferDatabaseArtifactStatus> accountDeviceCloneTransferDatabaseArtifactStatus(
    std::string_view raw);

struct AccountDeviceCloneTransferDatabaseArtifact {
  bool requested = false;
  AccountDeviceCloneTransferDatabaseArtifactStatus status = AccountDeviceCloneTransferDatabaseArtifactStatus::notRequested;
  std::optional<std::string> artifactID = {};
  std::optional<std::string> format = {};
  std::optional<std::uint64_t> sizeBytes = {};
  std::optional<std::string> sha256 = {};
  std::optional<std::string> createdAt = {};
  bool operator==(const AccountDeviceCloneTransferDatabaseArtifact&) const = default;
  static Decoded<AccountDeviceCloneTransferDatabaseArtifact> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceCloneTransferSignedPayload {
  std::string transferID = {};
  std::string senderDeviceID = {};
  std::string recipientDeviceID = {};
  std::optional<std::string> projectName = {};
  std::optional<std::string> archiveName = {};
  std::optional<std::string> plaintextSHA256 = {};
  std::string ciphertextSHA256 = {};
  std::uint64_t createdAtUnixSeconds = 0;
  std::optional<std::string> purpose = {};
  std::optional<std::string> cloneRequestID = {};
  std::optional<std::string> sourceAccountDeviceID = {};
  std::optional<std::string> targetAccountDeviceID = {};
  std::optional<std::uint32_t> privateMetadataVersion = {};
  std::optional<std::string> sourceIDEInstanceID = {};
  std::optional<AccountDeviceCloneTransferDatabaseArtifact> databaseArtifact = {};
  bool operator==(const AccountDeviceCloneTransferSignedPayload&) const = default;
  static Decoded<AccountDeviceCloneTransferSignedPayload> decode(const json::Value& value);
};

struct AccountDeviceCloneTransferManifest {
  AccountDeviceCloneTransferSignedPayload signedPayload;
  std::string signatureHex = {};
  std::string senderSigningPublicKeyHex = {};
  std::string senderEncryptionPublicKey = {};
  bool operator==(const AccountDeviceCloneTransferManifest&) const = default;
  static Decoded<AccountDeviceCloneTransferManifest> decode(const json::Value& value);
};

// The body of the single-payload upload: the whole ciphertext, base64, in one document.
struct AccountDeviceCloneTransferPayloadUploadRequest {
  std::string deviceID = {};
  std::string payloadVersion = {};
  std::string ciphertextSHA256 = {};
  std::optional<std::string> plaintextSHA256 = {};
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature = {};
  std::string sourceTransferFingerprint = {};
  std::string targetTransferFingerprint = {};
  std::uint64_t sizeBytes = 0;
  std::string ciphertext = {};
  bool operator==(const AccountDeviceCloneTransferPayloadUploadRequest&) const = default;
  static Decoded<AccountDeviceCloneTransferPayloadUploadRequest> decode(const json::Value& value);
  std::string description() const;
};

// The single payload as the service keeps it: exactly the engine's clone-v1 apply input.
struct AccountDeviceCloneTransferPayload {
  std::string cloneRequestID = {};
  std::string sourceDeviceID = {};
  std::string targetDeviceID = {};
  std::string payloadVersion = {};
  std::string ciphertextSHA256 = {};
  std::optional<std::string> plaintextSHA256 = {};
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature = {};
  std::string sourceTransferFingerprint = {};
  std::string targetTransferFingerprint = {};
  std::uint64_t sizeBytes = 0;
  std::string ciphertext = {};
  bool operator==(const AccountDeviceCloneTransferPayload&) const = default;
  static Decoded<AccountDeviceCloneTransferPayload> decode(const json::Value& value);
  std::string description() const;
};

struct AccountDeviceCloneTransferPayloadEnvelope {
  AccountDeviceCloneTransferPayload payload;
  bool operator==(const AccountDeviceCloneTransferPayloadEnvelope&) const = default;
  static Decoded<AccountDeviceCloneTransferPayloadEnvelope> decode(const json::Value& value);
};

// ---- The chunked transfer.

// The source's request to open, or resume, the upload it names.
struct AccountDeviceCloneChunkedTransferInitRequest {
  inline static const std::string payloadVersionV2 = "clone-v2";

  std::string deviceID = {};
  std::string uploadID = {};
  std::string payloadVersion = payloadVersionV2;
  std::string ciphertextSHA256 = {};
  std::optional<std::string> plaintextSHA256 = {};
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature = {};
  std::string sourceTransferFingerprint = {};
  std::string targetTransferFingerprint = {};
  std::uint64_t sizeBytes = 0;
  std::uint64_t chunkSizeBytes = 0;
  bool operator==(const AccountDeviceCloneChunkedTransferInitRequest&) const = default;
  static Decoded<AccountDeviceCloneChunkedTransferInitRequest> decode(const json::Value& value);
  std::string description() const;
};

enum class AccountDeviceCloneChunkedTransferStatus { uploading, ready };
std::string_view rawValue(AccountDeviceCloneChunkedTransferStatus status);

// A half-open range of byte offsets of the payload file.
struct AccountDeviceCloneByteRange {
  std::uint64_t lowerBound = 0;
  std::uint64_t upperBound = 0;
  std::uint64_t size() const { return upperBound - lowerBound; }
  bool operator==(const AccountDeviceCloneByteRange&) const = default;
};

// The service's description of one upload.
struct AccountDeviceCloneChunkedTransferMetadata {
  static constexpr std::uint64_t maximumPayloadSizeBytes = 549'755'813'888ULL;  // 512 GiB
  static constexpr std::uint64_t minimumChunkSizeBytes = 1'048'576;
  static constexpr std::uint64_t maximumChunkSizeBytes = 8'388'608;

  std::string cloneRequestID = {};
  std::string uploadID = {};
  std::string sourceDeviceID = {};
  std::string targetDeviceID = {};
  std::string payloadVersion = {};
  std::string ciphertextSHA256 = {};
  std::optional<std::string> plaintextSHA256 = {};
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature = {};
  std::string sourceTransferFingerprint = {};
  std::string targetTransferFingerprint = {};
  std::uint64_t sizeBytes = 0;
  std::uint64_t chunkSizeBytes = 0;
  std::uint64_t chunkCount = 0;
  std::uint64_t receivedSizeBytes = 0;
  std::uint64_t receivedChunkCount = 0;
  AccountDeviceCloneChunkedTransferStatus status = AccountDeviceCloneChunkedTransferStatus::uploading;
  bool operator==(const AccountDeviceCloneChunkedTransferMetadata&) const = default;
  static Decoded<AccountDeviceCloneChunkedTransferMetadata> decode(const json::Value& value);
  std::string description() const;

  std::uint64_t remainingSizeBytes() const { return receivedSizeBytes > sizeBytes ? 0 : sizeBytes - receivedSizeBytes; }
  double progressFraction() const;
  // The bytes of chunk `index`; none unless the record describes a well-formed clone-v2 upload
  // (size and chunk size within bounds, the chunk count the size needs) and the index is one of
  // its chunks. The same record always gives the same ranges, so upload, download and resume agree.
  std::optional<AccountDeviceCloneByteRange> byteRange(std::int64_t index) const;
};

struct AccountDeviceCloneChunkedTransferMetadataResponse {
  AccountDeviceCloneChunkedTransferMetadata payload;
  bool operator==(const AccountDeviceCloneChunkedTransferMetadataResponse&) const = default;
  static Decoded<AccountDeviceCloneChunkedTransferMetadataResponse> decode(const json::Value& value);
  std::string description() const { return "AccountDeviceCloneChunkedTransferMetadataResponse(payload: " + payload.description() + ")"; }
};

struct AccountDeviceCloneChunkedTransferFinalizeRequest {
  std::string deviceID = {};
  bool operator==(const AccountDeviceCloneChunkedTransferFinalizeRequest&) const = default;
  static Decoded<AccountDeviceCloneChunkedTransferFinalizeRequest> decode(const json::Value& value);
  std::string description() const { return "AccountDeviceCloneChunkedTransferFinalizeRequest(deviceID: [redacted])"; }
};

// One chunk moved, as the app saw it; never sent.
struct AccountDeviceCloneChunkTransferReceipt {
  std::int64_t chunkIndex = 0;
  std::uint64_t byteOffset = 0;
  std::uint64_t byteCount = 0;
  std::string sha256 = {};
  std::uint64_t endOffset() const { return byteOffset + byteCount; }
  bool operator==(const AccountDeviceCloneChunkTransferReceipt&) const = default;
  std::string description() const;
};

namespace account_clone_json {
using Encoded = std::expected<std::string, std::string>;
Encoded text(const AccountDeviceCloneTransferManifest& manifest);
Encoded text(const AccountDeviceCloneTransferPayloadUploadRequest& request);
Encoded text(const AccountDeviceCloneTransferPayload& payload);
Encoded text(const AccountDeviceCloneTransferPayloadEnvelope& envelope);
Encoded text(const AccountDeviceCloneChunkedTransferInitRequest& request);
Encoded text(const AccountDeviceCloneChunkedTransferMetadata& metadata);
Encoded text(const AccountDeviceCloneChunkedTransferMetadataResponse& response);
Encoded text(const AccountDeviceCloneChunkedTransferFinalizeRequest& request);
}  // namespace account_clone_json

}  // namespace velmora::mac
