// Password sign-in and pending logins: the reuse of a pending login the user stepped back from,
// the polling loop (1 to 30 s, never past the expiry), the e-mailed code's decision, its resend,
// and the way back to the sign-in form.

#include <algorithm>
#include <cmath>

#include "store/account/account_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Manager = AccountAuthSessionManager;

// The step before a new session is stored. An answer with an enrolment grant is the device
// registration's to use; otherwise a pending request-signing key must be accepted first, with the
// password when the sign-in had one (without it, a re-key the service refuses ends the sign-in with
// the request to sign in with the password again). None without an upgrade to run.
Manager::PrepareAuthenticatedResponse requestKeyUpgradeStep(AccountDeviceRequestKeyUpgrade upgrade,
                                                            std::shared_ptr<AccountClient> client,
                                                            std::string password, std::stop_token stop) {
  if (!upgrade) return {};
  // The closure owns its client, password and stop token because it runs later, inside the
  // manager's flow and off the main actor.
  return [upgrade = std::move(upgrade), client = std::move(client), password = std::move(password),
          stop](const AccountAuthResponse& response) -> AccountAuthResult<void> {
    if (response.deviceEnrollment) return {};
    return upgrade(*client, response.session.accessToken, password, std::nullopt, stop);
  };
}

AccountInstant instantOf(double secondsSince1970) {
  // Rounds to the nearest microsecond instead of cutting off the fraction: 1.0000006 s becomes
  // 1000001 microseconds.
  return AccountInstant(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(secondsSince1970 * 1e6))));
}

// An absent secret and an empty one count the same. Both parking a login and reusing it depend on
// this test.
bool hasSecret(const AccountPendingLogin& login) { return login.secret && !login.secret->empty(); }

}  // namespace

AccountInstant AccountController::now() const { return instantOf(context_.now()); }

// Build a new manager for each step, as the callers here do; a kept one would go on checking
// expiries against the time it was made.
AccountAuthSessionManager AccountController::manager(const std::shared_ptr<AccountClient>& client) const {
  const auto at = now();
  // One flow step is short: the time it starts is its "now" for every expiry it checks.
  return Manager(client, dependencies_.sessionStore, [at] { return at; });
}

// Null unless the published state is a pending login. The pointer leads into that state, so
// callers copy the login before they replace the state.
const AccountPendingLogin* AccountController::publishedPendingLogin() const {
  const auto* pending = std::get_if<AccountAuthState::PendingLogin>(&neighbours_.accountAuthState().value);
  return pending ? &pending->login : nullptr;
}

// ---- Password sign-in -----------------------------------------------------------------------------------

std::optional<AccountPendingLoginContinuation> AccountController::reusablePendingLoginContinuation(
    const std::string& serverOrigin, const std::string& normalizedEmail, AccountInstant at) {
  // Server and e-mail must both equal the parked ones, so a login started for one account is not
  // continued for another.
  if (parkedAccountPendingLogin_ && parkedAccountPendingLogin_->serverOrigin == serverOrigin &&
      parkedAccountPendingLogin_->normalizedEmail == normalizedEmail) {
    const auto& login = parkedAccountPendingLogin_->pendingLogin;
    const auto expiry = AccountPendingLogin::parseTimestamp(login.expiresAt);
    // An expiry that cannot be parsed counts as expired. A match stays parked here; loginBody
    // forgets it once the service answers with a session or a pending login, so a failed attempt
    // can use it again.
    if (expiry && *expiry > at && hasSecret(login)) return AccountPendingLoginContinuation{login.id, *login.secret};
  }
  // Any mismatch, expiry or missing secret also forgets the parked login, so going back to the
  // first address afterwards starts afresh.
  parkedAccountPendingLogin_.reset();
  return std::nullopt;
}

void AccountController::loginAccount(const std::string& serverURL, const std::string& email,
                                     const std::string& password) {
  if (isAccountAuthBusy()) return;
  if (!cancelRegistrationContinuationForManualSignIn()) return;
  // Set before the task starts, so a second call made meanwhile returns at the busy check above.
  isAccountAuthBusy.set(true);
  pendingPostRegistrationPasskeyPromptUserID_.reset();
  pendingLoginMessage.set(std::nullopt);
  clearAccountAuthMessage();
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start([weak, token, serverURL, email, password](TaskHandle task) {
    return loginBody(weak, std::move(task), token, serverURL, email, password);
  });
}

