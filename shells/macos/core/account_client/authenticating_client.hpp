/*
 * Two abstract interfaces describe the account operations, the second adding passkeys to the
 * first. Neither holds data: tokens, ids and secrets are passed into each call, and the outcome
 * comes back as a value or an error. The server URL, registration, login, plain logout and `me`
 * must be implemented, while the other operations of the first class have default bodies.
 */
#pragma once
// What the session manager needs of an account client, so it can run against AccountClient or
// any other implementation: sign-in, session, registration, legal and passkey operations. An
// implementation that leaves an operation out gets the default (most fail with
// invalidServerResponse). Every operation blocks its calling thread until the reply; a stopped
// token ends it with a cancellation.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"
#include "account_client/account_client_error.hpp"
#include "account_client/account_session_records.hpp"
#include "account_client/account_sign_in_records.hpp"

namespace velmora::mac {

class AccountAuthenticatingClient {
 public:
  // Virtual, so deleting an implementation through a pointer to this class runs its own
  // destructor.
  virtual ~AccountAuthenticatingClient() = default;

  // Returns a reference, so an implementation must refer to a string that outlives the call, such
  // as a member; a temporary would dangle.
  virtual const std::string& normalizedServerURL() const = 0;
  // The default stop token has no stop source behind it, so a call that omits the argument cannot
  // be cancelled. A derived class that overrides one `legalDocuments` overload hides the other for
  // calls made through the derived type, unless it adds a using-declaration; the same holds for
  // `logout`.
  virtual AccountResult<AccountLegalDocumentsResponse> legalDocuments(std::stop_token stop = {}) const;
  // By default the documents of `legalDocuments()`, as modified, without an entity tag.
  virtual AccountResult<AccountLegalDocumentsFetchResult> legalDocuments(const std::optional<std::string>& ifNoneMatch,
                                                                         std::stop_token stop = {}) const;
  virtual AccountResult<AccountRegistrationAcceptedResponse> registerAccount(const AccountRegisterRequest& request,
                                                                             std::stop_token stop = {}) const = 0;
  virtual AccountResult<AccountActivationResendAcceptedResponse> resendRegistrationActivation(
      const AccountActivationResendRequest& request, std::stop_token stop = {}) const;
  // A pending registration comes back as a successful result, not as an error, and it carries the
  // wait before the next check.
  virtual AccountResult<AccountRegistrationContinuationStatusResult> registrationContinuationStatus(
      const AccountRegistrationContinuationStatusRequest& request, std::stop_token stop = {}) const;
  virtual AccountResult<AccountAuthResponse> login(const AccountLoginRequest& request,
                                                   std::stop_token stop = {}) const = 0;
  // The views borrow the caller's text. That is enough for a blocking call, but an implementation
  // that keeps a token after returning has to copy it.
  virtual AccountResult<AccountAuthResponse> refresh(std::string_view refreshToken, std::stop_token stop = {}) const;
  virtual AccountResult<AccountLogoutResponse> logout(std::string_view accessToken, std::stop_token stop = {}) const = 0;
  // By default `logout` with the access token alone.
  virtual AccountResult<AccountLogoutResponse> logout(std::string_view accessToken,
                                                      const std::optional<std::string>& refreshToken,
                                                      std::stop_token stop = {}) const;
  virtual AccountResult<AccountMeResponse> me(std::string_view accessToken, std::stop_token stop = {}) const = 0;
  virtual AccountResult<AccountAuthResponse> pendingLoginStatus(std::string_view pendingLoginID,
                                                                std::string_view pendingLoginSecret,
                                                                std::stop_token stop = {}) const;
  // Four neighbouring parameters share one type, so the compiler cannot catch a swap: the order is
  // id, secret, code, decision.
  virtual AccountResult<AccountPendingLoginDecisionResult> decidePendingLoginByEmail(
      std::string_view pendingLoginID, std::string_view pendingLoginSecret, std::string_view confirmationCode,
      std::string_view decision, std::stop_token stop = {}) const;
  virtual AccountResult<AccountPendingLoginEmailResendResponse> resendPendingLoginEmailCode(
      std::string_view pendingLoginID, std::string_view pendingLoginSecret, std::stop_token stop = {}) const;
};

// None of the six passkey operations has a default, so an implementation must supply them all
// along with the pure ones it inherits.
class AccountPasskeyAuthenticatingClient : public AccountAuthenticatingClient {
 public:
  // The first of two steps. The password is asked for here and not in
  // `completePasskeyRegistration`, which takes a challenge id and the new credential instead.
  virtual AccountResult<AccountPasskeyRegistrationOptionsResponse> requestPasskeyRegistrationOptions(
      const std::optional<std::string>& displayName, std::string_view currentPassword, std::string_view accessToken,
      std::stop_token stop = {}) const = 0;
  virtual AccountResult<AccountPasskeyCredentialSummary> completePasskeyRegistration(
      std::string_view challengeID, const std::optional<std::string>& displayName,
      const AccountPasskeyRegistrationCredential& credential, std::string_view accessToken,
      std::stop_token stop = {}) const = 0;
  // Takes an email and no access token, since it comes before there is a session.
  virtual AccountResult<AccountPasskeyLoginOptionsResponse> requestPasskeyLoginOptions(std::string_view email,
                                                                                       std::stop_token stop = {}) const = 0;
  // Succeeds with the same response type as `login`, so a caller can handle both kinds of sign-in
  // alike.
  virtual AccountResult<AccountAuthResponse> completePasskeyLogin(std::string_view challengeID,
                                                                  const AccountPasskeyAssertionCredential& credential,
                                                                  std::stop_token stop = {}) const = 0;
  virtual AccountResult<AccountPasskeyListResponse> listPasskeys(std::string_view accessToken,
                                                                 std::stop_token stop = {}) const = 0;
  // Needs the current password as well as the access token; a session alone does not satisfy this
  // signature.
  virtual AccountResult<AccountPasskeyDeleteResponse> deletePasskey(std::string_view passkeyID,
                                                                    std::string_view currentPassword,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {}) const = 0;
};

}  // namespace velmora::mac
