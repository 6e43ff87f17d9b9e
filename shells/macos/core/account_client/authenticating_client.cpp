/*
 * Supplies the behaviour of operations that an implementation does not override. Most return an
 * error at once and ignore their arguments. The conditional document fetch and the logout with a
 * refresh token instead forward to their simpler overloads by virtual call, so an implementation's
 * own version of those is what runs.
 */
#include "account_client/authenticating_client.hpp"

namespace velmora::mac {

namespace {

// `T` appears only in the return type and cannot be deduced, so each caller has to name it.
template <class T>
AccountResult<T> notImplemented() {
  return std::unexpected(AccountClientError(AccountClientError::Kind::invalidServerResponse));
}

}  // namespace

AccountResult<AccountLegalDocumentsResponse> AccountAuthenticatingClient::legalDocuments(std::stop_token) const {
  return notImplemented<AccountLegalDocumentsResponse>();
}

AccountResult<AccountLegalDocumentsFetchResult> AccountAuthenticatingClient::legalDocuments(
    const std::optional<std::string>&, std::stop_token stop) const {
  // Picks the overload that takes just a token, because a stop token does not convert to the
  // optional tag; the call therefore does not recurse.
  auto documents = legalDocuments(stop);
  if (!documents) return std::unexpected(documents.error());
  // The caller's tag was not looked at, so this default reports the documents as modified even
  // when the caller already holds them.
  return AccountLegalDocumentsFetchResult{AccountLegalDocumentsFetchResult::Modified{std::move(*documents), std::nullopt}};
}

AccountResult<AccountActivationResendAcceptedResponse> AccountAuthenticatingClient::resendRegistrationActivation(
    const AccountActivationResendRequest&, std::stop_token) const {
  return notImplemented<AccountActivationResendAcceptedResponse>();
}

AccountResult<AccountRegistrationContinuationStatusResult> AccountAuthenticatingClient::registrationContinuationStatus(
    const AccountRegistrationContinuationStatusRequest&, std::stop_token) const {
  return notImplemented<AccountRegistrationContinuationStatusResult>();
}

AccountResult<AccountAuthResponse> AccountAuthenticatingClient::refresh(std::string_view, std::stop_token) const {
  return notImplemented<AccountAuthResponse>();
}

AccountResult<AccountLogoutResponse> AccountAuthenticatingClient::logout(std::string_view accessToken,
                                                                        const std::optional<std::string>&,
                                                                        std::stop_token stop) const {
  // The refresh token is dropped here. An implementation that has to send it must override this
  // overload as well.
  return logout(accessToken, stop);
}

AccountResult<AccountAuthResponse> AccountAuthenticatingClient::pendingLoginStatus(std::string_view, std::string_view,
                                                                                   std::stop_token) const {
  return notImplemented<AccountAuthResponse>();
}

AccountResult<AccountPendingLoginDecisionResult> AccountAuthenticatingClient::decidePendingLoginByEmail(
    std::string_view, std::string_view, std::string_view, std::string_view, std::stop_token) const {
  return notImplemented<AccountPendingLoginDecisionResult>();
}

AccountResult<AccountPendingLoginEmailResendResponse> AccountAuthenticatingClient::resendPendingLoginEmailCode(
    std::string_view, std::string_view, std::stop_token) const {
  return notImplemented<AccountPendingLoginEmailResendResponse>();
}

}  // namespace velmora::mac
