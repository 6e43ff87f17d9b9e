// Sign-out and removal of the local session: both leave this Mac signed out with automatic
// device-session recovery switched off, so a device identity does not sign the user straight back
// in. Local authority goes in a fixed order, each step only after the one before succeeded: the
// Telegram binding acting for the account, the registration continuation, the saved session.

#include "store/account/account_controller.hpp"

namespace velmora::mac {

namespace {

using Manager = AccountAuthSessionManager;

}  // namespace

// The three removals run inside one withAccountAuthority call. Nothing is rolled back: if deleting
// the continuation fails, the Telegram authority is already gone while the saved session is still
// there, and the caller receives that error. The session is deleted whichever one it is, unlike
// the cleanup in signOutBody, which first compares it.
AccountAuthResult<void> AccountController::clearTelegramThenAccountAuthorityForExplicitUserAction(
    Neighbours& neighbours, const std::shared_ptr<AccountRegistrationContinuationStore>& continuations,
    const std::shared_ptr<AccountSessionStore>& sessions) {
  return withAccountAuthority([&]() -> AccountAuthResult<void> {
    if (auto cleared = neighbours.clearTelegramAuthority(); !cleared) return cleared;
    if (auto deleted = continuations->deleteContinuationForExplicitUserAction(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    if (auto deleted = sessions->deleteSessionForExplicitUserAction(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    return {};
  });
}

// The member and the stored default change together, so the choice outlives this controller.
// Enabling removes the key rather than writing false.
void AccountController::disableDeviceSessionRecovery() {
  isAccountDeviceSessionRecoveryDisabled_ = true;
  context_.userDefaults().set("accountDeviceSessionRecoveryDisabled", UserDefaults::Value(true));
}

void AccountController::enableDeviceSessionRecovery() {
  isAccountDeviceSessionRecoveryDisabled_ = false;
  context_.userDefaults().remove("accountDeviceSessionRecoveryDisabled");
}

void AccountController::logoutAccount() {
  // A sign-out asked for while another account operation runs is dropped, not queued.
  if (isAccountAuthBusy()) return;
  isAccountAuthBusy.set(true);
  if (registrationContinuationPollTask_) registrationContinuationPollTask_->cancel();
  registrationContinuationPollTask_.reset();
  // Recovery goes off before the service is contacted, so a sign-out that later fails does not
  // turn it back on here.
  disableDeviceSessionRecovery();
  neighbours_.clearAccountProfileState(false);
  neighbours_.stopAccountDeviceServices(false, false);
  neighbours_.stopAccountSecurityNotificationPolling();
  // The token marks this operation; signOutBody hands it back to finishAccountAuthOperation before
  // it may apply a result.
  auto token = beginAccountAuthOperation();
  auto weak = weakSelf(this);
  accountAuthTask_ = tasks_.start([weak, token](TaskHandle task) { return signOutBody(weak, std::move(task), token); });
}

Async<void> AccountController::signOutBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token) {
  auto self = weak.lock();
  if (!self) co_return;
  auto client = self->accountAuthenticationClient(self->neighbours_.accountServerURL());
  auto sessions = self->dependencies_.sessionStore;
  auto continuations = self->dependencies_.continuationStore;
  auto* neighbours = &self->neighbours_;
  MainActor& actor = task->actor();
  // Everything the wait needs has been copied out by now. Dropping the strong reference keeps a
  // slow sign-out from holding the controller alive.
  self.reset();
  // The removals touch only the stores (and the binding the store keeps for the account), so they
  // run beside the service's sign-out, off the main actor.
  OffMainAwaiter<AccountAuthState> signedOut(
      actor, task->stopToken(),
      [client, sessions, continuations, neighbours](std::stop_token stop) -> AccountAuthState {
        // Without a client there is no service to tell, so the local removal alone decides the
        // outcome: success gives the signed-out state, and a failure is reported as a session
        // still cached.
        if (!client) {
          if (auto removed = clearTelegramThenAccountAuthorityForExplicitUserAction(*neighbours, continuations, sessions);
              !removed)
            return AccountAuthState::networkUnavailableWithCachedSession(
                "Sign out could not safely remove local authority. " + accountSecurityMessage(removed.error()));
          return AccountAuthState::unauthenticated(Manager::signedOutMessage);
        }
        const Manager manager(*client, sessions);
        // Removes local authority only if the store still holds the session that was signed out.
        // The read and the removals share one withAccountAuthority call. If session A was signed
        // out but B has been saved since, this returns false before anything is cleared, and B
        // keeps its binding and continuation. An empty store also returns false.
        const auto cleanup = [&](const StoredAccountSession& signedOutSession) -> AccountAuthResult<bool> {
          return withAccountAuthority([&]() -> AccountAuthResult<bool> {
            auto again = sessions->readSession();
            if (!again) return std::unexpected(AccountAuthError(std::move(again).error()));
            if (*again != signedOutSession) return false;
            if (auto cleared = neighbours->clearTelegramAuthority(); !cleared) return std::unexpected(cleared.error());
            if (auto deleted = continuations->deleteContinuationForExplicitUserAction(); !deleted)
              return std::unexpected(AccountAuthError(std::move(deleted).error()));
            // The expected session is passed along with the deletion, and the resulting flag
            // becomes the answer of the whole cleanup.
            auto deleted = sessions->deleteSessionForExplicitUserAction(signedOutSession);
            if (!deleted) return std::unexpected(AccountAuthError(std::move(deleted).error()));
            return *deleted;
          });
        };
        // The unconditional counterpart of cleanup: it compares no session.
        const auto reset = [&]() {
          return clearTelegramThenAccountAuthorityForExplicitUserAction(*neighbours, continuations, sessions);
        };
        return manager.logout(cleanup, reset, stop);
      });
  auto state = co_await signedOut;
  self = weak.lock();
  // A result is dropped if the controller is gone or its token is not accepted, so a superseded
  // sign-out cannot overwrite newer state.
  if (!self || !self->finishAccountAuthOperation(token)) co_return;
  if (state.is<AccountAuthState::Unauthenticated>()) {
    // Only a confirmed sign-out gets here. The flag is set again because other code may have
    // enabled recovery during the wait.
    self->disableDeviceSessionRecovery();
    self->clearRegistrationContinuationPresentation();
  }
  self->applyAccountAuthState(std::move(state), std::nullopt, true);
}

void AccountController::clearLocalAccountSession() { clearLocalAccountAuthority(std::nullopt); }

void AccountController::invalidateAccountDeviceAuthorizationState(const std::string& message) {
  clearLocalAccountAuthority(message);
}

// Works on the local stores alone, without telling the service, and runs to its end in the calling
// thread. It does not test isAccountAuthBusy as logoutAccount does; it invalidates the running
// operation instead, before it touches the stores.
void AccountController::clearLocalAccountAuthority(const std::optional<std::string>& signedOutMessage) {
  invalidateAccountAuthOperation();
  auto removed = clearTelegramThenAccountAuthorityForExplicitUserAction(neighbours_, dependencies_.continuationStore,
                                                                       dependencies_.sessionStore);
  // After a failed removal some authority may remain, so the state says a session is still cached.
  // The caller's signedOutMessage is not used, and the registration presentation stays as it was.
  if (!removed) {
    applyAccountAuthState(AccountAuthState::networkUnavailableWithCachedSession("Local account cleanup is pending. " +
                                                                                accountSecurityMessage(removed.error())),
                          std::nullopt, false);
    return;
  }
  clearRegistrationContinuationPresentation();
  disableDeviceSessionRecovery();
  applyAccountAuthState(AccountAuthState::unauthenticated(signedOutMessage), std::nullopt, false);
}

}  // namespace velmora::mac
