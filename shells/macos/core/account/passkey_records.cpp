/*
 * Converts the passkey messages between JSON and typed records in both directions. Server replies
 * go through the static decode functions, which yield a record or a DecodingError, while the
 * account_json::encode overloads build the request bodies, the outer ones calling the inner ones
 * for the credential and its extensions. JSON without a fixed shape, such as the publicKey
 * options, travels as AccountPasskeyJSONValue, whose sorted objects make equality independent of
 * the key order received. Raw platform bytes become base64url text in the two fromPlatform
 * functions, so the writers only copy finished strings. Nothing is kept between calls except the
 * constant decoding tables.
 */
#include "account/passkey_records.hpp"

#include <algorithm>
#include <cmath>

#include "account/account_json.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string description(AccountPasskeyModelError error) {
  // Every value other than invalidOptions gets the payload text, so a new enumerator would
  // silently read as a bad payload until it has its own case here.
  return error == AccountPasskeyModelError::invalidOptions ? "Passkey options from the server were invalid."
                                                           : "Passkey payload from the server was invalid.";
}

AccountPasskeyJSONValue AccountPasskeyJSONValue::string(std::string text) {
  AccountPasskeyJSONValue v;
  v.value_ = std::move(text);
  return v;
}

AccountPasskeyJSONValue AccountPasskeyJSONValue::number(double value) {
  AccountPasskeyJSONValue v;
  v.value_ = value;
  return v;
}

AccountPasskeyJSONValue AccountPasskeyJSONValue::boolean(bool value) {
  AccountPasskeyJSONValue v;
  // The variant picks its alternative by exact type, so a bool lands in the bool slot and not in
  // the double one.
  v.value_ = value;
  return v;
}

// Builds the sorted, unique-key form that Object promises by inserting the members one at a time.
// The defaulted equality compares the vectors position by position and relies on this order. For
// {b:1, a:2, b:3}, b goes in first, a is placed before it, and the second b overwrites the 1,
// giving {a:2, b:3}.
AccountPasskeyJSONValue AccountPasskeyJSONValue::object(Object members) {
  Object sorted;
  for (auto& member : members) {
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), member.first,
                                     [](const auto& entry, const std::string& key) { return entry.first < key; });
    // lower_bound returns the first key not less than the new one, so a duplicate can only sit
    // exactly at this position; the end check has to come before the dereference.
    if (at != sorted.end() && at->first == member.first) {
      at->second = std::move(member.second);
    } else {
      sorted.insert(at, std::move(member));
    }
  }
  AccountPasskeyJSONValue v;
  v.value_ = std::move(sorted);
  return v;
}

AccountPasskeyJSONValue AccountPasskeyJSONValue::array(Array items) {
  AccountPasskeyJSONValue v;
  v.value_ = std::move(items);
  return v;
}

// Scans the members in order and returns a pointer into this value, so the result is valid only
// while this value lives and is not changed. A stored JSON null comes back as a non-null pointer
// to a null value, which keeps it apart from a missing key.
const AccountPasskeyJSONValue* AccountPasskeyJSONValue::operator[](std::string_view key) const {
  const Object* members = objectValue();
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Recurses through arrays and objects, copying as it goes. Signed, unsigned and floating numbers
// all end up as double, so 1 and 1.0 compare equal afterwards.
AccountPasskeyJSONValue AccountPasskeyJSONValue::decode(const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::null:
      return {};
    case Kind::boolean:
      return boolean(value.boolean());
    case Kind::signed_integer:
      return number(static_cast<double>(value.signed_integer()));
    case Kind::unsigned_integer:
      return number(static_cast<double>(value.unsigned_integer()));
    case Kind::floating:
      return number(value.floating());
    case Kind::string:
      return string(value.string());
    case Kind::array: {
      Array items;
      for (const json::Value& item : value.items()) items.push_back(decode(item));
      return array(std::move(items));
    }
    case Kind::object: {
      Object members;
      for (const json::Member& member : value.members()) members.emplace_back(member.key, decode(member.value));
      // Going through object() rather than storing the members directly is what sorts them and
      // settles repeated keys at each level of nesting.
      return object(std::move(members));
    }
  }
  return {};
}

