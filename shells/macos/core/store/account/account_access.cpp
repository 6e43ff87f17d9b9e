/*
 * Keeps the account's access state current, through single actions the user or a sign-in starts
 * and through polling while a gate shows. Both go through readStatus, which obtains a session and
 * asks the service off the main actor, and both hand a good answer to applyStatus, which publishes
 * the new state through the neighbours. accountAuthStateApplied then reacts to the published state
 * by stopping or arming the polling. An action and the polling do not run side by side: starting
 * an action cancels the polling, and its end arms it again if a gate remains. Coroutines hold the
 * controller weakly and check after each wait that they are still the current one.
 */
#include "store/account/account_access.hpp"

#include "account/account_access_gate.hpp"
#include "account/account_access_rules.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using Phase = AccountAccessGatePhase;

// The result points into the state passed in, so it must not be used after that state is replaced.
// Null means that no gate shows, which covers both signed out and fully authenticated.
const AccountAccessGate* gateOf(const AccountAuthState& state) {
  const auto* restricted = std::get_if<AccountAuthState::AccessRestricted>(&state.value);
  return restricted ? &restricted->gate : nullptr;
}

bool isSignedIn(const AccountAuthState& state) { return state.isAuthenticated() || gateOf(state) != nullptr; }

bool isCancelled(const AccountOperationFailure& failure) {
  const auto* call = std::get_if<AccountCallError>(&failure);
  return call && isCancellation(*call);
}

}  // namespace

AccountAccessController::AccountAccessController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

std::string AccountAccessController::beginAccessAction() {
  cancelPolling();
  if (actionTask_) actionTask_->cancel();
  // The token identifies this action. Cancelling the earlier task may come too late to stop its
  // answer, but that body then finds another token and leaves without touching anything.
  const std::string token = makeUUID();
  actionToken_ = token;
  isAccountAccessBusy.set(true);
  accountAccessMessage.set(std::nullopt);
  return token;
}

void AccountAccessController::endAction() {
  // Drops the handle without cancelling the task, because the action's own body calls this while
  // it is still running. A caller that wants to stop the task must cancel it first.
  actionTask_.reset();
  actionToken_.reset();
  isAccountAccessBusy.set(false);
}

void AccountAccessController::startAction(Action action,
                                          std::optional<AccountLegalReviewAcknowledgement> acknowledgement) {
  const std::string token = beginAccessAction();
  auto weak = weakSelf(this);
  actionTask_ = tasks_.start([weak, token, action, acknowledgement = std::move(acknowledgement)](TaskHandle task) {
    return actionBody(weak, std::move(task), token, action, acknowledgement);
  });
}

void AccountAccessController::refreshAccountAccess() {
  if (isAccountAccessBusy() || !isSignedIn(neighbours_.accountAuthState())) return;
  startAction(Action::refresh, std::nullopt);
}

void AccountAccessController::resendAccountActivation() {
  const auto* gate = gateOf(neighbours_.accountAuthState());
  // A gate in another phase has no activation to resend, and an action under way is not
  // interrupted.
  if (isAccountAccessBusy() || !gate || gate->phase != Phase::activationPending) return;
  startAction(Action::resend, std::nullopt);
}

void AccountAccessController::continueAfterAccountActivation() {
  const AccountAuthState& current = neighbours_.accountAuthState();
  auto next = AccountAccessRules::stateAfterActivationConfirmed(current);
  // An unchanged state means there was nothing to continue from, so neither the message nor the
  // service is touched.
  if (next == current) return;
  accountAccessMessage.set(std::nullopt);
  neighbours_.applyAccountAccessState(std::move(next));
  refreshAccountAccess();
}

void AccountAccessController::acknowledgeAccountLegalDocuments(const AccountLegalReviewAcknowledgement& acknowledgement) {
  const auto* gate = gateOf(neighbours_.accountAuthState());
  if (isAccountAccessBusy() || !gate || gate->phase != Phase::legalReview) return;
  const auto documents = neighbours_.accountLegalDocuments();
  const auto display = neighbours_.accountLegalDocumentDisplayState();
  // An acknowledgement goes out only for documents that the server confirmed and that still match
  // both the loaded set and the gate's review. Anything else shows the message and loads the
  // documents again, so the user decides on current ones.
  if (documents && display && isServerConfirmed(*display) &&
      acknowledgement.isCurrent(*documents, gate->access.legalReview)) {
    startAction(Action::acknowledge, acknowledgement);
    return;
  }
  accountAccessMessage.set(AccountClientError(AccountClientError::Kind::legalAcknowledgementRequired).description());
  neighbours_.loadAccountLegalDocuments(documents.has_value());
}

