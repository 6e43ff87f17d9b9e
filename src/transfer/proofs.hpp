#pragma once
// Device proofs: the Ed25519 signatures by the device's request-signing key that bind a request
// (method, path with query, the body's SHA-256) or a sign-in to this device. Each signing text is
// lines joined by "\n" with no final line feed, opened by a domain tag (proof_tags.hpp):
//   request (7 lines): tag, device id, method, path and query, body SHA-256, timestamp, nonce
//   session (4 lines): tag, device id, issued-at, nonce
//   password sign-in (5 lines): tag, device id, normalised e-mail, issued-at, nonce
// The timestamp is the RFC 3339 UTC time of signing, the nonce 32 random bytes as lower-case hex.
//
// Every signer creates a missing state directory (0700), loads the identity (its lock only for
// the read), and writes nothing. Failures are message errors, checked in the order of each
// function: "account device request method is invalid", "account device request path is
// invalid", "telegram device request path is invalid", "request body SHA-256 is invalid",
// "normalized account email is invalid", "account device id must be a canonical lowercase UUID",
// "device request signing identity keypair does not match", and those of the state directory and
// the identity store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "crypto/secret.hpp"
#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

using OptionalStateDir = std::optional<std::filesystem::path>;

// Account-service requests: "POST" to "/v1/auth/password-recovery-requests" or
// "/v1/auth/registration-continuations/status", or any method of 3 to 10 upper-case letters to a
// path of 12 to 4,096 bytes under "/v1/account/" without "#" or control bytes that is not a
// device's request-signing-key rotation path.
Result<AccountDeviceRequestProof> sign_account_device_request(std::string_view method, std::string_view path_and_query,
                                                              std::string_view body_sha256,
                                                              const OptionalStateDir& state_dir);
// Telegram relay requests: GET, DELETE and POST to the relay's binding, action, session and event
// routes only.
Result<AccountDeviceRequestProof> sign_telegram_device_request(std::string_view method, std::string_view path_and_query,
                                                               std::string_view body_sha256,
                                                               const OptionalStateDir& state_dir);
// "POST /v1/events/notifications" and "POST /v1/events/telegram" for the notification channels.
Result<AccountDeviceRequestProof> sign_notification_relay_request(const OptionalStateDir& state_dir,
                                                                  std::string_view body_sha256);
Result<AccountDeviceRequestProof> sign_telegram_notification_request(const OptionalStateDir& state_dir,
                                                                     std::string_view body_sha256);
// The common signer: no checks of the method, path or digest of its own.
Result<AccountDeviceRequestProof> sign_validated_account_device_request(const OptionalStateDir& state_dir,
                                                                        std::string_view method,
                                                                        std::string_view path_and_query,
                                                                        std::string_view body_sha256);

std::string account_device_request_signing_bytes(std::string_view device_id, std::string_view method,
                                                 std::string_view path_and_query, std::string_view body_sha256,
                                                 std::string_view timestamp, std::string_view nonce);

Result<AccountDeviceSessionProof> sign_account_device_session(const OptionalStateDir& state_dir);
Result<AccountDeviceSessionProof> sign_password_login_device(std::string_view normalized_email,
                                                             const OptionalStateDir& state_dir);

// The method rule (3 to 10 of "A"-"Z") and the digest rule (64 of "0"-"9", "a"-"f").
Status validate_request_method(std::string_view method);
Status validate_request_body_sha256(std::string_view body_sha256);

// The device id rule, then the canonical lower-case UUID rule.
Result<std::string> validate_account_device_session_id(std::string_view device_id);

// The Ed25519 key of the request-signing (or the device signing) pair, once its secret half is
// proved to derive its public half ("device request signing identity keypair does not match",
// "device signing identity keypair does not match").
Result<crypto::Ed25519Key> validated_device_request_signing_key(const DeviceIdentityFile& identity);
Result<crypto::Ed25519Key> validated_device_signing_key(const DeviceIdentityFile& identity);

// A seed's public half, and a key's signature, as lower-case hex.
std::string ed25519_public_hex(std::string_view seed);
std::string ed25519_signature_hex(const crypto::Ed25519Key& key, std::string_view message);
// 32 random bytes as 64 lower-case hex digits.
Result<std::string> random_nonce();

}  // namespace velmora::transfer
