// Password recovery: the service e-mails a recovery link; the app only asks for it. Its own slot,
// apart from sign-in's, so a recovery request neither blocks a sign-in nor is cancelled by one.

#include "account/account_input_validation.hpp"
#include "store/account/account_controller.hpp"
#include "store/account/account_profile.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

// Validates an e-mail address, asks the service for a recovery message in the background, and
// publishes progress as a state and a text. Each request stores a fresh token in
// passwordRecoveryOperationID_, and its outcome is applied only while that token is still stored.
// A reset clears the token, so an answer that arrives late changes nothing. Failures return the
// state to idle with a redacted text.
std::string AccountController::accountSecurityMessage(const AccountAuthError& error) {
  if (const auto* call = std::get_if<AccountCallError>(&error)) return accountSecuritySafeMessage(*call);
  return accountSecuritySafeMessage(AccountAuthSessionManager::safeMessage(error));
}

void AccountController::resetPasswordRecoveryFlow() {
  if (passwordRecoveryTask_) passwordRecoveryTask_->cancel();
  passwordRecoveryTask_.reset();
  passwordRecoveryOperationID_.reset();
  passwordRecoveryOperationState.set(AccountPasswordRecoveryOperationState::idle);
  passwordRecoveryMessage.set(std::nullopt);
}

void AccountController::requestPasswordRecovery(const std::string& email) {
  // A repeated request is dropped while one is running; once the state is idle or emailSent, the
  // user may ask again.
  if (passwordRecoveryOperationState() == AccountPasswordRecoveryOperationState::requesting) return;
  auto normalized = AccountEmailValidator::normalizedEmail(email);
  if (!normalized) {
    passwordRecoveryMessage.set(description(normalized.error()));
    return;
  }
  if (passwordRecoveryTask_) passwordRecoveryTask_->cancel();
  const std::string token = makeUUID();
  passwordRecoveryOperationID_ = token;
  passwordRecoveryOperationState.set(AccountPasswordRecoveryOperationState::requesting);
  passwordRecoveryMessage.set(std::nullopt);
  // The task holds a weak pointer and locks it only around access to the controller, so a slow
  // request does not keep the controller alive.
  auto weak = weakSelf(this);
  passwordRecoveryTask_ = tasks_.start([weak, token, address = *normalized](TaskHandle task) -> Async<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto client = self->accountAuthenticationClient(self->neighbours_.accountServerURL());
    if (!client) {
      self->finishPasswordRecoveryOperation(token, client.error());
      co_return;
    }
    self.reset();
    OffMainAwaiter<AccountResult<AccountPasswordRecoveryRequestResponse>> asked(
        task->actor(), task->stopToken(), [client = *client, address](std::stop_token stop) {
          return client->requestPasswordRecovery(AccountPasswordRecoveryRequest{address}, stop);
        });
    auto answered = co_await asked;
    self = weak.lock();
    if (!self || task->isCancelled()) co_return;
    if (!answered) {
      self->finishPasswordRecoveryOperation(token, AccountAuthError(std::move(answered).error()));
      co_return;
    }
    // The token is compared as well as the cancel flag: if another request has replaced this one,
    // its slot and state must not be cleared here.
    if (self->passwordRecoveryOperationID_ != token) co_return;
    self->passwordRecoveryTask_.reset();
    self->passwordRecoveryOperationID_.reset();
    // Any answer counts as sent; the service's sentence is shown as it is.
    self->passwordRecoveryOperationState.set(AccountPasswordRecoveryOperationState::emailSent);
    self->passwordRecoveryMessage.set(answered->message);
  });
}

void AccountController::finishPasswordRecoveryOperation(const std::string& token, const AccountAuthError& error) {
  // A failure from a superseded or reset request is dropped, leaving the newer request's state and
  // message alone.
  if (passwordRecoveryOperationID_ != token) return;
  passwordRecoveryTask_.reset();
  passwordRecoveryOperationID_.reset();
  passwordRecoveryOperationState.set(AccountPasswordRecoveryOperationState::idle);
  passwordRecoveryMessage.set(accountSecurityMessage(error));
}

}  // namespace velmora::mac