// Prepares the request on the main actor, signs in off it, then returns to apply the state.
// Whatever the background step needs is copied first, because the controller is released before
// the wait.
Async<void> AccountController::loginBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                         std::string serverURL, std::string email, std::string password) {
  auto self = weak.lock();
  if (!self) co_return;
  AccountAuthState state;
  std::optional<std::string> resultURL;
  auto client = self->accountAuthenticationClient(serverURL);
  if (!client) {
    // A server address that yields no client skips the request but still goes through the common
    // ending, so the operation is finished and the message shown.
    state = AccountAuthState::unauthenticated(Manager::safeMessage(client.error()));
  } else {
    resultURL = (*client)->normalizedServerURL();
    const std::string trimmed(text::trim(email));
    // The e-mail is trimmed, which also makes it comparable with the parked address; the password
    // is sent exactly as typed.
    AccountLoginRequest request{trimmed, password, std::nullopt,
                                self->reusablePendingLoginContinuation(*resultURL, trimmed, self->now())};
    auto manager = self->manager(*client);
    auto upgrade = self->neighbours_.accountDeviceRequestKeyUpgrade();
    MainActor& actor = task->actor();
    self.reset();
    OffMainAwaiter<AccountAuthState> signedIn(
        actor, task->stopToken(),
        [manager, request, upgrade, authenticated = *client, password](std::stop_token stop) {
          return manager.login(request, requestKeyUpgradeStep(upgrade, authenticated, password, stop), stop);
        });
    state = co_await signedIn;
    self = weak.lock();
    if (!self) co_return;
  }
  // Checked before any state changes, so the answer to a sign-in that has been superseded is
  // discarded.
  if (!self->finishAccountAuthOperation(token)) co_return;
  if (state.isAuthenticated()) self->enableDeviceSessionRecovery();
  if (state.isAuthenticated() || state.is<AccountAuthState::PendingLogin>()) self->parkedAccountPendingLogin_.reset();
  const auto* pending = std::get_if<AccountAuthState::PendingLogin>(&state.value);
  // Copied now because the state is moved away in the next step, after which the pointer could not
  // be relied on.
  const std::optional<AccountPendingLogin> polled = pending ? std::optional(pending->login) : std::nullopt;
  self->applyAccountAuthState(std::move(state), resultURL, true);
  // Polling begins after the state is applied, since the poll compares its login with the
  // published one.
  if (polled && resultURL) self->startPendingLoginPolling(*resultURL, *polled);
}

// ---- Polling --------------------------------------------------------------------------------------------

std::chrono::nanoseconds AccountController::pendingLoginPollDelay(const AccountPendingLogin& login,
                                                                   std::chrono::nanoseconds remaining) {
  // The service's interval is held between 1 and 30 s: 0 becomes 1 s and 90 becomes 30 s.
  const auto interval = std::chrono::seconds(std::clamp<std::int64_t>(login.pollAfterSeconds, 1, 30));
  // The wait is cut to the time remaining, so 12 s left with a 30 s interval gives 12 s. The lower
  // bound of one nanosecond keeps it above zero.
  return std::max(std::chrono::nanoseconds(1), std::min<std::chrono::nanoseconds>(remaining, interval));
}

void AccountController::startPendingLoginPolling(const std::string& serverURL, const AccountPendingLogin& login) {
  // The earlier poll is cancelled before its handle is replaced, so two polls do not go on side by
  // side.
  if (pendingLoginPollTask_) pendingLoginPollTask_->cancel();
  auto weak = weakSelf(this);
  pendingLoginPollTask_ = tasks_.start(
      [weak, serverURL, login](TaskHandle task) { return pendingLoginPollBody(weak, std::move(task), serverURL, login); });
}

