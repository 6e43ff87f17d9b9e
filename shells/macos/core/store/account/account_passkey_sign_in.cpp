// Passkey sign-in: the service's options, the platform prompt's assertion, the account it signs in
// checked against the typed address, and the session stored like any other. It shares the
// authentication token and busy flag with password sign-in. A Mac without passkeys answers
// `unavailable` before anything is asked of the service.

#include "account/account_input_validation.hpp"
#include "account/passkey_payload_redactor.hpp"
#include "account_client/account_redaction.hpp"
#include "store/account/account_controller.hpp"

namespace velmora::mac {

namespace {

using Manager = AccountAuthSessionManager;
using Outcome = PasskeySignInOutcome;

}  // namespace

// A cancel can come from the client call or from the platform prompt, and both count. An account
// mismatch is neither and gives false.
bool AccountController::isPasskeyCancellation(const PasskeyFailure& error) {
  if (const auto* account = std::get_if<AccountAuthError>(&error.value)) return AccountAuthErrors::isCancellation(*account);
  if (const auto* prompt = std::get_if<PasskeyAuthorizationError>(&error.value))
    return prompt->kind() == PasskeyAuthorizationError::Kind::cancelled;
  return false;
}

std::string AccountController::passkeySafeMessage(const PasskeyFailure& error) {
  // Cancellation gives an empty text, which is kept apart from the fallback below that replaces a
  // message left empty by redaction.
  if (isPasskeyCancellation(error)) return "";
  std::string message;
  if (const auto* account = std::get_if<AccountAuthError>(&error.value)) {
    message = Manager::safeMessage(*account);
  } else if (const auto* prompt = std::get_if<PasskeyAuthorizationError>(&error.value)) {
    message = prompt->description();
  } else {
    message = "Passkey could not verify this account. Use your password.";
  }
  // Passkey payloads are redacted first and account data second, so prompt and service texts both
  // pass through the two filters before display.
  message = AccountRedaction::redactedMessage(PasskeyPayloadRedactor::redactedMessage(message), {});
  return message.empty() ? "Passkey request failed." : message;
}

// Tells "passkeys cannot be used here" from an ordinary failure. An unsupported or unpresentable
// prompt counts at any stage, a service refusal only before options arrived: a 404 to the options
// request gives true, the same 404 on completion gives false, and a 500 gives false at both
// stages.
bool AccountController::isPasskeyUnavailable(const PasskeyFailure& error, bool receivedAuthorizationOptions) {
  if (const auto* prompt = std::get_if<PasskeyAuthorizationError>(&error.value))
    return prompt->kind() == PasskeyAuthorizationError::Kind::unsupported ||
           prompt->kind() == PasskeyAuthorizationError::Kind::presentationUnavailable;
  if (receivedAuthorizationOptions) return false;
  const auto* account = std::get_if<AccountAuthError>(&error.value);
  const auto* client = account ? AccountAuthErrors::clientError(*account) : nullptr;
  if (!client) return false;
  using Kind = AccountClientError::Kind;
  if (client->kind() == Kind::unauthorized || client->kind() == Kind::forbidden ||
      client->kind() == Kind::passkeysNotConfigured)
    return true;
  const int status = client->status();
  return client->kind() == Kind::httpStatus && (status == 400 || status == 401 || status == 403 || status == 404);
}

// Everything up to the busy flags runs synchronously, and each refusal calls completion before
// this returns. Once the task starts, passkeySignInBody takes over the callback.
void AccountController::signInWithPasskey(const std::string& email, PasskeySignInInteraction interaction,
                                          std::function<void()> onAuthorizationRequestReady,
                                          std::function<void(PasskeySignInOutcome)> completion) {
  const auto finish = [&completion](Outcome outcome) {
    if (completion) completion(std::move(outcome));
  };
  // Either flag blocks the start, since password sign-in shares the first and passkey management
  // the second. The running operation's state and message stay untouched.
  if (isAccountAuthBusy() || isPasskeyOperationBusy()) return finish({Outcome::Kind::notStarted});
  // Without a platform passkey service there is nothing to ask the service for.
  if (!dependencies_.passkeyAuthorizer->supportsPasskeys()) return finish({Outcome::Kind::unavailable});
  // Also publishes the refusal as the account state, so the sign-in view and the completion carry
  // the same message.
  const auto refuse = [&](AccountAuthState state, const std::string& message) {
    neighbours_.setAccountAuthState(std::move(state));
    finish({Outcome::Kind::failed, message});
  };
  // Must succeed before the session store is read, so an automatic sign-in after registration does
  // not compete with this attempt.
  if (!cancelRegistrationContinuationForManualSignIn())
    return finish({Outcome::Kind::failed, "Automatic sign-in could not be cancelled safely."});
  auto saved = dependencies_.sessionStore->readSession();
  // A failed read is not taken as "no session": a saved session may exist, so the attempt stops
  // rather than replace it.
  if (!saved)
    return refuse(AccountAuthState::networkUnavailableWithCachedSession(Manager::savedSessionUnavailableMessage),
                  Manager::savedSessionUnavailableMessage);
  // A session already in the store also stops the attempt, so this sign-in does not overwrite it.
  if (*saved)
    return refuse(AccountAuthState::networkUnavailableWithCachedSession(Manager::savedSessionPresentMessage),
                  Manager::savedSessionPresentMessage);
  auto normalized = AccountEmailValidator::normalizedEmail(email);
  if (!normalized) {
    const auto message = Manager::safeMessage(AccountAuthUnavailable{description(normalized.error())});
    return refuse(AccountAuthState::unauthenticated(message), message);
  }
  // This Mac has no device identity, so no request-signing key waits for a rotation.
  isAccountAuthBusy.set(true);
  isPasskeyOperationBusy.set(true);
  pendingPostRegistrationPasskeyPromptUserID_.reset();
  passkeyErrorMessage.set(std::nullopt);
  clearAccountAuthMessage();
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  passkeySignInTask_ = tasks_.start([weak, token, address = *normalized, interaction,
                                     ready = std::move(onAuthorizationRequestReady),
                                     done = std::move(completion)](TaskHandle task) {
    return passkeySignInBody(weak, std::move(task), token, address, interaction, ready, done);
  });
}

Async<void> AccountController::passkeySignInBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                                 std::string token, std::string email,
                                                 PasskeySignInInteraction interaction, std::function<void()> ready,
                                                 std::function<void(PasskeySignInOutcome)> done) {
  // Refers to done by reference, which holds across the waits because done is a by-value parameter
  // living in the coroutine frame.
  const auto report = [&done](Outcome outcome) {
    if (done) done(std::move(outcome));
  };
  auto self = weak.lock();
  if (!self) co_return report({Outcome::Kind::cancelled});
  std::optional<PasskeyFailure> failure;
  bool receivedOptions = false;
  std::shared_ptr<AccountClient> client;
  std::optional<AccountAuthResponse> issued;
  std::optional<AccountAuthState> signedIn;
  // The origin is checked against the access policy before a client is made, so a disallowed
  // server address gets no request. Without a client the later stages are skipped and the failure
  // is settled at the end.
  const auto origin = normalizedAllowedOrigin(self->dependencies_.originAccessPolicy, self->neighbours_.accountServerURL(),
                                              self->dependencies_.productionOrigin);
  if (!origin) {
    failure = PasskeyFailure{AccountAuthError(AccountAuthUnavailable{description(origin.error())})};
  } else if (auto made = self->dependencies_.passkeyClientFactory(*origin); !made) {
    failure = PasskeyFailure{AccountAuthError(AccountAuthUnavailable{made.error().description})};
  } else {
    client = *made;
  }
  MainActor& actor = task->actor();
  std::optional<AccountPasskeyLoginOptionsResponse> options;
  if (client) {
    // Released before each wait and locked again afterwards. If the controller is gone by then,
    // the attempt reports cancelled.
    self.reset();
    OffMainAwaiter<AccountResult<AccountPasskeyLoginOptionsResponse>> asked(
        actor, task->stopToken(), [client, email](std::stop_token stop) { return client->requestPasskeyLoginOptions(email, stop); });
    auto answered = co_await asked;
    if (!answered) {
      failure = PasskeyFailure{AccountAuthError(std::move(answered).error())};
    } else if (task->isCancelled()) {
      // An answer that arrives after the cancel is thrown away, so no prompt opens for an
      // abandoned attempt.
      failure = PasskeyFailure{AccountAuthError(AccountCallError(CancellationError{}))};
    } else {
      options = std::move(*answered);
    }
  }
  if (options) {
    // Called once options are in hand and just before the prompt. The controller is locked anew
    // after it, since the callback is foreign code.
    if (ready) ready();
    self = weak.lock();
    if (!self) co_return report({Outcome::Kind::cancelled});
    auto authorizer = self->dependencies_.passkeyAuthorizer;
    self.reset();
    // From here on a service refusal counts as a failed sign-in and no longer as passkeys being
    // unavailable.
    receivedOptions = true;
    auto prompted = authorizer->performLogin(task, *options, client->normalizedServerURL(), interaction);
    auto assertion = co_await prompted;
    if (!assertion) {
      failure = PasskeyFailure{assertion.error()};
    } else if (task->isCancelled()) {
      failure = PasskeyFailure{AccountAuthError(AccountCallError(CancellationError{}))};
    } else {
      OffMainAwaiter<AccountResult<AccountAuthResponse>> completed(
          actor, task->stopToken(), [client, challenge = options->challengeID, credential = *assertion](std::stop_token stop) {
            return client->completePasskeyLogin(challenge, credential, stop);
          });
      auto response = co_await completed;
      if (!response) {
        failure = PasskeyFailure{AccountAuthError(std::move(response).error())};
      } else {
        issued = std::move(*response);
      }
    }
  }
  if (issued) {
    self = weak.lock();
    if (!self) co_return report({Outcome::Kind::cancelled});
    auto manager = self->manager(client);
    auto upgrade = self->neighbours_.accountDeviceRequestKeyUpgrade();
    self.reset();
    // Cancellation and identity are settled here as plain values, so the closure below needs
    // neither the task nor the controller.
    const bool cancelled = task->isCancelled();
    const bool sameAccount = AccountEmailValidator::matchesAccountIdentity(email, issued->user.email);
    // The stop token is deliberately empty: the service has already issued a session, and it must
    // be either stored or signed out even if the task is cancelled meanwhile.
    OffMainAwaiter<std::optional<PasskeyFailure>> stored(
        actor, {}, [manager, response = *issued, cancelled, sameAccount, upgrade, client,
                    &signedIn](std::stop_token stop) -> std::optional<PasskeyFailure> {
          // A session the attempt will not keep is signed out at once.
          const auto revoke = [&] { (void)manager.client().logout(response.session.accessToken, response.session.refreshToken); };
          // Tested before the account, so a cancelled attempt that also returned another account
          // ends quietly as cancelled.
          if (cancelled) {
            revoke();
            return PasskeyFailure{AccountAuthError(AccountCallError(CancellationError{}))};
          }
          // The service may sign in an account other than the typed one. That session is given up
          // before anything is stored.
          if (!sameAccount) {
            revoke();
            return PasskeyFailure{PasskeyFailure::AccountMismatch{}};
          }
          // A pending request-signing key is accepted before the session is stored; a passkey
          // sign-in has no password for a rotation the service insists on. An answer with an
          // enrolment grant is the device registration's to use.
          if (upgrade && !response.deviceEnrollment)
            if (auto upgraded = upgrade(*client, response.session.accessToken, "", std::nullopt, stop); !upgraded) {
              // Without the accepted key the session is not kept, and the upgrade's own error
              // becomes the reported failure.
              revoke();
              return PasskeyFailure{upgraded.error()};
            }
          auto state = manager.storeAuthenticatedSession(response);
          if (!state) {
            // The service session exists though the local save failed, so it is signed out rather
            // than left without an owner.
            revoke();
            return PasskeyFailure{state.error()};
          }
          // Writes to the coroutine's own local, which is read only after the wait below has
          // ended.
          signedIn = std::move(*state);
          return std::nullopt;
        });
    failure = co_await stored;
    if (!failure && task->isCancelled()) failure = PasskeyFailure{AccountAuthError(AccountCallError(CancellationError{}))};
  }
  self = weak.lock();
  if (!self) co_return report({Outcome::Kind::cancelled});
  if (!failure && signedIn) {
    // A stale token means the attempt was cancelled or replaced, so the state it obtained is not
    // applied.
    if (!self->finishAccountAuthOperation(token)) co_return report({Outcome::Kind::cancelled});
    self->passkeyErrorMessage.set(std::nullopt);
    self->isPasskeyOperationBusy.set(false);
    if (signedIn->isAuthenticated()) self->enableDeviceSessionRecovery();
    self->applyAccountAuthState(std::move(*signedIn), client->normalizedServerURL(), true);
    co_return report({Outcome::Kind::signedIn});
  }
  // The failure is always set here: each stage that yields no result records one, and the storing
  // step returns either a failure or a signed-in state.
  co_return report(self->settlePasskeySignInFailure(token, *failure, receivedOptions));
}

