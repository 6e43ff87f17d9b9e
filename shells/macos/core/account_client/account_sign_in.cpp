// Sessions, password sign-in with its pending logins, and password recovery.

#include <nlohmann/json.hpp>

#include "account/account_json.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_client_json.hpp"
#include "error/result.hpp"
#include "private_state/device_proof_json.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Kind = AccountClientError::Kind;
using account_client_json::setJSONBody;

// Prints the id in clear and a fixed marker for the secret, whatever the secret holds, even when
// it is empty.
std::string AccountPendingLoginContinuation::description() const {
  return "AccountPendingLoginContinuation(pendingLoginID: " + pendingLoginID + ", pendingLoginSecret: [redacted])";
}

// For the continuation only its presence is shown, so not even the pending login's id appears. The
// device proof isn't mentioned at all.
std::string AccountLoginRequest::description() const {
  return "AccountLoginRequest(email: " + email + ", password: [redacted], pendingLoginContinuation: " +
         (pendingLoginContinuation ? "[redacted]" : "none") + ")";
}

std::string AccountPendingLoginEmailResendRequest::description() const {
  return "AccountPendingLoginEmailResendRequest(pendingLoginID: " + pendingLoginID + ", pendingLoginSecret: [redacted])";
}

// Accepts any status string. login() compares it with "pending_step_up" after decoding.
Decoded<AccountPendingLoginResponse> AccountPendingLoginResponse::decode(const json::Value& value) {
  using R = AccountPendingLoginResponse;
  static const auto kTable =
      decoding::table<R>("AccountPendingLoginResponse", decoding::required("status", &R::status, decoding::string),
                         decoding::required("pending_login", &R::pendingLogin, AccountPendingLogin::decode));
  return kTable.decode(value);
}

Decoded<AccountPendingLoginDecisionResponse> AccountPendingLoginDecisionResponse::decode(const json::Value& value) {
  using R = AccountPendingLoginDecisionResponse;
  static const auto kTable = decoding::table<R>("AccountPendingLoginDecisionResponse",
                                                decoding::required("accepted", &R::accepted, decoding::boolean),
                                                decoding::required("status", &R::status, decoding::string));
  return kTable.decode(value);
}

