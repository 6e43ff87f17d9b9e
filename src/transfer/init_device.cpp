/*
 * Creates, stores and reports the device identity of a state directory. Key material flows one
 * way: random seeds become hex texts in a DeviceIdentityFile, the file is saved, and what the
 * caller gets is a response built from it. The load, the choice between reuse and replacement, and
 * the save run under one lock, so two processes cannot both find no identity and store different
 * ones. A reused identity in an account clone directory must first pass the strict validator; the
 * printing function only formats a finished response.
 */
#include "transfer/init_device.hpp"

#include <algorithm>

#include "crypto/age.hpp"
#include "crypto/primitives.hpp"
#include "paths/display.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/secret_access.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {
namespace {

// A fresh Ed25519 pair as lower-case hex: the seed and its public key.
Result<std::pair<crypto::SecretString, std::string>> new_signing_pair() {
  // The 32 random bytes become 64 hex characters for storage; the public half is derived from the
  // raw bytes, not from their hex text.
  const crypto::SecretString seed = TRY(crypto::random_secret(32));
  return std::pair(crypto::SecretString(text::to_lower_hex(seed.view())), ed25519_public_hex(seed.view()));
}

Result<DeviceIdentityFile> new_identity(std::optional<std::string_view> device_id) {
  DeviceIdentityFile identity;
  if (device_id) {
    identity.device_id = TRY(validate_device_id(text::trim(*device_id)));
  } else {
    // The random form is 17 characters: "device-" and 10 more.
    identity.device_id = "device-" + TRY(random_token(10));
  }
  const crypto::age::Identity age = TRY(crypto::age::Identity::generate());
  identity.age_public_key = age.recipient().text();
  auto signing = TRY(new_signing_pair());
  identity.signing_secret_key_hex = std::move(signing.first);
  identity.signing_public_key_hex = std::move(signing.second);
  // A second, independent seed keeps request signing apart from device signing; with equal public
  // keys, begin_account_device_request_key_rotation would treat the identity as one to rotate.
  auto request = TRY(new_signing_pair());
  identity.request_signing_secret_key_hex = std::move(request.first);
  identity.request_signing_public_key_hex = std::move(request.second);
  identity.created_at_unix_seconds = unix_timestamp_now();
  identity.age_secret_key = age.text();
  identity.auth_token = crypto::SecretString(TRY(random_token(48)));
  return identity;
}

}  // namespace

Status validate_account_clone_device_identity(const DeviceIdentityFile& identity) {
  const VelmoraError invalid = VelmoraError::message("account device identity is invalid");
  if (!validate_account_device_session_id(identity.device_id)) return invalid;
  const auto age = crypto::age::Identity::parse(identity.age_secret_key.view());
  // Recomputing the recipient from the secret catches a public key that was stored for another
  // secret.
  if (!age || age->recipient().text() != identity.age_public_key) return invalid;
  for (const std::string_view hex : {identity.signing_secret_key_hex.view(), std::string_view(identity.signing_public_key_hex),
                                     identity.request_signing_secret_key_hex.view(),
                                     std::string_view(identity.request_signing_public_key_hex)}) {
    if (hex.size() != 64 || !text::is_lower_hex(hex)) return invalid;
  }
  if (!validated_device_signing_key(identity) || !validated_device_request_signing_key(identity)) return invalid;
  // The length matches what new_identity asks of random_token. Explicit ASCII ranges keep the
  // result independent of the locale.
  const std::string_view token = identity.auth_token.view();
  if (token.size() != 48 || !std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      })) {
    return invalid;
  }
  return ok();
}

Result<InitDeviceResponse> init_device(const OptionalStateDir& state_dir, std::optional<std::string_view> device_id,
                                       bool force) {
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(dir, kDeviceIdentityLock));
  // The load comes before `force` is looked at, because a replacement still needs the stored
  // secret_reference.
  auto stored = TRY(load_device_identity_if_present_unlocked(dir, lock));
  if (!stored || force) {
    DeviceIdentityFile identity = TRY(new_identity(device_id));
    // Only secret_reference survives a replacement. Without a `device_id` argument the device id
    // changes too, since new_identity draws a random one.
    if (stored) identity.secret_reference = stored->secret_reference;
    TRY(save_device_identity_unlocked(dir, lock, identity));
    return device_response(std::move(identity), paths::display(dir));
  }
  if (is_account_clone_transfer_state_dir(dir)) TRY(validate_account_clone_device_identity(*stored));
  return device_response(std::move(*stored), paths::display(dir));
}

std::string init_device_lines(const InitDeviceResponse& response) {
  std::string out;
  // The pairs hold references into `response`, so no value is copied. The order here is the
  // printed order, and the last line ends with a line feed too.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"device_id", response.device_id},
        {"state_dir", response.state_dir},
        {"encryption_public_key", response.encryption_public_key},
        {"signing_public_key_hex", response.signing_public_key_hex},
        {"request_signing_public_key_hex", response.request_signing_public_key_hex},
        {"encryption_fingerprint", response.encryption_fingerprint},
        {"signing_fingerprint", response.signing_fingerprint},
        {"pairing_code", response.pairing_code}}) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace velmora::transfer
