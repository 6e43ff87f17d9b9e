#pragma once
// The service's WebAuthn options (the free `publicKey` object) typed and checked before a platform
// passkey ceremony starts: what a registration must create and what a sign-in may use. Only the
// members a ceremony needs are read; anything malformed ends it with an `AccountPasskeyModelError`.
// Texts are kept as sent (trimmed only for the checks and before decoding). Pure; any thread.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/passkey_records.hpp"

namespace velmora::mac {

enum class AccountPasskeyUserVerificationPreference { required, preferred, discouraged };
// Exactly "required", "preferred" or "discouraged".
std::optional<AccountPasskeyUserVerificationPreference> accountPasskeyUserVerificationPreference(
    const std::string& rawValue);

struct AccountPasskeyCredentialDescriptor {
  std::string id;  // bytes, never empty
  std::string type = "public-key";
  std::vector<std::string> transports = {};
  bool operator==(const AccountPasskeyCredentialDescriptor&) const = default;
};

struct AccountPasskeyCreationOptions {
  std::string relyingPartyID;
  std::string userName;
  std::optional<std::string> userDisplayName = {};
  std::string userID;     // bytes
  std::string challenge;  // bytes
  std::vector<AccountPasskeyCredentialDescriptor> excludedCredentials = {};
  AccountPasskeyUserVerificationPreference userVerificationPreference = AccountPasskeyUserVerificationPreference::preferred;
  bool operator==(const AccountPasskeyCreationOptions&) const = default;

  static std::expected<AccountPasskeyCreationOptions, AccountPasskeyModelError> make(
      const AccountPasskeyJSONValue& publicKey);
};

struct AccountPasskeyRequestOptions {
  std::string relyingPartyID;
  std::string challenge;  // bytes
  std::vector<AccountPasskeyCredentialDescriptor> allowedCredentials;  // never empty
  AccountPasskeyUserVerificationPreference userVerificationPreference = AccountPasskeyUserVerificationPreference::preferred;
  bool operator==(const AccountPasskeyRequestOptions&) const = default;

  static std::expected<AccountPasskeyRequestOptions, AccountPasskeyModelError> make(
      const AccountPasskeyJSONValue& publicKey);
};

}  // namespace velmora::mac
