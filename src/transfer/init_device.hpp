#pragma once
// `transfer init-device`: gives the state directory its device identity once (an age X25519
// pair, an Ed25519 signing pair, a distinct Ed25519 request-signing pair, a 48-character relay
// credential) or reports the one it has; `force` replaces it. Under the identity lock from load
// to save. No network.

#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/primitives.hpp"
#include "transfer/proofs.hpp"

namespace velmora::transfer {

// A new identity's device id is the trimmed `device_id` (the device id rule, else "device id
// contains unsupported characters: {trimmed}") or "device-" and 10 random letters and digits. A
// stored identity is reused unless `force`; in the app's own state directory it must pass
// validate_account_clone_device_identity. A stored identity that cannot be loaded fails, with
// `force` too.
Result<InitDeviceResponse> init_device(const OptionalStateDir& state_dir, std::optional<std::string_view> device_id,
                                       bool force);

// What the app's own identity must be: a canonical lower-case UUID device id, an age identity
// whose recipient is the stored encryption key, four Ed25519 hex texts of 64 lower-case
// characters whose pairs match, and a relay credential of 48 letters and digits. Every failure
// is "account device identity is invalid".
Status validate_account_clone_device_identity(const DeviceIdentityFile& identity);

// The eight lines `transfer init-device` prints.
std::string init_device_lines(const InitDeviceResponse& response);

}  // namespace velmora::transfer