// Repeats wait and poll until the login is decided, expires, is replaced or the task is cancelled.
// The controller is locked for short stretches between the waits, not during them.
Async<void> AccountController::pendingLoginPollBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                                    std::string serverURL, AccountPendingLogin login) {
  auto self = weak.lock();
  if (!self) co_return;
  auto made = self->accountAuthenticationClient(serverURL);
  if (!made) co_return;
  const auto client = *made;
  const std::string origin = client->normalizedServerURL();
  // Empty when the controller is gone, the expiry cannot be read or the time has run out, so the
  // callers need one test for all three.
  const auto timeLeft = [&weak](const AccountPendingLogin& current) -> std::optional<std::chrono::nanoseconds> {
    auto self = weak.lock();
    const auto expiry = AccountPendingLogin::parseTimestamp(current.expiresAt);
    if (!self || !expiry) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*expiry - self->now());
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return left;
  };
  // The loop must not hold the controller while it sleeps, or the controller would stay alive
  // until the login expired.
  self.reset();
  while (true) {
    if (task->isCancelled()) co_return;
    auto left = timeLeft(login);
    if (!left) {
      // Expiry is no error to the user: the sign-in form comes back without a message, provided
      // this login is still the published one.
      if (auto alive = weak.lock()) alive->finishPendingLoginPollingWithoutError(login.id, origin);
      co_return;
    }
    auto slept = sleepFor(task, pendingLoginPollDelay(login, *left));
    if (!co_await slept) co_return;
    if (task->isCancelled()) co_return;
    // Tested again because the sleep may have lasted right up to the expiry, as in the 12 s case;
    // no poll is sent after that.
    if (!timeLeft(login)) {
      if (auto alive = weak.lock()) alive->finishPendingLoginPollingWithoutError(login.id, origin);
      co_return;
    }
    self = weak.lock();
    if (!self) co_return;
    // Made anew in each round, so the expiry checks use the present time.
    auto manager = self->manager(client);
    auto upgrade = self->neighbours_.accountDeviceRequestKeyUpgrade();
    self.reset();
    OffMainAwaiter<AccountAuthState> polled(
        task->actor(), task->stopToken(), [manager, login, upgrade, client](std::stop_token stop) {
          // The password is not kept for polling, so the key step runs with an empty one.
          return manager.pollPendingLogin(login, requestKeyUpgradeStep(upgrade, client, "", stop), stop);
        });
    auto state = co_await polled;
    self = weak.lock();
    // The poll may have been cancelled while its request was under way, for instance by a code
    // decision; its answer must then not be applied.
    if (!self || task->isCancelled()) co_return;
    if (const auto* still = std::get_if<AccountAuthState::PendingLogin>(&state.value)) {
      const auto* published = self->publishedPendingLogin();
      // Published only while the same login is shown, so a late answer cannot bring back one the
      // user has left.
      if (published && published->id == still->login.id) self->neighbours_.setAccountAuthState(state);
      // The next round works with the newest expiry and polling interval from the service.
      login = still->login;
      self.reset();
      continue;
    }
    const auto* published = self->publishedPendingLogin();
    // The final answer to a login that is no longer shown is dropped, even if it carries a
    // session.
    if (!published || published->id != login.id) co_return;
    self->pendingLoginPollTask_.reset();
    if (state.isAuthenticated()) self->enableDeviceSessionRecovery();
    self->applyAccountAuthState(std::move(state), origin, true);
    co_return;
  }
}

void AccountController::finishPendingLoginPollingWithoutError(const std::string& expectedPendingLoginID,
                                                              const std::string& serverURL) {
  const auto* published = publishedPendingLogin();
  // The id guards against a poll that outlived its login: it must not reset the polling or message
  // of a newer one.
  if (!published || published->id != expectedPendingLoginID) return;
  pendingLoginPollTask_.reset();
  parkedAccountPendingLogin_.reset();
  pendingLoginMessage.set(std::nullopt);
  applyAccountAuthState(AccountAuthState::unauthenticated(), serverURL, true);
}

// ---- The e-mailed code ----------------------------------------------------------------------------------

std::string AccountController::pendingLoginDecisionMessage(const AccountAuthError& error) {
  if (const auto* client = AccountAuthErrors::clientError(error)) {
    // An authorization failure is tested first and explained as a wrong or expired code; status
    // 429 gets its own text. Other errors fall through to the general message below.
    if (Manager::isAuthorizationFailure(error))
      return "The code is incorrect or expired. Check the code and try again.";
    if (client->kind() == AccountClientError::Kind::httpStatus && client->status() == 429)
      return "Too many code attempts. Wait before trying again.";
  }
  return Manager::safeMessage(error);
}

