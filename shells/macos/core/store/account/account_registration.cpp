// Registration, and the automatic sign-in once the new account is activated: the continuation the
// service hands over is kept (under the authority lock, only while no session is stored), polled,
// completed once, resumed at the next start, and dropped for a manual sign-in whenever the
// automatic path is no longer safe.

#include <algorithm>

#include "account/account_input_validation.hpp"
#include "store/account/account_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Manager = AccountAuthSessionManager;
// Shown both when a continuation has just been saved and when one is resumed at start, so the two
// paths read the same.
const std::string kWaiting = "Velmora will sign in automatically after a new account is activated on this device.";
// Used when the continuation or session store fails to answer or a delete fails. It is then
// unknown whether a continuation is still held, so the user is pointed to clearing local data
// instead of a plain sign-in.
const std::string kBlocked =
    "Saved automatic sign-in state is temporarily unavailable. Clear local account data before signing in manually.";

std::string lowercasedEmail(const std::string& email) {
  std::string out(text::trim(email));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Bounds a poll delay that came from outside the loop: 0 or a negative number becomes 1, so the
// loop cannot spin, and 300 becomes 30, so an activation is noticed within about half a minute.
std::int64_t clampedSeconds(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 1, 30); }

}  // namespace

// ---- Registration ---------------------------------------------------------------------------------------

void AccountController::registerAccount(const std::string& serverURL, const std::string& email,
                                        const std::string& password, const std::string& firstName,
                                        const std::string& lastName, const AccountLegalAcknowledgement& legal) {
  // A second press while an operation runs is dropped without a message; the flag is set further
  // down, once the form has passed its checks.
  if (isAccountAuthBusy()) return;
  if (!AccountPersonalNameFormatter::isValidComponent(firstName)) {
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated("First name must be 80 characters or fewer."));
    return;
  }
  if (!AccountPersonalNameFormatter::isValidComponent(lastName)) {
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated("Last name must be 80 characters or fewer."));
    return;
  }
  // Registration needs documents that are loaded, confirmed by the server and the very ones the
  // user acknowledged. If one of these fails, nothing is sent: the user gets the message and the
  // documents are loaded again.
  const auto documents = neighbours_.accountLegalDocuments();
  const auto display = neighbours_.accountLegalDocumentDisplayState();
  if (!documents || !display || !isServerConfirmed(*display) || !legal.isCurrent(*documents)) {
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated(
        AccountClientError(AccountClientError::Kind::legalAcknowledgementRequired).errorDescription()));
    neighbours_.loadAccountLegalDocuments(documents.has_value());
    return;
  }
  // Comes after the form checks, so a rejected form leaves a waiting continuation alone. It must
  // come before the request, because the new continuation is saved on the footing that no earlier
  // one is stored. On failure the callee has already set the state and the message.
  if (!cancelRegistrationContinuationForManualSignIn()) return;
  isAccountAuthBusy.set(true);
  pendingPostRegistrationPasskeyPromptUserID_.reset();
  clearAccountAuthMessage();
  const auto first = AccountPersonalNameFormatter::normalizedComponent(firstName);
  const auto last = AccountPersonalNameFormatter::normalizedComponent(lastName);
  // The display name is derived from the normalized names, not from the raw input. The empty
  // optional is the device, which registrationBody fills in once the claim has been made.
  AccountRegisterRequest request{lowercasedEmail(email),
                                 password,
                                 first,
                                 last,
                                 AccountPersonalNameFormatter::derivedDisplayName(first, last),
                                 std::nullopt,
                                 legal};
  // The token marks this attempt as the owner of the authentication slot; registrationBody hands
  // it back before applying its outcome. The task gets a weak reference, so a running request does
  // not keep the controller alive.
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start([weak, token, serverURL, request](TaskHandle task) {
    return registrationBody(weak, std::move(task), token, serverURL, request);
  });
}

