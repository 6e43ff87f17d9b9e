/*
 * Turns account-service answers and the saved session into an AccountAuthState, or into an
 * AccountAuthError for callers that handle failures themselves. Password sign-in, registration and
 * activation resend first check that no session is saved; sign-in answers then pass the caller's
 * prepare hook and are written to the store. Token upkeep goes through refreshIfNeeded, which
 * decides by the clock, and rotateStoredSession, which asks for new tokens and swaps them in. The
 * store is shared with other callers and may change while a request runs, so each write or delete
 * names the session it expects to find, and a mismatch is reported instead of overwriting the
 * newer one.
 */
#include "account_session/account_auth_session_manager.hpp"

#include <algorithm>
#include <chrono>

#include "text/text.hpp"

namespace velmora::mac {
namespace {

using Kind = AccountClientError::Kind;

// Client and store failures are both lifted into AccountAuthError, so that one set of predicates
// and safeMessage can judge either.
AccountAuthError fromCall(AccountCallError error) { return AccountAuthError(std::move(error)); }
AccountAuthError fromStore(AccountSessionStoreFailure failure) { return AccountAuthError(std::move(failure)); }
std::unexpected<AccountAuthError> fail(Kind kind) { return std::unexpected(accountAuthError(kind)); }

// Clock used when the constructor is given none; the cast drops anything finer than a microsecond.
AccountInstant systemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// False for store and authority errors too, as clientError yields null for them.
bool isClientCase(const AccountAuthError& error, Kind kind) {
  const auto* client = AccountAuthErrors::clientError(error);
  return client && client->kind() == kind;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Both pointers are dereferenced without a check throughout, so neither may be null. An empty
// clock is replaced here, which lets now() call now_ unconditionally.
AccountAuthSessionManager::AccountAuthSessionManager(std::shared_ptr<const AccountAuthenticatingClient> client,
                                                     std::shared_ptr<AccountSessionStoring> sessionStore, Clock now)
    : client_(std::move(client)), sessionStore_(std::move(sessionStore)), now_(now ? std::move(now) : Clock(systemNow)) {}

// ---- Rules ------------------------------------------------------------------------------------------

bool AccountAuthSessionManager::hasCompleteRefreshAuthority(const AccountSessionResponse& session) {
  // Tests only that all four values are present and readable, not that they lie in the future;
  // refreshIfNeeded compares them with the clock.
  return session.refreshToken && session.refreshExpiresAt && !session.accessToken.empty() &&
         !session.expiresAt.empty() && !session.refreshToken->empty() && parseTimestamp(session.expiresAt) &&
         parseTimestamp(*session.refreshExpiresAt);
}

bool AccountAuthSessionManager::isValidSessionResponse(const AccountSessionResponse& session) {
  if (session.accessToken.empty() || !parseTimestamp(session.expiresAt)) return false;
  // A refresh token without its expiry, or an expiry without its token, makes the whole answer
  // invalid. A session with neither is accepted and simply cannot be rotated later.
  if (session.refreshToken || session.refreshExpiresAt) return hasCompleteRefreshAuthority(session);
  return true;
}

AccountAuthState AccountAuthSessionManager::authenticatedState(const AccountUser& user, const std::string& expiresAt,
                                                               const std::optional<std::string>& refreshExpiresAt) const {
  // The profile shows the end of the refresh authority when there is one, since rotation keeps the
  // session going past the access token's own expiry.
  return AccountAuthState::authenticated(
      AccountProfile{client_->normalizedServerURL(), user, refreshExpiresAt ? *refreshExpiresAt : expiresAt});
}

AccountAuthState AccountAuthSessionManager::deviceRecoveryFailureState(const AccountAuthError& error) {
  // Only an authorization failure ends the sign-in; after any other error the session may still be
  // good, so the state stays cached.
  if (isAuthorizationFailure(error))
    return AccountAuthState::unauthenticated("Automatic sign-in expired. Sign in once to reconnect this Mac.");
  return AccountAuthState::networkUnavailableWithCachedSession("Automatic sign-in is temporarily unavailable. " +
                                                               safeMessage(error));
}

AccountDeviceSessionRecoveryOutcome AccountAuthSessionManager::deviceRecoveryFailureOutcome(const AccountAuthError& error) {
  // The retry flag is the exact opposite of the authorization test, so it agrees with the state: a
  // refused device is not retried, an unreachable service is.
  return {deviceRecoveryFailureState(error), !isAuthorizationFailure(error)};
}

bool AccountAuthSessionManager::shouldRetryPendingLoginPolling(const AccountAuthError& error) {
  const auto* client = AccountAuthErrors::clientError(error);
  // An error that did not come from the client says nothing about the pending login itself, so
  // polling goes on.
  if (!client) return true;
  switch (client->kind()) {
    case Kind::requestFailed:
    case Kind::invalidServerResponse:
    case Kind::networkUnavailable:
    case Kind::decodingFailed:
      return true;
    case Kind::httpStatus:
      // Rate limiting and server errors pass with time: 429 and 503 are polled again, while 403 or
      // 404 ends the pending login.
      return client->status() == 429 || (client->status() >= 500 && client->status() <= 599);
    default:
      return false;
  }
}

// Passes no stop token on purpose: rotateStoredSession calls this after its own token was stopped,
// and the unused session must still be signed out then.
void AccountAuthSessionManager::revoke(const AccountAuthResponse& response) const {
  (void)client_->logout(response.session.accessToken, response.session.refreshToken);
}

// ---- The saved session ------------------------------------------------------------------------------

AccountAuthState AccountAuthSessionManager::validateStoredSession(std::stop_token stop) const {
  auto read = sessionStore_->readSession();
  // A failed read is not the same as no session: answering unauthenticated here would present a
  // sign-out that never took place.
  if (!read) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
  if (!*read) return AccountAuthState::unauthenticated();
  const auto& saved = **read;
  if (!saved.isBound(client_->normalizedServerURL()))
    return AccountAuthState::networkUnavailableWithCachedSession(differentServerMessage);
  // Asks for more than 60 seconds of access left, so that the token does not run out during the me
  // request that follows. The result may already be a rotated session.
  auto session = refreshIfNeeded(saved, 60, stop);
  if (!session) {
    if (isAuthorizationFailure(session.error())) return AccountAuthState::unauthenticated();
    return AccountAuthState::networkUnavailableWithCachedSession(safeMessage(session.error()));
  }
  auto me = client_->me(session->accessToken, stop);
  if (me) return authenticatedState(me->user, session->expiresAt, session->refreshExpiresAt);
  // An outage or a malformed answer says nothing about the tokens, so only an authorization
  // failure goes on to the rotation below.
  const auto meError = fromCall(std::move(me).error());
  if (!isAuthorizationFailure(meError))
    return AccountAuthState::networkUnavailableWithCachedSession(safeMessage(meError));
  // The access token was refused however long it had left: rotate now.
  auto rotated = rotateStoredSession(*session, stop);
  // The rotation started from the session refreshIfNeeded returned, not from the one first read,
  // because the store may by now hold the rotated one and would not match the older. The user
  // comes from the refresh answer, so me is not asked again.
  if (rotated)
    return authenticatedState(rotated->response.user, rotated->session.expiresAt, rotated->session.refreshExpiresAt);
  if (isAuthorizationFailure(rotated.error())) return AccountAuthState::unauthenticated();
  return AccountAuthState::networkUnavailableWithCachedSession(safeMessage(rotated.error()));
}

AccountAuthResult<StoredAccountSession> AccountAuthSessionManager::refreshIfNeeded(const StoredAccountSession& session,
                                                                                   double minimumAccessValidity,
                                                                                   std::stop_token stop) const {
  // There is nothing to rotate with, so the session goes back as it is, its expiry not looked at.
  // In validateStoredSession the me request then decides.
  if (!session.hasRefreshAuthority()) return session;
  const auto accessExpiry = parseTimestamp(session.expiresAt);
  const auto refreshExpiry = parseTimestamp(*session.refreshExpiresAt);
  if (!accessExpiry || !refreshExpiry) return fail(Kind::invalidServerResponse);
  const auto current = now();
  // Checked before the access expiry: past this point no rotation can succeed, so the session is
  // deleted and reported as unauthorized. The delete names the session, so a newer one saved
  // meanwhile is not the target.
  if (*refreshExpiry <= current) {
    auto deleted = sessionStore_->deleteSession(session);
    if (!deleted) return std::unexpected(fromStore(std::move(deleted).error()));
    return fail(Kind::unauthorized);
  }
  const double remaining = std::chrono::duration<double>(*accessExpiry - current).count();
  // The limit itself counts as too short. With a minimum of 60, a token with 60 or 45 seconds
  // left, or one already expired, is rotated, and one with 61 seconds left is returned unchanged.
  if (remaining <= minimumAccessValidity) {
    auto rotated = rotateStoredSession(session, stop);
    if (!rotated) return std::unexpected(std::move(rotated).error());
    return std::move(rotated->session);
  }
  return session;
}

AccountAuthResult<AccountAuthSessionManager::Rotation> AccountAuthSessionManager::rotateStoredSession(
    const StoredAccountSession& saved, std::stop_token stop) const {
  // Callers may come here with a session that has no refresh token, as validateStoredSession does
  // after a refused me request; this check also makes the dereference below valid.
  if (!saved.hasRefreshAuthority()) return fail(Kind::unauthorized);
  auto refreshed = client_->refresh(*saved.refreshToken, stop);
  if (!refreshed) return std::unexpected(fromCall(std::move(refreshed).error()));
  const auto& response = *refreshed;
  // The answer may arrive just as the caller gives up. The new tokens exist at the service by
  // then, so they are signed out rather than dropped, and nothing is written to the store.
  if (stop.stop_requested()) {
    revoke(response);
    return std::unexpected(fromCall(CancellationError{}));
  }
  // Stricter than isValidSessionResponse: an answer to a refresh must itself carry a refresh token
  // and expiry, or the next rotation would be impossible.
  if (!hasCompleteRefreshAuthority(response.session)) {
    revoke(response);
    return fail(Kind::invalidServerResponse);
  }
  // The device enrollment is carried over from the saved session, not taken from the refresh
  // answer.
  StoredAccountSession next = storedAccountSession(response.session, saved.deviceEnrollment,
                                                   client_->normalizedServerURL());
  // A refresh never moves the absolute end of a session.
  if (next.refreshExpiresAt != saved.refreshExpiresAt) {
    // The two ends are compared as text, not as instants, and any difference rejects the answer,
    // whether the end moved later or earlier.
    revoke(response);
    return fail(Kind::invalidServerResponse);
  }
  // Writes only if the store still holds the session this rotation started from. Another rotation,
  // sign-in or sign-out during the request makes it answer false.
  auto replaced = sessionStore_->replaceSession(saved, next);
  if (!replaced) return std::unexpected(fromStore(std::move(replaced).error()));
  if (!*replaced) {
    // The other change wins: the tokens just received are signed out and the store is left as it
    // was found.
    revoke(response);
    return std::unexpected(AccountAuthError(AccountSessionAuthorityError::changedDuringAuthentication));
  }
  return Rotation{std::move(next), response};
}

AccountAuthResult<StoredAccountSession> AccountAuthSessionManager::refreshStoredSessionIfNeeded(
    double minimumAccessValidity, std::stop_token stop) const {
  auto read = sessionStore_->readSession();
  if (!read) return std::unexpected(fromStore(std::move(read).error()));
  // No saved session and one bound to another server get the same answer, so this server is never
  // sent the other's refresh token.
  if (!*read || !(*read)->isBound(client_->normalizedServerURL())) return fail(Kind::unauthorized);
  return refreshIfNeeded(**read, minimumAccessValidity, stop);
}

AccountAuthResult<StoredAccountSession> AccountAuthSessionManager::refreshStoredSession(
    const std::string& rejectedAccessToken, double minimumAccessValidity, std::stop_token stop) const {
  // Without the refused token there is no telling whether the saved one is the one refused.
  if (rejectedAccessToken.empty()) return fail(Kind::unauthorized);
  auto read = sessionStore_->readSession();
  if (!read) return std::unexpected(fromStore(std::move(read).error()));
  if (!*read || !(*read)->isBound(client_->normalizedServerURL())) return fail(Kind::unauthorized);
  const auto& saved = **read;
  // Two requests may be refused with the same token A. The first call rotates to B; a second one
  // that then reads B finds no match and takes the path below, which returns B without another
  // rotation if it has enough time left.
  if (saved.accessToken == rejectedAccessToken) {
    if (!saved.hasRefreshAuthority()) return fail(Kind::unauthorized);
    // The largest double makes every remaining time count as too short, which forces the rotation.
    // The check for an expired refresh authority still runs first.
    return refreshIfNeeded(saved, std::numeric_limits<double>::max(), stop);
  }
  return refreshIfNeeded(saved, minimumAccessValidity, stop);
}

// The base of all storing of new sessions. An empty replacing means the store is expected to hold
// nothing; otherwise it must still hold exactly that session. On failure this overload does not
// revoke, which is left to the callers.
AccountAuthResult<AccountAuthState> AccountAuthSessionManager::storeAuthenticatedSession(
    const AccountAuthResponse& response, const std::optional<StoredAccountSession>& replacing) const {
  const auto next = storedAccountSession(response.session, response.deviceEnrollment, client_->normalizedServerURL());
  if (!isValidSessionResponse(response.session)) return fail(Kind::invalidServerResponse);
  auto replaced = sessionStore_->replaceSession(replacing, next);
  if (!replaced) return std::unexpected(fromStore(std::move(replaced).error()));
  if (!*replaced) return std::unexpected(AccountAuthError(AccountSessionAuthorityError::changedDuringAuthentication));
  return authenticatedState(response.user, response.session.expiresAt, response.session.refreshExpiresAt);
}

AccountAuthResult<AccountAuthState> AccountAuthSessionManager::storeAuthenticatedSession(
    const AccountAuthResponse& response) const {
  return storeAuthenticatedSession(response, std::nullopt);
}

AccountAuthResult<AccountAuthState> AccountAuthSessionManager::storeAuthenticatedSessionRevokingOnFailure(
    const AccountAuthResponse& response) const {
  auto stored = storeAuthenticatedSession(response, std::nullopt);
  // The error is passed on unchanged, unlike in storedNewAuthenticatedState, which turns it into a
  // state with a message.
  if (!stored) revoke(response);
  return stored;
}

AccountDeviceSessionRecoveryOutcome AccountAuthSessionManager::storeRecoveredSession(
    const AccountAuthResponse& response, const std::optional<StoredAccountSession>& replacing) const {
  auto stored = storeAuthenticatedSession(response, replacing);
  // No outcome here asks for an automatic retry, not even a failed store, so the next attempt is
  // left to the user.
  if (stored) return {std::move(*stored), false};
  revoke(response);
  if (std::holds_alternative<AccountSessionAuthorityError>(stored.error()))
    return {AccountAuthState::networkUnavailableWithCachedSession(authorityChangedInRecoveryMessage), false};
  return {AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage), false};
}

// ---- Sign-in and pending logins ---------------------------------------------------------------------

std::optional<AccountAuthState> AccountAuthSessionManager::authenticationPreflightState() const {
  // An unreadable store blocks a sign-in just as a saved session does, since it may hold one. An
  // empty result means go ahead. This is only an early check that spares a useless request; a
  // session saved afterwards is caught by the compare when storing.
  auto read = sessionStore_->readSession();
  if (!read) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
  if (*read) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionPresentMessage);
  return std::nullopt;
}

AccountAuthState AccountAuthSessionManager::storedNewAuthenticatedState(const AccountAuthResponse& response) const {
  auto stored = storeAuthenticatedSession(response, std::nullopt);
  if (stored) return std::move(*stored);
  revoke(response);
  // Separates a store that changed, where another session may now be saved, from one that could
  // not be written.
  if (std::holds_alternative<AccountSessionAuthorityError>(stored.error()))
    return AccountAuthState::networkUnavailableWithCachedSession(authorityChangedInSignInMessage);
  return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
}

AccountAuthState AccountAuthSessionManager::preparedAndStored(const AccountAuthResponse& response,
                                                              const PrepareAuthenticatedResponse& prepare) const {
  // The hook runs before anything is stored, so its failure leaves nothing to undo locally and
  // only the service has to be told.
  if (prepare) {
    auto prepared = prepare(response);
    if (!prepared) {
      revoke(response);
      return AccountAuthState::unauthenticated(safeMessage(prepared.error()));
    }
  }
  return storedNewAuthenticatedState(response);
}

AccountAuthState AccountAuthSessionManager::login(const AccountLoginRequest& request,
                                                  const PrepareAuthenticatedResponse& prepare,
                                                  std::stop_token stop) const {
  if (auto preflight = authenticationPreflightState()) return std::move(*preflight);
  auto answered = client_->login(request, stop);
  if (!answered) {
    const auto error = fromCall(std::move(answered).error());
    const auto* client = AccountAuthErrors::clientError(error);
    // The service's request for a further confirmation arrives as an error of this kind, not as an
    // answer. Without the login attached there is nothing to poll, and it is shown as a plain
    // failure.
    if (client && client->kind() == Kind::pendingLogin && client->login())
      return AccountAuthState::pendingLogin(*client->login());
    return AccountAuthState::unauthenticated(safeMessage(error));
  }
  return preparedAndStored(*answered, prepare);
}

AccountAuthState AccountAuthSessionManager::pollPendingLogin(const AccountPendingLogin& pending,
                                                             const PrepareAuthenticatedResponse& prepare,
                                                             std::stop_token stop) const {
  // An expiry that cannot be read counts as over, and so does one equal to the current time.
  const auto isLive = [this](const AccountPendingLogin& login) {
    const auto expiry = parseTimestamp(login.expiresAt);
    return expiry && *expiry > now();
  };
  // Checked before the request, so an expired login or one without a secret costs no call and
  // needs no message.
  if (!isLive(pending) || !nonEmpty(pending.secret)) return AccountAuthState::unauthenticated();
  auto answered = client_->pendingLoginStatus(pending.id, *pending.secret, stop);
  if (answered) return preparedAndStored(*answered, prepare);
  const auto error = fromCall(std::move(answered).error());
  const auto* client = AccountAuthErrors::clientError(error);
  if (client && client->kind() == Kind::pendingLogin && client->login()) {
    auto merged = *client->login();
    // The secret the caller already holds always replaces whatever the answer carries, because the
    // next poll must send it again.
    merged.secret = pending.secret;
    // Methods and delivery are kept or replaced together, so that they describe the same answer.
    // With an empty list, a login that offered "email" goes on offering it with its earlier
    // delivery status.
    if (merged.availableMethods.empty()) {
      merged.availableMethods = pending.availableMethods;
      merged.fallbackDelivery = pending.fallbackDelivery;
    }
    // The answer brings its own expiry, so the test made before the request does not cover it.
    if (!isLive(merged)) return AccountAuthState::unauthenticated();
    return AccountAuthState::pendingLogin(std::move(merged));
  }
  if (shouldRetryPendingLoginPolling(error)) {
    auto waiting = pending;
    // After a failed poll the wait is at least 30 seconds: 5 becomes 30, while 45 stays 45. The
    // rest of the pending login is unchanged.
    waiting.pollAfterSeconds = std::max<std::int64_t>(waiting.pollAfterSeconds, 30);
    return AccountAuthState::pendingLogin(std::move(waiting));
  }
  return AccountAuthState::unauthenticated();
}

AccountAuthResult<AccountAuthState> AccountAuthSessionManager::decidePendingLoginByEmail(
    const AccountPendingLogin& pending, const std::string& confirmationCode, const std::string& decision,
    const PrepareAuthenticatedResponse& prepare, std::stop_token stop) const {
  if (!nonEmpty(pending.secret)) return fail(Kind::unauthorized);
  auto decided = client_->decidePendingLoginByEmail(pending.id, *pending.secret, confirmationCode, decision, stop);
  if (!decided) return std::unexpected(fromCall(std::move(decided).error()));
  // The service may answer with a bare acknowledgement or directly with a session; this branch
  // handles the first.
  if (const auto* answer = std::get_if<AccountPendingLoginDecisionResponse>(&decided->value)) {
    // The acknowledgement must match the decision sent. An approval answered with "denied", or
    // anything not accepted, falls through to invalidServerResponse.
    if (answer->accepted && decision == "deny" && answer->status == "denied")
      return AccountAuthState::unauthenticated(deniedMessage);
    // An acknowledged approval carries no session, so one poll is made at once to fetch it. That
    // poll also runs the prepare hook and stores the result.
    if (answer->accepted && decision == "approve" && answer->status == "approved")
      return pollPendingLogin(pending, prepare, stop);
    return fail(Kind::invalidServerResponse);
  }
  const auto& response = std::get<AccountAuthResponse>(decided->value);
  // A session that comes back for anything but an approval was not asked for, so it is signed out
  // and never stored.
  if (decision != "approve") {
    revoke(response);
    return fail(Kind::invalidServerResponse);
  }
  if (prepare) {
    auto prepared = prepare(response);
    if (!prepared) {
      revoke(response);
      // The hook's error goes back as an error here, whereas preparedAndStored would make it an
      // unauthenticated state. Store failures after this point do come back as a state.
      return std::unexpected(std::move(prepared).error());
    }
  }
  return storedNewAuthenticatedState(response);
}

AccountAuthResult<AccountPendingLogin> AccountAuthSessionManager::resendPendingLoginEmailCode(
    const AccountPendingLogin& pending, std::stop_token stop) const {
  if (!nonEmpty(pending.secret)) return fail(Kind::unauthorized);
  auto resent = client_->resendPendingLoginEmailCode(pending.id, *pending.secret, stop);
  if (!resent) return std::unexpected(fromCall(std::move(resent).error()));
  const auto& answer = *resent;
  // The next resend time may be absent, but if present it must be readable. The remaining count
  // must be 0, 1 or 2, so -1 and 3 reject the whole answer.
  const bool valid = answer.accepted && (!answer.resendAvailableAt || parseTimestamp(*answer.resendAvailableAt)) &&
                     parseTimestamp(answer.expiresAt) && answer.emailResendsRemaining >= 0 &&
                     answer.emailResendsRemaining <= 2;
  if (!valid) return fail(Kind::invalidServerResponse);
  // Starts from the caller's copy, which keeps the id, the secret and the polling interval that
  // the resend answer does not supply here.
  auto updated = pending;
  updated.expiresAt = answer.expiresAt;
  // Added only when missing, so repeated resends do not list the method twice.
  if (std::find(updated.availableMethods.begin(), updated.availableMethods.end(), "email") ==
      updated.availableMethods.end())
    updated.availableMethods.push_back("email");
  updated.fallbackDelivery.email = "sent";
  updated.emailResendAvailableAt = answer.resendAvailableAt;
  updated.emailResendsRemaining = answer.emailResendsRemaining;
  return updated;
}

// ---- Registration -----------------------------------------------------------------------------------

AccountRegistrationAttemptOutcome AccountAuthSessionManager::registerAttempt(const AccountRegisterRequest& request,
                                                                             const PrepareAcceptedResponse& prepare,
                                                                             std::stop_token stop) const {
  const auto& confirmation = AccountRegistrationAcceptedResponse::expectedMessage;
  // An address already registered or not activated is answered exactly as a new registration.
  const auto generic = [&]() -> AccountRegistrationAttemptOutcome {
    // The hook also runs on this path, with an accepted answer that has no continuation, and its
    // failure is shown like any other.
    if (prepare) {
      auto prepared = prepare(AccountRegistrationAcceptedResponse{true, confirmation, std::nullopt});
      if (!prepared) return {AccountAuthState::unauthenticated(safeMessage(prepared.error())), false};
    }
    return {AccountAuthState::registrationRequested(confirmation), false};
  };
  const auto isConcealed = [](const AccountAuthError& error) {
    return isClientCase(error, Kind::emailAlreadyRegistered) || isClientCase(error, Kind::accountNotActivated);
  };
  // The second field is true only when the legal documents changed, which lets the caller tell
  // this refusal from the rest.
  const auto refused = [](const AccountAuthError& error) -> AccountRegistrationAttemptOutcome {
    return {AccountAuthState::unauthenticated(safeMessage(error)), isClientCase(error, Kind::legalDocumentsChanged)};
  };
  if (auto preflight = authenticationPreflightState()) return {std::move(*preflight), false};
  auto registered = client_->registerAccount(request, stop);
  if (!registered) {
    const auto error = fromCall(std::move(registered).error());
    if (isConcealed(error)) return generic();
    return refused(error);
  }
  const auto& answer = *registered;
  // The message must equal the expected text exactly; otherwise a differently worded answer could
  // be told apart from the generic one above. A continuation is optional but must be valid when
  // present.
  if (!answer.accepted || answer.message != confirmation || (answer.continuation && !answer.continuation->isValid()))
    return {AccountAuthState::unauthenticated(safeMessage(accountAuthError(Kind::invalidServerResponse))), false};
  if (prepare) {
    auto prepared = prepare(answer);
    if (!prepared) {
      // The hook can also fail with one of the concealed errors. It is then called a second time
      // through generic, with no continuation, so it must tolerate two calls in one attempt.
      if (isConcealed(prepared.error())) return generic();
      return refused(prepared.error());
    }
  }
  return {AccountAuthState::registrationRequested(answer.message), false};
}

AccountAuthState AccountAuthSessionManager::resendRegistrationActivation(const AccountActivationResendRequest& request,
                                                                         std::stop_token stop) const {
  if (auto preflight = authenticationPreflightState()) return std::move(*preflight);
  auto resent = client_->resendRegistrationActivation(request, stop);
  if (!resent) return AccountAuthState::unauthenticated(safeMessage(fromCall(std::move(resent).error())));
  // A successful resend also ends as unauthenticated, because nobody is signed in yet; the
  // confirmation text is what tells it from a failure.
  if (resent->accepted && resent->message == AccountActivationResendAcceptedResponse::expectedMessage)
    return AccountAuthState::unauthenticated(resent->message);
  return AccountAuthState::unauthenticated(safeMessage(accountAuthError(Kind::invalidServerResponse)));
}

// ---- Sign-out ---------------------------------------------------------------------------------------

AccountAuthState AccountAuthSessionManager::logout(const LocalCleanup& localCleanup, const LocalReset& localReset,
                                                   std::stop_token stop) const {
  auto read = sessionStore_->readSession();
  if (!read || !*read) {
    if (localReset) {
      // The reset runs only when there is no readable session to remove, and a failed reset must
      // not be shown as a sign-out.
      if (!localReset()) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
      // The message appears only when the store was unreadable and the reset cleared it. If
      // nothing was saved, there was no session to report as signed out.
      return read ? AccountAuthState::unauthenticated() : AccountAuthState::unauthenticated(signedOutMessage);
    }
    if (!read) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
    return AccountAuthState::unauthenticated();
  }
  const auto& saved = **read;
  // A session of another server is never sent to this one.
  if (saved.isBound(client_->normalizedServerURL())) (void)client_->logout(saved.accessToken, saved.refreshToken, stop);
  // A placeholder that both branches below overwrite. The service's answer to the sign-out is not
  // looked at, so an unreachable service does not keep the session on this Mac.
  AccountAuthResult<bool> removed = false;
  if (localCleanup) {
    // The caller's cleanup takes the place of the store's delete, so it must remove the session
    // itself and report whether it did.
    removed = localCleanup(saved);
  } else {
    auto deleted = sessionStore_->deleteSession(saved);
    removed = deleted ? AccountAuthResult<bool>(*deleted) : std::unexpected(fromStore(std::move(deleted).error()));
  }
  if (!removed) return AccountAuthState::networkUnavailableWithCachedSession(savedSessionUnavailableMessage);
  if (*removed) return AccountAuthState::unauthenticated(signedOutMessage);
  // False means the session read above was no longer the saved one. Whatever replaced it is still
  // there, so the state stays cached and the user is asked to sign out again.
  return AccountAuthState::networkUnavailableWithCachedSession(authorityChangedInSignOutMessage);
}

}  // namespace velmora::mac