std::string AccountController::pendingLoginAuthenticatedPreparationMessage(const AccountAuthError& error) {
  // May be null when the error did not come from the service client, hence the test before its
  // kind is read.
  const auto* client = AccountAuthErrors::clientError(error);
  if (Manager::isAuthorizationFailure(error) ||
      (client && client->kind() == AccountClientError::Kind::deviceEnrollmentRequired))
    return "The code was accepted, but this Mac's device identity could not be enrolled for this account. Sign in "
           "again after restoring the correct device identity.";
  return "The code was accepted, but sign-in could not be completed. Try signing in again.";
}

// Approval and denial share this path, and both need a valid code. A busy controller, a missing
// pending login, a badly formed code or an empty server address makes the call return silently.
void AccountController::decidePendingLoginByEmail(const std::string& confirmationCode, bool approve) {
  const std::string code(text::trim(confirmationCode));
  const auto* published = publishedPendingLogin();
  if (isAccountAuthBusy() || !published || !AccountPendingLoginEmailCode::isValid(code) ||
      neighbours_.accountServerURL().empty())
    return;
  // A copy, because the decision outlasts this method and the published state may change
  // meanwhile.
  const AccountPendingLogin pending = *published;
  isAccountAuthBusy.set(true);
  pendingLoginMessage.set(std::nullopt);
  // The handle is kept and passed on: cancelling merely asks the poll to stop, and decisionBody
  // still has to wait for its end.
  TaskHandle polling = std::move(pendingLoginPollTask_);
  if (polling) polling->cancel();
  pendingLoginPollTask_.reset();
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start([weak, token, pending, code, approve, polling](TaskHandle task) {
    return decisionBody(weak, std::move(task), token, pending, code, approve, polling);
  });
}

Async<void> AccountController::decisionBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                            AccountPendingLogin pending, std::string code, bool approve,
                                            TaskHandle polling) {
  if (polling) {
    // The code goes only once the cancelled poll has really ended.
    TaskEndAwaiter ended(polling);
    co_await ended;
  }
  // Cancellation may have arrived during that wait, and so far nothing has been sent.
  if (task->isCancelled()) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  const std::string serverURL = self->neighbours_.accountServerURL();
  auto made = self->accountAuthenticationClient(serverURL);
  if (!made) {
    if (self->finishAccountAuthOperation(token))
      self->applyAccountAuthState(AccountAuthState::pendingLogin(pending), serverURL, true);
    co_return;
  }
  const auto client = *made;
  auto manager = self->manager(client);
  auto upgrade = self->neighbours_.accountDeviceRequestKeyUpgrade();
  self.reset();
  OffMainAwaiter<AccountAuthResult<AccountAuthState>> decided(
      task->actor(), task->stopToken(), [manager, pending, code, approve, upgrade, client](std::stop_token stop) {
        return manager.decidePendingLoginByEmail(pending, code, approve ? "approve" : "deny",
                                                 requestKeyUpgradeStep(upgrade, client, "", stop), stop);
      });
  auto result = co_await decided;
  // A cancelled decision shows no error and leaves both the operation and the published state as
  // they are.
  if (!result && AccountAuthErrors::isCancellation(result.error())) co_return;
  self = weak.lock();
  if (!self || !self->finishAccountAuthOperation(token)) co_return;
  std::optional<std::string> message;
  // The old pending login is the fallback: after a refused code the user stays at the code step
  // with a message and can try again. A successful answer replaces it.
  AccountAuthState state = AccountAuthState::pendingLogin(pending);
  if (result) {
    state = std::move(*result);
  } else {
    message = pendingLoginDecisionMessage(result.error());
  }
  if (state.isAuthenticated()) self->enableDeviceSessionRecovery();
  const auto* still = std::get_if<AccountAuthState::PendingLogin>(&state.value);
  // Taken before the state is moved, as it decides whether polling resumes.
  const std::optional<AccountPendingLogin> polled = still ? std::optional(still->login) : std::nullopt;
  self->applyAccountAuthState(std::move(state), client->normalizedServerURL(), true);
  if (polled) {
    // The message is empty when the service itself answered with a pending login, so this also
    // clears the text.
    self->pendingLoginMessage.set(message);
    // Polling was stopped for the decision and must resume while the login is undecided, or an
    // approval made elsewhere would go unnoticed.
    self->startPendingLoginPolling(client->normalizedServerURL(), *polled);
  }
}

