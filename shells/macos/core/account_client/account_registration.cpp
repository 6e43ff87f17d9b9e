// Registration and e-mail activation with the registration continuation.

#include <nlohmann/json.hpp>

#include "account/account_json.hpp"
#include "account/registration_continuation_secret.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_client_json.hpp"
#include "error/result.hpp"
#include "private_state/device_proof_json.hpp"
#include "support/decoding_fields.hpp"
#include "support/uuid.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Kind = AccountClientError::Kind;

namespace {

// Reveals only whether a name was given; an empty string still counts as given.
std::string mark(const std::optional<std::string>& name) { return name ? "[redacted]" : "nil"; }

// Accepts text only if normalising it changes nothing, so an upper-case spelling of a valid UUID
// is refused rather than silently converted.
bool isCanonicalLowercaseUUID(std::string_view text) {
  const auto canonical = canonicalLowercaseUUID(text);
  return canonical && *canonical == text;
}

}  // namespace

// The e-mail address is printed in clear, while the names and the device show only their presence.
// A new sensitive member has to be masked here by hand, as the text is assembled field by field.
std::string AccountRegisterRequest::description() const {
  return "AccountRegisterRequest(email: " + email + ", password: [redacted], firstName: " + mark(firstName) +
         ", lastName: " + mark(lastName) + ", displayName: " + mark(displayName) +
         ", device: " + (device ? "[present]" : "nil") + ", legal: [present])";
}

bool AccountRegistrationContinuation::isValidSecret(std::string_view secret) {
  return isValidRegistrationContinuationSecret(secret);
}

std::optional<AccountInstant> AccountRegistrationContinuation::parseTimestamp(std::string_view text) {
  return parseAccountTimestamp(text);
}

// Both ends of the polling range are allowed: 1 and 30 pass, 0 and 31 fail. The expiry only has to
// parse; it isn't compared with the current time, so an expired continuation can still be valid
// here.
bool AccountRegistrationContinuation::isValid() const {
  return isCanonicalLowercaseUUID(id) && isValidSecret(secret) && parseTimestamp(expiresAt).has_value() &&
         pollAfterSeconds >= 1 && pollAfterSeconds <= 30;
}

std::string AccountRegistrationContinuation::description() const {
  return "AccountRegistrationContinuation(id: " + id + ", secret: [redacted], expiresAt: " + expiresAt +
         ", pollAfterSeconds: " + std::to_string(pollAfterSeconds) + ")";
}

