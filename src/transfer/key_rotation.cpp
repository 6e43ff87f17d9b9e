/*
 * Replaces a request-signing key that is the same as the device signing key, keeping both old and
 * new on disk until the change is acknowledged. The previous-key fields of the stored identity are
 * the only record of progress: begin fills them, the signer needs them, and finish clears them.
 * Each step loads the identity afresh and validates it before acting, so the steps can run in
 * separate processes. Begin and finish can be repeated, because each recognises work already done
 * and returns the matching state without saving again.
 */
#include "transfer/key_rotation.hpp"

#include "crypto/primitives.hpp"
#include "text/hex.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {
namespace {

VelmoraError corrupt_rotation() { return VelmoraError::message("device request key rotation state is corrupt"); }

// The identity of a held identity lock; none is the missing-file error.
Result<DeviceIdentityFile> load_locked(const std::filesystem::path& dir, const TransferStateLock& lock) {
  auto identity = TRY(load_device_identity_if_present_unlocked(dir, lock));
  // Rotation works on an existing identity, so an absent file is an error here, whereas
  // init_device answers it by creating one.
  if (!identity) return VelmoraError::MissingFile{dir / std::string(kDeviceIdentityFileName)};
  return std::move(*identity);
}

}  // namespace

Result<std::optional<PreviousRequestSigningKey>> validated_previous_device_request_signing_key(
    const DeviceIdentityFile& identity) {
  const auto& secret = identity.previous_request_signing_secret_key_hex;
  const auto& public_hex = identity.previous_request_signing_public_key_hex;
  // Both halves absent is the normal state with no rotation pending; exactly one present can only
  // be a damaged record.
  if (!secret && !public_hex) return std::optional<PreviousRequestSigningKey>();
  if (!secret || !public_hex) return corrupt_rotation();
  const crypto::SecretString seed = TRY(decode_fixed_hex(secret->view(), "previous device request signing secret key"));
  const crypto::SecretString public_key = TRY(decode_fixed_hex(*public_hex, "previous device request signing public key"));
  crypto::Ed25519Key key(seed.view());
  const auto derived = key.public_key();
  // Three rules make a previous pair consistent. The secret must derive the stored public key,
  // compared as raw bytes. That key must be the device signing key, because begin starts a
  // rotation only when the two are equal. It must also differ from the current request key, or
  // nothing would have been rotated.
  if (!crypto::constant_time_equal(std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size()),
                                   public_key.view()) ||
      *public_hex != identity.signing_public_key_hex || *public_hex == identity.request_signing_public_key_hex) {
    return corrupt_rotation();
  }
  return std::optional<PreviousRequestSigningKey>(PreviousRequestSigningKey{std::move(key), *public_hex});
}

AccountDeviceRequestKeyRotationState account_device_request_key_rotation_state(
    const DeviceIdentityFile& identity, bool rotation_required, std::optional<std::string> previous_public_key) {
  // The current key is read from `identity`, so callers that change the identity must do so before
  // building the state.
  return {identity.device_id, rotation_required, std::move(previous_public_key), identity.request_signing_public_key_hex};
}

Result<AccountDeviceRequestKeyRotationState> begin_account_device_request_key_rotation(const OptionalStateDir& state_dir) {
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(dir, kDeviceIdentityLock));
  DeviceIdentityFile identity = TRY(load_locked(dir, lock));
  TRY(validate_account_device_session_id(identity.device_id));
  // The current pair must be sound before it is copied to the previous fields; otherwise a broken
  // key would be carried into the rotation.
  TRY(validated_device_request_signing_key(identity));
  const auto previous = TRY(validated_previous_device_request_signing_key(identity));
  // A pending rotation is reported as it stands. Drawing another key here would make an
  // acknowledgement of the first new key fail in finish.
  if (previous) return account_device_request_key_rotation_state(identity, true, previous->public_key_hex);
  // Distinct keys and no previous pair mean there is nothing to rotate, so the stored file is left
  // untouched.
  if (identity.request_signing_public_key_hex != identity.signing_public_key_hex) {
    return account_device_request_key_rotation_state(identity, false, std::nullopt);
  }
  const crypto::SecretString seed = TRY(crypto::random_secret(32));
  const std::string new_public = ed25519_public_hex(seed.view());
  // An equal key would save an identity that validated_previous_device_request_signing_key then
  // rejects as corrupt.
  if (new_public == identity.request_signing_public_key_hex) {
    return VelmoraError::message("failed to generate a distinct device request signing key");
  }
  // The old pair is copied before the current fields are overwritten; in the reverse order its
  // secret would be lost and the rotation request could not be signed.
  identity.previous_request_signing_secret_key_hex = identity.request_signing_secret_key_hex;
  identity.previous_request_signing_public_key_hex = identity.request_signing_public_key_hex;
  identity.request_signing_secret_key_hex = crypto::SecretString(text::to_lower_hex(seed.view()));
  identity.request_signing_public_key_hex = new_public;
  // The new public key is returned only after the save succeeds, so the caller does not announce a
  // key whose secret was not stored.
  TRY(save_device_identity_unlocked(dir, lock, identity));
  return account_device_request_key_rotation_state(identity, true, identity.previous_request_signing_public_key_hex);
}