std::string AccountPasskeyJSONValue::encodedJSON() const {
  // If the text step gives no result, the caller gets the valid JSON text null instead of an
  // error, so a failure cannot be told from a real null here.
  return account_json::text(account_json::encode(*this)).value_or("null");
}

std::string AccountPasskeyBase64URL::encode(std::string_view bytes) { return text::base64url_encode(bytes); }

// Rewrites the text into padded standard base64 and hands it to the ordinary decoder. For example
// "-_8" becomes "+/8", then "+/8=" after padding, and decodes to the two bytes FB FF.
std::expected<std::string, AccountPasskeyModelError> AccountPasskeyBase64URL::decode(std::string_view text) {
  std::string standard(text::trim(text));
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // One character left over carries only 6 bits, too few for a byte, so a length such as 5 is
  // refused. The test must come before the padding loop, which would otherwise fill it up to a
  // multiple of four.
  if (standard.size() % 4 == 1) return std::unexpected(AccountPasskeyModelError::invalidBase64URL);
  while (standard.size() % 4 != 0) standard += '=';
  // Empty or all-blank input is a success with no bytes, settled here without asking the decoder.
  if (standard.empty()) return std::string();
  auto bytes = text::base64_decode(standard);
  if (!bytes) return std::unexpected(AccountPasskeyModelError::invalidBase64URL);
  return std::move(*bytes);
}

std::string AccountPasskeyRegistrationOptionsRequest::description() const {
  // The display name is printed as it is, with "nil" when absent; the password is replaced by a
  // fixed marker, so not even its length shows.
  return "AccountPasskeyRegistrationOptionsRequest(displayName: " + displayName.value_or("nil") +
         ", currentPassword: [redacted])";
}

std::string AccountPasskeyDeleteRequest::description() const {
  return "AccountPasskeyDeleteRequest(currentPassword: [redacted])";
}

std::string AccountPasskeyRegistrationOptionsResponse::description() const {
  // Only the expiry text is taken from the record; the challenge id and the options are fixed
  // markers whatever they hold.
  return "AccountPasskeyRegistrationOptionsResponse(challengeID: [redacted], publicKey: [redacted], expiresAt: " +
         expiresAt + ")";
}

std::string AccountPasskeyLoginOptionsResponse::description() const {
  return "AccountPasskeyLoginOptionsResponse(challengeID: [redacted], publicKey: [redacted], expiresAt: " +
         expiresAt + ")";
}

namespace {

using decoding::Keyed;

// A required carried value: present (a JSON null is the null value), any kind.
Decoded<AccountPasskeyJSONValue> requiredJSONValue(const json::Value& record, std::string_view key) {
  // Tests only for absence, so {"public_key": null} is accepted while {} is an error that names
  // the key. Both callers run Keyed::open on the record before they get here.
  const json::Value* member = record.find(key);
  if (member == nullptr) return std::unexpected(DecodingError{"key not found: `" + std::string(key) + "`"});
  return AccountPasskeyJSONValue::decode(*member);
}

// Wraps a conversion that has no failure result in the Decoded type, so that it can serve as a
// field decoder for keyed.optional.
Decoded<AccountPasskeyJSONValue> anyValue(const json::Value& value) { return AccountPasskeyJSONValue::decode(value); }

}  // namespace

Decoded<AccountPasskeyRegistrationOptionsResponse> AccountPasskeyRegistrationOptionsResponse::decode(
    const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountPasskeyRegistrationOptionsResponse"));
  auto challenge = TRY(keyed.required("challenge_id", decoding::string));
  auto publicKey = TRY(requiredJSONValue(value, "public_key"));
  auto expires = TRY(keyed.required("expires_at", decoding::string));
  // The initializer is positional and must follow the declaration order in the struct. Challenge
  // and expiry are both strings, so swapping them would still compile.
  return AccountPasskeyRegistrationOptionsResponse{std::move(challenge), std::move(publicKey), std::move(expires)};
}

Decoded<AccountPasskeyLoginOptionsResponse> AccountPasskeyLoginOptionsResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountPasskeyLoginOptionsResponse"));
  auto challenge = TRY(keyed.required("challenge_id", decoding::string));
  auto publicKey = TRY(requiredJSONValue(value, "public_key"));
  // Taken as any JSON kind, so text and an object are both carried along; code that uses it has to
  // check the kind itself.
  auto mediation = TRY(keyed.optional("mediation", anyValue));
  auto expires = TRY(keyed.required("expires_at", decoding::string));
  return AccountPasskeyLoginOptionsResponse{std::move(challenge), std::move(publicKey), std::move(mediation),
                                            std::move(expires)};
}

