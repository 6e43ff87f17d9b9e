// A support request leaves only through the account, server and session its draft was begun
// for: a message typed for one account is never sent through another signed in meanwhile.

#include "account_client/account_redaction.hpp"
#include "store/account/account_profile.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Yields a context only when the profile, the configured server and the saved session agree on one
// origin. The result ties together identity, email and a session fingerprint, so comparing two
// contexts shows whether any of them changed.
std::optional<AccountSupportDraftContext> AccountProfileController::currentAccountSupportDraftContext() const {
  const auto profile = accountProfile();
  if (!profile) return std::nullopt;
  const auto stored = neighbours_.accountSessionStore().readSession();
  if (!stored || !*stored) return std::nullopt;
  // Both URLs are normalised first, so a mere difference in spelling does not count as another
  // server.
  const auto profileOrigin = AccountClient::normalizedBaseURL(profile->serverURL);
  const auto serverOrigin = AccountClient::normalizedBaseURL(neighbours_.accountServerURL());
  if (!profileOrigin || !serverOrigin || profileOrigin->absoluteString != serverOrigin->absoluteString) {
    return std::nullopt;
  }
  // The saved origin is compared as it stands, so it has to be stored in the normalised form
  // already.
  if ((*stored)->serverOrigin.empty() || (*stored)->serverOrigin != profileOrigin->absoluteString) return std::nullopt;
  const std::string email(text::trim(profile->user.email));
  if (email.empty()) return std::nullopt;
  return AccountSupportDraftContext{AccountAuthenticatedServiceIdentity(*profile), email,
                                    accountProfilePhotoSessionFingerprint(**stored)};
}

Async<AccountOperationResult<AccountSupportRequestResponse>> AccountProfileController::submitAccountSupportRequest(
    TaskHandle task, AccountSupportRequest request, AccountSupportDraftContext expectedContext) {
  const AccountOperationFailure changed{std::string(accountChangedBeforeSendingMessage)};
  // A missing current context also differs from the expected one, so signing out since the draft
  // was begun ends here, before a client is requested.
  if (currentAccountSupportDraftContext() != expectedContext) co_return std::unexpected(changed);
  auto weak = weakSelf(this);
  auto obtained = neighbours_.accountOperationClientAndSession(task);
  auto access = co_await obtained;
  auto self = weak.lock();
  if (!self) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  if (!access) co_return std::unexpected(access.error());
  // Obtaining access suspends, and the account may change meanwhile. This second check looks at
  // the very client and session about to be used, not at the profile.
  const auto expectedOrigin = AccountClient::normalizedBaseURL(expectedContext.identity.serverURL);
  if (!expectedOrigin || expectedOrigin->absoluteString != access->client->normalizedServerURL() ||
      accountProfilePhotoSessionFingerprint(access->session) != expectedContext.sessionFingerprint) {
    co_return std::unexpected(changed);
  }
  self.reset();
  OffMainAwaiter<AccountResult<AccountSupportRequestResponse>> sent(
      task->actor(), task->stopToken(), [access = *access, request](std::stop_token stop) {
        return access.client->submitSupportRequest(request, access.session.accessToken, stop);
      });
  auto answer = co_await sent;
  self = weak.lock();
  // The service has answered by now, so a cancellation reported here does not mean that the
  // request was not delivered.
  if (!self) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  if (!answer) {
    AccountOperationFailure failure(std::move(answer).error());
    // A rejected token starts session validation unless recovery is switched off. The request is
    // not sent again; the caller still gets the failure.
    if (isUnauthorized(failure) && !self->neighbours_.isAccountDeviceSessionRecoveryDisabled()) {
      self->neighbours_.startAccountSessionValidationRetry();
    }
    co_return std::unexpected(std::move(failure));
  }
  // The service's reply may echo what was sent, so the token, the user's own text, the request ID
  // and the attachment names are handed to the redaction before the message is used.
  std::vector<std::string> secrets{access->session.accessToken, request.subject(), request.message(),
                                   text::ascii_lower(request.requestID())};
  for (const auto& attachment : request.attachments()) secrets.push_back(attachment.filename());
  const std::string message = AccountRedaction::redactedSupportMessage(answer->message, secrets);
  if (answer->accepted) co_return AccountSupportRequestResponse{true, answer->referenceID, message};
  // A refusal carries the redacted reply as its error; one made only of spaces trims to empty and
  // gets the fixed sentence instead.
  const std::string refused(text::trim(message));
  co_return std::unexpected(
      AccountOperationFailure(refused.empty() ? std::string("Support could not accept the request.") : refused));
}

}  // namespace velmora::mac