// Runs in stages: client, transfer identity, device claim, registration, then the result on the
// main actor. The strong reference is dropped before each wait and taken again after it, and the
// body ends quietly if the controller is gone. Each branch fills the outcome before the slot is
// freed, so the later dereference holds.
Async<void> AccountController::registrationBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                                std::string token, std::string serverURL,
                                                AccountRegisterRequest request) {
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<AccountRegistrationAttemptOutcome> outcome;
  std::optional<std::string> resultURL;
  // Turns an error into a signed-out state with a displayable message. The flag becomes true for a
  // client error of the kind legalDocumentsChanged and stays false for other errors, and it
  // decides whether the documents are reloaded at the end.
  const auto failed = [&](const AccountAuthError& error) {
    const auto* client = AccountAuthErrors::clientError(error);
    outcome = AccountRegistrationAttemptOutcome{
        AccountAuthState::unauthenticated(Manager::safeMessage(error)),
        client && client->kind() == AccountClientError::Kind::legalDocumentsChanged};
  };
  const AccountAuthUnavailable noIdentity{"This Mac's device identity is not available in this build yet."};
  auto client = self->accountAuthenticationClient(serverURL);
  std::optional<std::string> deviceID;
  if (!client) {
    failed(client.error());
  } else if (!self->dependencies_.cloneTransferIdentity || !self->dependencies_.registrationDeviceClaimProvider) {
    // The transfer identity and the claim come from the engine's device identity.
    failed(noIdentity);
  } else {
    auto load = self->dependencies_.cloneTransferIdentity;
    // Read while the controller is still held; the loader runs off the main actor and works on
    // this copy.
    const auto preferred = self->dependencies_.deviceIdentityStore->currentDeviceID();
    self.reset();
    OffMainAwaiter<AccountAuthResult<AccountRegistrationTransferIdentity>> loaded(
        task->actor(), task->stopToken(), [load, preferred](std::stop_token stop) { return load(preferred, stop); });
    auto identity = co_await loaded;
    self = weak.lock();
    if (!self) co_return;
    if (!identity) {
      // The reconciled id, not the loaded one, goes into the claim and the continuation. Polling
      // later compares the continuation with the id in this same store, so a differing id would
      // cancel the automatic sign-in.
      failed(identity.error());
    } else if (auto reconciled =
                   self->dependencies_.deviceIdentityStore->reconcileWithPersistedIdentityDeviceID(identity->deviceID);
               !reconciled) {
      failed(AccountAuthUnavailable{"Local device identity is invalid."});
    } else {
      deviceID = *reconciled;
      // Set from here on, so an attempt that failed on the client or the device identity reports
      // no server URL with its state.
      resultURL = (*client)->normalizedServerURL();
      // What the worker needs is copied out while the controller is held, since the reference is
      // dropped before the request starts.
      auto claimer = self->dependencies_.registrationDeviceClaimProvider;
      const auto displayName = self->neighbours_.localDeviceDisplayName();
      const auto version = self->currentAppVersion();
      const auto publicKey = identity->requestSigningPublicKeyHex;
      auto manager = self->manager(*client);
      auto continuations = self->dependencies_.continuationStore;
      auto sessions = self->dependencies_.sessionStore;
      const std::string origin = *resultURL;
      // Stopped here as well as in registerAccount, because other main-actor work could run while
      // the identity was loading.
      if (self->registrationContinuationPollTask_) self->registrationContinuationPollTask_->cancel();
      self->registrationContinuationPollTask_.reset();
      self.reset();
      // Written by the worker through a reference and read after the wait. It stays empty unless
      // the service accepted the registration, and then the waiting fields and the server URL are
      // left as they are.
      std::optional<RecordedContinuation> recorded;
      OffMainAwaiter<AccountRegistrationAttemptOutcome> registered(
          task->actor(), task->stopToken(),
          [&recorded, manager, claimer, request, displayName, version, publicKey, origin, id = *deviceID,
           continuations, sessions](std::stop_token stop) mutable {
            // The claim covers this email, device id and signing key. If it cannot be made, the
            // attempt ends here and no registration request is sent.
            auto claim =
                claimer->registrationDeviceClaim(request.email, id, displayName, "macos", version, "mac", publicKey, stop);
            if (!claim) {
              // The claim's error is a variant; visiting it turns whichever failure it holds into
              // an AccountCallError, so that safeMessage can word it like the others.
              const AccountAuthError error(std::visit([](auto failure) { return AccountCallError(std::move(failure)); },
                                                      std::move(claim).error()));
              return AccountRegistrationAttemptOutcome{AccountAuthState::unauthenticated(Manager::safeMessage(error)),
                                                       false};
            }
            request.device = std::move(*claim);
            // The callback saves the continuation on the worker as soon as the service accepts, so
            // it is stored even if the controller is gone by then and the next start can resume
            // it. It reports success even when saving failed: the account request stands, and the
            // recorded message tells the user to sign in by hand.
            return manager.registerAttempt(
                request,
                [&](const AccountRegistrationAcceptedResponse& accepted) -> AccountAuthResult<void> {
                  recorded = recordAcceptedContinuation(accepted, origin, request.email, id, continuations, sessions);
                  return {};
                },
                stop);
          });
      outcome = co_await registered;
      self = weak.lock();
      if (!self) co_return;
      if (recorded) {
        // The server URL has to change before polling starts: each poll compares the
        // continuation's origin with it and would otherwise cancel the automatic sign-in as
        // belonging to another server.
        self->neighbours_.setAccountServerURL(origin);
        self->persistAccountServerURL();
        self->registrationContinuationEmail.set(request.email);
        self->registrationContinuationMessage.set(recorded->message);
        // An accepted registration without a stored continuation still shows its message, but
        // nothing is waited for and no poll starts.
        self->isRegistrationContinuationWaiting.set(recorded->stored.has_value());
        if (recorded->stored) self->startRegistrationContinuationPolling(*recorded->stored, recorded->pollAfterSeconds);
      }
    }
  }
  // If another operation has taken the slot in the meantime, this outcome is discarded instead of
  // overwriting the newer state.
  if (!self->finishAccountAuthOperation(token)) co_return;
  self->applyAccountAuthState(std::move(outcome->state), resultURL, true);
  // The service refused because the documents changed after the user acknowledged them, so the
  // update is demanded and the new ones are loaded for the next attempt.
  if (outcome->legalDocumentsChanged) {
    self->neighbours_.requireAccountLegalDocumentsUpdate();
    self->neighbours_.loadAccountLegalDocuments(true);
  }
}

