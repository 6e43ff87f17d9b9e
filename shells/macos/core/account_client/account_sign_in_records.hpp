/*
 * Plain value types carry sign-in, recovery and registration data: request structs hold the fields
 * to send, and response structs are built from parsed JSON by their static `decode`. A pending
 * login is known by an id and a secret, which its status, resend and decision requests carry again
 * and which can be attached to a login request. Registration follows the same pattern: an accepted
 * reply may hold a continuation, whose id and secret fill the later status request. Where a step
 * can end in more than one way, a result struct wraps a variant, so the caller has to branch on
 * the type it holds.
 */
#pragma once
// The wire records of password sign-in with its pending logins, password recovery, and
// registration with its continuation. Request records' texts never show a password, secret or
// code. Replies decode by the account JSON rules; their contract checks (`matchesContract`,
// `isValid`) are separate and applied by the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_auth_state.hpp"
#include "account/account_timestamps.hpp"
#include "account/account_user.hpp"
#include "account/legal_records.hpp"
#include "account_client/account_session_records.hpp"
#include "private_state/device_proof_records.hpp"

namespace velmora::mac {

// Password sign-in and pending logins.

struct AccountPendingLoginContinuation {
  std::string pendingLoginID;
  std::string pendingLoginSecret;
  bool operator==(const AccountPendingLoginContinuation&) const = default;
  std::string description() const;
};

struct AccountLoginRequest {
  std::string email;  // sent as given
  std::string password;
  // Both optionals default to empty, so a login can be built from an email and a password alone.
  std::optional<AccountLoginDeviceProof> deviceProof = {};
  std::optional<AccountPendingLoginContinuation> pendingLoginContinuation = {};
  bool operator==(const AccountLoginRequest&) const = default;
  std::string description() const;
};

struct AccountPendingLoginResponse {
  std::string status;
  AccountPendingLogin pendingLogin;
  static Decoded<AccountPendingLoginResponse> decode(const json::Value& value);
};

struct AccountPendingLoginStatusRequest {
  std::string pendingLoginID;
  std::string pendingLoginSecret;
};

struct AccountPendingLoginEmailResendRequest {
  std::string pendingLoginID;
  std::string pendingLoginSecret;
  std::string description() const;
};

struct AccountPendingLoginEmailDecisionRequest {
  std::string pendingLoginID;
  std::string pendingLoginSecret;
  std::string confirmationCode;
  std::string decision;  // "approve" or "deny", passed unchanged
};

struct AccountPendingLoginDecisionResponse {
  // Starts false, so a record built without a reply does not read as accepted.
  bool accepted = false;
  std::string status;
  bool operator==(const AccountPendingLoginDecisionResponse&) const = default;
  static Decoded<AccountPendingLoginDecisionResponse> decode(const json::Value& value);
};

struct AccountPendingLoginDecisionResult {
  // Holds one alternative at a time: the full auth response when the decision ends in a sign-in,
  // otherwise just the acknowledgement. Access by index depends on this order.
  std::variant<AccountAuthResponse, AccountPendingLoginDecisionResponse> value;  // authenticated, decided
  bool operator==(const AccountPendingLoginDecisionResult&) const = default;
};

struct AccountPendingLoginEmailResendResponse {
  bool accepted = false;
  // Both times are kept as text; this record declares no parser for them, unlike the registration
  // continuation.
  std::string expiresAt;
  std::optional<std::string> resendAvailableAt = {};
  std::int64_t emailResendsRemaining = 0;
  bool operator==(const AccountPendingLoginEmailResendResponse&) const = default;
  static Decoded<AccountPendingLoginEmailResendResponse> decode(const json::Value& value);
};

namespace AccountPendingLoginEmailCode {
// Codes stay text because leading zeros count: "012345" is a valid code, but as a number it would
// shrink to five digits.
inline constexpr std::size_t length = 6;
// Exactly six ASCII digits (not trimmed).
bool isValid(std::string_view code);
}  // namespace AccountPendingLoginEmailCode

// Password recovery.

struct AccountPasswordRecoveryRequest {
  std::string email;
  // A fixed text that hides the address too, whereas the activation resend request below shows its
  // email.
  std::string description() const { return "AccountPasswordRecoveryRequest(email: [redacted])"; }
};

struct AccountPasswordRecoveryRequestResponse {
  bool accepted = false;
  std::string message;
  bool operator==(const AccountPasswordRecoveryRequestResponse&) const = default;
  static Decoded<AccountPasswordRecoveryRequestResponse> decode(const json::Value& value);
};

struct AccountPasswordRecoveryCompletionRequest {
  std::string requestID;
  std::string confirmationCode;
  std::string newPassword;
  // Written out by hand, not derived from the members, so a new field has to be added here,
  // redacted if it is sensitive.
  std::string description() const {
    return "AccountPasswordRecoveryCompletionRequest(requestID: [redacted], confirmationCode: [redacted], "
           "newPassword: [redacted])";
  }
};

struct AccountPasswordRecoveryCompletionResponse {
  bool completed = false;
  std::string message;
  bool operator==(const AccountPasswordRecoveryCompletionResponse&) const = default;
  static Decoded<AccountPasswordRecoveryCompletionResponse> decode(const json::Value& value);
};

// Registration.

struct AccountRegisterRequest {
  std::string email;
  std::string password;
  // An empty optional and an empty string are different values here, and the defaulted equality
  // tells them apart.
  std::optional<std::string> firstName = {};
  std::optional<std::string> lastName = {};
  std::optional<std::string> displayName = {};
  std::optional<AccountRegistrationDeviceClaim> device = {};
  // Not optional, unlike the device claim: a request carries an acknowledgement even if the caller
  // sets none, and then it is a default-built one.
  AccountLegalAcknowledgement legal = {};
  bool operator==(const AccountRegisterRequest&) const = default;
  std::string description() const;
};

struct AccountRegistrationContinuation {
  std::string id;
  // A well-formed secret is 98 characters long: the 34-character prefix and the 64 digits.
  std::string secret;
  std::string expiresAt;
  // The default of 0 lies outside the accepted range of 1 to 30, so a continuation built without a
  // wait does not pass `isValid`.
  std::int64_t pollAfterSeconds = 0;
  bool operator==(const AccountRegistrationContinuation&) const = default;

