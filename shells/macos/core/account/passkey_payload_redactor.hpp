#pragma once
// Scrubs passkey ceremony material (challenges, credential identifiers, client and authenticator
// data, signatures, user handles, public keys, credential lists) out of a message before it is
// shown or logged. A message that is a JSON object or array loses the values of those keys at any
// depth and comes back compact with its keys sorted; then, in any text, a quoted value of such a
// key and a value written after the bare key with ":" or "=" become "[redacted]". Pure; any thread.

#include <array>
#include <string>
#include <string_view>

namespace velmora::mac::PasskeyPayloadRedactor {

inline constexpr std::array<std::string_view, 26> redactedKeys = {
    "challenge",         "rawId",
    "raw_id",            "credential_id",
    "credentialId",      "credential_id_hash",
    "credential_id_encrypted", "cred_id",
    "credential",        "clientDataJSON",
    "client_data_json",  "authenticatorData",
    "authenticator_data", "signature",
    "attestationObject", "attestation_object",
    "userHandle",        "user_handle",
    "public_key",        "publicKey",
    "allowCredentials",  "allow_credentials",
    "excludeCredentials", "exclude_credentials",
    "webauthn_passkey_json", "ceremony_state_json"};

// A key in lower case without "_" and "-": the form in which keys are compared with the list.
std::string normalizedKey(std::string_view key);

std::string redactedMessage(std::string_view message);

}  // namespace velmora::mac::PasskeyPayloadRedactor