void AccountController::resendPendingLoginEmailCode() {
  const auto* published = publishedPendingLogin();
  if (isAccountAuthBusy() || !published) return;
  const AccountPendingLogin pending = *published;
  const auto& methods = pending.availableMethods;
  if (std::find(methods.begin(), methods.end(), "email") == methods.end()) return;
  // A missing count sets no limit, while 0 or less blocks the resend.
  if (pending.emailResendsRemaining && *pending.emailResendsRemaining <= 0) return;
  if (neighbours_.accountServerURL().empty()) return;
  if (pending.emailResendAvailableAt) {
    const auto available = AccountPendingLogin::parseTimestamp(*pending.emailResendAvailableAt);
    // A time still ahead blocks the resend; one that cannot be parsed does not.
    if (available && *available > now()) return;
  }
  isAccountAuthBusy.set(true);
  pendingLoginMessage.set(std::nullopt);
  // Unlike a decision, a resend does not wait for the poll to end; the poll's own cancellation
  // check discards a late answer.
  if (pendingLoginPollTask_) pendingLoginPollTask_->cancel();
  pendingLoginPollTask_.reset();
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start(
      [weak, token, pending](TaskHandle task) { return resendBody(weak, std::move(task), token, pending); });
}

// Asks for a new code, then publishes a pending login and restarts polling whether or not the
// resend worked.
Async<void> AccountController::resendBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                          AccountPendingLogin pending) {
  auto self = weak.lock();
  if (!self) co_return;
  const std::string serverURL = self->neighbours_.accountServerURL();
  auto made = self->accountAuthenticationClient(serverURL);
  // A client that could not be made and a refused resend both end up here as errors, so one
  // failure path serves them.
  std::optional<AccountAuthResult<AccountPendingLogin>> outcome;
  std::string resultURL = serverURL;
  if (!made) {
    outcome = std::unexpected(made.error());
  } else {
    resultURL = (*made)->normalizedServerURL();
    auto manager = self->manager(*made);
    self.reset();
    OffMainAwaiter<AccountAuthResult<AccountPendingLogin>> sent(
        task->actor(), task->stopToken(),
        [manager, pending](std::stop_token stop) { return manager.resendPendingLoginEmailCode(pending, stop); });
    outcome = co_await sent;
    self = weak.lock();
    if (!self) co_return;
  }
  if (!self->finishAccountAuthOperation(token)) co_return;
  const auto& resent = *outcome;
  if (resent) {
    // The returned login is published before its polling starts, so the poll finds a matching id.
    self->neighbours_.setAccountAuthState(AccountAuthState::pendingLogin(*resent));
    self->isAccountAuthBusy.set(false);
    self->pendingLoginMessage.set("A new code was sent. The previous code no longer works.");
    self->startPendingLoginPolling(resultURL, *resent);
    co_return;
  }
  // On failure the earlier login is put back with the reason, and its polling resumes.
  self->neighbours_.setAccountAuthState(AccountAuthState::pendingLogin(pending));
  self->isAccountAuthBusy.set(false);
  self->pendingLoginMessage.set(Manager::safeMessage(resent.error()));
  self->startPendingLoginPolling(serverURL, pending);
}

void AccountController::returnToSignInFromPendingLogin(const std::string& email) {
  const auto* published = publishedPendingLogin();
  if (!published) return;
  // Copied first, since applying the signed-out state below replaces the one it points into.
  const AccountPendingLogin pending = *published;
  const std::string trimmed(text::trim(email));
  const auto expiry = AccountPendingLogin::parseTimestamp(pending.expiresAt);
  const std::string serverURL = neighbours_.accountServerURL();
  // Parks the login only if reuse could accept it: unexpired, with a secret, a server and an
  // address. Signing in again with the same server and e-mail then continues it; otherwise
  // anything parked earlier is dropped.
  if (expiry && *expiry > now() && hasSecret(pending) && !serverURL.empty() && !trimmed.empty()) {
    parkedAccountPendingLogin_ = ParkedAccountPendingLogin{serverURL, trimmed, pending};
  } else {
    parkedAccountPendingLogin_.reset();
  }
  invalidateAccountAuthOperation();
  isAccountAuthBusy.set(false);
  isPasskeyOperationBusy.set(false);
  passkeyErrorMessage.set(std::nullopt);
  pendingLoginMessage.set(std::nullopt);
  // Once no pending login is published, a poll still under way finds no matching id and drops its
  // answer.
  applyAccountAuthState(AccountAuthState::unauthenticated(), serverURL, true);
}

}  // namespace velmora::mac