// Runs off the main actor and touches no controller state. Its result carries the sentence to
// show, the continuation if one was saved, and the first poll delay; a delay of 0 goes with no
// continuation and is not used.
AccountController::RecordedContinuation AccountController::recordAcceptedContinuation(
    const AccountRegistrationAcceptedResponse& accepted, const std::string& serverOrigin, const std::string& email,
    const std::string& deviceID, const std::shared_ptr<AccountRegistrationContinuationStore>& continuations,
    const std::shared_ptr<AccountSessionStore>& sessions) {
  if (!accepted.continuation) return {"If an activation link arrives, open it, then use Sign In.", std::nullopt, 0};
  const auto& handed = *accepted.continuation;
  const StoredAccountRegistrationContinuation continuation{serverOrigin, email,     handed.id,
                                                           handed.secret, deviceID, handed.expiresAt};
  // The session check and the write share one hold of the authority lock, so a sign-in under the
  // same lock cannot slip in between. An existing session wins and gives false; an error means
  // that a store could not be read or written.
  auto stored = withAccountAuthority([&]() -> AccountAuthResult<bool> {
    auto session = sessions->readSession();
    if (!session) return std::unexpected(AccountAuthError(std::move(session).error()));
    if (*session) return false;
    auto replaced = continuations->replaceContinuation(std::nullopt, continuation);
    if (!replaced) return std::unexpected(AccountAuthError(std::move(replaced).error()));
    return *replaced;
  });
  if (!stored)
    return {"Automatic sign-in could not be saved safely. If an activation link arrives, open it, then use Sign In.",
            std::nullopt, 0};
  if (!*stored)
    return {"Automatic sign-in could not be started safely. If an activation link arrives, open it, then use Sign In.",
            std::nullopt, 0};
  return {kWaiting, continuation, handed.pollAfterSeconds};
}

