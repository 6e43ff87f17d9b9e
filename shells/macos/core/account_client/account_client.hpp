#pragma once
// The app's one road to the account service: an immutable value for one normalised origin whose
// operations build each HTTPS request, add the bearer token and, on the paths that need them,
// this Mac's device-proof headers, send it through a transport that keeps no cookies or caches
// and never follows a redirect, and return a decoded record or a failure whose text the app can
// show (account_client_error.hpp). The client keeps no tokens or state: one call sends one request
// (a refused password recovery with a device proof is repeated once without). Copies are cheap
// and share the transport; any number of calls may run at once on one client, each blocking its
// calling thread until the reply (15 s at most, the support request 300 s), or until the stop
// token ends it with a cancellation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_access_gate.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"
#include "account/support_request.hpp"
#include "account_client/account_client_error.hpp"
#include "account_client/account_http_transport.hpp"
#include "account_client/account_profile_records.hpp"
#include "account_client/account_session_records.hpp"
#include "account_client/account_sign_in_records.hpp"
#include "account_client/authenticating_client.hpp"
#include "account_client/device_proof_providing.hpp"
#include "json/value.hpp"
#include "support/url.hpp"

namespace velmora::mac {

using AccountQueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

class AccountClient final : public AccountPasskeyAuthenticatingClient {
 public:
  // A reply photo may be 5 MiB; any other reply 4 MiB (both read no further).
  static constexpr std::size_t maximumPhotoBytes = 5'242'880;
  inline static const std::string pngSignature = "\x89PNG\r\n\x1a\n";

  // The client of `serverURL`'s origin (account/account_server_url.hpp), with the pooled
  // transport of that origin unless `transport` is given, and the optional proof source.
  static std::expected<AccountClient, AccountClientError> make(
      std::string_view serverURL, std::shared_ptr<AccountHTTPTransport> transport = nullptr,
      std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofProvider = nullptr);

  static std::expected<Url, AccountClientError> normalizedBaseURL(std::string_view serverURL);
  static bool isLoopbackHost(std::string_view host);
  static bool hasSameOrigin(const Url& a, const Url& b);
  // The device id of "/v1/account/devices/<lower-case UUID>/request-signing-key-rotation".
  static std::optional<std::string> requestSigningKeyRotationDeviceID(std::string_view path);
  static bool requiresDeviceProof(std::string_view path);
  static std::string sha256Hex(std::string_view bytes);
  static bool isPNGContentType(const std::string* value);

  const std::string& normalizedServerURL() const override { return normalizedServerURL_; }
  const Url& baseURL() const { return baseURL_; }
  const std::shared_ptr<AccountHTTPTransport>& transport() const { return transport_; }
  const std::shared_ptr<AccountDeviceRequestProofProviding>& deviceProofProvider() const { return deviceProofProvider_; }

  // The origin, "/" and `path` without its outer slashes, every character a path may not hold
  // percent-encoded (so a path never adds a query or fragment); then the query items, if any.
  std::string endpointURL(std::string_view path, const AccountQueryItems& queryItems = {}) const;

  // Request execution. `secrets` are scrubbed from any server message of a failure.
  struct Execution {
    std::vector<std::string> secrets;
    std::optional<int> expectedStatusCode = {};
    bool isPasskeyRequest = false;
    bool usesAuthFormErrorMessages = false;
    bool allowOptionalDeviceProof = true;
  };
  // The body and response of a 2xx reply, whatever the body holds.
  AccountResult<AccountTransportReply> performRaw(const AccountHTTPRequest& request, std::vector<std::string> secrets,
                                                  bool usesAuthFormErrorMessages, std::stop_token stop) const;
  // The JSON document of a 2xx reply (the expected status when one is named).
  AccountResult<json::Value> performJSON(const AccountHTTPRequest& request, const Execution& execution,
                                         std::stop_token stop) const;
  template <class T>
  AccountResult<T> perform(const AccountHTTPRequest& request, Decoded<T> (*decode)(const json::Value&),
                           const Execution& execution, std::stop_token stop) const {
    auto document = performJSON(request, execution, stop);
    if (!document) return std::unexpected(std::move(document).error());
    auto decoded = decode(*document);
    if (!decoded) return std::unexpected(AccountClientError(AccountClientError::Kind::decodingFailed));
    return std::move(*decoded);
  }
  // A caller-built request on a path that takes a device proof, signed and sent; its reply as
  // the transport gives it (no status check). Never sends an unsigned request.
  AccountResult<AccountTransportReply> dataForDeviceAuthenticatedRequest(const AccountHTTPRequest& request,
                                                                         std::stop_token stop = {}) const;

