#pragma once
// The passkey (WebAuthn) messages the app exchanges with the account service: the requests for
// registration and sign-in options, the options that come back (the WebAuthn options object
// carried as free JSON), the finished credentials the app sends back, and the list and deletion
// of an account's passkeys; with the JSON value they carry, unpadded base64url and the passkey
// model error. Plain values; the texts of records that hold secrets never show them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AccountPasskeyModelError { invalidOptions, invalidBase64URL };
std::string description(AccountPasskeyModelError error);

// A JSON value of any kind, carried unchanged. Objects compare as maps (key order plays no part).
class AccountPasskeyJSONValue {
 public:
  using Object = std::vector<std::pair<std::string, AccountPasskeyJSONValue>>;  // sorted by key, keys unique
  using Array = std::vector<AccountPasskeyJSONValue>;

  AccountPasskeyJSONValue() = default;  // null
  static AccountPasskeyJSONValue string(std::string text);
  static AccountPasskeyJSONValue number(double value);
  static AccountPasskeyJSONValue boolean(bool value);
  static AccountPasskeyJSONValue object(Object members);  // sorted here; a repeated key keeps its last value
  static AccountPasskeyJSONValue array(Array items);

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  const double* numberValue() const { return std::get_if<double>(&value_); }
  const bool* boolValue() const { return std::get_if<bool>(&value_); }
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  const Object* objectValue() const { return std::get_if<Object>(&value_); }
  // The member under `key` of an object; nothing for a missing key or another kind.
  const AccountPasskeyJSONValue* operator[](std::string_view key) const;

  bool operator==(const AccountPasskeyJSONValue&) const = default;

  // Null, a Boolean, a number, text, an array, an object: whatever the JSON value is.
  static AccountPasskeyJSONValue decode(const json::Value& value);
  // Compact JSON text (a whole number within 2^53 is written without a fraction).
  std::string encodedJSON() const;

 private:
  std::variant<std::monostate, std::string, double, bool, Object, Array> value_;
};

namespace AccountPasskeyBase64URL {
// Standard base64 with "-" for "+", "_" for "/" and no "=".
std::string encode(std::string_view bytes);
// Trimmed of white space, "-" and "_" mapped back, padded with "=" and decoded strictly; any other
// character, or a length that leaves a remainder of one, is `invalidBase64URL`. "" is no bytes.
std::expected<std::string, AccountPasskeyModelError> decode(std::string_view text);
}  // namespace AccountPasskeyBase64URL

struct AccountPasskeyRegistrationOptionsRequest {
  std::optional<std::string> displayName = {};
  std::string currentPassword;
  bool operator==(const AccountPasskeyRegistrationOptionsRequest&) const = default;
  std::string description() const;
};

struct AccountPasskeyDeleteRequest {
  std::string currentPassword;
  bool operator==(const AccountPasskeyDeleteRequest&) const = default;
  std::string description() const;
};

struct AccountPasskeyRegistrationOptionsResponse {
  std::string challengeID;
  AccountPasskeyJSONValue publicKey;
  std::string expiresAt;
  bool operator==(const AccountPasskeyRegistrationOptionsResponse&) const = default;
  std::string description() const;
  static Decoded<AccountPasskeyRegistrationOptionsResponse> decode(const json::Value& value);
};

struct AccountPasskeyLoginOptionsRequest {
  std::string email;
  bool operator==(const AccountPasskeyLoginOptionsRequest&) const = default;
};

struct AccountPasskeyLoginOptionsResponse {
  std::string challengeID;
  AccountPasskeyJSONValue publicKey;
  std::optional<AccountPasskeyJSONValue> mediation = {};
  std::string expiresAt;
  bool operator==(const AccountPasskeyLoginOptionsResponse&) const = default;
  std::string description() const;
  static Decoded<AccountPasskeyLoginOptionsResponse> decode(const json::Value& value);
};

struct AccountPasskeyRegistrationCredential {
  struct Response {
    std::string attestationObject;
    std::string clientDataJSON;
    std::optional<std::vector<std::string>> transports = {};
    bool operator==(const Response&) const = default;
  };
  std::string id;
  std::string rawID;
  std::string type;
  Response response;
  AccountPasskeyJSONValue extensions;
  bool operator==(const AccountPasskeyRegistrationCredential&) const = default;

  // From the platform's creation result: both identifiers the base64url credential id, the type
  // "public-key", the two byte values in base64url and empty extensions.
  static AccountPasskeyRegistrationCredential fromPlatform(std::string_view credentialID,
                                                           std::string_view attestationObject,
                                                           std::string_view clientDataJSON,
                                                           std::optional<std::vector<std::string>> transports = {});
  // The values an error text built from the service's reply must never show.
  std::vector<std::string> redactionSecrets() const;
  std::string description() const;
};

struct AccountPasskeyAssertionCredential {
  struct Response {
    std::string authenticatorData;
    std::string clientDataJSON;
    std::string signature;
    std::optional<std::string> userHandle = {};
    bool operator==(const Response&) const = default;
  };
  std::string id;
  std::string rawID;
  std::string type;
  Response response;
  AccountPasskeyJSONValue extensions;
  bool operator==(const AccountPasskeyAssertionCredential&) const = default;

  static AccountPasskeyAssertionCredential fromPlatform(std::string_view credentialID,
                                                        std::string_view authenticatorData,
                                                        std::string_view clientDataJSON, std::string_view signature,
                                                        std::optional<std::string> userID = {});
  // Id, raw id, authenticator data, client data, signature and the user handle ("" without one).
  std::vector<std::string> redactionSecrets() const;
  std::string description() const;
};

struct AccountPasskeyRegistrationCompleteRequest {
  std::string challengeID;
  std::optional<std::string> displayName = {};
  AccountPasskeyRegistrationCredential credential;
  bool operator==(const AccountPasskeyRegistrationCompleteRequest&) const = default;
};

struct AccountPasskeyLoginCompleteRequest {
  std::string challengeID;
  AccountPasskeyAssertionCredential credential;
  bool operator==(const AccountPasskeyLoginCompleteRequest&) const = default;
};

struct AccountPasskeyCredentialSummary {
  std::string id;
  std::optional<std::string> displayName = {};
  std::string relyingPartyID;
  std::string createdAt;
  std::optional<std::string> lastUsedAt = {};
  std::optional<bool> backupEligible = {};
  std::optional<bool> backupState = {};
  bool operator==(const AccountPasskeyCredentialSummary&) const = default;
  static Decoded<AccountPasskeyCredentialSummary> decode(const json::Value& value);
};

struct AccountPasskeyListResponse {
  std::vector<AccountPasskeyCredentialSummary> passkeys;
  bool operator==(const AccountPasskeyListResponse&) const = default;
  static Decoded<AccountPasskeyListResponse> decode(const json::Value& value);
};

struct AccountPasskeyDeleteResponse {
  bool accepted = false;
  bool operator==(const AccountPasskeyDeleteResponse&) const = default;
  static Decoded<AccountPasskeyDeleteResponse> decode(const json::Value& value);
};

}  // namespace velmora::mac
