/*
 * Refuses clone payloads whose identifiers, keys, fingerprints or digests do not agree with what
 * the caller expects. Values that need a fixed shape are checked for it before they are compared,
 * so a malformed expectation gets its own message instead of a mismatch. The manifest and
 * plaintext digest rules split on private_metadata_version: what the legacy form without a version
 * must state in the open, version 2 must leave out. No state is kept between calls, and the first
 * failed check decides the message.
 */
#include "account_clone/clone_binding.hpp"

#include "account_clone/database_artifact.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {
namespace {

VelmoraError binding_refused(std::string_view text) { return VelmoraError::message(std::string(text)); }

}  // namespace

// The limit counts bytes, not characters: 300 two-byte characters make 600 bytes and fail a limit
// of 512. Size is tested first, so the content scan never runs over more than max bytes.
bool is_bounded_clone_text(std::string_view text, std::size_t max, bool allow_empty) {
  if (text.size() > max || (text.empty() && !allow_empty)) return false;
  return !text::has_control_or_invalid(text);
}

// 64 hex digits are 32 bytes, so one test serves both SHA-256 digests and the signing key in
// expected_clone_source_peer. Uppercase is refused because the hex is later compared as plain
// text, where "AB" and "ab" differ.
bool is_lower_hex_digest(std::string_view text) { return text.size() == 64 && text::is_lower_hex(text); }

