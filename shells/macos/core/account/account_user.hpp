#pragma once
// The signed-in user as the account service describes it, what the app keeps of a signed-in
// session's user, and a sign-in that the service holds until it is approved (a pending login).
// Plain values with the service's JSON keys; decoding ignores keys a record does not list, reads
// a missing optional key and null alike as absent, and fails on a missing, null or mistyped
// required key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_timestamps.hpp"
#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct AccountUser {
  std::string id;
  std::string email;
  std::optional<std::string> firstName = {};
  std::optional<std::string> lastName = {};
  std::optional<std::string> displayName = {};
  // Absent or blank: no photo.
  std::optional<std::string> profilePhotoRevision = {};
  // True when the service's user object has the key "profile_photo_revision" at all (its value a
  // string or null); such a user is written with the key again, null for an absent revision.
  bool supportsProfilePhoto = false;
  bool operator==(const AccountUser&) const = default;

  static Decoded<AccountUser> decode(const json::Value& value);
};

// The signed-in account as the app keeps it; no wire form.
struct AccountProfile {
  std::string serverURL;
  AccountUser user;
  // The absolute end of the session: the refresh expiry when the session has one, else the
  // access token's.
  std::string sessionExpiresAt;
  bool operator==(const AccountProfile&) const = default;
};

struct AccountPendingLoginFallbackDelivery {
  std::optional<std::string> email = {};
  std::optional<std::string> telegram = {};
  bool operator==(const AccountPendingLoginFallbackDelivery&) const = default;
};

struct AccountPendingLogin {
  std::string id;
  std::string status;  // the service's word, passed through
  // Presented with `id` by every later call on this pending login; a secret to redact.
  std::optional<std::string> secret = {};
  std::string expiresAt;
  std::int64_t pollAfterSeconds = 0;
  std::vector<std::string> availableMethods;  // "email", "passkey", or others passed through
  AccountPendingLoginFallbackDelivery fallbackDelivery;
  std::optional<std::string> emailResendAvailableAt = {};
  std::optional<std::int64_t> emailResendsRemaining = {};
  bool operator==(const AccountPendingLogin&) const = default;

  static Decoded<AccountPendingLogin> decode(const json::Value& value);

  // The account timestamp rule: fractional seconds first, then without; nothing else.
  static std::optional<AccountInstant> parseTimestamp(std::string_view text);
  std::optional<AccountInstant> expiryDate() const;
  std::optional<AccountInstant> resendAvailableDate() const;
  // True only when the expiry parses and is strictly later than `now`.
  bool isUnexpired(AccountInstant now) const;
};

}  // namespace velmora::mac
