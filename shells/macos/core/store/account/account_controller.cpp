// The account state machine, the operation token, validation of the saved session with its
// recovery and retry, and the authenticated client the other account operations use.

#include "store/account/account_controller.hpp"

#include <climits>

#include "account/account_origin_policy.hpp"
#include "store/account/passkey_authorization_coordinator.hpp"
#include "preferences/appearance_preferences.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

using Manager = AccountAuthSessionManager;

// An absent value stays absent, but a text of blanks comes back as a present, empty string, so
// callers have to test for both.
std::optional<std::string> trimmedText(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

}  // namespace

AccountController::AccountController(StoreContext& context, Neighbours& neighbours,
                                     AccountControllerDependencies dependencies)
    : StoreController(context), neighbours_(neighbours), dependencies_(std::move(dependencies)) {
  // A factory left out by the caller is replaced by one standing for an unavailable client, so
  // later code can call the factories without testing them first.
  if (!dependencies_.authenticationClientFactory)
    dependencies_.authenticationClientFactory = unavailableAccountClientFactory();
  if (!dependencies_.validationClientFactory) dependencies_.validationClientFactory = unavailableAccountClientFactory();
  if (!dependencies_.passkeyClientFactory) dependencies_.passkeyClientFactory = unavailableAccountClientFactory();
  // The one coordinator of the store's life; this system gives it no platform authenticator.
  if (!dependencies_.passkeyAuthorizer)
    dependencies_.passkeyAuthorizer =
        std::make_shared<PasskeyAuthorizationCoordinator>(context_.actor(), nullptr, dependencies_.productionOrigin);
  // The stored flag is read once here. Validation later works from this member and does not read
  // the preference again.
  isAccountDeviceSessionRecoveryDisabled_ = context_.userDefaults().boolForKey("accountDeviceSessionRecoveryDisabled");
}

// ---- The operation token ------------------------------------------------------------------------------

void AccountController::cancelRetry(bool resetAttempt) {
  // The handle is dropped as well as cancelled, because scheduleAccountSessionRetry returns early
  // while one is held. Keeping the attempt count lets the next delay follow on from the last;
  // resetting it starts again from the first delay.
  if (accountSessionRetryTask_) accountSessionRetryTask_->cancel();
  accountSessionRetryTask_.reset();
  if (resetAttempt) accountSessionRetryAttempt_ = 0;
}

// Without a passkey sign-in task nothing is touched, so an authorization waiting in the shared
// authorizer for another reason is left alone. The waiting prompt is cancelled before the task
// that depends on it.
void AccountController::cancelPasskeyAuthorization() {
  if (!passkeySignInTask_) return;
  if (dependencies_.passkeyAuthorizer->hasWaitingAuthorization())
    dependencies_.passkeyAuthorizer->cancelWaitingAuthorization();
  passkeySignInTask_->cancel();
  passkeySignInTask_.reset();
}

// Makes the caller's flow the current one: earlier sign-in, pending-login, refresh, passkey and
// retry tasks are cancelled, then a new token replaces the old. A cancelled flow that still
// reaches its end fails the token test in finishAccountAuthOperation. The registration
// continuation poll is left running, and the retry count is kept so that repeated validations go
// on lengthening their wait.
std::string AccountController::beginAccountAuthOperation() {
  accountSessionValidationDeferredForClone_ = false;
  cancelRetry(false);
  if (accountAuthTask_) accountAuthTask_->cancel();
  if (pendingLoginPollTask_) pendingLoginPollTask_->cancel();
  pendingLoginPollTask_.reset();
  if (accountSessionRefreshTask_) accountSessionRefreshTask_->cancel();
  accountSessionRefreshTask_.reset();
  cancelPasskeyAuthorization();
  accountAuthOperationID_ = makeUUID();
  return *accountAuthOperationID_;
}

// A flow calls this before it publishes its result and must stop on false, since a newer operation
// or an invalidation has taken over. On a match the token is used up, so a second call with the
// same token also returns false. The handles are released without cancelling, as the caller is the
// task that is ending.
bool AccountController::finishAccountAuthOperation(const std::string& token) {
  if (accountAuthOperationID_ != token) return false;
  accountAuthOperationID_.reset();
  accountAuthTask_.reset();
  passkeySignInTask_.reset();
  return true;
}

