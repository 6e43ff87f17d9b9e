/*
 * Runs the signed-in account's passkey list, add and delete operations and decides when the
 * one-time setup offer is shown. Each operation takes a token from beginAccountPasskeyOperation,
 * starts a coroutine that holds only a weak reference while it waits, and settles through
 * finishAccountPasskeyOperation before it touches published state. The busy flag and error message
 * belong to the neighbours, so a running passkey sign-in blocks these operations and the other way
 * round. The offer is armed by a pending user ID, shown once the matching account is signed in,
 * and remembered as dismissed.
 */
#include "store/account/account_passkey_management.hpp"

#include "store/account/signed_in_call.hpp"

#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

AccountPasskeyManagementController::AccountPasskeyManagementController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

// An operation failure is either a client call error, kept typed so that cancellation can still be
// recognised later, or plain text, which is wrapped as an unavailable error.
PasskeyFailure AccountPasskeyManagementController::failureOf(const AccountOperationFailure& failure) {
  if (const auto* call = std::get_if<AccountCallError>(&failure)) return PasskeyFailure{AccountAuthError(*call)};
  return PasskeyFailure{AccountAuthError(AccountAuthUnavailable{std::get<std::string>(failure)})};
}

// Returns nullopt without changing anything when nobody is signed in or the shared busy flag is
// up. Otherwise the caller owns the slot and must start a task that ends in
// finishAccountPasskeyOperation with this token, or the flag stays raised.
std::optional<std::string> AccountPasskeyManagementController::beginAccountPasskeyOperation() {
  if (!neighbours_.accountAuthState().isAuthenticated() || neighbours_.isPasskeyOperationBusy()()) return std::nullopt;
  std::string token = makeUUID();
  // A task left over from an earlier operation is cancelled before the new token is recorded, and
  // its own token no longer matches.
  if (task_) task_->cancel();
  task_.reset();
  operationID_ = token;
  neighbours_.isPasskeyOperationBusy().set(true);
  neighbours_.passkeyErrorMessage().set(std::nullopt);
  return token;
}

bool AccountPasskeyManagementController::finishAccountPasskeyOperation(const std::string& token) {
  // A stale token means the slot was cleared or taken over. The flag and task then belong to
  // someone else, so they are left alone and the caller must drop its result.
  if (operationID_ != token) return false;
  operationID_.reset();
  task_.reset();
  neighbours_.isPasskeyOperationBusy().set(false);
  return true;
}

void AccountPasskeyManagementController::loadPasskeys() {
  const auto token = beginAccountPasskeyOperation();
  if (!token) return;
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, token = *token](TaskHandle task) { return loadBody(weak, std::move(task), token); });
}

Async<void> AccountPasskeyManagementController::loadBody(std::weak_ptr<AccountPasskeyManagementController> weak,
                                                         TaskHandle task, std::string token) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  // The strong reference is released before the wait, so a slow request does not keep the
  // controller alive.
  self.reset();
  auto called = callSignedIn<AccountPasskeyListResponse>(
      weak, task, std::move(obtained),
      [](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.listPasskeys(session.accessToken, stop);
      });
  auto listed = co_await called;
  self = weak.lock();
  // The token is checked before the result is used, so a list that arrives after clearPasskeyState
  // is dropped.
  if (!self || !self->finishAccountPasskeyOperation(token)) co_return;
  if (listed) {
    self->passkeys.set(std::move(listed->passkeys));
    self->neighbours_.passkeyErrorMessage().set(std::nullopt);
  } else {
    self->neighbours_.passkeyErrorMessage().set(AccountController::passkeySafeMessage(failureOf(listed.error())));
  }
}