// Takes raw bytes, not text that is already encoded: encoding a second time would give the server
// a different identifier.
AccountPasskeyRegistrationCredential AccountPasskeyRegistrationCredential::fromPlatform(
    std::string_view credentialID, std::string_view attestationObject, std::string_view clientDataJSON,
    std::optional<std::vector<std::string>> transports) {
  const std::string id = AccountPasskeyBase64URL::encode(credentialID);
  // Filled by position, id before rawID and attestation object before client data; these are all
  // strings, so the compiler would not notice a swap. The extensions are an empty object because a
  // default-constructed value would be written as null instead of {}.
  return {id,
          id,
          "public-key",
          {AccountPasskeyBase64URL::encode(attestationObject), AccountPasskeyBase64URL::encode(clientDataJSON),
           std::move(transports)},
          AccountPasskeyJSONValue::object({})};
}

std::vector<std::string> AccountPasskeyRegistrationCredential::redactionSecrets() const {
  // Lists the base64url forms held in the record, since those are the strings that go out in the
  // request. The type and the transports are left out.
  return {id, rawID, response.attestationObject, response.clientDataJSON};
}

std::string AccountPasskeyRegistrationCredential::description() const {
  return "AccountPasskeyRegistrationCredential(id: [redacted], rawID: [redacted], response: [redacted])";
}

// Encodes the raw bytes of a sign-in result in the same way as the registration counterpart, with
// one identifier string used for both id and rawID.
AccountPasskeyAssertionCredential AccountPasskeyAssertionCredential::fromPlatform(std::string_view credentialID,
                                                                                std::string_view authenticatorData,
                                                                                std::string_view clientDataJSON,
                                                                                std::string_view signature,
                                                                                std::optional<std::string> userID) {
  const std::string id = AccountPasskeyBase64URL::encode(credentialID);
  std::optional<std::string> userHandle;
  // Tests whether a user id is present, not whether it has content. Without one the handle stays
  // unset and the writer leaves "userHandle" out of the JSON.
  if (userID) userHandle = AccountPasskeyBase64URL::encode(*userID);
  return {id,
          id,
          "public-key",
          {AccountPasskeyBase64URL::encode(authenticatorData), AccountPasskeyBase64URL::encode(clientDataJSON),
           AccountPasskeyBase64URL::encode(signature), std::move(userHandle)},
          AccountPasskeyJSONValue::object({})};
}

std::vector<std::string> AccountPasskeyAssertionCredential::redactionSecrets() const {
  // The list has six entries in every case. Code that searches a text for them must expect the
  // last to be empty, as an empty string matches at any position.
  return {id,
          rawID,
          response.authenticatorData,
          response.clientDataJSON,
          response.signature,
          response.userHandle.value_or("")};
}

std::string AccountPasskeyAssertionCredential::description() const {
  return "AccountPasskeyAssertionCredential(id: [redacted], rawID: [redacted], response: [redacted])";
}

Decoded<AccountPasskeyCredentialSummary> AccountPasskeyCredentialSummary::decode(const json::Value& value) {
  using R = AccountPasskeyCredentialSummary;
  // Built once, on the first call, and reused after that; C++ makes this initialization
  // thread-safe. Each row ties a JSON key to a member, and the optional rows match the
  // std::optional members, so changing one side means changing the other.
  static const auto kTable =
      decoding::table<R>("AccountPasskeyCredentialSummary", decoding::required("id", &R::id, decoding::string),
                         decoding::optional("display_name", &R::displayName, decoding::string),
                         decoding::required("rp_id", &R::relyingPartyID, decoding::string),
                         decoding::required("created_at", &R::createdAt, decoding::string),
                         decoding::optional("last_used_at", &R::lastUsedAt, decoding::string),
                         decoding::optional("backup_eligible", &R::backupEligible, decoding::boolean),
                         decoding::optional("backup_state", &R::backupState, decoding::boolean));
  return kTable.decode(value);
}

