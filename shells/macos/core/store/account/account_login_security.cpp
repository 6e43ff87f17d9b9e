/*
 * Reads the account's login sessions and security events, and revokes sessions. Loading and the
 * narrower revocations share performMutation, which runs an optional change and then fetches both
 * lists; revoking everything has its own body because success there ends the session. Operations
 * open with beginOperation, which replaces the one before, and close with finishOperation, which
 * accepts only the current token. A load asked for before the device connection is ready is only
 * noted in loadPending_.
 */
#include "store/account/account_login_security.hpp"

#include "store/account/signed_in_call.hpp"

#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

struct Lists {
  std::vector<AccountLoginSecuritySession> sessions;
  std::vector<AccountLoginSecurityEvent> events;
};

// Returns both lists or an error, never one list alone. A failure on the sessions skips the
// request for events.
AccountResult<Lists> fetchLists(const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
  auto sessions = client.listLoginSecuritySessions(session.accessToken, stop);
  if (!sessions) return std::unexpected(std::move(sessions).error());
  auto events = client.listLoginSecurityEvents(session.accessToken, stop);
  if (!events) return std::unexpected(std::move(events).error());
  return Lists{std::move(sessions->sessions), std::move(events->events)};
}

// False for a failure that is not a call error, such as the plain text revokeAllBody passes, and
// for a call error that holds no client error.
bool isLoginSecurityUnavailable(const AccountOperationFailure& failure) {
  const auto* call = std::get_if<AccountCallError>(&failure);
  const AccountClientError* error = call ? accountClientError(*call) : nullptr;
  return error && error->kind() == AccountClientError::Kind::accountLoginSecurityUnavailable;
}

}  // namespace

AccountLoginSecurityController::AccountLoginSecurityController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

// The caller must store the new task in task_ afterwards, since that handle is what the next
// operation cancels and what a load checks. The returned token has to travel with the task so that
// its result can be matched.
std::string AccountLoginSecurityController::beginOperation() {
  if (task_) task_->cancel();
  std::string token = makeUUID();
  operationID_ = token;
  isAccountLoginSecurityBusy.set(true);
  accountLoginSecurityErrorMessage.set(std::nullopt);
  return token;
}

// Returns false and changes nothing when the token is no longer current, so a replaced operation
// cannot clear the busy flag or the task of its successor. Callers publish results only after
// true.
bool AccountLoginSecurityController::finishOperation(const std::string& token) {
  if (operationID_ != token) return false;
  task_.reset();
  operationID_.reset();
  isAccountLoginSecurityBusy.set(false);
  return true;
}

// A stale failure is dropped without a trace. An unauthorized one shows no message here and goes
// to session validation unless recovery is disabled. If the service lacks the feature, the lists
// are emptied and support is set to false, with no error shown.
void AccountLoginSecurityController::finishOperation(const std::string& token, const AccountOperationFailure& failure) {
  if (!finishOperation(token)) return;
  if (isUnauthorized(failure)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
  } else if (isLoginSecurityUnavailable(failure)) {
    accountLoginSecuritySessions.set({});
    accountLoginSecurityEvents.set({});
    accountLoginSecurityIsSupported.set(false);
    accountLoginSecurityErrorMessage.set(std::nullopt);
  } else {
    accountLoginSecurityErrorMessage.set(accountSecuritySafeMessage(failure));
  }
}

void AccountLoginSecurityController::loadAccountLoginSecurity() {
  // A running operation is left to finish, as it ends by fetching the lists or by closing the
  // session. Starting a load here would cancel it, perhaps in the middle of a revocation.
  if (!isSignedIn() || task_) return;
  if (neighbours_.accountDeviceConnectionState() == AccountDeviceConnectionState::ready) {
    loadPending_ = false;
    // An empty mutation makes this a plain fetch of both lists.
    performMutation(std::nullopt);
    return;
  }
  loadPending_ = true;
  accountLoginSecurityErrorMessage.set(std::nullopt);
  isAccountLoginSecurityBusy.set(false);
  const auto* signedIn = std::get_if<AccountAuthState::Authenticated>(&neighbours_.accountAuthState().value);
  // Device services are started again only after a retryable failure with no device task running.
  // In other states the request just stays pending.
  if (neighbours_.accountDeviceConnectionState() == AccountDeviceConnectionState::retryableFailure &&
      !neighbours_.hasAccountDeviceTask() && signedIn) {
    neighbours_.startAccountDeviceServicesIfNeeded(signedIn->profile);
  }
}

void AccountLoginSecurityController::prefetchAccountLoginSecurityIfNeeded() {
  // Support is an optional, so this tests whether it is known, not whether it is true. A service
  // that answered false is therefore not asked again until a reset clears the value.
  if (accountLoginSecurityIsSupported() || !accountLoginSecuritySessions().empty() ||
      !accountLoginSecurityEvents().empty() || task_ || loadPending_) {
    return;
  }
  loadAccountLoginSecurity();
}

// Takes the place of any operation still running, so calling it during a load cancels that load.
void AccountLoginSecurityController::performMutation(std::optional<Mutation> mutation) {
  if (!isSignedIn()) return;
  std::string token = beginOperation();
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, token, mutation = std::move(mutation)](TaskHandle task) {
    return operationBody(weak, std::move(task), token, mutation);
  });
}