// Follows registration's pattern of token, weak reference and off-main call, but makes no call to
// the continuation store itself and does not stop a running poll.
void AccountController::resendRegistrationActivation(const std::string& serverURL, const std::string& email,
                                                     const std::string& password) {
  if (isAccountAuthBusy()) return;
  isAccountAuthBusy.set(true);
  clearAccountAuthMessage();
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start([weak, token, serverURL, email, password](TaskHandle task) -> Async<void> {
    auto self = weak.lock();
    if (!self) co_return;
    AccountAuthState state;
    std::optional<std::string> resultURL;
    auto client = self->accountAuthenticationClient(serverURL);
    if (!client) {
      state = AccountAuthState::unauthenticated(Manager::safeMessage(client.error()));
    } else {
      resultURL = (*client)->normalizedServerURL();
      auto manager = self->manager(*client);
      // The email gets the same trimming and lowercasing as at registration, so the service sees
      // the same spelling.
      const AccountActivationResendRequest request{lowercasedEmail(email), password};
      self.reset();
      OffMainAwaiter<AccountAuthState> resent(task->actor(), task->stopToken(), [manager, request](std::stop_token stop) {
        return manager.resendRegistrationActivation(request, stop);
      });
      state = co_await resent;
      self = weak.lock();
      if (!self) co_return;
    }
    if (!self->finishAccountAuthOperation(token)) co_return;
    self->applyAccountAuthState(std::move(state), resultURL, true);
  });
}

// ---- The continuation ----------------------------------------------------------------------------------

bool AccountController::continuationMatchesCurrentServerAndDevice(
    const StoredAccountRegistrationContinuation& continuation) const {
  // The configured URL is normalized before comparing, because the continuation holds a normalized
  // origin and a mere difference in spelling should not count as another server. An unusable URL
  // or a missing device id counts as a mismatch.
  const auto server = AccountClient::normalizedBaseURL(neighbours_.accountServerURL());
  const auto device = dependencies_.deviceIdentityStore->storedDeviceID();
  return server && server->absoluteString == continuation.serverOrigin && device && *device == continuation.deviceID;
}

// Stops the automatic path without deleting the saved continuation, so a later start can try it
// again. The busy flag is released so that the user can act on the message.
void AccountController::blockRegistrationContinuation(const std::string& message) {
  if (registrationContinuationPollTask_) registrationContinuationPollTask_->cancel();
  registrationContinuationPollTask_.reset();
  isRegistrationContinuationWaiting.set(false);
  neighbours_.setAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession(message));
  isAccountAuthBusy.set(false);
}

