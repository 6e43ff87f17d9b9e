/*
 * Converts the records of an encrypted clone transfer to JSON text and back, and works out
 * progress and chunk ranges for an upload sent in pieces. Decoding opens the value as a keyed
 * object, reads its fields one after another and leaves with the first error. Encoding builds an
 * ordered document, nested records first becoming documents of their own, and dumpTransfer turns
 * the result into text. Records that carry a payload share one writer and one reader for their
 * common fields, so those two must change together.
 */
#include "account_devices/account_clone_transfer.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace velmora::mac {

using decoding::Keyed;
using Json = nlohmann::ordered_json;

namespace {

// Serves both directions: rawValue and the lookup search it, and decode hands it to closedEnum. A
// new status needs a row here and a larger array size.
constexpr std::array<std::pair<std::string_view, AccountDeviceCloneTransferDatabaseArtifactStatus>, 3> kArtifactStatuses{{
    {"not_requested", AccountDeviceCloneTransferDatabaseArtifactStatus::notRequested},
    {"skipped", AccountDeviceCloneTransferDatabaseArtifactStatus::skipped},
    {"included", AccountDeviceCloneTransferDatabaseArtifactStatus::included},
}};

// Used for decoding only. rawValue for this enum spells the same two texts itself, so a changed
// spelling has to be made in both places.
constexpr std::array<std::pair<std::string_view, AccountDeviceCloneChunkedTransferStatus>, 2> kUploadStatuses{{
    {"uploading", AccountDeviceCloneChunkedTransferStatus::uploading},
    {"ready", AccountDeviceCloneChunkedTransferStatus::ready},
}};

const auto u64 = decoding::integer<std::uint64_t>;
const auto u32 = decoding::integer<std::uint32_t>;

// Keeps visible whether a value was present without showing its content.
std::string transferRedactedOrNil(const std::optional<std::string>& value) { return value ? "[redacted]" : "nil"; }

// An absent value leaves the key out instead of writing null; a present but empty string is still
// written.
void putTransferText(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

Json encode(const AccountDeviceCloneTransferDatabaseArtifact& a) {
  // Each inner brace is a two-element list starting with a string, which nlohmann reads as a key
  // and its value, so the result is an object and not an array.
  Json out{{"requested", a.requested}, {"status", std::string(rawValue(a.status))}};
  putTransferText(out, "artifact_id", a.artifactID);
  putTransferText(out, "format", a.format);
  // A number cannot go through putTransferText, so its presence is tested here; a size of 0 is
  // still written.
  if (a.sizeBytes) out["size_bytes"] = *a.sizeBytes;
  putTransferText(out, "sha256", a.sha256);
  putTransferText(out, "created_at", a.createdAt);
  return out;
}

// The engine's key order, which is also the order it signs in.
Json encode(const AccountDeviceCloneTransferSignedPayload& p) {
  // ordered_json keeps keys as inserted, where the library's default json type would sort them.
  // Moving a line here, or writing an absent member as null, would therefore change the text the
  // signature is made over.
  Json out{{"transfer_id", p.transferID}, {"sender_device_id", p.senderDeviceID},
           {"recipient_device_id", p.recipientDeviceID}};
  putTransferText(out, "project_name", p.projectName);
  putTransferText(out, "archive_name", p.archiveName);
  putTransferText(out, "plaintext_sha256", p.plaintextSHA256);
  out["ciphertext_sha256"] = p.ciphertextSHA256;
  out["created_at_unix_seconds"] = p.createdAtUnixSeconds;
  putTransferText(out, "purpose", p.purpose);
  putTransferText(out, "clone_request_id", p.cloneRequestID);
  putTransferText(out, "source_account_device_id", p.sourceAccountDeviceID);
  putTransferText(out, "target_account_device_id", p.targetAccountDeviceID);
  if (p.privateMetadataVersion) out["private_metadata_version"] = *p.privateMetadataVersion;
  putTransferText(out, "source_ide_instance_id", p.sourceIDEInstanceID);
  // The artifact is nested in the signed text, so the key order in its own encode counts for the
  // signature as well.
  if (p.databaseArtifact) out["database_artifact"] = encode(*p.databaseArtifact);
  return out;
}

// The signature and the sender's keys sit beside the signed payload, not in it, so the signed part
// can be encoded without them.
Json encode(const AccountDeviceCloneTransferManifest& m) {
  return Json{{"signed_payload", encode(m.signedPayload)},
              {"signature_hex", m.signatureHex},
              {"sender_signing_public_key_hex", m.senderSigningPublicKeyHex},
              {"sender_encryption_public_key", m.senderEncryptionPublicKey}};
}

// The fields every payload-carrying record shares, from the payload version on.
template <class R>
void encodePayloadFields(Json& out, const R& r) {
  // Callers write their id fields before this call and their own extra fields after it. The
  // ciphertext hash also occurs inside the manifest's signed payload, but as a separate member:
  // setting one does not set the other.
  out["payload_version"] = r.payloadVersion;
  out["ciphertext_sha256"] = r.ciphertextSHA256;
  putTransferText(out, "plaintext_sha256", r.plaintextSHA256);
  out["manifest"] = encode(r.manifest);
  out["manifest_signature"] = r.manifestSignature;
  out["source_transfer_fingerprint"] = r.sourceTransferFingerprint;
  out["target_transfer_fingerprint"] = r.targetTransferFingerprint;
  out["size_bytes"] = r.sizeBytes;
}

// Fills the record in place and stops at the first bad field, leaving the rest at their defaults.
// The callers wrap the call in TRY and so return the error instead of the half-filled record. Only
// the plaintext hash may be missing, matching the one conditional key in encodePayloadFields.
template <class R>
std::expected<void, DecodingError> decodePayloadFields(const Keyed& keyed, R& out) {
  out.payloadVersion = TRY(keyed.required("payload_version", decoding::string));
  out.ciphertextSHA256 = TRY(keyed.required("ciphertext_sha256", decoding::string));
  out.plaintextSHA256 = TRY(keyed.optional("plaintext_sha256", decoding::string));
  out.manifest = TRY(keyed.required("manifest", AccountDeviceCloneTransferManifest::decode));
  out.manifestSignature = TRY(keyed.required("manifest_signature", decoding::string));
  out.sourceTransferFingerprint = TRY(keyed.required("source_transfer_fingerprint", decoding::string));
  out.targetTransferFingerprint = TRY(keyed.required("target_transfer_fingerprint", decoding::string));
  out.sizeBytes = TRY(keyed.required("size_bytes", u64));
  return {};
}

// The encrypted content goes last, after the fields that describe it.
Json encode(const AccountDeviceCloneTransferPayload& p) {
  Json out{{"clone_request_id", p.cloneRequestID}, {"source_device_id", p.sourceDeviceID},
           {"target_device_id", p.targetDeviceID}};
  encodePayloadFields(out, p);
  out["ciphertext"] = p.ciphertext;
  return out;
}

// Describes an upload without carrying its content: there is no ciphertext key, and the chunk
// counters and status take its place.
Json encode(const AccountDeviceCloneChunkedTransferMetadata& m) {
  Json out{{"clone_request_id", m.cloneRequestID}, {"upload_id", m.uploadID}, {"source_device_id", m.sourceDeviceID},
           {"target_device_id", m.targetDeviceID}};
  encodePayloadFields(out, m);
  out["chunk_size_bytes"] = m.chunkSizeBytes;
  out["chunk_count"] = m.chunkCount;
  out["received_size_bytes"] = m.receivedSizeBytes;
  out["received_chunk_count"] = m.receivedChunkCount;
  out["status"] = std::string(rawValue(m.status));
  return out;
}

// dump() throws when a string is not valid UTF-8. Catching that here turns it into an error value,
// so the text functions report it through their return type.
account_clone_json::Encoded dumpTransfer(const Json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

// The returned view points at a string literal from the table, so it stays valid after the call. A
// value without a row gives an empty view.
std::string_view rawValue(AccountDeviceCloneTransferDatabaseArtifactStatus status) {
  for (const auto& [text, s] : kArtifactStatuses)
    if (s == status) return text;
  return {};
}

// The match is exact, including case: "included" is found, "Included" gives nullopt.
std::optional<AccountDeviceCloneTransferDatabaseArtifactStatus> accountDeviceCloneTransferDatabaseArtifactStatus(
    std::string_view raw) {
  for (const auto& [text, s] : kArtifactStatuses)
    if (text == raw) return s;
  return std::nullopt;
}

// Anything other than ready is written as "uploading", so a third status would need its own branch
// here besides its table row.
std::string_view rawValue(AccountDeviceCloneChunkedTransferStatus status) {
  return status == AccountDeviceCloneChunkedTransferStatus::ready ? "ready" : "uploading";
}

Decoded<AccountDeviceCloneTransferDatabaseArtifact> AccountDeviceCloneTransferDatabaseArtifact::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferDatabaseArtifact"));
  AccountDeviceCloneTransferDatabaseArtifact out;
  out.requested = TRY(keyed.required("requested", decoding::boolean));
  // The lambda binds the table, since the decoder passed to required takes just the JSON value.
  out.status = TRY(keyed.required("status", [](const json::Value& v) { return decoding::closedEnum(v, kArtifactStatuses); }));
  out.artifactID = TRY(keyed.optional("artifact_id", decoding::string));
  out.format = TRY(keyed.optional("format", decoding::string));
  out.sizeBytes = TRY(keyed.optional("size_bytes", u64));
  out.sha256 = TRY(keyed.optional("sha256", decoding::string));
  out.createdAt = TRY(keyed.optional("created_at", decoding::string));
  return out;
}

// Shows the status, format and size in clear; the artifact id and hash appear only as present or
// not.
std::string AccountDeviceCloneTransferDatabaseArtifact::description() const {
  return "AccountDeviceCloneTransferDatabaseArtifact(requested: " + std::string(requested ? "true" : "false") +
         ", status: " + std::string(rawValue(status)) + ", artifactID: " + transferRedactedOrNil(artifactID) +
         ", format: " + format.value_or("nil") +
         ", sizeBytes: " + (sizeBytes ? std::to_string(*sizeBytes) : std::string("nil")) +
         ", sha256: " + transferRedactedOrNil(sha256) + ")";
}

// Five fields are required: the transfer id, both device ids, the ciphertext hash and the creation
// time. An absent optional member stays absent, and encode then leaves its key out, so decoding
// and encoding again does not add keys to the signed text.
Decoded<AccountDeviceCloneTransferSignedPayload> AccountDeviceCloneTransferSignedPayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferSignedPayload"));
  AccountDeviceCloneTransferSignedPayload out;
  out.transferID = TRY(keyed.required("transfer_id", decoding::string));
  out.senderDeviceID = TRY(keyed.required("sender_device_id", decoding::string));
  out.recipientDeviceID = TRY(keyed.required("recipient_device_id", decoding::string));
  out.projectName = TRY(keyed.optional("project_name", decoding::string));
  out.archiveName = TRY(keyed.optional("archive_name", decoding::string));
  out.plaintextSHA256 = TRY(keyed.optional("plaintext_sha256", decoding::string));
  out.ciphertextSHA256 = TRY(keyed.required("ciphertext_sha256", decoding::string));
  out.createdAtUnixSeconds = TRY(keyed.required("created_at_unix_seconds", u64));
  out.purpose = TRY(keyed.optional("purpose", decoding::string));
  out.cloneRequestID = TRY(keyed.optional("clone_request_id", decoding::string));
  out.sourceAccountDeviceID = TRY(keyed.optional("source_account_device_id", decoding::string));
  out.targetAccountDeviceID = TRY(keyed.optional("target_account_device_id", decoding::string));
  out.privateMetadataVersion = TRY(keyed.optional("private_metadata_version", u32));
  out.sourceIDEInstanceID = TRY(keyed.optional("source_ide_instance_id", decoding::string));
  out.databaseArtifact = TRY(keyed.optional("database_artifact", AccountDeviceCloneTransferDatabaseArtifact::decode));
  return out;
}

// Reads the signature and keys as text and checks only that they are there. A decoded manifest has
// not been verified by this step.
Decoded<AccountDeviceCloneTransferManifest> AccountDeviceCloneTransferManifest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferManifest"));
  AccountDeviceCloneTransferManifest out;
  out.signedPayload = TRY(keyed.required("signed_payload", AccountDeviceCloneTransferSignedPayload::decode));
  out.signatureHex = TRY(keyed.required("signature_hex", decoding::string));
  out.senderSigningPublicKeyHex = TRY(keyed.required("sender_signing_public_key_hex", decoding::string));
  out.senderEncryptionPublicKey = TRY(keyed.required("sender_encryption_public_key", decoding::string));
  return out;
}