void AccountPasskeyManagementController::addPasskeyFromSettings(const std::string& currentPassword,
                                                                const std::optional<std::string>& displayName,
                                                                bool dismissPromptOnCancel) {
  // The missing password is reported before the slot is taken, so the busy flag does not flicker
  // and no request is sent.
  if (currentPassword.empty()) {
    neighbours_.passkeyErrorMessage().set(currentPasswordMessage);
    return;
  }
  const auto token = beginAccountPasskeyOperation();
  if (!token) return;
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, token = *token, currentPassword, displayName, dismissPromptOnCancel](TaskHandle task) {
    return addBody(weak, std::move(task), token, currentPassword, displayName, dismissPromptOnCancel);
  });
}

// Registration takes three steps: options from the service in exchange for the current password,
// the credential from the platform prompt, then completion under the same challenge ID. The first
// step that fails fills failure and skips the rest, so at the end exactly one of added and failure
// is set.
Async<void> AccountPasskeyManagementController::addBody(std::weak_ptr<AccountPasskeyManagementController> weak,
                                                        TaskHandle task, std::string token, std::string password,
                                                        std::optional<std::string> displayName,
                                                        bool dismissPromptOnCancel) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  auto* authorizer = &self->neighbours_.passkeyAuthorizer();
  self.reset();
  auto access = co_await obtained;
  std::optional<PasskeyFailure> failure;
  std::optional<AccountPasskeyCredentialSummary> added;
  if (!access) {
    failure = failureOf(access.error());
  } else {
    OffMainAwaiter<AccountResult<AccountPasskeyRegistrationOptionsResponse>> asked(
        task->actor(), task->stopToken(), [access = *access, displayName, password](std::stop_token stop) {
          return access.client->requestPasskeyRegistrationOptions(displayName, password, access.session.accessToken,
                                                                  stop);
        });
    auto options = co_await asked;
    if (!options) {
      failure = failureOf(AccountOperationFailure(std::move(options).error()));
    } else {
      // Copied out first, because options is moved into the prompt call below while completion
      // still needs the ID.
      const std::string challengeID = options->challengeID;
      // The authorizer is a plain pointer obtained through the neighbours, so it is not used once
      // the controller is gone.
      if (weak.expired()) co_return;
      auto prompted = authorizer->performRegistration(task, std::move(*options), access->client->normalizedServerURL());
      auto credential = co_await prompted;
      if (!credential) {
        failure = PasskeyFailure{credential.error()};
      } else {
        OffMainAwaiter<AccountResult<AccountPasskeyCredentialSummary>> completed(
            task->actor(), task->stopToken(),
            [access = *access, challengeID, displayName, credential = *credential](std::stop_token stop) {
              return access.client->completePasskeyRegistration(challengeID, displayName, credential,
                                                                access.session.accessToken, stop);
            });
        auto summary = co_await completed;
        if (summary) {
          added = std::move(*summary);
        } else {
          failure = failureOf(AccountOperationFailure(std::move(summary).error()));
        }
      }
    }
  }
  self = weak.lock();
  if (!self || !self->finishAccountPasskeyOperation(token)) co_return;
  if (added) {
    // The returned summary is merged locally, with no reload of the list. Having added a passkey
    // also answers the setup offer.
    self->mergePasskey(*added);
    self->dismissPostRegistrationPasskeyPrompt();
    co_return;
  }
  // Closing the prompt is a choice, not an error, so no message is shown. The offer is dismissed
  // only if the caller asked for that.
  if (AccountController::isPasskeyCancellation(*failure)) {
    self->neighbours_.passkeyErrorMessage().set(std::nullopt);
    if (dismissPromptOnCancel) self->dismissPostRegistrationPasskeyPrompt();
  } else {
    self->neighbours_.passkeyErrorMessage().set(AccountController::passkeySafeMessage(*failure));
  }
}

void AccountPasskeyManagementController::deletePasskey(const std::string& passkeyID,
                                                       const std::string& currentPassword) {
  if (!neighbours_.accountAuthState().isAuthenticated()) return;
  // An ID of only blanks becomes empty here and is ignored without a message.
  const std::string id(text::trim(passkeyID));
  if (id.empty()) return;
  if (currentPassword.empty()) {
    neighbours_.passkeyErrorMessage().set(currentPasswordMessage);
    return;
  }
  const auto token = beginAccountPasskeyOperation();
  if (!token) return;
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, token = *token, id, currentPassword](TaskHandle task) {
    return deleteBody(weak, std::move(task), token, id, currentPassword);
  });
}

