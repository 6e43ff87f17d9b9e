#pragma once
// The pairing code of a device's public identity: the first 80 bits of SHA-256 over the pairing
// tag, the device id, the encryption public key text and the signing public key hex (joined by
// line feeds), as 16 Crockford Base32 characters in four groups: "XXXX-XXXX-XXXX-XXXX". Pure.

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

std::string device_pairing_code(std::string_view device_id, std::string_view encryption_public_key,
                                std::string_view signing_public_key_hex);

// The entered code, white space trimmed, must equal the peer's code exactly (case and dashes
// count): else "peer pairing code mismatch".
Status validate_peer_pairing_code(const DevicePublicInfo& peer, std::string_view entered);

}  // namespace velmora::transfer
