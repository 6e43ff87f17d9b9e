#pragma once
// Moving an identity whose request-signing pair is its device signing pair (the legacy form) to a
// distinct request-signing key, in three resumable steps the app drives around one account-service
// call: begin makes a new key current and keeps the old one as previous; the rotation request
// (POST /v1/account/devices/{id}/request-signing-key-rotation) is signed with the previous key;
// finish drops the previous key once the service acknowledged the new public key. Begin and
// finish hold the identity lock from load to save; the signer only while loading.
//
// States, from the identity: not required (no previous key, distinct pairs), legacy (no previous
// key, the same pair), pending (a consistent previous pair: its secret derives its public half,
// which is the device signing key and not the current request-signing key), corrupt (one previous
// half, or an inconsistent pair: "device request key rotation state is corrupt").

#include <optional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/proofs.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

struct PreviousRequestSigningKey {
  crypto::Ed25519Key key;
  std::string public_key_hex;
};

// Absent without a previous key; the corrupt error (or the decoder's message) for a bad one.
Result<std::optional<PreviousRequestSigningKey>> validated_previous_device_request_signing_key(
    const DeviceIdentityFile& identity);

AccountDeviceRequestKeyRotationState account_device_request_key_rotation_state(
    const DeviceIdentityFile& identity, bool rotation_required, std::optional<std::string> previous_public_key);

Result<AccountDeviceRequestKeyRotationState> begin_account_device_request_key_rotation(const OptionalStateDir& state_dir);

// "account device request key rotation path is invalid" unless the request is exactly POST to
// this device's rotation path, without query or fragment.
Status validate_account_device_key_rotation_request(std::string_view method, std::string_view path_and_query,
                                                    std::string_view device_id);

// "account device request key rotation is not pending" without a previous key.
Result<AccountDeviceRequestProof> sign_account_device_key_rotation(std::string_view method,
                                                                   std::string_view path_and_query,
                                                                   std::string_view body_sha256,
                                                                   const OptionalStateDir& state_dir);

// "request key rotation acknowledgement does not match the local device identity" unless the
// device id and the key text are the identity's own (byte for byte).
Result<AccountDeviceRequestKeyRotationState> finish_account_device_request_key_rotation(
    std::string_view device_id, std::string_view request_signing_public_key, const OptionalStateDir& state_dir);

}  // namespace velmora::transfer