// Only the time of the next possible resend may be missing; without the expiry or the remaining
// count the whole reply fails to decode.
Decoded<AccountPendingLoginEmailResendResponse> AccountPendingLoginEmailResendResponse::decode(const json::Value& value) {
  using R = AccountPendingLoginEmailResendResponse;
  static const auto kTable = decoding::table<R>(
      "AccountPendingLoginEmailResendResponse", decoding::required("accepted", &R::accepted, decoding::boolean),
      decoding::required("expires_at", &R::expiresAt, decoding::string),
      decoding::optional("resend_available_at", &R::resendAvailableAt, decoding::string),
      decoding::required("email_resends_remaining", &R::emailResendsRemaining, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

// Counts bytes and accepts ASCII digits only. Nothing is trimmed, so a code pasted with a trailing
// space fails on its size, and digits of other scripts fail because their UTF-8 bytes lie outside
// '0' to '9'.
bool AccountPendingLoginEmailCode::isValid(std::string_view code) {
  if (code.size() != length) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Decoded<AccountPasswordRecoveryRequestResponse> AccountPasswordRecoveryRequestResponse::decode(const json::Value& value) {
  using R = AccountPasswordRecoveryRequestResponse;
  static const auto kTable = decoding::table<R>("AccountPasswordRecoveryRequestResponse",
                                                decoding::required("accepted", &R::accepted, decoding::boolean),
                                                decoding::required("message", &R::message, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountPasswordRecoveryCompletionResponse> AccountPasswordRecoveryCompletionResponse::decode(
    const json::Value& value) {
  using R = AccountPasswordRecoveryCompletionResponse;
  static const auto kTable = decoding::table<R>("AccountPasswordRecoveryCompletionResponse",
                                                decoding::required("completed", &R::completed, decoding::boolean),
                                                decoding::required("message", &R::message, decoding::string));
  return kTable.decode(value);
}

// An absent proof or continuation leaves its key out instead of writing null. login() fills in the
// proof before this runs, so the function itself never asks for one.
nlohmann::ordered_json account_client_json::encode(const AccountLoginRequest& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = request.email;
  out["password"] = request.password;
  if (request.deviceProof) out["device_proof"] = device_proof_json::encode(*request.deviceProof);
  if (request.pendingLoginContinuation) {
    // The JSON library reads a list of pairs that each start with a string as an object, giving
    // {"pending_login_id": ..., "pending_login_secret": ...}. The other braced bodies below rely
    // on the same rule.
    out["pending_login_continuation"] = {{"pending_login_id", request.pendingLoginContinuation->pendingLoginID},
                                         {"pending_login_secret", request.pendingLoginContinuation->pendingLoginSecret}};
  }
  return out;
}

namespace {

// A request with its JSON body, or the encoding failure.
AccountResult<AccountHTTPRequest> withBody(AccountHTTPRequest request, const nlohmann::ordered_json& body) {
  // Works on its own copy of the request, so on failure the caller gets only the error and no
  // request with a partial body.
  if (auto set = setJSONBody(request, body); !set) return std::unexpected(std::move(set).error());
  return request;
}

// Replaces the decoder's detailed error with the kind the caller picks. The callers here use
// invalidServerResponse for a 202 body and decodingFailed for a 200 body.
template <class T>
AccountResult<T> decodeBody(std::string_view body, Decoded<T> (*decode)(const json::Value&), Kind failure) {
  auto decoded = decodeDocument(body, decode);
  if (!decoded) return std::unexpected(AccountClientError(failure));
  return std::move(*decoded);
}

}  // namespace

// Sessions and the signed-in user.

AccountResult<AccountHTTPRequest> AccountClient::makeRefreshURLRequest(std::string_view refreshToken) const {
  return withBody(request("POST", "/v1/auth/refresh"), {{"refresh_token", std::string(refreshToken)}});
}

AccountResult<AccountHTTPRequest> AccountClient::makeLogoutURLRequest(
    std::string_view accessToken, const std::optional<std::string>& refreshToken) const {
  AccountHTTPRequest built = authorizedRequest("POST", "/v1/auth/logout", accessToken);
  // Without a refresh token the request goes out with no body at all; the access token authorises
  // it either way.
  if (!refreshToken) return built;
  return withBody(std::move(built), {{"refresh_token", *refreshToken}});
}

AccountResult<AccountHTTPRequest> AccountClient::makeRecoverDeviceSessionURLRequest(
    const AccountAuthDeviceSessionRequest& session) const {
  return withBody(request("POST", "/v1/auth/device-session"), device_proof_json::encode(session));
}

// The reply is a complete sign-in reply, so a refresh yields the user along with the new session.
AccountResult<AccountAuthResponse> AccountClient::refresh(std::string_view refreshToken, std::stop_token stop) const {
  const auto built = TRY(makeRefreshURLRequest(refreshToken));
  return perform(built, AccountAuthResponse::decode, {.secrets = {std::string(refreshToken)}}, stop);
}

AccountResult<AccountLogoutResponse> AccountClient::logout(std::string_view accessToken, std::stop_token stop) const {
  return logout(accessToken, std::nullopt, stop);
}

AccountResult<AccountLogoutResponse> AccountClient::logout(std::string_view accessToken,
                                                           const std::optional<std::string>& refreshToken,
                                                           std::stop_token stop) const {
  const auto built = TRY(makeLogoutURLRequest(accessToken, refreshToken));
  // Lists exactly the tokens this request carries. The access token is always among them, the
  // refresh token only when it was put into the body.
  std::vector<std::string> secrets;
  if (refreshToken) secrets.push_back(*refreshToken);
  secrets.emplace_back(accessToken);
  return perform(built, AccountLogoutResponse::decode, {.secrets = std::move(secrets)}, stop);
}

AccountResult<AccountMeResponse> AccountClient::me(std::string_view accessToken, std::stop_token stop) const {
  return perform(authorizedRequest("GET", "/v1/auth/me", accessToken), AccountMeResponse::decode,
                 {.secrets = {std::string(accessToken)}}, stop);
}

AccountResult<AccountAuthResponse> AccountClient::recoverDeviceSession(const AccountAuthDeviceSessionRequest& session,
                                                                       std::stop_token stop) const {
  const auto built = TRY(makeRecoverDeviceSessionURLRequest(session));
  // All the proof values listed here count as secrets, the device id and issue time as well as the
  // nonce and signature.
  return perform(built, AccountAuthResponse::decode,
                 {.secrets = {session.deviceID, session.issuedAt, session.nonce, session.signature}}, stop);
}

// Password sign-in and pending logins.

AccountResult<AccountHTTPRequest> AccountClient::makeLoginURLRequest(const AccountLoginRequest& login) const {
  return withBody(request("POST", "/v1/auth/login"), account_client_json::encode(login));
}

// A sign-in that needs a further step comes back as an error, not as a value: status 202 becomes a
// pendingLogin error that holds the id and secret needed to go on. Callers must therefore look at
// the error before treating the sign-in as failed.
AccountResult<AccountAuthResponse> AccountClient::login(const AccountLoginRequest& login, std::stop_token stop) const {
  // Copied because a device proof may be added below; the caller's request stays as it was.
  AccountLoginRequest sent = login;
  if (!sent.deviceProof && deviceProofProvider_) {
    // A proof supplied by the caller takes precedence. A provider that doesn't implement the
    // password proof interface gives a null pointer here, and the sign-in goes ahead without a
    // proof.
    if (auto* proofs = dynamic_cast<AccountPasswordLoginProofProviding*>(deviceProofProvider_.get())) {
      // Only the proof is made for the trimmed, lower-case address; the body still carries the
      // address as typed. For " Ana" the proof covers "ana" while " Ana" is sent.
      const std::string normalized = unicode::lowercased(text::trim(sent.email));
      auto proof = proofs->passwordLoginProof(normalized, stop);
      if (!proof) {
        // The provider's error is a variant, so the visitor turns whichever alternative it holds
        // into this method's error type. A failed proof ends the sign-in here; it isn't retried
        // without one.
        return std::visit([](auto failure) -> AccountResult<AccountAuthResponse> { return std::unexpected(std::move(failure)); },
                          std::move(proof).error());
      }
      sent.deviceProof = std::move(*proof);
    }
  }
  const auto built = TRY(makeLoginURLRequest(sent));
  std::vector<std::string> secrets{sent.password};
  // When an earlier pending login is continued, its secret travels in the body too and so joins
  // the password in the list.
  if (sent.pendingLoginContinuation) secrets.push_back(sent.pendingLoginContinuation->pendingLoginSecret);
  const auto reply = TRY(performRaw(built, secrets, true, stop));
  if (reply.response.status == 202) {
    auto pending = decodeBody(reply.body, AccountPendingLoginResponse::decode, Kind::invalidServerResponse);
    // An unreadable body and an unexpected status string lead to the same error, so a pendingLogin
    // error is raised only for a genuine step-up reply.
    if (!pending || pending->status != "pending_step_up") {
      return std::unexpected(AccountClientError(Kind::invalidServerResponse));
    }
    std::optional<std::string> secret = pending->pendingLogin.secret;
    // A secret in the reply wins over the one that was sent. If the reply has none and "s1" was
    // sent, "s1" is kept; if the reply holds an empty string, no fallback happens and the next
    // check rejects it.
    if (!secret && sent.pendingLoginContinuation) secret = sent.pendingLoginContinuation->pendingLoginSecret;
    if (!secret || secret->empty()) return std::unexpected(AccountClientError(Kind::invalidServerResponse));
    // The secret was copied out above, before this move empties the reply. It is written back so
    // that the error always holds a non-empty secret, including one taken from the request.
    AccountPendingLogin held = std::move(pending->pendingLogin);
    held.secret = std::move(secret);
    return std::unexpected(AccountClientError::pendingLogin(std::move(held)));
  }
  if (reply.response.status == 200) return decodeBody(reply.body, AccountAuthResponse::decode, Kind::decodingFailed);
  return std::unexpected(AccountClientError(Kind::invalidServerResponse));
}

// Polls a pending login and reports like login(): still pending is a pendingLogin error, finished
// is a value. The secret isn't filled in from the argument here, so the caller should keep its own
// copy for the next poll.
AccountResult<AccountAuthResponse> AccountClient::pendingLoginStatus(std::string_view pendingLoginID,
                                                                     std::string_view pendingLoginSecret,
                                                                     std::stop_token stop) const {
  const auto built = TRY(withBody(request("POST", "/v1/auth/pending-logins/status"),
                                  {{"pending_login_id", std::string(pendingLoginID)},
                                   {"pending_login_secret", std::string(pendingLoginSecret)}}));
  const auto reply = TRY(performRaw(built, {std::string(pendingLoginSecret)}, true, stop));
  if (reply.response.status == 202) {
    auto pending = decodeBody(reply.body, AccountPendingLoginResponse::decode, Kind::invalidServerResponse);
    if (!pending) return std::unexpected(std::move(pending).error());
    return std::unexpected(AccountClientError::pendingLogin(std::move(pending->pendingLogin)));
  }
  if (reply.response.status == 200) return decodeBody(reply.body, AccountAuthResponse::decode, Kind::decodingFailed);
  return std::unexpected(AccountClientError(Kind::invalidServerResponse));
}

AccountResult<AccountPendingLoginDecisionResult> AccountClient::decidePendingLoginByEmail(
    std::string_view pendingLoginID, std::string_view pendingLoginSecret, std::string_view confirmationCode,
    std::string_view decision, std::stop_token stop) const {
  const auto built = TRY(withBody(request("POST", "/v1/auth/pending-logins/email-decisions"),
                                  {{"pending_login_id", std::string(pendingLoginID)},
                                   {"pending_login_secret", std::string(pendingLoginSecret)},
                                   {"confirmation_code", std::string(confirmationCode)},
                                   {"decision", std::string(decision)}}));
  const auto reply =
      TRY(performRaw(built, {std::string(pendingLoginSecret), std::string(confirmationCode)}, true, stop));
  // The body's shape decides, not the HTTP status. A full sign-in reply is tried first, since a
  // decision can complete the sign-in at once; otherwise the plain accepted/status reply is tried.
  // A body that fits neither gives decodingFailed.
  if (auto authenticated = decodeDocument(reply.body, AccountAuthResponse::decode)) {
    return AccountPendingLoginDecisionResult{std::move(*authenticated)};
  }
  if (auto decided = decodeDocument(reply.body, AccountPendingLoginDecisionResponse::decode)) {
    return AccountPendingLoginDecisionResult{std::move(*decided)};
  }
  return std::unexpected(AccountClientError(Kind::decodingFailed));
}

AccountResult<AccountPendingLoginEmailResendResponse> AccountClient::resendPendingLoginEmailCode(
    std::string_view pendingLoginID, std::string_view pendingLoginSecret, std::stop_token stop) const {
  const auto built = TRY(withBody(request("POST", "/v1/auth/pending-logins/email-code/resend"),
                                  {{"pending_login_id", std::string(pendingLoginID)},
                                   {"pending_login_secret", std::string(pendingLoginSecret)}}));
  // The pending login's secret is the only one listed, as the new code isn't part of the request
  // or of the decoded reply.
  return perform(built, AccountPendingLoginEmailResendResponse::decode,
                 {.secrets = {std::string(pendingLoginSecret)}, .usesAuthFormErrorMessages = true}, stop);
}

// Password recovery.

AccountResult<AccountHTTPRequest> AccountClient::makePasswordRecoveryRequestURLRequest(
    const AccountPasswordRecoveryRequest& recovery) const {
  return withBody(request("POST", "/v1/auth/password-recovery-requests"), {{"email", recovery.email}});
}

AccountResult<AccountHTTPRequest> AccountClient::makePasswordRecoveryCompletionURLRequest(
    const AccountPasswordRecoveryCompletionRequest& completion) const {
  return withBody(request("POST", "/v1/auth/password-recovery-completions"),
                  {{"request_id", completion.requestID},
                   {"confirmation_code", completion.confirmationCode},
                   {"new_password", completion.newPassword}});
}

AccountResult<AccountPasswordRecoveryRequestResponse> AccountClient::requestPasswordRecovery(
    const AccountPasswordRecoveryRequest& recovery, std::stop_token stop) const {
  const auto built = TRY(makePasswordRecoveryRequestURLRequest(recovery));
  auto first = perform(built, AccountPasswordRecoveryRequestResponse::decode, {.secrets = {recovery.email}}, stop);
  // Stays null on success, and also when the failure isn't an account client error, so both cases
  // return the first result as it is.
  const auto* error = first ? nullptr : accountClientError(first.error());
  // A second attempt makes sense only if a proof could have been attached: without a provider it
  // would repeat the same request. Both attempts use the same built request, and the second result
  // is final, so at most two calls to perform() are made.
  if (error == nullptr || error->kind() != Kind::unauthorized || !deviceProofProvider_) return first;
  // The service refused the signed request: once more without the device proof.
  return perform(built, AccountPasswordRecoveryRequestResponse::decode,
                 {.secrets = {recovery.email}, .allowOptionalDeviceProof = false}, stop);
}

AccountResult<AccountPasswordRecoveryCompletionResponse> AccountClient::completePasswordRecovery(
    const AccountPasswordRecoveryCompletionRequest& completion, std::stop_token stop) const {
  const auto built = TRY(makePasswordRecoveryCompletionURLRequest(completion));
  // The request id and the confirmation code are listed beside the new password, because all three
  // values travel in this body.
  return perform(built, AccountPasswordRecoveryCompletionResponse::decode,
                 {.secrets = {completion.requestID, completion.confirmationCode, completion.newPassword}}, stop);
}

}  // namespace velmora::mac