// Unlike beginAccountAuthOperation, this leaves no token behind, so every token handed out earlier
// fails from here on. It also stops the registration continuation poll and sets the retry count
// back to zero.
void AccountController::invalidateAccountAuthOperation() {
  cancelRetry(true);
  // The loop goes over the addresses of the members, so the reset empties the handles themselves
  // and not copies of them.
  for (auto* task : {&accountAuthTask_, &registrationContinuationPollTask_, &pendingLoginPollTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  if (accountSessionRefreshTask_) accountSessionRefreshTask_->cancel();
  accountSessionRefreshTask_.reset();
  cancelPasskeyAuthorization();
  isPasskeyOperationBusy.set(false);
  accountAuthOperationID_.reset();
}

// A signed-out or registration-requested state is replaced by a plain signed-out one, which drops
// what it carried; other states stay as they are. The state is set directly, so the service
// teardown and the hook in applyAccountAuthState do not run.
void AccountController::clearAccountAuthMessage() {
  pendingLoginMessage.set(std::nullopt);
  const auto& state = neighbours_.accountAuthState();
  if (state.is<AccountAuthState::Unauthenticated>() || state.is<AccountAuthState::RegistrationRequested>())
    neighbours_.setAccountAuthState(AccountAuthState::unauthenticated());
}

// ---- Collaborators ------------------------------------------------------------------------------------

AccountAuthResult<std::shared_ptr<AccountClient>> AccountController::accountAuthenticationClient(
    const std::string& serverURL) const {
  // The origin policy is asked before the factory, so no client is made for a server it refuses.
  // Both kinds of failure reach the caller as AccountAuthUnavailable with a description.
  const auto origin =
      normalizedAllowedOrigin(dependencies_.originAccessPolicy, serverURL, dependencies_.productionOrigin);
  if (!origin) return std::unexpected(AccountAuthUnavailable{description(origin.error())});
  // This Mac keeps no device identity until the device services exist, so no client signs with
  // device proofs.
  auto client = dependencies_.authenticationClientFactory(*origin);
  if (!client) return std::unexpected(AccountAuthUnavailable{client.error().description});
  return *client;
}

// The saved address is what validationBody later compares with the configured one. A blank address
// removes the key, and that comparison is then skipped.
void AccountController::persistAccountServerURL() {
  const std::string url(text::trim(neighbours_.accountServerURL()));
  if (url.empty()) {
    context_.userDefaults().remove("accountServerURL");
  } else {
    context_.userDefaults().set("accountServerURL", UserDefaults::Value(url));
  }
}

// Reads the published state, so applyAccountAuthState has to publish before it gets here. A
// missing project root is passed on as an empty string.
void AccountController::startAuthenticatedAppServicesIfNeeded() {
  if (!neighbours_.accountAuthState().isAuthenticated()) return;
  const auto root = storedText(context_.userDefaults(), "projectRoot").value_or("");
  const auto application = ApplicationNameOverride::loadStoredGlobalOverride(context_.userDefaults(), "applicationName");
  neighbours_.startProcessPolling(root, application);
}

std::optional<std::string> AccountController::currentAppVersion(const std::optional<std::string>& shortVersion,
                                                                const std::optional<std::string>& buildNumber) {
  // With " 2.1 " and "45" the result is "2.1 (45)"; with a blank or absent build it is "2.1". A
  // blank version gives none even when there is a build number, since the build alone does not
  // name a release.
  const auto version = trimmedText(shortVersion);
  if (!version || version->empty()) return std::nullopt;
  const auto build = trimmedText(buildNumber);
  if (build && !build->empty()) return *version + " (" + *build + ")";
  return version;
}

// ---- The state machine --------------------------------------------------------------------------------

void AccountController::teardownSignedInServices() {
  // Used for states without a signed-in account: profile, photo identity, device list and passkey
  // state are cleared, not just paused. suspendSignedInServices is the milder counterpart.
  neighbours_.clearAccountProfilePhotoIdentity();
  cancelRetry(true);
  neighbours_.clearAccountProfileState(false);
  neighbours_.stopAccountDeviceServices(true, false);
  neighbours_.stopAccountSecurityNotificationPolling();
  neighbours_.clearPasskeyState(false);
  neighbours_.stopProcessPolling();
}

void AccountController::startSignedInServices(const AccountAuthState& previous, const AccountProfile& profile) {
  // The profile is reconciled before the services start, and the answer is kept for the last step,
  // where an open profile sheet is reloaded only if the context changed.
  const bool profileContextChanged = neighbours_.reconcileAccountProfileContext(profile);
  // Being signed in ends the run of failures, so a later loss of connection starts again from the
  // first retry delay.
  cancelRetry(true);
  persistAccountServerURL();
  // The policy compares the previous state with the new profile, so publishing a signed-in state
  // again does not have to start process monitoring again.
  if (AccountAuthenticatedServiceLifecyclePolicy::shouldStartProcessServices(previous, profile))
    startAuthenticatedAppServicesIfNeeded();
  neighbours_.startAccountDeviceServicesIfNeeded(profile);
  neighbours_.prefetchAccountLoginSecurityIfNeeded();
  neighbours_.startAccountSecurityNotificationPollingIfNeeded(profile);
  neighbours_.reconcileAccountProfilePhoto(false);
  context_.statusText.set("Signed in");
  if (profileContextChanged && neighbours_.isAccountProfileSettingsPresented()) neighbours_.reloadPresentedAccountProfile();
}

// The account is still known here, so its profile and passkey state stay and the device services
// stop without clearing the devices. Only running work ends: photo preparation and fetch,
// notification polling and process polling.
void AccountController::suspendSignedInServices(bool shouldAutomaticallyRetry) {
  neighbours_.cancelAccountProfilePhotoPreparation();
  neighbours_.suspendAccountProfilePhotoFetch(true);
  neighbours_.stopAccountDeviceServices(false, true);
  neighbours_.stopAccountSecurityNotificationPolling();
  neighbours_.stopProcessPolling();
  if (shouldAutomaticallyRetry) {
    scheduleAccountSessionRetry();
  } else {
    // Without automatic retry a timer armed earlier must go too, or it would validate again
    // although this outcome asked for none.
    cancelRetry(true);
  }
}

// Every flow's result passes through here in a fixed order: server address, published state, busy
// flag, pending-login leftovers, services, then the hook. A state that matches none of the
// branches below starts and stops nothing.
void AccountController::applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                                              bool shouldAutomaticallyRetry) {
  // Copied before the new state is stored, because the neighbour returns a reference to the live
  // state and both the start policy and the final hook need the old value.
  const AccountAuthState previous = neighbours_.accountAuthState();
  if (serverURL) {
    // The comparison has to come before the new address is set. Legal documents belong to one
    // server, so they are reset only when the address really differs.
    if (*serverURL != neighbours_.accountServerURL()) neighbours_.resetAccountLegalDocuments();
    neighbours_.setAccountServerURL(*serverURL);
  }
  // Published before any service starts, since steps below read the state back through the
  // neighbours, such as the isAuthenticated test before process polling.
  neighbours_.setAccountAuthState(state);
  isAccountAuthBusy.set(false);
  if (!state.is<AccountAuthState::PendingLogin>()) {
    pendingLoginMessage.set(std::nullopt);
    // A parked login outlives a return to the signed-out state, so the next password sign-in can
    // still reuse it. Being authenticated makes it pointless.
    if (state.isAuthenticated()) parkedAccountPendingLogin_.reset();
  }
  if (state.is<AccountAuthState::PendingLogin>()) {
    teardownSignedInServices();
    context_.statusText.set("Waiting for sign-in approval");
  } else if (state.is<AccountAuthState::Unauthenticated>()) {
    teardownSignedInServices();
  } else if (state.is<AccountAuthState::RegistrationRequested>()) {
    teardownSignedInServices();
    context_.statusText.set("Activation email requested");
  } else if (const auto profile = state.profile()) {
    startSignedInServices(previous, *profile);
  } else if (state.is<AccountAuthState::NetworkUnavailableWithCachedSession>()) {
    suspendSignedInServices(shouldAutomaticallyRetry);
  } else if (state.is<AccountAuthState::AccessRestricted>()) {
    // Signed in, but the workspace and what runs for it wait for the service's access.
    suspendSignedInServices(false);
  }
  // Runs last, so the listener finds the new state published and the services already settled. It
  // gets the old state to tell a new sign-in from a repeat.
  neighbours_.accountAuthStateApplied(previous);
}

// ---- Validation, recovery and retry -------------------------------------------------------------------

void AccountController::validateStoredAccountSession() {
  // A call during another operation is dropped, not queued, so validation does not cancel a
  // sign-in in progress.
  if (isAccountAuthBusy()) return;
  isAccountAuthBusy.set(true);
  auto token = beginAccountAuthOperation();
  // The task holds only a weak reference, so a validation in flight does not keep the controller
  // alive.
  auto weak = weakSelf(this);
  accountAuthTask_ =
      tasks_.start([weak, token](TaskHandle task) { return validationBody(weak, std::move(task), token); });
}

Async<void> AccountController::validationBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                              std::string token) {
  auto self = weak.lock();
  if (!self) co_return;
  AccountDeviceSessionRecoveryOutcome outcome;
  std::optional<std::string> serverURL;
  // The server the session was saved for must still be the one configured.
  const std::string stored(text::trim(storedText(self->context_.userDefaults(), "accountServerURL").value_or("")));
  const std::string current(text::trim(self->neighbours_.accountServerURL()));
  bool differs = false;
  // With no saved address there is nothing to compare, and validation goes on with the configured
  // server.
  if (!stored.empty()) {
    const auto a = AccountClient::normalizedBaseURL(stored);
    const auto b = AccountClient::normalizedBaseURL(current);
    // Two addresses that normalize are compared in that form, so spelling differences that
    // normalizing removes do not count. If just one normalizes they differ; if neither does they
    // count as equal here, and the origin check below decides.
    differs = (a && b) ? a->absoluteString != b->absoluteString : (a.has_value() != b.has_value());
  }
  // No request is made in this case. The outcome asks for a retry, and each retry reads both
  // addresses again, so it can pass once they match. serverURL stays empty, which leaves the
  // configured address as it is.
  if (differs) {
    outcome = {AccountAuthState::networkUnavailableWithCachedSession(
                   "The saved account session belongs to a different server."),
               true};
  } else {
    std::shared_ptr<AccountClient> client;
    const auto origin = normalizedAllowedOrigin(self->dependencies_.originAccessPolicy, current,
                                                self->dependencies_.productionOrigin);
    // A refused origin or a failed factory leaves client null and the outcome already filled in,
    // so the block below is skipped. Neither asks for an automatic retry.
    if (!origin) {
      outcome = {AccountAuthState::networkUnavailableWithCachedSession(
                     Manager::safeMessage(AccountAuthUnavailable{description(origin.error())})),
                 false};
    } else if (auto made = self->dependencies_.validationClientFactory(*origin); !made) {
      outcome = {AccountAuthState::networkUnavailableWithCachedSession(
                     Manager::safeMessage(AccountAuthUnavailable{made.error().description})),
                 false};
    } else {
      client = *made;
    }
    if (client) {
      serverURL = client->normalizedServerURL();
      // What the blocking step needs is copied out on the main actor, so the lambda does not have
      // to reach into the controller from another thread.
      auto store = self->dependencies_.sessionStore;
      const bool recoveryDisabled = self->isAccountDeviceSessionRecoveryDisabled_;
      auto provider = self->dependencies_.deviceSessionRequestProvider;
      std::function<AccountAuthResult<void>()> clearTelegram;
      {
        // The Telegram clean-up runs inside the recovery's locked step, on its thread; the store's
        // interim binding keeps nothing, so nothing of the store is touched there.
        auto* neighbours = &self->neighbours_;
        clearTelegram = [neighbours] { return neighbours->clearTelegramAuthority(); };
      }
      MainActor& actor = task->actor();
      // The strong reference is given up before the wait, so the controller can be released while
      // the service answers. It is locked again afterwards, and the result is dropped if the
      // controller is gone.
      self.reset();
      OffMainAwaiter<AccountDeviceSessionRecoveryOutcome> validated(
          actor, task->stopToken(), [client, store, recoveryDisabled, provider, clearTelegram](std::stop_token stop) {
            return validateStoredSessionOrRecover(client, store, recoveryDisabled, provider, clearTelegram, stop);
          });
      outcome = co_await validated;
      self = weak.lock();
      if (!self) co_return;
      // This Mac has no device identity, so no request-signing key can wait for a rotation.
    }
  }
  // If another operation began during the wait, the token no longer matches and the outcome is
  // discarded without touching the state.
  if (!self->finishAccountAuthOperation(token)) co_return;
  self->applyAccountAuthState(std::move(outcome.state), std::move(serverURL), outcome.shouldAutomaticallyRetry);
}