Decoded<AccountDeviceCloneTransferPayloadUploadRequest> AccountDeviceCloneTransferPayloadUploadRequest::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferPayloadUploadRequest"));
  AccountDeviceCloneTransferPayloadUploadRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  // The shared reader yields no value, so TRY stands alone here just to pass on an error.
  TRY(decodePayloadFields(keyed, out));
  out.ciphertext = TRY(keyed.required("ciphertext", decoding::string));
  return out;
}

// The hashes, signature and ciphertext are masked, while the version and byte size stay readable
// for logs. The manifest and the two fingerprints are not mentioned.
std::string AccountDeviceCloneTransferPayloadUploadRequest::description() const {
  return "AccountDeviceCloneTransferPayloadUploadRequest(deviceID: [redacted], payloadVersion: " + payloadVersion +
         ", ciphertextSHA256: [redacted], plaintextSHA256: " + transferRedactedOrNil(plaintextSHA256) +
         ", manifestSignature: [redacted], sizeBytes: " + std::to_string(sizeBytes) + ", ciphertext: [redacted])";
}

// Differs from the upload request in naming the clone request and both devices, where the upload
// names just one device.
Decoded<AccountDeviceCloneTransferPayload> AccountDeviceCloneTransferPayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferPayload"));
  AccountDeviceCloneTransferPayload out;
  out.cloneRequestID = TRY(keyed.required("clone_request_id", decoding::string));
  out.sourceDeviceID = TRY(keyed.required("source_device_id", decoding::string));
  out.targetDeviceID = TRY(keyed.required("target_device_id", decoding::string));
  TRY(decodePayloadFields(keyed, out));
  out.ciphertext = TRY(keyed.required("ciphertext", decoding::string));
  return out;
}