  // A canonical lower-case UUID id, a well-formed secret, a parsable expiry (not compared with
  // the time) and a wait of 1 to 30 seconds.
  bool isValid() const;
  // The product's prefix "velmora_registration_continuation_" and 64 lower-case hexadecimal digits.
  static bool isValidSecret(std::string_view secret);
  // Gives an empty optional for text that cannot be parsed, so check the result before using the
  // instant.
  static std::optional<AccountInstant> parseTimestamp(std::string_view text);
  std::string description() const;
  static Decoded<AccountRegistrationContinuation> decode(const json::Value& value);
};

struct AccountRegistrationAcceptedResponse {
  // The sentence is conditional, so a reply that carries it does not tell whether the address
  // could be registered.
  inline static const std::string expectedMessage = "If this email can be registered, an activation link will be sent.";
  bool accepted = false;
  std::string message;
  // May be empty even in an accepted reply, so check it before building a status request from its
  // id and secret.
  std::optional<AccountRegistrationContinuation> continuation = {};
  bool operator==(const AccountRegistrationAcceptedResponse&) const = default;
  bool matchesContract() const;
  static Decoded<AccountRegistrationAcceptedResponse> decode(const json::Value& value);
};

struct AccountRegistrationContinuationStatusRequest {
  std::string continuationID;
  std::string continuationSecret;
  std::string description() const;
};

// Repeats neither the id nor the secret, so the caller must keep those of the accepted
// registration for as long as it polls.
struct AccountRegistrationContinuationPendingResponse {
  std::string status;
  std::int64_t pollAfterSeconds = 0;
  bool matchesContract() const;
  static Decoded<AccountRegistrationContinuationPendingResponse> decode(const json::Value& value);
};

struct AccountRegistrationContinuationSignInRequiredResponse {
  std::string status;
  // The whole text is compared with case, so "Sign_In_Required" does not match.
  bool matchesContract() const { return status == "sign_in_required"; }
  static Decoded<AccountRegistrationContinuationSignInRequiredResponse> decode(const json::Value& value);
};

// What a status check came to, with the wire's status texts replaced by types: a wait, a complete
// auth response, or a bare request to sign in.
struct AccountRegistrationContinuationStatusResult {
  struct Pending {
    std::int64_t pollAfterSeconds = 0;
    bool operator==(const Pending&) const = default;
  };
  // Has no data because the type itself is the answer; two of them compare equal.
  struct SignInRequired {
    bool operator==(const SignInRequired&) const = default;
  };
  std::variant<Pending, AccountAuthResponse, SignInRequired> value;
  bool operator==(const AccountRegistrationContinuationStatusResult&) const = default;
};

struct AccountActivationResendRequest {
  std::string email;
  std::string password;
  std::string description() const { return "AccountActivationResendRequest(email: " + email + ", password: [redacted])"; }
};

struct AccountActivationResendAcceptedResponse {
  inline static const std::string expectedMessage = "A new activation link has been sent.";
  bool accepted = false;
  std::string message;
  bool operator==(const AccountActivationResendAcceptedResponse&) const = default;
  // Both halves are needed: the right wording with `accepted` false fails, and so does an accepted
  // reply whose text differs by one character.
  bool matchesContract() const { return accepted && message == expectedMessage; }
  static Decoded<AccountActivationResendAcceptedResponse> decode(const json::Value& value);
};

struct AccountRegistrationAttemptOutcome {
  AccountAuthState state;
  // Kept beside the state, not inside it, so it can be reported together with whatever state the
  // attempt ended in.
  bool legalDocumentsChanged = false;
  bool operator==(const AccountRegistrationAttemptOutcome&) const = default;
};

}  // namespace velmora::mac