// Validates the saved session first and turns to device recovery only if there is none or
// validation ends signed out. It blocks on storage and the service, so it belongs off the main
// actor; being static, it works from its arguments alone.
AccountDeviceSessionRecoveryOutcome AccountController::validateStoredSessionOrRecover(
    const std::shared_ptr<AccountClient>& client, const std::shared_ptr<AccountSessionStore>& store,
    bool recoveryDisabled,
    const std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>&
        deviceSessionRequest,
    const std::function<AccountAuthResult<void>()>& clearTelegramAuthority, std::stop_token stop) {
  const Manager manager(client, store);
  const auto withRetry = [](AccountAuthState state) {
    // Only the cached-session state is worth an automatic retry; other results are final for this
    // run.
    const bool retry = state.is<AccountAuthState::NetworkUnavailableWithCachedSession>();
    return AccountDeviceSessionRecoveryOutcome{std::move(state), retry};
  };
  auto read = store->readSession();
  // An unreadable store is not the same as an empty one: the manager turns the failure into a
  // state, and recovery is not tried.
  if (!read) return withRetry(manager.validateStoredSession(stop));
  std::optional<StoredAccountSession> preserved;
  if (*read) {
    // A session bound to another server is kept but not validated with this client, so its tokens
    // are not sent to the wrong service.
    if (!(*read)->isBound(client->normalizedServerURL()))
      return {AccountAuthState::networkUnavailableWithCachedSession(Manager::differentServerMessage), false};
    auto state = manager.validateStoredSession(stop);
    if (!state.is<AccountAuthState::Unauthenticated>()) return withRetry(std::move(state));
    // This copy records exactly which session was refused. Before anything is deleted it is
    // compared with the store again.
    preserved = **read;
  }
  // With recovery disabled, a refused session is still kept and reported, and the user chooses
  // between signing out and retrying. Only an empty store gives the plain signed-out state.
  if (recoveryDisabled) {
    if (preserved)
      return {AccountAuthState::networkUnavailableWithCachedSession(
                  "The saved account session could not be recovered automatically. Sign out to remove it or retry "
                  "validation."),
              false};
    return {AccountAuthState::unauthenticated(), false};
  }
  // Starts as a success holding no request, so a missing provider is treated like a Mac without a
  // device identity, while a provider that fails takes the error path.
  AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>> request = std::nullopt;
  if (deviceSessionRequest) request = deviceSessionRequest(stop);
  if (!request) return Manager::deviceRecoveryFailureOutcome(request.error());
  if (!*request) {
    if (preserved)
      return {AccountAuthState::networkUnavailableWithCachedSession(
                  "The saved account authority is preserved because this Mac has no trusted device recovery "
                  "identity. Sign out to remove it."),
              false};
    return {AccountAuthState::unauthenticated(), false};
  }
  auto recovered = client->recoverDeviceSession(**request, stop);
  // The refused session is passed along with the recovered one, so the manager knows which saved
  // session the new one is meant to follow.
  if (recovered) return manager.storeRecoveredSession(*recovered, preserved);
  const AccountAuthError error(std::move(recovered).error());
  // Only an authorization refusal may remove the saved session. Other failures, such as a lost
  // connection, fall through to the last line and delete nothing here.
  if (Manager::isAuthorizationFailure(error) && *read) {
    // The refused session goes only while it is still the one that was validated.
    auto removed = withAccountAuthority([&]() -> AccountAuthResult<bool> {
      // The store is read again inside the authority lock, because another flow may have saved a
      // new session while the service was being asked.
      auto again = store->readSession();
      if (!again) return std::unexpected(AccountAuthError(std::move(again).error()));
      if (*again != preserved) return false;
      // The Telegram binding is cleared before the session is deleted. If that fails, the step
      // ends early and the session stays for another try.
      if (clearTelegramAuthority) {
        auto cleared = clearTelegramAuthority();
        if (!cleared) return std::unexpected(std::move(cleared).error());
      }
      auto deleted = store->deleteSession(*preserved);
      if (!deleted) return std::unexpected(AccountAuthError(std::move(deleted).error()));
      return *deleted;
    });
    // An error means the store or the clean-up failed. A false result means the session was no
    // longer the validated one or the delete removed nothing. Both keep the cached-session state
    // without automatic retry.
    if (!removed)
      return {AccountAuthState::networkUnavailableWithCachedSession(Manager::savedSessionUnavailableMessage), false};
    if (!*removed)
      return {AccountAuthState::networkUnavailableWithCachedSession(Manager::authorityChangedInRecoveryMessage), false};
    return {Manager::deviceRecoveryFailureState(error), false};
  }
  return Manager::deviceRecoveryFailureOutcome(error);
}