Async<AccountOperationResult<AccountAccessStatus>> AccountAccessController::readStatus(
    std::weak_ptr<AccountAccessController> weak, TaskHandle task, Action action,
    std::optional<AccountLegalReviewAcknowledgement> acknowledgement) {
  auto self = weak.lock();
  if (!self) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  // The strong reference is given up before the wait, so a slow session lookup does not keep the
  // controller alive. Nothing below may use self.
  self.reset();
  auto access = co_await obtained;
  if (!access) co_return std::unexpected(access.error());
  // This work runs off the main actor, so the lambda owns copies of all it needs and does not
  // reach the controller.
  OffMainAwaiter<AccountResult<AccountAccessStatus>> asked(
      task->actor(), task->stopToken(),
      [access = std::move(*access), action, acknowledgement](std::stop_token stop) -> AccountResult<AccountAccessStatus> {
        const auto& client = *access.client;
        const std::string& token = access.session.accessToken;
        // A resend returns its own answer as the status. Refresh and the sign-in check fall
        // through to the plain read at the end.
        if (action == Action::resend) return client.resendAccountActivation(token, stop);
        if (action == Action::acknowledge) {
          // The service's answer to an acknowledgement is only an acceptance; the access it
          // grants is read after it.
          auto sent = client.acknowledgeLegalDocuments(*acknowledgement, token, stop);
          if (!sent) return std::unexpected(std::move(sent).error());
        }
        return client.accountAccessStatus(token, stop);
      });
  auto answer = co_await asked;
  if (!answer) co_return std::unexpected(AccountOperationFailure(std::move(answer).error()));
  co_return std::move(*answer);
}

Async<void> AccountAccessController::actionBody(std::weak_ptr<AccountAccessController> weak, TaskHandle task,
                                                std::string token, Action action,
                                                std::optional<AccountLegalReviewAcknowledgement> acknowledgement) {
  auto read = readStatus(weak, task, action, std::move(acknowledgement));
  auto status = co_await read;
  auto self = weak.lock();
  if (!self || self->actionToken_ != token) co_return;
  // Must come before the status is applied: accountAuthStateApplied arms no polling while the busy
  // flag is set, so a new phase would otherwise not start its own waits.
  self->endAction();
  if (!status) {
    if (isCancelled(status.error())) co_return;
    // A refused session goes to the session validation, which takes over from here. The sign-in
    // check is left out and is handled like any other failure below.
    if (isUnauthorized(status.error()) && action != Action::signInCheck) {
      if (!self->neighbours_.isAccountDeviceSessionRecoveryDisabled())
        self->neighbours_.startAccountSessionValidationRetry();
      co_return;
    }
    // A failed read while the workspace shows keeps it: the gate is for what the service refuses.
    if (self->neighbours_.accountAuthState().isAuthenticated()) co_return;
    self->accountAccessMessage.set(accountSecuritySafeMessage(status.error()));
    // Starting the action cancelled the polling, so a gate that still shows needs it again, from
    // the first wait.
    if (gateOf(self->neighbours_.accountAuthState())) self->armPolling(0);
    co_return;
  }
  if (!self->applyStatus(*status)) co_return;
  // Set after applyStatus, which clears the message.
  if (action == Action::resend)
    self->accountAccessMessage.set(AccountAccessGateTexts::resendOutcomeText(status->activation.deliveryStatus));
  // The action stopped the polling; a new phase has already re-armed it.
  if (gateOf(self->neighbours_.accountAuthState()) && !self->pollTask_) self->armPolling(0);
}

bool AccountAccessController::applyStatus(const AccountAccessStatus& status) {
  // An account operation under way publishes its own state.
  const AccountAuthState current = neighbours_.accountAuthState();
  const auto profile = AccountAccessRules::signedInProfile(current);
  // An answer that arrives after a sign-out has no profile to apply to and is dropped. The false
  // result tells the caller to do nothing further.
  if (!profile || neighbours_.isAccountAuthBusy()) return false;
  auto next = AccountAccessRules::stateAfterStatus(current, *profile, status);
  accountAccessMessage.set(std::nullopt);
  if (next.isAuthenticated()) neighbours_.enableAccountDeviceSessionRecovery();
  // An equal state is not published again, so polling within one phase keeps its growing count.
  if (next != current) neighbours_.applyAccountAccessState(std::move(next));
  return true;
}