Status validate_account_clone_request_metadata(const PrepareClonePayloadRequest& request) {
  const struct {
    std::string_view value;
    std::size_t max;
    std::string_view label;
  } fields[] = {
      {request.clone_request_id, 256, "clone request id"},
      {request.source_account_device_id, 256, "source account device id"},
      {request.target_account_device_id, 256, "target account device id"},
      {request.source_ide_instance_id, 512, "source IDE instance id"},
      {request.target_encryption_public_key, 1'024, "target encryption public key"},
  };
  // Fields are tried in table order and the first bad one names itself, so an empty first entry
  // gives "clone request id is invalid". The table holds views into the request and must not
  // outlive this call.
  for (const auto& field : fields) {
    if (!is_bounded_clone_text(field.value, field.max)) return binding_refused(std::string(field.label) + " is invalid");
  }
  // Unlike the identifiers above, the project name may be absent or empty; sanitize_directory_name
  // turns empty text into the fallback name.
  if (request.project_name && !is_bounded_clone_text(*request.project_name, 512, true)) {
    return binding_refused("clone project name is invalid");
  }
  return ok();
}

Status validate_bounded_account_clone_metadata(const ClonePreparedFilePayload& payload) {
  // The limit is measured on the serialized JSON, so key names, punctuation and escapes count
  // towards it. A record that cannot be serialized, for instance because its path is not UTF-8,
  // returns that error instead.
  const std::string text = TRY(to_json(payload));
  if (text.size() > kAccountCloneMetadataLimit) return binding_refused("account clone metadata is too large");
  return ok();
}

Status verify_clone_manifest_binding(const TransferSignedPayload& payload, std::string_view clone_request_id,
                                     std::string_view source_account_device_id,
                                     std::string_view target_account_device_id) {
  // A manifest with a version may not repeat any field that belongs inside the encryption; a
  // single one present is enough to refuse it. Any version other than 2 fails before those fields
  // are looked at.
  if (payload.private_metadata_version) {
    if (*payload.private_metadata_version != 2) return binding_refused("private clone metadata version is unsupported");
    if (payload.project_name || payload.archive_name || payload.plaintext_sha256 || payload.source_ide_instance_id ||
        payload.database_artifact) {
      return binding_refused("private clone manifest exposes encrypted metadata");
    }
  } else {
    // Without a version the manifest is the only carrier of these values, so all four must be
    // present and well formed. Each presence test stands before its dereference, and that order
    // has to stay.
    const bool legacy_valid = payload.project_name && is_bounded_clone_text(*payload.project_name, 512) &&
                              payload.archive_name && is_bounded_clone_text(*payload.archive_name, 516) &&
                              payload.plaintext_sha256 && is_lower_hex_digest(*payload.plaintext_sha256) &&
                              payload.source_ide_instance_id &&
                              is_bounded_clone_text(*payload.source_ide_instance_id, 512);
    if (!legacy_valid) return binding_refused("legacy clone manifest metadata is invalid");
    // A legacy clone may come without a database, so only an artifact that is present is checked.
    if (payload.database_artifact) TRY(validate_database_artifact_manifest(*payload.database_artifact));
  }
  if (payload.purpose != "device_clone") return binding_refused("clone manifest purpose is unsupported");
  // From here on both manifest forms follow the same rules. A clone uses its request id as the
  // transfer id too, so both fields must equal the id the caller asked for.
  if (payload.clone_request_id != clone_request_id || payload.transfer_id != clone_request_id) {
    return binding_refused("clone request binding mismatch");
  }
  // The account-level source id and the transfer-level sender id must name the same device; the
  // target and recipient below are paired the same way.
  if (payload.source_account_device_id != source_account_device_id ||
      payload.sender_device_id != source_account_device_id) {
    return binding_refused("clone source device binding mismatch");
  }
  if (payload.target_account_device_id != target_account_device_id ||
      payload.recipient_device_id != target_account_device_id) {
    return binding_refused("clone target device binding mismatch");
  }
  return ok();
}

// Builds the peer from the caller's expected signing key rather than from whatever key the
// manifest brings. The expected key and fingerprint are first checked against each other, then
// against the manifest and the payload, so a peer is returned only when all of them agree.
Result<TrustedPeer> expected_clone_source_peer(std::string_view source_account_device_id,
                                               std::string_view expected_source_signing_public_key,
                                               std::string_view expected_source_transfer_fingerprint,
                                               const std::optional<std::string>& payload_source_transfer_fingerprint,
                                               const TransferManifest& manifest) {
  if (!is_lower_hex_digest(expected_source_signing_public_key)) {
    return binding_refused("expected clone source signing key is invalid");
  }
  // Called only for its failure; the decoded bytes are dropped and the key stays in hex form.
  TRY(decode_fixed_hex(expected_source_signing_public_key, "expected clone source signing key"));
  if (!is_lower_hex_digest(expected_source_transfer_fingerprint)) {
    return binding_refused("expected clone source fingerprint is invalid");
  }
  // The fingerprint is the SHA-256 of the key's hex text, not of the 32 bytes it decodes to.
  // Hashing the decoded bytes would give another value and refuse every matching pair.
  if (sha256_hex(expected_source_signing_public_key) != expected_source_transfer_fingerprint) {
    return binding_refused("expected clone source identity is inconsistent");
  }
  if (manifest.sender_signing_public_key_hex != expected_source_signing_public_key) {
    return binding_refused("clone source signing key mismatch");
  }
  // An absent payload fingerprint compares unequal to any text, so it is refused here as a
  // mismatch.
  if (payload_source_transfer_fingerprint != expected_source_transfer_fingerprint) {
    return binding_refused("clone source fingerprint mismatch");
  }
  TrustedPeer peer;
  peer.device_id = std::string(source_account_device_id);
  // The encryption key does come from the manifest, and its fingerprint is computed from it two
  // lines below; only the signing key is compared with an expected value in this function.
  peer.encryption_public_key = manifest.sender_encryption_public_key;
  peer.signing_public_key_hex = std::string(expected_source_signing_public_key);
  peer.encryption_fingerprint = sha256_hex(manifest.sender_encryption_public_key);
  peer.signing_fingerprint = std::string(expected_source_transfer_fingerprint);
  peer.trusted_at_unix_seconds = unix_timestamp_now();
  return peer;
}

Status verify_clone_fingerprints(const CloneDownloadedPayload& payload, const DeviceIdentityFile& identity) {
  // The source fingerprint is optional here and may be the digest of either the sender's signing
  // key or its encryption key. It is refused only when it matches neither.
  if (payload.source_transfer_fingerprint &&
      *payload.source_transfer_fingerprint != sha256_hex(payload.manifest.sender_signing_public_key_hex) &&
      *payload.source_transfer_fingerprint != sha256_hex(payload.manifest.sender_encryption_public_key)) {
    return binding_refused("clone source fingerprint mismatch");
  }
  if (!payload.target_transfer_fingerprint) return binding_refused("clone target encryption fingerprint is required");
  if (!is_lower_hex_digest(*payload.target_transfer_fingerprint)) {
    return binding_refused("clone target encryption fingerprint is invalid");
  }
  if (*payload.target_transfer_fingerprint != sha256_hex(identity.age_public_key)) {
    return binding_refused("clone target fingerprint mismatch");
  }
  return ok();
}

Status verify_clone_v2_target_encryption_fingerprints(std::string_view expected_target_transfer_fingerprint,
                                                      const std::optional<std::string>& payload_target_fingerprint,
                                                      const DeviceIdentityFile& identity) {
  if (!is_lower_hex_digest(expected_target_transfer_fingerprint)) {
    return binding_refused("expected clone target encryption fingerprint is invalid");
  }
  if (!payload_target_fingerprint) return binding_refused("clone target encryption fingerprint is required");
  if (!is_lower_hex_digest(*payload_target_fingerprint)) return binding_refused("clone target encryption fingerprint is invalid");
  // The expected fingerprint is tied to this device's key first and the payload's to the expected
  // one next, so success means all three are equal. The two messages tell a wrong expectation from
  // a wrong payload.
  if (expected_target_transfer_fingerprint != sha256_hex(identity.age_public_key)) {
    return binding_refused("expected clone target encryption fingerprint mismatch");
  }
  if (*payload_target_fingerprint != expected_target_transfer_fingerprint) {
    return binding_refused("clone target encryption fingerprint mismatch");
  }
  return ok();
}

Status verify_clone_plaintext_digest(const TransferSignedPayload& payload,
                                     const std::optional<std::string>& payload_plaintext_sha256,
                                     std::string_view computed_plaintext_sha256) {
  // In the legacy form the manifest's digest is mandatory, while the one beside it in the payload
  // may be missing but must match when given.
  if (!payload.private_metadata_version) {
    if (!payload.plaintext_sha256 || *payload.plaintext_sha256 != computed_plaintext_sha256 ||
        (payload_plaintext_sha256 && *payload_plaintext_sha256 != computed_plaintext_sha256)) {
      return binding_refused("clone plaintext digest mismatch");
    }
    return ok();
  }
  if (*payload.private_metadata_version != 2) return binding_refused("private clone metadata version is unsupported");
  // For version 2 the computed digest is not compared, as the manifest has none to compare it
  // with; the rule is that the payload must not reveal one either.
  if (payload_plaintext_sha256) return binding_refused("private clone relay metadata exposes plaintext digest");
  return ok();
}

}  // namespace velmora::transfer