// Returns true when it has set the account state itself, either waiting for activation or blocked,
// and false when there is nothing to resume. It polls for a continuation that is readable,
// unexpired, for this server and device, and not overtaken by a stored session.
bool AccountController::resumeRegistrationContinuationIfNeeded() {
  auto& continuations = *dependencies_.continuationStore;
  auto read = continuations.readContinuation();
  if (!read) {
    blockRegistrationContinuation(kBlocked);
    return true;
  }
  if (!*read) return false;
  const auto continuation = **read;
  // Only an error blocks here; an answer that nothing was deleted is fine, since the continuation
  // is gone either way. False then lets the start go on without it.
  const auto dropped = [&]() {
    auto deleted = continuations.deleteContinuation(continuation);
    if (!deleted) {
      blockRegistrationContinuation(kBlocked);
      return true;
    }
    clearRegistrationContinuationPresentation();
    return false;
  };
  auto session = dependencies_.sessionStore->readSession();
  if (!session) {
    blockRegistrationContinuation(kBlocked);
    return true;
  }
  if (*session || continuation.isExpired(now()) || !continuationMatchesCurrentServerAndDevice(continuation))
    return dropped();
  neighbours_.setAccountServerURL(continuation.serverOrigin);
  registrationContinuationEmail.set(continuation.email);
  registrationContinuationMessage.set(kWaiting);
  isRegistrationContinuationWaiting.set(true);
  neighbours_.setAccountAuthState(
      AccountAuthState::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  isAccountAuthBusy.set(false);
  // The service's own interval is not part of the saved continuation, so a resumed poll begins
  // with 2 seconds and takes over the service's pace from the first pending answer.
  startRegistrationContinuationPolling(continuation, 2);
  return true;
}

// Cancels the previous poll first, so that the handle stands for one running loop. The task works
// on its own copy of the continuation and compares it with the stored one before each request.
void AccountController::startRegistrationContinuationPolling(const StoredAccountRegistrationContinuation& continuation,
                                                             std::int64_t initialDelaySeconds) {
  if (registrationContinuationPollTask_) registrationContinuationPollTask_->cancel();
  auto weak = weakSelf(this);
  registrationContinuationPollTask_ = tasks_.start([weak, continuation, initialDelaySeconds](TaskHandle task) {
    return registrationContinuationPollBody(weak, std::move(task), continuation, initialDelaySeconds);
  });
}

// Doubles the delay within 2 to 30 seconds: starting from 1, repeated failures give 2, 4, 8, 16,
// 30 and then stay at 30.
std::int64_t AccountController::registrationContinuationBackoff(std::int64_t previousDelaySeconds) {
  return std::clamp<std::int64_t>(previousDelaySeconds * 2, 2, 30);
}

// Each round sleeps, checks that polling still makes sense, asks the service and acts on the
// answer. Failures lengthen the delay and try again; the loop ends on cancellation, a lost
// controller, a failed check or a final answer.
Async<void> AccountController::registrationContinuationPollBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                                                StoredAccountRegistrationContinuation continuation,
                                                                std::int64_t initialDelaySeconds) {
  std::int64_t delay = clampedSeconds(initialDelaySeconds);
  while (true) {
    auto slept = sleepFor(task, std::chrono::seconds(delay));
    if (!co_await slept) co_return;
    auto self = weak.lock();
    if (!self || task->isCancelled()) co_return;
    // Checked after each sleep, since the server, the device, the session or the stored
    // continuation may have changed meanwhile. This is also what ends the loop at expiry when the
    // service cannot be reached.
    if (!self->registrationContinuationCanPoll(continuation)) co_return;
    auto client = self->deviceSecurityClient(continuation.serverOrigin);
    // A client that cannot be built is treated like a failed request: the continuation is kept and
    // tried again later.
    if (!client) {
      delay = registrationContinuationBackoff(delay);
      continue;
    }
    self.reset();
    const AccountRegistrationContinuationStatusRequest request{continuation.continuationID,
                                                               continuation.continuationSecret};
    OffMainAwaiter<AccountResult<AccountRegistrationContinuationStatusResult>> asked(
        task->actor(), task->stopToken(),
        [client = *client, request](std::stop_token stop) { return client->registrationContinuationStatus(request, stop); });
    auto status = co_await asked;
    // An answer that arrives after cancellation is dropped, even if it carries a session, because
    // the user may have chosen another way to sign in.
    if (task->isCancelled()) co_return;
    if (!status) {
      if (isCancellation(status.error())) co_return;
      delay = registrationContinuationBackoff(delay);
      continue;
    }
    // A pending answer replaces the backoff with the service's pace: after failures had raised the
    // delay to 16, an answer of 5 makes the next wait 5 seconds, while 120 is cut to 30.
    if (const auto* pending = std::get_if<AccountRegistrationContinuationStatusResult::Pending>(&status->value)) {
      delay = clampedSeconds(pending->pollAfterSeconds);
      continue;
    }
    self = weak.lock();
    if (!self) co_return;
    if (const auto* response = std::get_if<AccountAuthResponse>(&status->value)) {
      auto completed = self->completeRegistrationContinuation(task, continuation, *response, *client);
      co_await completed;
      co_return;
    }
    // What remains is an activated account without a session to hand over, so the continuation is
    // given up and the user signs in by hand.
    self->finishRegistrationContinuationWithManualSignIn(
        continuation, "Account activated. Automatic sign-in is no longer available; use Sign In.");
    co_return;
  }
}

