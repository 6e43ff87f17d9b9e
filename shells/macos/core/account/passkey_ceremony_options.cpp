/*
 * Turns the free `publicKey` value into typed registration and sign-in options, or into the first
 * error met. Each `make` first looks up its required texts and rejects absent or blank ones, then
 * decodes the base64url fields, then reads the credential list and the user verification
 * preference. The helpers return `std::expected`, so a failure deep in a credential list reaches
 * the caller unchanged and no partly filled options get out.
 */
#include "account/passkey_ceremony_options.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Error = AccountPasskeyModelError;
template <class T>
using Result = std::expected<T, Error>;

// A null object gives null, so callers can chain a lookup through a missing parent: without "rp",
// the "id" under it is simply null too. The returned pointer refers into the JSON value, which
// must outlive it.
const std::string* textMember(const AccountPasskeyJSONValue* object, std::string_view key) {
  if (!object) return nullptr;
  const auto* member = (*object)[key];
  return member ? member->stringValue() : nullptr;
}

bool blank(const std::string& text) { return text::trim(text).empty(); }

// Decoded bytes that must not be empty.
Result<std::string> decodedBytes(const std::string& text) {
  // The decoder's own error is passed on; only a text that decodes to zero bytes becomes
  // `invalidOptions`.
  auto decoded = AccountPasskeyBase64URL::decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->empty()) return std::unexpected(Error::invalidOptions);
  return decoded;
}

// One bad entry fails the whole list, so a caller never works with a list that silently lost a
// credential.
Result<std::vector<AccountPasskeyCredentialDescriptor>> descriptors(const AccountPasskeyJSONValue::Array& items) {
  std::vector<AccountPasskeyCredentialDescriptor> out;
  for (const auto& item : items) {
    const auto* id = textMember(&item, "id");
    if (!id || blank(*id)) return std::unexpected(Error::invalidOptions);
    auto bytes = decodedBytes(*id);
    if (!bytes) return std::unexpected(bytes.error());
    AccountPasskeyCredentialDescriptor descriptor{std::move(*bytes)};
    // Transports are optional detail: a missing or non-array member leaves the list empty, and
    // entries that are not texts are skipped, so ["usb", 7] keeps only "usb".
    if (const auto* transports = item["transports"]; transports && transports->arrayValue()) {
      for (const auto& transport : *transports->arrayValue())
        if (const auto* text = transport.stringValue()) descriptor.transports.push_back(*text);
    }
    // Without a text here the descriptor keeps its default, "public-key".
    if (const auto* type = textMember(&item, "type")) descriptor.type = *type;
    out.push_back(std::move(descriptor));
  }
  return out;
}

// A missing preference is `preferred`; a present one must be one of the three raw values.
Result<AccountPasskeyUserVerificationPreference> preference(const AccountPasskeyJSONValue* member) {
  if (!member) return AccountPasskeyUserVerificationPreference::preferred;
  const auto* text = member->stringValue();
  // A member that is present but not a text, such as a number, ends as `invalidOptions` and does
  // not fall back to `preferred`.
  const auto parsed = text ? accountPasskeyUserVerificationPreference(*text) : std::nullopt;
  if (!parsed) return std::unexpected(Error::invalidOptions);
  return *parsed;
}

}  // namespace

std::optional<AccountPasskeyUserVerificationPreference> accountPasskeyUserVerificationPreference(
    const std::string& rawValue) {
  // The match is case-sensitive: "Required" gives nullopt, which `preference` turns into an error.
  if (rawValue == "required") return AccountPasskeyUserVerificationPreference::required;
  if (rawValue == "preferred") return AccountPasskeyUserVerificationPreference::preferred;
  if (rawValue == "discouraged") return AccountPasskeyUserVerificationPreference::discouraged;
  return std::nullopt;
}

Result<AccountPasskeyCreationOptions> AccountPasskeyCreationOptions::make(const AccountPasskeyJSONValue& publicKey) {
  const auto* rp = publicKey["rp"];
  const auto* user = publicKey["user"];
  const auto* rpID = textMember(rp, "id");
  const auto* name = textMember(user, "name");
  const auto* userID = textMember(user, "id");
  const auto* challenge = textMember(&publicKey, "challenge");
  if (!rpID || !name || !userID || !challenge) return std::unexpected(Error::invalidOptions);
  if (blank(*rpID) || blank(*name) || blank(*userID) || blank(*challenge)) return std::unexpected(Error::invalidOptions);
  auto userBytes = AccountPasskeyBase64URL::decode(*userID);
  if (!userBytes) return std::unexpected(userBytes.error());
  auto challengeBytes = AccountPasskeyBase64URL::decode(*challenge);
  if (!challengeBytes) return std::unexpected(challengeBytes.error());
  if (userBytes->empty() || challengeBytes->empty()) return std::unexpected(Error::invalidOptions);
  // The initialisers follow the field order of the struct. Most of these fields are strings, so
  // reordering them there would swap values without a compile error.
  AccountPasskeyCreationOptions options{*rpID, *name, std::nullopt, std::move(*userBytes), std::move(*challengeBytes)};
  if (const auto* displayName = textMember(user, "displayName")) options.userDisplayName = *displayName;
  // No exclusion list, or one that is not an array, means nothing is excluded; a real array must
  // be valid throughout.
  if (const auto* excluded = publicKey["excludeCredentials"]; excluded && excluded->arrayValue()) {
    auto list = descriptors(*excluded->arrayValue());
    if (!list) return std::unexpected(list.error());
    options.excludedCredentials = std::move(*list);
  }
  const auto* selection = publicKey["authenticatorSelection"];
  // A missing or non-object selection is treated like a missing preference.
  auto verification = preference(selection && selection->objectValue() ? (*selection)["userVerification"] : nullptr);
  if (!verification) return std::unexpected(verification.error());
  options.userVerificationPreference = *verification;
  return options;
}

Result<AccountPasskeyRequestOptions> AccountPasskeyRequestOptions::make(const AccountPasskeyJSONValue& publicKey) {
  const auto* rpID = textMember(&publicKey, "rpId");
  const auto* challenge = textMember(&publicKey, "challenge");
  const auto* allowed = publicKey["allowCredentials"];
  // Unlike the exclusion list of a registration, this list is required. The array check must come
  // first, because the lines below dereference `arrayValue()`.
  if (!rpID || !challenge || !allowed || !allowed->arrayValue()) return std::unexpected(Error::invalidOptions);
  if (blank(*rpID) || blank(*challenge)) return std::unexpected(Error::invalidOptions);
  // Sign-in always names the credentials the account may use.
  if (allowed->arrayValue()->empty()) return std::unexpected(Error::invalidOptions);
  auto challengeBytes = decodedBytes(*challenge);
  if (!challengeBytes) return std::unexpected(challengeBytes.error());
  auto list = descriptors(*allowed->arrayValue());
  if (!list) return std::unexpected(list.error());
  auto verification = preference(publicKey["userVerification"]);
  if (!verification) return std::unexpected(verification.error());
  return AccountPasskeyRequestOptions{*rpID, std::move(*challengeBytes), std::move(*list), *verification};
}

}  // namespace velmora::mac