Async<void> AccountLoginSecurityController::operationBody(std::weak_ptr<AccountLoginSecurityController> weak,
                                                          TaskHandle task, std::string token,
                                                          std::optional<Mutation> mutation) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  // The controller is held only long enough to ask for the client and session. Keeping it across
  // the wait would tie its lifetime to the network call.
  self.reset();
  auto called = callSignedIn<Lists>(
      weak, task, std::move(obtained),
      [mutation](const AccountClient& client, const StoredAccountSession& session,
                 std::stop_token stop) -> AccountResult<Lists> {
        // The change runs first and the lists are fetched after it with the same session, so the
        // published rows already reflect it. If the change fails, nothing is fetched.
        if (mutation) {
          if (auto done = (*mutation)(client, session, stop); !done) return std::unexpected(std::move(done).error());
        }
        return fetchLists(client, session, stop);
      });
  auto lists = co_await called;
  self = weak.lock();
  if (!self) co_return;
  if (!lists) {
    self->finishOperation(token, std::move(lists).error());
    co_return;
  }
  // Must come before the lists are published; otherwise the answer of a replaced or reset
  // operation would overwrite newer state.
  if (!self->finishOperation(token)) co_return;
  self->accountLoginSecuritySessions.set(std::move(lists->sessions));
  self->accountLoginSecurityEvents.set(std::move(lists->events));
  self->accountLoginSecurityIsSupported.set(true);
  self->accountLoginSecurityErrorMessage.set(std::nullopt);
}

void AccountLoginSecurityController::revokeAccountLoginSecuritySession(const std::string& id) {
  const std::string normalized = text::ascii_lower(text::trim(id));
  const auto canonical = canonicalLowercaseUUID(normalized);
  bool found = false;
  // The trimmed, lowercased text must already be in canonical form. "
  // ABCDEF01-2345-6789-ABCD-EF0123456789 " passes once its spaces and capitals are gone, while an
  // id the helper would have to rewrite is refused.
  if (canonical && *canonical == normalized) {
    for (const auto& session : accountLoginSecuritySessions()) {
      // Checked against the published list, so an id that has not been loaded is refused. So are
      // the current session and any that is no longer active. A refusal sets only the message and
      // leaves a running operation alone.
      if (session.id == normalized && !session.current && session.state == AccountLoginSecuritySessionState::active) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    accountLoginSecurityErrorMessage.set(onlyOtherActiveMessage);
    return;
  }
  performMutation([normalized](const AccountClient& client, const StoredAccountSession& session,
                               std::stop_token stop) -> AccountResult<void> {
    auto revoked = client.revokeLoginSecuritySession(normalized, session.accessToken, stop);
    if (!revoked) return std::unexpected(std::move(revoked).error());
    return {};
  });
}

// Passes false where revokeAllBody passes true. The session making the call is used again straight
// afterwards to fetch the lists.
void AccountLoginSecurityController::revokeOtherAccountLoginSecuritySessions() {
  performMutation([](const AccountClient& client, const StoredAccountSession& session,
                     std::stop_token stop) -> AccountResult<void> {
    auto revoked = client.revokeAllLoginSecuritySessions(false, session.accessToken, stop);
    if (!revoked) return std::unexpected(std::move(revoked).error());
    return {};
  });
}

// Does not go through performMutation, because an accepted answer invalidates this session instead
// of refreshing the lists.
void AccountLoginSecurityController::revokeAllAccountLoginSecuritySessions() {
  if (!isSignedIn()) return;
  std::string token = beginOperation();
  auto weak = weakSelf(this);
  task_ = tasks_.start([weak, token](TaskHandle task) { return revokeAllBody(weak, std::move(task), token); });
}

Async<void> AccountLoginSecurityController::revokeAllBody(std::weak_ptr<AccountLoginSecurityController> weak,
                                                          TaskHandle task, std::string token) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  self.reset();
  auto called = callSignedIn<AccountLoginSecurityRevokeResponse>(
      weak, task, std::move(obtained),
      [](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.revokeAllLoginSecuritySessions(true, session.accessToken, stop);
      });
  auto answer = co_await called;
  self = weak.lock();
  if (!self) co_return;
  if (!answer) {
    self->finishOperation(token, std::move(answer).error());
    co_return;
  }
  // The order of the two tests matters. A refusal skips finishOperation, so the operation is still
  // open for the call below to close with a message. If the answer is accepted but stale, that
  // call finds the token outdated and does nothing.
  if (answer->accepted && self->finishOperation(token)) {
    self->neighbours_.invalidateAccountSessionAfterSecurityResponse(allRevokedMessage);
    co_return;
  }
  self->finishOperation(token, AccountOperationFailure(std::string(revocationRefusedMessage)));
}

// Clearing the token makes late answers fail in finishOperation. Setting support back to unknown,
// together with the empty lists and the cleared pending flag, lets the prefetch run again.
void AccountLoginSecurityController::resetAccountLoginSecurity() {
  if (task_) task_->cancel();
  task_.reset();
  operationID_.reset();
  loadPending_ = false;
  accountLoginSecuritySessions.set({});
  accountLoginSecurityEvents.set({});
  accountLoginSecurityIsSupported.set(std::nullopt);
  isAccountLoginSecurityBusy.set(false);
  accountLoginSecurityErrorMessage.set(std::nullopt);
}

}  // namespace velmora::mac