Async<void> AccountPasskeyManagementController::deleteBody(std::weak_ptr<AccountPasskeyManagementController> weak,
                                                           TaskHandle task, std::string token, std::string passkeyID,
                                                           std::string password) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  self.reset();
  auto called = callSignedIn<AccountPasskeyDeleteResponse>(
      weak, task, std::move(obtained),
      [passkeyID, password](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.deletePasskey(passkeyID, password, session.accessToken, stop);
      });
  auto deleted = co_await called;
  self = weak.lock();
  if (!self || !self->finishAccountPasskeyOperation(token)) co_return;
  if (!deleted) {
    self->neighbours_.passkeyErrorMessage().set(AccountController::passkeySafeMessage(failureOf(deleted.error())));
    co_return;
  }
  // The list is read after the wait, so the removal applies to its present content. An ID that is
  // not in it leaves the entries as they were.
  auto kept = self->passkeys();
  std::erase_if(kept, [&](const AccountPasskeyCredentialSummary& summary) { return summary.id == passkeyID; });
  self->passkeys.set(std::move(kept));
}

// Replaces an entry with the same ID in place, otherwise puts the new one first: merging C into A,
// B gives C, A, B, while merging a newer B keeps the order A, B.
void AccountPasskeyManagementController::mergePasskey(const AccountPasskeyCredentialSummary& summary) {
  auto list = passkeys();
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.id == summary.id; });
  if (found != list.end()) {
    *found = summary;
  } else {
    list.insert(list.begin(), summary);
  }
  passkeys.set(std::move(list));
}

void AccountPasskeyManagementController::clearPasskeyState(bool preservingPostRegistrationPrompt) {
  // Dropping the ID makes the running body's token stale, so a result that arrives despite the
  // cancel cannot refill the cleared state.
  operationID_.reset();
  if (task_) task_->cancel();
  task_.reset();
  passkeys.set({});
  neighbours_.isPasskeyOperationBusy().set(false);
  neighbours_.passkeyErrorMessage().set(std::nullopt);
  passkeySetupPrompt.set(std::nullopt);
  // The dismissed user IDs are kept in either case, so a reset does not bring back an offer the
  // user already closed.
  if (!preservingPostRegistrationPrompt) pendingPostRegistrationPasskeyPromptUserID.reset();
}

void AccountPasskeyManagementController::presentPasskeyPromptIfNeeded(const AccountAuthState& after) {
  const auto* signedIn = std::get_if<AccountAuthState::Authenticated>(&after.value);
  if (!signedIn || !pendingPostRegistrationPasskeyPromptUserID) return;
  const AccountUser& user = signedIn->profile.user;
  // A different account leaves the pending ID in place, so the offer still waits for the account
  // it was meant for.
  if (*pendingPostRegistrationPasskeyPromptUserID != user.id) return;
  // Consumed before the dismissal check, so a match uses up the offer even when it is not shown.
  pendingPostRegistrationPasskeyPromptUserID.reset();
  if (dismissedPromptUserIDs_.contains(user.id)) return;
  passkeySetupPrompt.set(PasskeySetupPrompt{user.id, "Enable Passkey Sign-In", user.displayName.value_or(user.email)});
}

void AccountPasskeyManagementController::dismissPostRegistrationPasskeyPrompt() {
  // The ID is read before the prompt is cleared. With no prompt on show nothing is recorded.
  if (passkeySetupPrompt()) dismissedPromptUserIDs_.insert(passkeySetupPrompt()->id);
  passkeySetupPrompt.set(std::nullopt);
}

}  // namespace velmora::mac