  // Sessions and the signed-in user.
  AccountResult<AccountAuthResponse> refresh(std::string_view refreshToken, std::stop_token stop = {}) const override;
  AccountResult<AccountLogoutResponse> logout(std::string_view accessToken, std::stop_token stop = {}) const override;
  AccountResult<AccountLogoutResponse> logout(std::string_view accessToken,
                                              const std::optional<std::string>& refreshToken,
                                              std::stop_token stop = {}) const override;
  AccountResult<AccountMeResponse> me(std::string_view accessToken, std::stop_token stop = {}) const override;
  AccountResult<AccountAuthResponse> recoverDeviceSession(const AccountAuthDeviceSessionRequest& request,
                                                          std::stop_token stop = {}) const;
  AccountResult<AccountHTTPRequest> makeRefreshURLRequest(std::string_view refreshToken) const;
  AccountResult<AccountHTTPRequest> makeLogoutURLRequest(std::string_view accessToken,
                                                         const std::optional<std::string>& refreshToken) const;
  AccountResult<AccountHTTPRequest> makeRecoverDeviceSessionURLRequest(const AccountAuthDeviceSessionRequest& request) const;

  // Password sign-in and pending logins: a held sign-in fails with `pendingLogin`.
  AccountResult<AccountHTTPRequest> makeLoginURLRequest(const AccountLoginRequest& request) const;
  AccountResult<AccountAuthResponse> login(const AccountLoginRequest& request, std::stop_token stop = {}) const override;
  AccountResult<AccountAuthResponse> pendingLoginStatus(std::string_view pendingLoginID,
                                                        std::string_view pendingLoginSecret,
                                                        std::stop_token stop = {}) const override;
  AccountResult<AccountPendingLoginDecisionResult> decidePendingLoginByEmail(std::string_view pendingLoginID,
                                                                            std::string_view pendingLoginSecret,
                                                                            std::string_view confirmationCode,
                                                                            std::string_view decision,
                                                                            std::stop_token stop = {}) const override;
  AccountResult<AccountPendingLoginEmailResendResponse> resendPendingLoginEmailCode(
      std::string_view pendingLoginID, std::string_view pendingLoginSecret, std::stop_token stop = {}) const override;

  // Password recovery.
  AccountResult<AccountHTTPRequest> makePasswordRecoveryRequestURLRequest(
      const AccountPasswordRecoveryRequest& request) const;
  AccountResult<AccountHTTPRequest> makePasswordRecoveryCompletionURLRequest(
      const AccountPasswordRecoveryCompletionRequest& request) const;
  AccountResult<AccountPasswordRecoveryRequestResponse> requestPasswordRecovery(
      const AccountPasswordRecoveryRequest& request, std::stop_token stop = {}) const;
  AccountResult<AccountPasswordRecoveryCompletionResponse> completePasswordRecovery(
      const AccountPasswordRecoveryCompletionRequest& request, std::stop_token stop = {}) const;

  // Registration and activation ("register" is the service's word; C++ keeps it as a keyword).
  AccountResult<AccountHTTPRequest> makeRegisterURLRequest(const AccountRegisterRequest& request) const;
  AccountResult<AccountRegistrationAcceptedResponse> registerAccount(const AccountRegisterRequest& request,
                                                                     std::stop_token stop = {}) const override;
  AccountResult<AccountActivationResendAcceptedResponse> resendRegistrationActivation(
      const AccountActivationResendRequest& request, std::stop_token stop = {}) const override;
  AccountResult<AccountHTTPRequest> makeRegistrationContinuationStatusURLRequest(
      const AccountRegistrationContinuationStatusRequest& request) const;
  AccountResult<AccountRegistrationContinuationStatusResult> registrationContinuationStatus(
      const AccountRegistrationContinuationStatusRequest& request, std::stop_token stop = {}) const override;

  // Legal documents.
  AccountHTTPRequest makeLegalDocumentsURLRequest(const std::optional<std::string>& entityTag) const;
  AccountResult<AccountHTTPRequest> makeAccountLegalAcknowledgementURLRequest(
      const AccountLegalReviewAcknowledgement& acknowledgement, std::string_view accessToken) const;
  AccountResult<AccountLegalDocumentsResponse> legalDocuments(std::stop_token stop = {}) const override;
  AccountResult<AccountLegalDocumentsFetchResult> legalDocuments(const std::optional<std::string>& ifNoneMatch,
                                                                 std::stop_token stop = {}) const override;
  AccountResult<std::monostate> acknowledgeLegalDocuments(const AccountLegalReviewAcknowledgement& acknowledgement,
                                                          std::string_view accessToken, std::stop_token stop = {}) const;