std::string AccountDeviceCloneTransferPayload::description() const {
  return "AccountDeviceCloneTransferPayload(payloadVersion: " + payloadVersion + ", sizeBytes: " +
         std::to_string(sizeBytes) + ", ciphertext: [redacted], manifestSignature: [redacted])";
}

// An error in the inner payload is returned as it is, before any envelope is built.
Decoded<AccountDeviceCloneTransferPayloadEnvelope> AccountDeviceCloneTransferPayloadEnvelope::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneTransferPayloadEnvelope"));
  return AccountDeviceCloneTransferPayloadEnvelope{TRY(keyed.required("payload", AccountDeviceCloneTransferPayload::decode))};
}

// The chunk size is taken as sent; no limit is applied while decoding. The limits are tested
// later, in byteRange on the metadata.
Decoded<AccountDeviceCloneChunkedTransferInitRequest> AccountDeviceCloneChunkedTransferInitRequest::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneChunkedTransferInitRequest"));
  AccountDeviceCloneChunkedTransferInitRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.uploadID = TRY(keyed.required("upload_id", decoding::string));
  TRY(decodePayloadFields(keyed, out));
  out.chunkSizeBytes = TRY(keyed.required("chunk_size_bytes", u64));
  return out;
}

std::string AccountDeviceCloneChunkedTransferInitRequest::description() const {
  return "AccountDeviceCloneChunkedTransferInitRequest(payloadVersion: " + payloadVersion + ", sizeBytes: " +
         std::to_string(sizeBytes) + ", chunkSizeBytes: " + std::to_string(chunkSizeBytes) +
         ", signedMetadata: [redacted])";
}

