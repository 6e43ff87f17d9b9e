#pragma once
// The device registration claim: the device's own statement, signed with its request-signing
// key, that ties the account e-mail and its descriptive texts to its id and its current
// request-signing public key. The signed bytes are the registration tag, then for each of nine
// fields "\n", its byte length in decimal, ":" and its bytes (an absent app version or device kind
// is the empty field "\n0:"): device id, e-mail, display name, platform, app version, device
// kind, request-signing public key hex, issued-at, nonce. Nothing is written.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "transfer/proofs.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

struct RegistrationClaimFields {
  std::string_view device_id;
  std::string_view normalized_email;
  std::string_view display_name;
  std::string_view platform;
  std::optional<std::string_view> app_version;
  std::optional<std::string_view> device_kind;
  std::string_view request_signing_public_key;
  std::string_view issued_at;
  std::string_view nonce;
};

std::string account_registration_device_signing_bytes(const RegistrationClaimFields& fields);

// Surrounding Unicode white space removed; then not empty, at most `max_characters` Unicode scalar
// values, and no control character (below U+0020, U+007F to U+009F) anywhere in the given text;
// else "{label} is invalid".
Result<std::string> normalize_registration_device_text(std::string_view text, std::size_t max_characters,
                                                       std::string_view label);

// The e-mail must already be normalised (trimmed, lower case, ASCII, no space or control, one
// inner "@", at most 254 bytes): else "normalized account email is invalid". Then the texts
// (display name 160, platform 64, app version and device kind 80 characters), then the identity.
Result<AccountRegistrationDeviceClaim> sign_account_registration_device(std::string_view normalized_email,
                                                                        std::string_view display_name,
                                                                        std::string_view platform,
                                                                        const OptionalStateDir& state_dir,
                                                                        std::optional<std::string_view> app_version,
                                                                        std::optional<std::string_view> device_kind);

}  // namespace velmora::transfer
