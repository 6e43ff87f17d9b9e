/*
 * Carries the user and pending-login records between the service's JSON and plain structs, and
 * answers time questions about a pending login. The pending login is decoded through a field
 * table, the user field by field because it must also remember whether one key was present. The
 * encoders write the same keys back, so a decoded record can be encoded and decoded again, and
 * text() turns the resulting document into a string.
 */
#include "account/account_user.hpp"

#include "account/account_json.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

using decoding::Keyed;

namespace {

// Serves as the field decoder for "fallback_delivery" in the pending-login table below. Both
// members are optional, so an empty object decodes to a value with neither set.
Decoded<AccountPendingLoginFallbackDelivery> decodeFallbackDelivery(const json::Value& value) {
  using R = AccountPendingLoginFallbackDelivery;
  static const auto kTable = decoding::table<R>("AccountPendingLoginFallbackDelivery",
                                                decoding::optional("email", &R::email, decoding::string),
                                                decoding::optional("telegram", &R::telegram, decoding::string));
  return kTable.decode(value);
}

}  // namespace

Decoded<AccountUser> AccountUser::decode(const json::Value& value) {
  // TRY leaves with the error at the first field that fails, so no half-filled user is returned.
  const auto keyed = TRY(Keyed::open(value, "AccountUser"));
  AccountUser user;
  user.id = TRY(keyed.required("id", decoding::string));
  user.email = TRY(keyed.required("email", decoding::string));
  user.firstName = TRY(keyed.optional("first_name", decoding::string));
  user.lastName = TRY(keyed.optional("last_name", decoding::string));
  user.displayName = TRY(keyed.optional("display_name", decoding::string));
  // Asks for the key itself, because keyed.optional reads a missing key and null alike. With null
  // in the JSON this flag is true and the revision absent, and encode writes null again.
  user.supportsProfilePhoto = value.find("profile_photo_revision") != nullptr;
  user.profilePhotoRevision = TRY(keyed.optional("profile_photo_revision", decoding::string));
  return user;
}

Decoded<AccountPendingLogin> AccountPendingLogin::decode(const json::Value& value) {
  using R = AccountPendingLogin;
  // The table is built on the first call and shared by later ones; it holds only keys, member
  // pointers and decoders, nothing of a particular login.
  static const auto kTable = decoding::table<R>(
      "AccountPendingLogin", decoding::required("id", &R::id, decoding::string),
      decoding::required("status", &R::status, decoding::string),
      decoding::optional("secret", &R::secret, decoding::string),
      decoding::required("expires_at", &R::expiresAt, decoding::string),
      decoding::required("poll_after_seconds", &R::pollAfterSeconds, decoding::integer<std::int64_t>),
      decoding::required("available_methods", &R::availableMethods, decoding::stringList),
      decoding::required("fallback_delivery", &R::fallbackDelivery, decodeFallbackDelivery),
      decoding::optional("email_resend_available_at", &R::emailResendAvailableAt, decoding::string),
      decoding::optional("email_resends_remaining", &R::emailResendsRemaining, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

std::optional<AccountInstant> AccountPendingLogin::parseTimestamp(std::string_view text) {
  return parseAccountTimestamp(text);
}

std::optional<AccountInstant> AccountPendingLogin::expiryDate() const { return parseTimestamp(expiresAt); }

// An absent time and one that does not parse both come back as nullopt, so callers cannot tell
// them apart.
std::optional<AccountInstant> AccountPendingLogin::resendAvailableDate() const {
  if (!emailResendAvailableAt) return std::nullopt;
  return parseTimestamp(*emailResendAvailableAt);
}

bool AccountPendingLogin::isUnexpired(AccountInstant now) const {
  const auto expiry = expiryDate();
  // An expiry equal to `now` counts as expired, and so does one that does not parse.
  return expiry && *expiry > now;
}

nlohmann::ordered_json account_json::encode(const AccountUser& user) {
  // Starts from an explicit object, since a default-constructed document is null; the ordered type
  // keeps the keys in the order of assignment.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id;
  out["email"] = user.email;
  if (user.firstName) out["first_name"] = *user.firstName;
  if (user.lastName) out["last_name"] = *user.lastName;
  if (user.displayName) out["display_name"] = *user.displayName;
  // The flag alone decides whether the key appears: a revision set on a user without the flag is
  // not written.
  if (user.supportsProfilePhoto) {
    out["profile_photo_revision"] =
        user.profilePhotoRevision ? nlohmann::ordered_json(*user.profilePhotoRevision) : nlohmann::ordered_json();
  }
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPendingLogin& login) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = login.id;
  out["status"] = login.status;
  // The secret is written out in full, so the encoded document must be guarded as carefully as the
  // record.
  if (login.secret) out["secret"] = *login.secret;
  out["expires_at"] = login.expiresAt;
  out["poll_after_seconds"] = login.pollAfterSeconds;
  out["available_methods"] = login.availableMethods;
  nlohmann::ordered_json delivery = nlohmann::ordered_json::object();
  if (login.fallbackDelivery.email) delivery["email"] = *login.fallbackDelivery.email;
  if (login.fallbackDelivery.telegram) delivery["telegram"] = *login.fallbackDelivery.telegram;
  // Written even when empty, because decode requires this key.
  out["fallback_delivery"] = std::move(delivery);
  if (login.emailResendAvailableAt) out["email_resend_available_at"] = *login.emailResendAvailableAt;
  if (login.emailResendsRemaining) out["email_resends_remaining"] = *login.emailResendsRemaining;
  return out;
}

std::expected<std::string, std::string> account_json::text(const nlohmann::ordered_json& document) {
  try {
    // dump() throws on text that is not valid UTF-8 under its default strict handling; the catch
    // turns that into an error value for the caller.
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace velmora::mac