void AccountController::scheduleAccountSessionRetry() {
  // One timer at a time: a second call neither shortens the wait nor raises the count.
  if (accountSessionRetryTask_) return;
  // The delay is taken before the count goes up, so the first retry uses attempt 0 and the next
  // uses 1. The bound keeps the increment from overflowing a signed int, which would be undefined
  // behaviour.
  const auto delay = AccountSessionRetryPolicy::delayNanoseconds(accountSessionRetryAttempt_);
  if (accountSessionRetryAttempt_ < INT_MAX) ++accountSessionRetryAttempt_;
  auto weak = weakSelf(this);
  accountSessionRetryTask_ =
      tasks_.start([weak, delay](TaskHandle task) { return retryBody(weak, std::move(task), delay); });
}

Async<void> AccountController::retryBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::uint64_t delay) {
  auto slept = sleepFor(task, std::chrono::nanoseconds(delay));
  // A wait that was cut short means the retry was cancelled, so nothing is validated.
  if (!co_await slept) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  // The handle is released before validation starts. Otherwise beginAccountAuthOperation would
  // cancel this very task through cancelRetry, and a new failure could not arm the next timer.
  self->accountSessionRetryTask_.reset();
  if (self->isAccountAuthBusy()) co_return;
  // The state may have moved on during the wait, for instance through a sign-in, so only a session
  // still waiting on the network is validated again.
  if (self->neighbours_.accountAuthState().is<AccountAuthState::NetworkUnavailableWithCachedSession>())
    self->validateStoredAccountSession();
}