Decoded<AccountPasskeyListResponse> AccountPasskeyListResponse::decode(const json::Value& value) {
  using R = AccountPasskeyListResponse;
  // Each list element is decoded by the summary's own decode function, so its key names and
  // required fields are defined only there.
  static const auto kTable = decoding::table<R>(
      "AccountPasskeyListResponse",
      decoding::required("passkeys", &R::passkeys, decoding::listOf(AccountPasskeyCredentialSummary::decode)));
  return kTable.decode(value);
}

Decoded<AccountPasskeyDeleteResponse> AccountPasskeyDeleteResponse::decode(const json::Value& value) {
  using R = AccountPasskeyDeleteResponse;
  // Because the key is required, a reply without it is a decoding error and does not pass for the
  // struct's default of false.
  static const auto kTable = decoding::table<R>("AccountPasskeyDeleteResponse",
                                                decoding::required("accepted", &R::accepted, decoding::boolean));
  return kTable.decode(value);
}

// Writers.

nlohmann::ordered_json account_json::encode(const AccountPasskeyJSONValue& value) {
  if (value.isNull()) return nullptr;
  if (const auto* text = value.stringValue()) return *text;
  if (const auto* flag = value.boolValue()) return *flag;
  if (const auto* number = value.numberValue()) {
    // Whole numbers up to 2^53 in size are written as integers, so 3.0 gives 3 while 2.5 stays
    // 2.5. The bound also keeps the cast within the range of int64_t, outside which it would be
    // undefined.
    if (std::isfinite(*number) && std::trunc(*number) == *number && std::fabs(*number) <= 9007199254740992.0) {
      return static_cast<std::int64_t>(*number);
    }
    return *number;
  }
  if (const auto* items = value.arrayValue()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : *items) out.push_back(encode(item));
    return out;
  }
  auto out = nlohmann::ordered_json::object();
  // The dereference relies on the tests above having ruled out the other five alternatives; a new
  // one needs its own test before this point. Members arrive sorted and ordered_json keeps
  // insertion order, so the output is sorted too.
  for (const auto& [key, member] : *value.objectValue()) out[key] = encode(member);
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyRegistrationOptionsRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An absent name leaves the key out altogether instead of sending null.
  if (request.displayName) out["display_name"] = *request.displayName;
  out["current_password"] = request.currentPassword;
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyDeleteRequest& request) {
  // The inner pair begins with a string, which is what makes nlohmann build an object here and not
  // an array.
  return {{"current_password", request.currentPassword}};
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyLoginOptionsRequest& request) {
  return {{"email", request.email}};
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyRegistrationCredential& credential) {
  nlohmann::ordered_json response = nlohmann::ordered_json::object();
  response["attestationObject"] = credential.response.attestationObject;
  response["clientDataJSON"] = credential.response.clientDataJSON;
  // Transports that are unset leave the key out, whereas an empty list is still written as [].
  if (credential.response.transports) response["transports"] = *credential.response.transports;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = credential.id;
  // These names are camel case, unlike the snake_case keys of the enclosing request, and differ
  // from the C++ spelling: rawID is written as "rawId".
  out["rawId"] = credential.rawID;
  out["type"] = credential.type;
  out["response"] = std::move(response);
  out["extensions"] = encode(credential.extensions);
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyAssertionCredential& credential) {
  nlohmann::ordered_json response = nlohmann::ordered_json::object();
  response["authenticatorData"] = credential.response.authenticatorData;
  response["clientDataJSON"] = credential.response.clientDataJSON;
  response["signature"] = credential.response.signature;
  if (credential.response.userHandle) response["userHandle"] = *credential.response.userHandle;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = credential.id;
  out["rawId"] = credential.rawID;
  out["type"] = credential.type;
  out["response"] = std::move(response);
  out["extensions"] = encode(credential.extensions);
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyRegistrationCompleteRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["challenge_id"] = request.challengeID;
  if (request.displayName) out["display_name"] = *request.displayName;
  // Overload resolution picks the registration writer here and the assertion writer in the login
  // request below, so the member's type decides the shape of the credential.
  out["credential"] = encode(request.credential);
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountPasskeyLoginCompleteRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["challenge_id"] = request.challengeID;
  out["credential"] = encode(request.credential);
  return out;
}

}  // namespace velmora::mac