// Maps a failure to the outcome the caller acts on and to the account state. The order matters:
// the special prompt errors and unavailability are picked out first, and only the rest becomes a
// general failure with a message.
PasskeySignInOutcome AccountController::settlePasskeySignInFailure(const std::string& token, const PasskeyFailure& error,
                                                                   bool receivedOptions) {
  // With a stale token the flags may belong to a newer operation, so nothing is changed.
  if (!finishAccountAuthOperation(token)) return {Outcome::Kind::cancelled};
  isAccountAuthBusy.set(false);
  isPasskeyOperationBusy.set(false);
  passkeyErrorMessage.set(std::nullopt);
  // Cancelling and having no matching credential both leave the account state alone and carry no
  // message, so the caller can go on to another way of signing in.
  if (isPasskeyCancellation(error)) return {Outcome::Kind::cancelled};
  const auto* prompt = std::get_if<PasskeyAuthorizationError>(&error.value);
  if (prompt && prompt->kind() == PasskeyAuthorizationError::Kind::noCredential) return {Outcome::Kind::noCredential};
  // Options the prompt cannot use count as discoveryFailed even though they were received, because
  // no assertion was attempted with them.
  if (prompt && prompt->kind() == PasskeyAuthorizationError::Kind::invalidOptions) {
    const auto message = passkeySafeMessage(error);
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated(message));
    return {Outcome::Kind::discoveryFailed, message};
  }
  if (isPasskeyUnavailable(error, receivedOptions)) {
    // Unauthenticated without a message, as missing passkey support is not an error to show the
    // user.
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated());
    return {Outcome::Kind::unavailable};
  }
  const auto message = passkeySafeMessage(error);
  neighbours_.setAccountAuthState(AccountAuthState::unauthenticated(message));
  // A 500 to the options request ends as discoveryFailed, while an account mismatch found after
  // the prompt ends as failed. Both carry the redacted message.
  return {receivedOptions ? Outcome::Kind::failed : Outcome::Kind::discoveryFailed, message};
}

// Does nothing without a passkey task, so a password sign-in that shares the token and busy flag
// is not disturbed.
void AccountController::cancelPasskeySignIn() {
  if (!passkeySignInTask_) return;
  cancelPasskeyAuthorization();
  // Makes the token of a body still running stale, so its late result is reported as cancelled.
  // The flags are lowered here because that body will no longer do it.
  accountAuthOperationID_.reset();
  isAccountAuthBusy.set(false);
  isPasskeyOperationBusy.set(false);
  passkeyErrorMessage.set(std::nullopt);
}

}  // namespace velmora::mac