// The sizes and counts are read one by one and not compared with each other. progressFraction and
// byteRange therefore do their own checks and do not assume a consistent record.
Decoded<AccountDeviceCloneChunkedTransferMetadata> AccountDeviceCloneChunkedTransferMetadata::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneChunkedTransferMetadata"));
  AccountDeviceCloneChunkedTransferMetadata out;
  out.cloneRequestID = TRY(keyed.required("clone_request_id", decoding::string));
  out.uploadID = TRY(keyed.required("upload_id", decoding::string));
  out.sourceDeviceID = TRY(keyed.required("source_device_id", decoding::string));
  out.targetDeviceID = TRY(keyed.required("target_device_id", decoding::string));
  TRY(decodePayloadFields(keyed, out));
  out.chunkSizeBytes = TRY(keyed.required("chunk_size_bytes", u64));
  out.chunkCount = TRY(keyed.required("chunk_count", u64));
  out.receivedSizeBytes = TRY(keyed.required("received_size_bytes", u64));
  out.receivedChunkCount = TRY(keyed.required("received_chunk_count", u64));
  out.status = TRY(keyed.required("status", [](const json::Value& v) { return decoding::closedEnum(v, kUploadStatuses); }));
  return out;
}

std::string AccountDeviceCloneChunkedTransferMetadata::description() const {
  return "AccountDeviceCloneChunkedTransferMetadata(payloadVersion: " + payloadVersion +
         ", status: " + std::string(rawValue(status)) + ", sizeBytes: " + std::to_string(sizeBytes) +
         ", chunkSizeBytes: " + std::to_string(chunkSizeBytes) + ", chunkCount: " + std::to_string(chunkCount) +
         ", receivedSizeBytes: " + std::to_string(receivedSizeBytes) +
         ", receivedChunkCount: " + std::to_string(receivedChunkCount) + ", signedMetadata: [redacted])";
}