  // The signed-in account's access: GET /v1/account/access, and the activation e-mail sent again
  // (POST /v1/account/activation/resend), whose answer is the new access status.
  AccountHTTPRequest makeAccountAccessStatusURLRequest(std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeAccountActivationResendURLRequest(std::string_view accessToken) const;
  AccountResult<AccountAccessStatus> accountAccessStatus(std::string_view accessToken, std::stop_token stop = {}) const;
  AccountResult<AccountAccessStatus> resendAccountActivation(std::string_view accessToken,
                                                             std::stop_token stop = {}) const;

  // Passkeys.
  AccountResult<AccountHTTPRequest> makePasskeyRegistrationOptionsURLRequest(
      const std::optional<std::string>& displayName, std::string_view currentPassword,
      std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makePasskeyRegistrationCompleteURLRequest(
      std::string_view challengeID, const std::optional<std::string>& displayName,
      const AccountPasskeyRegistrationCredential& credential, std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makePasskeyLoginOptionsURLRequest(std::string_view email) const;
  AccountResult<AccountHTTPRequest> makePasskeyLoginCompleteURLRequest(
      std::string_view challengeID, const AccountPasskeyAssertionCredential& credential) const;
  AccountResult<AccountPasskeyRegistrationOptionsResponse> requestPasskeyRegistrationOptions(
      const std::optional<std::string>& displayName, std::string_view currentPassword, std::string_view accessToken,
      std::stop_token stop = {}) const override;
  AccountResult<AccountPasskeyCredentialSummary> completePasskeyRegistration(
      std::string_view challengeID, const std::optional<std::string>& displayName,
      const AccountPasskeyRegistrationCredential& credential, std::string_view accessToken,
      std::stop_token stop = {}) const override;
  AccountResult<AccountPasskeyLoginOptionsResponse> requestPasskeyLoginOptions(std::string_view email,
                                                                               std::stop_token stop = {}) const override;
  AccountResult<AccountAuthResponse> completePasskeyLogin(std::string_view challengeID,
                                                          const AccountPasskeyAssertionCredential& credential,
                                                          std::stop_token stop = {}) const override;
  AccountResult<AccountPasskeyListResponse> listPasskeys(std::string_view accessToken,
                                                         std::stop_token stop = {}) const override;
  AccountResult<AccountPasskeyDeleteResponse> deletePasskey(std::string_view passkeyID,
                                                            std::string_view currentPassword,
                                                            std::string_view accessToken,
                                                            std::stop_token stop = {}) const override;

  // Security requests.
  AccountResult<AccountHTTPRequest> makePasswordChangeRequestURLRequest(const AccountSecurityPasswordChangeRequest& r,
                                                                        std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeEmailChangeRequestURLRequest(const AccountSecurityEmailChangeRequest& r,
                                                                     std::string_view accessToken) const;
  AccountHTTPRequest makeListAccountSecurityRequestsURLRequest(std::string_view accessToken) const;
  AccountHTTPRequest makeAccountSecurityRequestURLRequest(std::string_view requestID,
                                                          std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeConfirmAccountSecurityRequestURLRequest(
      std::string_view requestID, const AccountSecurityConfirmationRequest& r, std::string_view accessToken) const;
  // `suffix`: "/resend" or "/cancel".
  AccountHTTPRequest makeAccountSecurityRequestActionURLRequest(std::string_view requestID, std::string_view suffix,
                                                                std::string_view accessToken) const;
  AccountResult<AccountSecurityRequestResponse> requestPasswordChange(const AccountSecurityPasswordChangeRequest& r,
                                                                      std::string_view accessToken,
                                                                      std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestResponse> requestEmailChange(const AccountSecurityEmailChangeRequest& r,
                                                                   std::string_view accessToken,
                                                                   std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestListResponse> listAccountSecurityRequests(std::string_view accessToken,
                                                                                std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestResponse> accountSecurityRequest(std::string_view requestID,
                                                                       std::string_view accessToken,
                                                                       std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestResponse> confirmAccountSecurityRequest(
      std::string_view requestID, const AccountSecurityConfirmationRequest& r, std::string_view accessToken,
      std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestResponse> resendAccountSecurityRequest(std::string_view requestID,
                                                                             std::string_view accessToken,
                                                                             std::stop_token stop = {}) const;
  AccountResult<AccountSecurityRequestResponse> cancelAccountSecurityRequest(std::string_view requestID,
                                                                             std::string_view accessToken,
                                                                             std::stop_token stop = {}) const;

  // Profile, photo and support.
  AccountHTTPRequest makeAccountProfileURLRequest(std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeUpdateAccountProfileURLRequest(const AccountProfileUpdateRequest& update,
                                                                       std::string_view accessToken) const;
  AccountHTTPRequest makeAccountProfilePhotoURLRequest(std::string_view accessToken) const;
  AccountHTTPRequest makeUpdateAccountProfilePhotoURLRequest(std::string png, std::string_view accessToken) const;
  AccountHTTPRequest makeDeleteAccountProfilePhotoURLRequest(std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeSubmitSupportRequestURLRequest(const AccountSupportRequest& request,
                                                                       std::string_view accessToken) const;
  AccountResult<AccountProfileDetailsResponse> accountProfile(std::string_view accessToken,
                                                              std::stop_token stop = {}) const;
  AccountResult<AccountProfileDetailsResponse> updateAccountProfile(const AccountProfileUpdateRequest& update,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {}) const;
  // The PNG bytes (5 MiB at most, a PNG signature and content type).
  AccountResult<std::string> accountProfilePhoto(std::string_view accessToken, std::stop_token stop = {}) const;
  AccountResult<AccountProfileDetailsResponse> updateAccountProfilePhoto(std::string png, std::string_view accessToken,
                                                                         std::stop_token stop = {}) const;
  AccountResult<AccountProfileDetailsResponse> deleteAccountProfilePhoto(std::string_view accessToken,
                                                                         std::stop_token stop = {}) const;
  AccountResult<AccountSupportRequestResponse> submitSupportRequest(const AccountSupportRequest& request,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {}) const;

  // Security alert channels.
  AccountResult<AccountHTTPRequest> makeConnectAccountSecurityTelegramURLRequest(
      const AccountSecurityTelegramBindingRequest& binding, std::string_view accessToken) const;
  AccountHTTPRequest makeDisconnectAccountSecurityTelegramURLRequest(std::string_view accessToken) const;
  AccountResult<AccountHTTPRequest> makeUpdateAccountSecurityNotificationPreferencesURLRequest(
      const AccountSecurityNotificationPreferencesUpdate& update, std::string_view accessToken) const;
  AccountResult<AccountSecurityTelegramBindingResponse> connectAccountSecurityTelegram(
      const AccountSecurityTelegramBindingRequest& binding, std::string_view accessToken,
      std::stop_token stop = {}) const;
  AccountResult<AccountSecurityTelegramBindingResponse> disconnectAccountSecurityTelegram(
      std::string_view accessToken, std::stop_token stop = {}) const;
  AccountResult<AccountProfileDetailsResponse> updateAccountSecurityNotificationPreferences(
      const AccountSecurityNotificationPreferencesUpdate& update, std::string_view accessToken,
      std::stop_token stop = {}) const;

  // Sign-in sessions and security events; a list the service does not offer (404) is
  // `accountLoginSecurityUnavailable`.
  AccountResult<AccountLoginSecuritySessionListResponse> listLoginSecuritySessions(std::string_view accessToken,
                                                                                   std::stop_token stop = {}) const;
  AccountResult<AccountLoginSecurityEventListResponse> listLoginSecurityEvents(std::string_view accessToken,
                                                                               std::stop_token stop = {}) const;
  AccountResult<AccountSecurityNotificationEventListResponse> listSecurityNotificationEvents(
      std::optional<std::int64_t> afterCursor, std::string_view accessToken, std::stop_token stop = {}) const;
  AccountResult<AccountLoginSecurityRevokeResponse> revokeLoginSecuritySession(std::string_view id,
                                                                               std::string_view accessToken,
                                                                               std::stop_token stop = {}) const;
  AccountResult<AccountLoginSecurityRevokeResponse> revokeAllLoginSecuritySessions(bool includeCurrent,
                                                                                   std::string_view accessToken,
                                                                                   std::stop_token stop = {}) const;

  // The request every endpoint starts from: its URL, the method and a 15-second time-out.
  AccountHTTPRequest request(std::string_view method, std::string_view path,
                             const AccountQueryItems& queryItems = {}) const;
  // The same carrying "authorization: Bearer <token>".
  AccountHTTPRequest authorizedRequest(std::string_view method, std::string_view path, std::string_view accessToken,
                                       const AccountQueryItems& queryItems = {}) const;
  // The device-proof step: the request, or a copy with the four device-proof header fields.
  AccountResult<AccountHTTPRequest> requestWithDeviceProofIfRequired(const AccountHTTPRequest& request,
                                                                     bool allowOptionalDeviceProof,
                                                                     std::stop_token stop) const;
  // The transport's failure as the client reports it.
  static AccountCallError mapTransportFailure(const AccountTransportFailure& failure);

 private:
  AccountClient(std::string normalizedServerURL, Url baseURL, std::shared_ptr<AccountHTTPTransport> transport,
                std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofProvider);
  AccountResult<AccountTransportReply> send(const AccountHTTPRequest& request, std::stop_token stop) const;

  std::string normalizedServerURL_;
  Url baseURL_;
  std::shared_ptr<AccountHTTPTransport> transport_;
  std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofProvider_;
};

}  // namespace velmora::mac