// Checks presence and type only. The format of the id and secret and the polling range are left to
// isValid(), so a decoded value may still be unusable.
Decoded<AccountRegistrationContinuation> AccountRegistrationContinuation::decode(const json::Value& value) {
  using R = AccountRegistrationContinuation;
  static const auto kTable = decoding::table<R>(
      "AccountRegistrationContinuation", decoding::required("id", &R::id, decoding::string),
      decoding::required("secret", &R::secret, decoding::string),
      decoding::required("expires_at", &R::expiresAt, decoding::string),
      decoding::required("poll_after_seconds", &R::pollAfterSeconds, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

// The message must equal the expected text exactly. A missing continuation is acceptable, but one
// that is present and invalid makes the whole reply fail.
bool AccountRegistrationAcceptedResponse::matchesContract() const {
  return accepted && message == expectedMessage && (!continuation || continuation->isValid());
}

Decoded<AccountRegistrationAcceptedResponse> AccountRegistrationAcceptedResponse::decode(const json::Value& value) {
  using R = AccountRegistrationAcceptedResponse;
  static const auto kTable = decoding::table<R>(
      "AccountRegistrationAcceptedResponse", decoding::required("accepted", &R::accepted, decoding::boolean),
      decoding::required("message", &R::message, decoding::string),
      decoding::optional("continuation", &R::continuation, AccountRegistrationContinuation::decode));
  return kTable.decode(value);
}

std::string AccountRegistrationContinuationStatusRequest::description() const {
  return "AccountRegistrationContinuationStatusRequest(continuationID: " + continuationID +
         ", continuationSecret: [redacted])";
}

// Applies the same 1 to 30 second range as the continuation itself, so a poll can't bring in an
// interval that the first reply would have been refused for.
bool AccountRegistrationContinuationPendingResponse::matchesContract() const {
  return status == "pending_activation" && pollAfterSeconds >= 1 && pollAfterSeconds <= 30;
}

Decoded<AccountRegistrationContinuationPendingResponse> AccountRegistrationContinuationPendingResponse::decode(
    const json::Value& value) {
  using R = AccountRegistrationContinuationPendingResponse;
  static const auto kTable = decoding::table<R>(
      "AccountRegistrationContinuationPendingResponse", decoding::required("status", &R::status, decoding::string),
      decoding::required("poll_after_seconds", &R::pollAfterSeconds, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

// Reads the status as any string; registrationContinuationStatus() calls matchesContract()
// afterwards to tell this reply from other bodies sent with status 200.
Decoded<AccountRegistrationContinuationSignInRequiredResponse>
AccountRegistrationContinuationSignInRequiredResponse::decode(const json::Value& value) {
  using R = AccountRegistrationContinuationSignInRequiredResponse;
  static const auto kTable = decoding::table<R>("AccountRegistrationContinuationSignInRequiredResponse",
                                                decoding::required("status", &R::status, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountActivationResendAcceptedResponse> AccountActivationResendAcceptedResponse::decode(
    const json::Value& value) {
  using R = AccountActivationResendAcceptedResponse;
  static const auto kTable = decoding::table<R>("AccountActivationResendAcceptedResponse",
                                                decoding::required("accepted", &R::accepted, decoding::boolean),
                                                decoding::required("message", &R::message, decoding::string));
  return kTable.decode(value);
}

// The ordered JSON type keeps the keys in the order they are added. Optional members that aren't
// set are left out altogether instead of being written as null.
nlohmann::ordered_json account_client_json::encode(const AccountRegisterRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = request.email;
  out["password"] = request.password;
  if (request.firstName) out["first_name"] = *request.firstName;
  if (request.lastName) out["last_name"] = *request.lastName;
  if (request.displayName) out["display_name"] = *request.displayName;
  if (request.device) out["device"] = device_proof_json::encode(*request.device);
  out["legal"] = account_json::encode(request.legal);
  return out;
}

// Building is separate from sending, so the request can be inspected without any traffic. If the
// body can't be set, TRY returns that error and registerAccount() sends nothing.
AccountResult<AccountHTTPRequest> AccountClient::makeRegisterURLRequest(const AccountRegisterRequest& registration) const {
  AccountHTTPRequest built = request("POST", "/v1/auth/register");
  TRY(account_client_json::setJSONBody(built, account_client_json::encode(registration)));
  return built;
}

AccountResult<AccountRegistrationAcceptedResponse> AccountClient::registerAccount(
    const AccountRegisterRequest& registration, std::stop_token stop) const {
  const auto built = TRY(makeRegisterURLRequest(registration));
  auto accepted = perform(built, AccountRegistrationAcceptedResponse::decode,
                          {.secrets = {registration.password}, .expectedStatusCode = 202,
                           .usesAuthFormErrorMessages = true},
                          stop);
  if (accepted) return accepted;
  // The service never reveals whether an address is taken, and neither does the client.
  if (const auto* error = accountClientError(accepted.error());
      error != nullptr && (error->kind() == Kind::emailAlreadyRegistered || error->kind() == Kind::accountNotActivated)) {
    // Answers as an ordinary acceptance does, with accepted set and the expected message, but
    // without a continuation, so the caller has nothing to poll with. Other errors fall through
    // and are returned unchanged.
    return AccountRegistrationAcceptedResponse{true, AccountRegistrationAcceptedResponse::expectedMessage, std::nullopt};
  }
  return accepted;
}

AccountResult<AccountActivationResendAcceptedResponse> AccountClient::resendRegistrationActivation(
    const AccountActivationResendRequest& resend, std::stop_token stop) const {
  AccountHTTPRequest built = request("POST", "/v1/auth/activation/resend");
  TRY(account_client_json::setJSONBody(built, {{"email", resend.email}, {"password", resend.password}}));
  return perform(built, AccountActivationResendAcceptedResponse::decode,
                 {.secrets = {resend.password}, .expectedStatusCode = 202, .usesAuthFormErrorMessages = true}, stop);
}

AccountResult<AccountHTTPRequest> AccountClient::makeRegistrationContinuationStatusURLRequest(
    const AccountRegistrationContinuationStatusRequest& status) const {
  // The normalised id is used only for comparison. An id with outer spaces or capitals differs
  // from its normalised form and is refused, so what goes into the body is always the caller's own
  // text in canonical form.
  const std::string normalized = text::ascii_lower(text::trim(status.continuationID));
  if (!isCanonicalLowercaseUUID(normalized) || normalized != status.continuationID ||
      !AccountRegistrationContinuation::isValidSecret(status.continuationSecret)) {
    // Refused before anything is sent, yet with the same kind as a bad reply, so a caller can't
    // tell the two apart by the kind.
    return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  }
  AccountHTTPRequest built = request("POST", "/v1/auth/registration-continuations/status");
  TRY(account_client_json::setJSONBody(built, {{"continuation_id", status.continuationID},
                                               {"continuation_secret", status.continuationSecret}}));
  // The answer changes from one poll to the next, so a cached reply could keep reporting a pending
  // activation that has already completed.
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  return built;
}

// Uses performRaw() because the body's type depends on the HTTP status: 202 means still pending,
// and 200 carries either a demand to sign in or a finished session. Each other status that arrives
// here is an invalid reply.
AccountResult<AccountRegistrationContinuationStatusResult> AccountClient::registrationContinuationStatus(
    const AccountRegistrationContinuationStatusRequest& status, std::stop_token stop) const {
  using Result = AccountRegistrationContinuationStatusResult;
  const auto built = TRY(makeRegistrationContinuationStatusURLRequest(status));
  const auto reply = TRY(performRaw(built, {status.continuationSecret}, false, stop));
  const AccountClientError invalid(Kind::invalidServerResponse);
  if (reply.response.status == 202) {
    const auto pending = decodeDocument(reply.body, AccountRegistrationContinuationPendingResponse::decode);
    // Decoding alone would let through an interval of 0 or 31; the contract check ensures that a
    // Pending result holds 1 to 30 seconds.
    if (!pending || !pending->matchesContract()) return std::unexpected(invalid);
    return Result{Result::Pending{pending->pollAfterSeconds}};
  }
  if (reply.response.status == 200) {
    // Two reply shapes share status 200. The short one is tried first and must also match its
    // contract; otherwise the same body is decoded again as a full sign-in reply, which needs both
    // a session and a user.
    if (const auto required = decodeDocument(reply.body, AccountRegistrationContinuationSignInRequiredResponse::decode);
        required && required->matchesContract()) {
      return Result{Result::SignInRequired{}};
    }
    auto authenticated = decodeDocument(reply.body, AccountAuthResponse::decode);
    // The details of the decoding error are dropped here; login() reports an unreadable 200 body
    // as decodingFailed instead.
    if (!authenticated) return std::unexpected(invalid);
    return Result{std::move(*authenticated)};
  }
  return std::unexpected(invalid);
}

}  // namespace velmora::mac