// True means unexpired, still for this server and device, still the stored continuation, and no
// session present. Each false has already updated the stored or shown state, so the poll just
// returns.
bool AccountController::registrationContinuationCanPoll(const StoredAccountRegistrationContinuation& continuation) {
  if (continuation.isExpired(now())) {
    finishRegistrationContinuationWithManualSignIn(
        continuation, "Automatic sign-in expired. If you activated a new account, use Sign In.");
    return false;
  }
  if (!continuationMatchesCurrentServerAndDevice(continuation)) {
    finishRegistrationContinuationWithManualSignIn(continuation,
                                                   "Automatic sign-in was cancelled because the server or device changed.");
    return false;
  }
  // Drops the handle without cancelling, because this runs inside the poll, which ends by itself
  // on false. The continuation stays stored, as its state could not be established.
  const auto blocked = [this] {
    registrationContinuationPollTask_.reset();
    isRegistrationContinuationWaiting.set(false);
    neighbours_.setAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession(kBlocked));
    isAccountAuthBusy.set(false);
    return false;
  };
  auto stored = dependencies_.continuationStore->readContinuation();
  if (!stored) return blocked();
  // The stored continuation was removed or replaced by another one. The shown state is cleared
  // quietly, and a different stored continuation is not deleted.
  if (!*stored || **stored != continuation) {
    registrationContinuationPollTask_.reset();
    clearRegistrationContinuationPresentation();
    return false;
  }
  auto session = dependencies_.sessionStore->readSession();
  if (!session) return blocked();
  if (!*session) return true;
  // A session appeared by another route, so the continuation has no further use and is removed; an
  // error in removing it blocks instead of passing silently.
  if (!dependencies_.continuationStore->deleteContinuation(continuation)) return blocked();
  registrationContinuationPollTask_.reset();
  clearRegistrationContinuationPresentation();
  return false;
}

// The saved origin goes through the access policy again for each poll instead of being used as
// stored. Errors are returned without touching any state, which leaves the poll free to retry.
AccountAuthResult<std::shared_ptr<AccountClient>> AccountController::deviceSecurityClient(
    const std::string& serverOrigin) const {
  const auto origin =
      normalizedAllowedOrigin(dependencies_.originAccessPolicy, serverOrigin, dependencies_.productionOrigin);
  if (!origin) return std::unexpected(AccountAuthUnavailable{description(origin.error())});
  // The continuation's status is asked with this Mac's device proofs.
  if (!dependencies_.deviceSecurityProofProvider)
    return std::unexpected(AccountAuthUnavailable{"This Mac's device identity is not available in this build yet."});
  auto client = AccountClient::make(*origin, nullptr, dependencies_.deviceSecurityProofProvider);
  if (!client) return std::unexpected(AccountAuthError(AccountCallError(client.error())));
  return std::make_shared<AccountClient>(std::move(*client));
}

// Turns the session the service handed over into the stored one. The worker's result has three
// forms: empty for a different account, an error when the session could not be kept, or the state
// to apply.
Async<void> AccountController::completeRegistrationContinuation(TaskHandle task,
                                                                StoredAccountRegistrationContinuation continuation,
                                                                AccountAuthResponse response,
                                                                std::shared_ptr<AccountClient> client) {
  auto weak = weakSelf(this);
  auto manager = this->manager(client);
  auto continuations = dependencies_.continuationStore;
  auto sessions = dependencies_.sessionStore;
  // The continuation was created for one email; a session for another account must not be stored
  // on its strength.
  const bool sameAccount = AccountEmailValidator::matchesAccountIdentity(response.user.email, continuation.email);
  // Storing needs no session and still this continuation; deleting it first makes a second
  // completion impossible. A session that is not kept is signed out at the service.
  OffMainAwaiter<std::optional<AccountAuthResult<AccountAuthState>>> stored(
      task->actor(), {},
      [manager, continuations, sessions, continuation, response,
       sameAccount](std::stop_token) -> std::optional<AccountAuthResult<AccountAuthState>> {
        // The logout's result is ignored: the session is not kept locally in either case, and the
        // user's message does not depend on it.
        const auto revoke = [&] { (void)manager.client().logout(response.session.accessToken, response.session.refreshToken); };
        if (!sameAccount) {
          revoke();
          return std::nullopt;
        }
        const AccountAuthError changed(AccountSessionAuthorityError::changedDuringAuthentication);
        // The checks, the delete and the store share one hold of the lock. If a session exists, or
        // the continuation is gone or different, the new session is refused rather than written
        // over what is there.
        auto state = withAccountAuthority([&]() -> AccountAuthResult<AccountAuthState> {
          auto session = sessions->readSession();
          if (!session) return std::unexpected(AccountAuthError(std::move(session).error()));
          if (*session) return std::unexpected(changed);
          auto current = continuations->readContinuation();
          if (!current) return std::unexpected(AccountAuthError(std::move(current).error()));
          if (!*current || **current != continuation) return std::unexpected(changed);
          auto deleted = continuations->deleteContinuation(continuation);
          if (!deleted) return std::unexpected(AccountAuthError(std::move(deleted).error()));
          if (!*deleted) return std::unexpected(changed);
          return manager.storeAuthenticatedSession(response);
        });
        // Done after the lock is released, so the network call does not hold up others that need
        // the account authority.
        if (!state) revoke();
        return state;
      });
  auto result = co_await stored;
  auto self = weak.lock();
  if (!self) co_return;
  if (!result) {
    self->finishRegistrationContinuationWithManualSignIn(continuation,
                                                         "Automatic sign-in returned an unexpected account. Use Sign In.");
    co_return;
  }
  if (!*result) {
    self->finishRegistrationContinuationWithManualSignIn(
        continuation, "Account activated, but automatic sign-in could not be saved safely. Use Sign In.");
    co_return;
  }
  // Dropped without cancelling, because this code runs within that very poll task, and the result
  // still has to be applied.
  self->registrationContinuationPollTask_.reset();
  self->clearRegistrationContinuationPresentation();
  if ((*result)->isAuthenticated()) self->enableDeviceSessionRecovery();
  self->applyAccountAuthState(std::move(**result), client->normalizedServerURL(), true);
  // The offer of a passkey after a registration belongs to passkey management.
  self->neighbours_.presentPasskeyPromptIfNeeded(self->neighbours_.accountAuthState());
}