Status validate_account_device_key_rotation_request(std::string_view method, std::string_view path_and_query,
                                                    std::string_view device_id) {
  // The id goes in as it is, without percent-encoding, so the signer validates it first. For id
  // "d1" the only accepted path is "/v1/account/devices/d1/request-signing-key-rotation"; a
  // trailing slash fails.
  const std::string expected = "/v1/account/devices/" + std::string(device_id) + "/request-signing-key-rotation";
  if (method != "POST" || path_and_query != expected) {
    return VelmoraError::message("account device request key rotation path is invalid");
  }
  return ok();
}

Result<AccountDeviceRequestProof> sign_account_device_key_rotation(std::string_view method,
                                                                   std::string_view path_and_query,
                                                                   std::string_view body_sha256,
                                                                   const OptionalStateDir& state_dir) {
  // The arguments that need no identity are checked before the state directory is resolved or
  // created.
  TRY(validate_request_method(method));
  TRY(validate_request_body_sha256(body_sha256));
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  const DeviceIdentityFile identity = TRY(load_device_identity(dir));
  TRY(validate_account_device_session_id(identity.device_id));
  TRY(validate_account_device_key_rotation_request(method, path_and_query, identity.device_id));
  const auto previous = TRY(validated_previous_device_request_signing_key(identity));
  if (!previous) return VelmoraError::message("account device request key rotation is not pending");
  // The id, timestamp and nonce are set first because the signature covers them; the proof must
  // carry exactly the values that were signed. A retry gets its own nonce and timestamp, so proofs
  // are made per request.
  AccountDeviceRequestProof proof;
  proof.device_id = identity.device_id;
  proof.timestamp = TRY(current_rfc3339_timestamp());
  proof.nonce = TRY(random_nonce());
  // The previous key signs here, although the new one is already the current key in the identity.
  proof.signature = ed25519_signature_hex(
      previous->key, account_device_request_signing_bytes(proof.device_id, method, path_and_query, body_sha256,
                                                                  proof.timestamp, proof.nonce));
  return proof;
}

Result<AccountDeviceRequestKeyRotationState> finish_account_device_request_key_rotation(
    std::string_view device_id, std::string_view request_signing_public_key, const OptionalStateDir& state_dir) {
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(dir, kDeviceIdentityLock));
  DeviceIdentityFile identity = TRY(load_locked(dir, lock));
  TRY(validate_account_device_session_id(identity.device_id));
  TRY(validate_account_device_session_id(device_id));
  // The decoded bytes are discarded: this only rejects a malformed key with its own message before
  // the text comparison below.
  TRY(decode_fixed_hex(request_signing_public_key, "acknowledged device request signing public key"));
  TRY(validated_device_request_signing_key(identity));
  if (device_id != identity.device_id || request_signing_public_key != identity.request_signing_public_key_hex) {
    return VelmoraError::message("request key rotation acknowledgement does not match the local device identity");
  }
  // A repeated acknowledgement finds no previous key, skips the save and returns the same state as
  // the first.
  if (TRY(validated_previous_device_request_signing_key(identity))) {
    // Both halves go together, since a single remaining half would be read as corrupt.
    identity.previous_request_signing_secret_key_hex.reset();
    identity.previous_request_signing_public_key_hex.reset();
    TRY(save_device_identity_unlocked(dir, lock, identity));
  }
  return account_device_request_key_rotation_state(identity, false, std::nullopt);
}

}  // namespace velmora::transfer