// Counts received bytes, not chunks, so a short last chunk weighs only what it holds. 30 of 120
// bytes gives 0.25, and 130 of 120 is capped at 1.0.
double AccountDeviceCloneChunkedTransferMetadata::progressFraction() const {
  // An empty size would otherwise mean dividing by zero.
  if (sizeBytes == 0) return 0;
  // Both sides are converted before dividing; whole-number division would give 0 until the upload
  // was complete.
  const double fraction = static_cast<double>(receivedSizeBytes) / static_cast<double>(sizeBytes);
  return fraction > 1.0 ? 1.0 : fraction;
}

// Gives the start of a chunk and the position just past its last byte, or nullopt if the index or
// the record itself does not add up. Leaving the size limits aside, 10 bytes in chunks of 4 make 3
// chunks: index 0 covers 0 to 4, index 1 covers 4 to 8, and index 2 covers 8 to 10.
std::optional<AccountDeviceCloneByteRange> AccountDeviceCloneChunkedTransferMetadata::byteRange(std::int64_t index) const {
  // The sign is tested before the cast below, which would turn -1 into a huge unsigned index.
  if (index < 0 || payloadVersion != AccountDeviceCloneChunkedTransferInitRequest::payloadVersionV2) return std::nullopt;
  // A size of at least 1 keeps the unsigned sizeBytes - 1 below from wrapping round.
  if (sizeBytes < 1 || sizeBytes > maximumPayloadSizeBytes) return std::nullopt;
  if (chunkSizeBytes < minimumChunkSizeBytes || chunkSizeBytes > maximumChunkSizeBytes) return std::nullopt;
  // Rounds up without adding to sizeBytes first: 8 bytes in chunks of 4 give 7 / 4 + 1 = 2, and 9
  // bytes give 8 / 4 + 1 = 3. A record with any other count is refused.
  if (chunkCount != (sizeBytes - 1) / chunkSizeBytes + 1) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(index);
  if (n >= chunkCount) return std::nullopt;
  // With n below the checked count, this start is at most sizeBytes - 1, so the product cannot
  // overflow and the range holds at least one byte.
  const std::uint64_t lower = n * chunkSizeBytes;
  // The smaller of the two ends cuts the last chunk off at the end of the payload.
  return AccountDeviceCloneByteRange{lower, std::min(lower + chunkSizeBytes, sizeBytes)};
}