// Ends the automatic path but keeps the email and a message on show. It may cancel the poll it is
// called from; those callers return right afterwards, so nothing more is asked.
void AccountController::finishRegistrationContinuationWithManualSignIn(
    const StoredAccountRegistrationContinuation& continuation, const std::string& message) {
  if (registrationContinuationPollTask_) registrationContinuationPollTask_->cancel();
  registrationContinuationPollTask_.reset();
  auto& continuations = *dependencies_.continuationStore;
  auto stored = continuations.readContinuation();
  bool failed = !stored;
  // Deletes the continuation only if it is still the stored one, so a newer registration's
  // continuation survives. If it has already gone, as after a completion that failed while
  // storing, that is no failure.
  if (stored && *stored && **stored == continuation) failed = !continuations.deleteContinuation(continuation);
  if (failed) {
    isRegistrationContinuationWaiting.set(false);
    neighbours_.setAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession(
        "Automatic sign-in state could not be removed safely. Clear local account data before signing in manually."));
    isAccountAuthBusy.set(false);
    return;
  }
  registrationContinuationEmail.set(continuation.email);
  registrationContinuationMessage.set(message);
  isRegistrationContinuationWaiting.set(false);
  neighbours_.setAccountAuthState(
      AccountAuthState::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  isAccountAuthBusy.set(false);
}

// Removes whatever continuation is stored, without comparing it, since the user has chosen another
// route. On false the state and message are already set and the caller must not go on, as an old
// continuation might still be stored.
bool AccountController::cancelRegistrationContinuationForManualSignIn() {
  if (registrationContinuationPollTask_) registrationContinuationPollTask_->cancel();
  registrationContinuationPollTask_.reset();
  if (!dependencies_.continuationStore->deleteContinuationForExplicitUserAction()) {
    isRegistrationContinuationWaiting.set(false);
    neighbours_.setAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession(
        "Automatic sign-in could not be cancelled safely. Clear local account data before signing in manually."));
    isAccountAuthBusy.set(false);
    return false;
  }
  clearRegistrationContinuationPresentation();
  return true;
}

// Resets the three shown values and nothing else; the stored continuation and the poll are the
// caller's to deal with.
void AccountController::clearRegistrationContinuationPresentation() {
  registrationContinuationEmail.set(std::nullopt);
  registrationContinuationMessage.set(std::nullopt);
  isRegistrationContinuationWaiting.set(false);
}

}  // namespace velmora::mac
