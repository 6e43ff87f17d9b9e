#pragma once
// The account service's side of the device proofs, for the tests of the engine and of the app:
// rebuilds each signed text from its parts, as the service does, and verifies the Ed25519
// signature with OpenSSL. It uses none of the engine's signing code: the request tag is written
// out here, the other tags come from the header the service shares.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::testing::proof_verifier {

std::string request_text(std::string_view device_id, std::string_view method, std::string_view path_and_query,
                         std::string_view body_sha256, std::string_view timestamp, std::string_view nonce);
std::string session_text(std::string_view device_id, std::string_view issued_at, std::string_view nonce);
std::string password_text(std::string_view device_id, std::string_view normalized_email, std::string_view issued_at,
                          std::string_view nonce);

struct RegistrationFields {
  std::string device_id;
  std::string normalized_email;
  std::string display_name;
  std::string platform;
  std::optional<std::string> app_version;
  std::optional<std::string> device_kind;
  std::string request_signing_public_key;
  std::string issued_at;
  std::string nonce;
};
std::string registration_bytes(const RegistrationFields& fields);

// Whether `signature_hex` (128 hex digits) signs `message` with the Ed25519 key `public_key_hex`.
bool verify(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace velmora::testing::proof_verifier