// ---- Polling ------------------------------------------------------------------------------------------

void AccountAccessController::cancelPolling() {
  // Clearing the handle matters as much as the cancel: a poll that resumes later compares it with
  // its own task and leaves.
  if (pollTask_) pollTask_->cancel();
  pollTask_.reset();
}

void AccountAccessController::armPolling(int poll) {
  cancelPolling();
  auto weak = weakSelf(this);
  pollTask_ = tasks_.start([weak, poll](TaskHandle task) { return pollBody(weak, std::move(task), poll); });
}

Async<void> AccountAccessController::pollBody(std::weak_ptr<AccountAccessController> weak, TaskHandle task, int poll) {
  // The count also rises after a failed read, through the continue below. Armed with 0, the waits
  // are those for 0, 1, 2 and so on until the phase changes or the gate goes.
  for (;; ++poll) {
    std::chrono::seconds delay;
    {
      // The inner scope releases the controller before the sleep. The phase is read anew each time
      // round, so the delay fits the gate now showing.
      auto self = weak.lock();
      if (!self) co_return;
      const auto* gate = gateOf(self->neighbours_.accountAuthState());
      if (!gate) co_return;
      delay = AccountAccessRules::pollDelay(gate->phase, poll);
    }
    auto slept = sleepFor(task, delay);
    if (!co_await slept) co_return;
    {
      // The gate may have gone during the sleep, and then no request is sent.
      auto self = weak.lock();
      if (!self || !gateOf(self->neighbours_.accountAuthState())) co_return;
    }
    auto read = readStatus(weak, task, Action::refresh, std::nullopt);
    auto status = co_await read;
    auto self = weak.lock();
    // The handle differs when an action or a newer polling took over during the read; that one now
    // decides, and this answer is dropped.
    if (!self || task->isCancelled() || self->pollTask_ != task) co_return;
    if (!status) {
      if (isCancelled(status.error())) co_return;
      if (isUnauthorized(status.error()) && !self->neighbours_.isAccountDeviceSessionRecoveryDisabled()) {
        // Cleared first, so that the finished task is not mistaken for polling still under way.
        self->pollTask_.reset();
        self->neighbours_.startAccountSessionValidationRetry();
        co_return;
      }
      // Other failures, and a refused session while recovery is disabled, leave the gate as it is
      // and are tried again after the next wait.
      continue;
    }
    // A new phase re-arms the polling from its first wait (this task is then cancelled); the same
    // phase waits longer each time.
    if (!self->applyStatus(*status) || self->pollTask_ != task) co_return;
    if (!gateOf(self->neighbours_.accountAuthState())) {
      self->pollTask_.reset();
      co_return;
    }
  }
}

void AccountAccessController::cancelForRelease() {
  cancelPolling();
  tasks_.cancelAll();
}

// Runs once the neighbours already hold the new state, with the old one passed in; the transition
// between the two decides what to start or stop.
void AccountAccessController::accountAuthStateApplied(const AccountAuthState& previous) {
  const AccountAuthState& state = neighbours_.accountAuthState();
  if (!isSignedIn(state)) {
    cancelPolling();
    if (actionTask_) actionTask_->cancel();
    // Ends the action even though its task may still be finishing. Without the token its late
    // answer is ignored, and the busy flag does not stay set after a sign-out.
    endAction();
    accountAccessMessage.set(std::nullopt);
    return;
  }
  if (state.isAuthenticated()) {
    cancelPolling();
    // Only a change from signed out to authenticated is checked with the service. Passing from a
    // gate to the workspace starts no check.
    if (!isSignedIn(previous) && !isAccountAccessBusy()) startAction(Action::signInCheck, std::nullopt);
    return;
  }
  const auto* gate = gateOf(state);
  const auto* was = gateOf(previous);
  // While an action runs, its body arms the polling at the end. A gate republished in the same
  // phase leaves the running polling alone, so its waits do not fall back to the first.
  if (!isAccountAccessBusy() && (!was || was->phase != gate->phase)) armPolling(0);
}

}  // namespace velmora::mac