void AccountController::startAccountSessionValidationRetry() {
  // While a device clone runs, the request is only noted; state, timer and session stay as they
  // are.
  if (neighbours_.isAccountDeviceCloneBusy()) {
    accountSessionValidationDeferredForClone_ = true;
    return;
  }
  accountSessionValidationDeferredForClone_ = false;
  // A validation asked for directly starts the delays afresh, unlike one started by the timer,
  // which keeps the count.
  cancelRetry(true);
  neighbours_.cancelAccountProfilePhotoPreparation();
  // Set directly and not through applyAccountAuthState, so the checking state alone does not tear
  // down the signed-in services. The validation's outcome decides about them.
  neighbours_.setAccountAuthState(AccountAuthState::checking());
  validateStoredAccountSession();
}

// ---- The authenticated client -------------------------------------------------------------------------

Async<AccountAuthResult<AccountSignedInClientAndSession>> AccountController::signedInClientAndSession(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  // A server the origin policy refuses ends the call here, before the saved session is read.
  auto client = accountAuthenticationClient(neighbours_.accountServerURL());
  if (!client) co_return std::unexpected(std::move(client).error());
  auto store = dependencies_.sessionStore;
  OffMainAwaiter<AccountAuthResult<StoredAccountSession>> refreshed(
      task->actor(), task->stopToken(),
      [client = *client, store, minimumAccessValidity, rejectedAccessToken](std::stop_token stop) {
        const Manager manager(client, store);
        // A token the service has just rejected may still look valid by its expiry, so it is
        // passed to the manager to be replaced. Without one, the session is refreshed only if its
        // remaining access falls short of the minimum.
        if (rejectedAccessToken) return manager.refreshStoredSession(*rejectedAccessToken, minimumAccessValidity, stop);
        return manager.refreshStoredSessionIfNeeded(minimumAccessValidity, stop);
      });
  auto session = co_await refreshed;
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return AccountSignedInClientAndSession{*client, std::move(*session)};
}