Decoded<AccountDeviceCloneChunkedTransferMetadataResponse> AccountDeviceCloneChunkedTransferMetadataResponse::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneChunkedTransferMetadataResponse"));
  // The outer key is "payload", as in the envelope for a whole payload, but the record inside is a
  // different one; the caller chooses the type to decode.
  return AccountDeviceCloneChunkedTransferMetadataResponse{
      TRY(keyed.required("payload", AccountDeviceCloneChunkedTransferMetadata::decode))};
}

Decoded<AccountDeviceCloneChunkedTransferFinalizeRequest> AccountDeviceCloneChunkedTransferFinalizeRequest::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceCloneChunkedTransferFinalizeRequest"));
  return AccountDeviceCloneChunkedTransferFinalizeRequest{TRY(keyed.required("device_id", decoding::string))};
}

// Index, offset and byte count are shown so a chunk can be followed in a log; its hash is masked.
std::string AccountDeviceCloneChunkTransferReceipt::description() const {
  return "AccountDeviceCloneChunkTransferReceipt(chunkIndex: " + std::to_string(chunkIndex) +
         ", byteOffset: " + std::to_string(byteOffset) + ", byteCount: " + std::to_string(byteCount) +
         ", sha256: [redacted])";
}

namespace account_clone_json {

// Uses the same encode as a manifest nested in a payload, so both texts have the same key order.
Encoded text(const AccountDeviceCloneTransferManifest& manifest) { return dumpTransfer(encode(manifest)); }

// Key order follows the reader above: the device id, the shared fields, then the ciphertext.
Encoded text(const AccountDeviceCloneTransferPayloadUploadRequest& r) {
  Json out{{"device_id", r.deviceID}};
  encodePayloadFields(out, r);
  out["ciphertext"] = r.ciphertext;
  return dumpTransfer(out);
}

Encoded text(const AccountDeviceCloneTransferPayload& payload) { return dumpTransfer(encode(payload)); }

Encoded text(const AccountDeviceCloneTransferPayloadEnvelope& envelope) {
  return dumpTransfer(Json{{"payload", encode(envelope.payload)}});
}

// Sends the chunk size but no chunk count; the count is a field of the metadata record.
Encoded text(const AccountDeviceCloneChunkedTransferInitRequest& r) {
  Json out{{"device_id", r.deviceID}, {"upload_id", r.uploadID}};
  encodePayloadFields(out, r);
  out["chunk_size_bytes"] = r.chunkSizeBytes;
  return dumpTransfer(out);
}

Encoded text(const AccountDeviceCloneChunkedTransferMetadata& metadata) { return dumpTransfer(encode(metadata)); }

// Wraps the metadata in the outer object that the response's decode opens.
Encoded text(const AccountDeviceCloneChunkedTransferMetadataResponse& response) {
  return dumpTransfer(Json{{"payload", encode(response.payload)}});
}

// The device id is the whole body; neither the upload id nor a hash is repeated here.
Encoded text(const AccountDeviceCloneChunkedTransferFinalizeRequest& r) { return dumpTransfer(Json{{"device_id", r.deviceID}}); }

}  // namespace account_clone_json

}  // namespace velmora::mac
