/*
 * Builds and signs the claim a device makes about itself when an account is registered. The
 * signing function first checks the e-mail and the descriptive texts, then loads the identity and
 * proves its key pair, and only then fills in the time and nonce. The byte layout is built by a
 * separate function from views of the finished claim, so the signature is computed last and covers
 * the same values that are returned.
 */
#include "transfer/registration_claim.hpp"

#include <algorithm>

#include "text/text.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/primitives.hpp"
#include "transfer/proof_tags.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {
namespace {

Status validate_normalized_email(std::string_view email) {
  const std::string normalized = text::ascii_lower(text::trim(email));
  // Allows bytes 0x21 to 0x7e, which also catches a space inside the address that trimming leaves
  // alone.
  const bool plain = std::all_of(normalized.begin(), normalized.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
  const auto at = normalized.find('@');
  // "a@" fails because the sign is the last byte, "a@b@c" because a second one follows. Empty
  // input fails for having none.
  const bool one_inner_at = at != std::string::npos && at != 0 && at + 1 != normalized.size() &&
                            normalized.find('@', at + 1) == std::string::npos;
  if (normalized.size() > 254 || normalized != email || !plain || !one_inner_at) {
    return VelmoraError::message("normalized account email is invalid");
  }
  return ok();
}

}  // namespace

std::string account_registration_device_signing_bytes(const RegistrationClaimFields& fields) {
  // The length prefixes count bytes, not characters, and fix where each field ends: "linux" adds
  // "\n5:linux" and "é" adds "\n2:é". The order of the list is the signed order.
  std::string out(kAccountRegistrationDeviceTag);
  for (const std::string_view field :
       {fields.device_id, fields.normalized_email, fields.display_name, fields.platform,
        fields.app_version.value_or(std::string_view()), fields.device_kind.value_or(std::string_view()),
        fields.request_signing_public_key, fields.issued_at, fields.nonce}) {
    out += '\n';
    out += std::to_string(field.size());
    out += ':';
    out += field;
  }
  return out;
}

Result<std::string> normalize_registration_device_text(std::string_view text, std::size_t max_characters,
                                                       std::string_view label) {
  const VelmoraError invalid = VelmoraError::message(std::string(label) + " is invalid");
  // This runs before trimming, so a leading tab is an error although trimming could remove it. It
  // also ensures that the counting loop below sees only valid UTF-8.
  if (!text::is_valid_utf8(text) || text::has_control_or_invalid(text)) return invalid;
  const std::string_view trimmed = text::trim(text);
  std::size_t characters = 0;
  char32_t scalar = 0;
  // decode_one returns the bytes used, so "é1" takes 3 bytes but counts as 2 characters. The limit
  // itself is allowed: 160 passes, 161 fails.
  for (std::size_t at = 0; at < trimmed.size(); ++characters) at += text::decode_one(trimmed.substr(at), &scalar);
  if (trimmed.empty() || characters > max_characters) return invalid;
  return std::string(trimmed);
}

Result<AccountRegistrationDeviceClaim> sign_account_registration_device(std::string_view normalized_email,
                                                                        std::string_view display_name,
                                                                        std::string_view platform,
                                                                        const OptionalStateDir& state_dir,
                                                                        std::optional<std::string_view> app_version,
                                                                        std::optional<std::string_view> device_kind) {
  TRY(validate_normalized_email(normalized_email));
  AccountRegistrationDeviceClaim claim;
  claim.display_name = TRY(normalize_registration_device_text(display_name, 160, "registration device display name"));
  claim.platform = TRY(normalize_registration_device_text(platform, 64, "registration device platform"));
  // An option that is given but blank is an error, not the same as absent. An empty field in the
  // signed bytes therefore means the option was not given.
  if (app_version) {
    claim.app_version = TRY(normalize_registration_device_text(*app_version, 80, "registration device app version"));
  }
  if (device_kind) {
    claim.device_kind = TRY(normalize_registration_device_text(*device_kind, 80, "registration device kind"));
  }
  const std::filesystem::path dir = TRY(resolve_state_dir(state_dir));
  TRY(ensure_state_dir(dir));
  const DeviceIdentityFile identity = TRY(load_device_identity(dir));
  claim.device_id = TRY(validate_account_device_session_id(identity.device_id));
  // The decoded bytes are dropped; the call is there so that malformed hex is reported under this
  // label before the pair is compared.
  TRY(decode_fixed_hex(identity.request_signing_public_key_hex, "device request signing public key"));
  const crypto::Ed25519Key key = TRY(validated_device_request_signing_key(identity));
  claim.request_signing_public_key = identity.request_signing_public_key_hex;
  claim.issued_at = TRY(current_rfc3339_timestamp());
  claim.nonce = TRY(random_nonce());
  // The trimmed texts from the claim are signed, not the arguments, so record and signature agree.
  // The e-mail is signed but not returned in the claim, so the receiver must supply it.
  const std::string bytes = account_registration_device_signing_bytes(
      {claim.device_id, normalized_email, claim.display_name, claim.platform,
       claim.app_version ? std::optional<std::string_view>(*claim.app_version) : std::nullopt,
       claim.device_kind ? std::optional<std::string_view>(*claim.device_kind) : std::nullopt,
       claim.request_signing_public_key, claim.issued_at, claim.nonce});
  claim.signature = ed25519_signature_hex(key, bytes);
  return claim;
}

}  // namespace velmora::transfer