// ---- The store's events -------------------------------------------------------------------------------

void AccountController::cancelForRelease() {
  // The token goes first, so a task that still runs to its end cannot publish. cancelAll then
  // reaches the tasks that have no handle cancelled above.
  invalidateAccountAuthOperation();
  tasks_.cancelAll();
}

// ---- The other account concerns' operations, run by their own controllers --------------------------------

// An empty display name is sent as none.
void AccountController::addPasskeyFromSettings(const std::string& currentPassword, const std::string& displayName,
                                               bool dismissPromptOnCancel) {
  neighbours_.addPasskeyFromSettings(currentPassword,
                                     displayName.empty() ? std::nullopt : std::optional<std::string>(displayName),
                                     dismissPromptOnCancel);
}
// This and the calls below only forward to the controllers that own the work; the account keeps no
// state of its own for them.
void AccountController::dismissPostRegistrationPasskeyPrompt() { neighbours_.dismissPostRegistrationPasskeyPrompt(); }
bool AccountController::isAccountProfileOperationBusy() const { return neighbours_.isAccountProfileOperationBusy(); }
void AccountController::loadAccountProfileDetails() { neighbours_.loadAccountProfileDetails(); }
void AccountController::stopAccountSecurityNotificationPolling() { neighbours_.stopAccountSecurityNotificationPolling(); }

}  // namespace velmora::mac
