#pragma once
// The stateless building blocks of device identity, peer trust, proofs and transfers: hex
// digests and decoding, random tokens, the device id rule, manifest signing and verification,
// the public description of an identity, and the transfer server URL rule. Pure (the token reads
// the operating system's random source); any thread. Failures are message errors.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// The value when it is exactly 64 of "0"-"9", "a"-"f"; else "{label} is invalid".
Result<std::string> validate_lowercase_sha256(std::string_view value, std::string_view label);

// `length` characters drawn uniformly from A-Z, a-z, 0-9: each from the top six bits of a 32-bit
// random number, 62 and 63 drawn again.
Result<std::string> random_token(std::size_t length);

// Hex of either case as exactly 32 bytes: "invalid {field}: {reason}" when it is not hex (the
// decoder's reason), "invalid {field}: expected 32 bytes, got {n}" for another length.
Result<crypto::SecretString> decode_fixed_hex(std::string_view text, std::string_view field);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"; else "device id contains unsupported
// characters: {text}".
Result<std::string> validate_device_id(std::string_view text);

// The Ed25519 signature (128 lower-case hex) over the payload's compact JSON, by the key whose
// seed `signing_secret_key_hex` holds ("signing secret key" in the decoder's messages).
Result<std::string> sign_payload(const TransferSignedPayload& payload, std::string_view signing_secret_key_hex);

// Verifies the manifest's signature with the peer's stored signing key (never the key the
// manifest carries), over the payload written again: "invalid peer signing public key: …",
// "invalid peer signing key: {reason}", "invalid manifest signature: {reason}", "manifest
// signature verification failed: {reason}".
Status verify_manifest_signature(const TransferManifest& manifest, const TrustedPeer& peer);

struct InitDeviceResponse {
  std::string device_id;
  std::string state_dir;
  std::string encryption_public_key;
  std::string signing_public_key_hex;
  std::string request_signing_public_key_hex;
  std::string encryption_fingerprint;
  std::string signing_fingerprint;
  std::string pairing_code;
};

// The identity's public description: its keys, the fingerprints of their texts and the pairing
// code. The identity is consumed.
InitDeviceResponse device_response(DeviceIdentityFile identity, std::string state_dir);

// The normalised base URL ("scheme://host[:port]", no trailing "/"): https, or http on a loopback
// host ("localhost", 127.0.0.0/8, ::1); no path, user, password, query or fragment. Refusals:
// "transfer server URL is invalid", "transfer server URL must use HTTPS outside loopback".
Result<std::string> validated_transfer_server_url(std::string_view text);

}  // namespace velmora::transfer
