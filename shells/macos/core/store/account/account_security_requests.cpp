// E-mail and password changes go through security requests that the service keeps pending until
// they are confirmed by e-mail; the profile sheet lists the pending ones, resends or cancels them.
// Each operation takes the profile slot; the list lives inside the profile details.

#include "account/account_input_validation.hpp"
#include "store/account/account_profile.hpp"
#include "store/account/signed_in_call.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using State = AccountProfileOperationState;
// Shared by the e-mail and password changes, so both report a missing current password in the same
// words.
const std::string enterCurrentPasswordMessage = "Enter your current password.";

}  // namespace

// The token ties the task to the profile slot it was started for; it is handed back on finishing,
// to decide whether the result still counts. The task holds the controller weakly.
void AccountProfileController::startProfileOperation(AccountProfileOperationState state, OperationCall call) {
  std::string token = beginAccountProfileOperation(state);
  auto weak = weakSelf(this);
  profileTask_ = tasks_.start([weak, token, call = std::move(call)](TaskHandle task) {
    return profileOperationBody(weak, std::move(task), token, call);
  });
}

// Gets a client and session, runs the call, then gives up the slot and applies the result. The
// controller is locked again after the wait, and if it is gone the result is dropped.
Async<void> AccountProfileController::profileOperationBody(std::weak_ptr<AccountProfileController> weak,
                                                           TaskHandle task, std::string token, OperationCall call) {
  auto self = weak.lock();
  if (!self) co_return;
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  // Released before the wait, so that a slow request does not keep the controller alive.
  self.reset();
  auto called = callSignedIn<Applied>(weak, task, std::move(obtained), std::move(call));
  auto applied = co_await called;
  self = weak.lock();
  if (!self) co_return;
  if (!applied) {
    // The token goes with the error, so a failure is reported under the operation it belongs to.
    self->finishAccountProfileOperation(token, std::move(applied).error());
    co_return;
  }
  // The slot is finished first, and the closure runs if that succeeds. A result whose token is
  // refused leaves the profile unchanged, and whatever the closure sets comes after the finishing
  // step.
  if (self->finishAccountProfileOperation(token)) (*applied)(*self);
}

namespace {

// The returned request merged; `thenClearMessage` for the refreshes.
template <class Call>
auto mergingCall(Call call, bool thenClearMessage) {
  // Turns a call that answers with one security request into an operation: the inner function
  // talks to the service, and the closure it returns is the part that touches the controller.
  return [call, thenClearMessage](const AccountClient& client, const StoredAccountSession& session,
                                  std::stop_token stop) -> AccountResult<std::function<void(AccountProfileController&)>> {
    auto answer = call(client, session, stop);
    if (!answer) return std::unexpected(std::move(answer).error());
    return [request = std::move(answer->request), thenClearMessage](AccountProfileController& self) {
      self.mergeAccountSecurityRequest(request);
      if (thenClearMessage) self.accountProfileErrorMessage.set(std::nullopt);
    };
  };
}

}  // namespace

void AccountProfileController::requestAccountEmailChange(const std::string& currentPassword,
                                                         const std::string& newEmail) {
  if (!accountProfile()) return;
  // The address is checked before the password, so when both are wrong the user sees the address
  // message. The normalized form is what gets sent, not the typed text.
  auto email = AccountEmailValidator::normalizedEmail(newEmail);
  if (!email) {
    accountProfileErrorMessage.set(description(email.error()));
    return;
  }
  if (currentPassword.empty()) {
    accountProfileErrorMessage.set(enterCurrentPasswordMessage);
    return;
  }
  const AccountSecurityEmailChangeRequest request{currentPassword, *email};
  startProfileOperation(State::requestingEmailChange,
                        mergingCall([request](const AccountClient& client, const StoredAccountSession& session,
                                              std::stop_token stop) {
                          return client.requestEmailChange(request, session.accessToken, stop);
                        }, false));
}

void AccountProfileController::requestAccountPasswordChange(const std::string& currentPassword,
                                                            const std::string& newPassword) {
  if (!accountProfile()) return;
  // Here the current password comes first, then the rules for the new one. The current password is
  // tested for emptiness alone; both are sent as typed, without trimming.
  if (currentPassword.empty()) {
    accountProfileErrorMessage.set(enterCurrentPasswordMessage);
    return;
  }
  if (const auto error = AccountPasswordValidator::validationError(newPassword)) {
    accountProfileErrorMessage.set(description(*error));
    return;
  }
  const AccountSecurityPasswordChangeRequest request{currentPassword, newPassword};
  startProfileOperation(State::requestingPasswordChange,
                        mergingCall([request](const AccountClient& client, const StoredAccountSession& session,
                                              std::stop_token stop) {
                          return client.requestPasswordChange(request, session.accessToken, stop);
                        }, false));
}

// Replaces the whole list instead of merging, so requests missing from the service's answer
// disappear from the profile. A successful refresh also clears an earlier error message.
void AccountProfileController::refreshAccountSecurityRequests() {
  if (!accountProfile()) return;
  startProfileOperation(
      State::refreshingSecurityRequests,
      [](const AccountClient& client, const StoredAccountSession& session,
         std::stop_token stop) -> AccountResult<Applied> {
        auto answer = client.listAccountSecurityRequests(session.accessToken, stop);
        if (!answer) return std::unexpected(std::move(answer).error());
        return [requests = std::move(answer->requests)](AccountProfileController& self) {
          self.replacePendingAccountSecurityRequests(requests);
          self.accountProfileErrorMessage.set(std::nullopt);
        };
      });
}

void AccountProfileController::refreshAccountSecurityRequest(const std::string& requestID) {
  // An id that is not a canonical lowercase UUID is dropped silently, before it can reach the
  // service or take the slot.
  if (!accountProfile() || !canonicalLowercaseUUID(requestID)) return;
  startProfileOperation(State::refreshingSecurityRequests,
                        mergingCall([requestID](const AccountClient& client, const StoredAccountSession& session,
                                                std::stop_token stop) {
                          return client.accountSecurityRequest(requestID, session.accessToken, stop);
                        }, true));
}

// The answer is merged like any other, so a request that is still pending moves to the front of
// the list.
void AccountProfileController::resendAccountSecurityRequest(const std::string& requestID) {
  if (!accountProfile() || !canonicalLowercaseUUID(requestID)) return;
  startProfileOperation(State::resendingSecurityRequest,
                        mergingCall([requestID](const AccountClient& client, const StoredAccountSession& session,
                                                std::stop_token stop) {
                          return client.resendAccountSecurityRequest(requestID, session.accessToken, stop);
                        }, false));
}

// The row is not removed in advance: it goes when the service's answer is merged and is no longer
// pending, so a failed cancellation leaves it listed.
void AccountProfileController::cancelAccountSecurityRequest(const std::string& requestID) {
  if (!accountProfile() || !canonicalLowercaseUUID(requestID)) return;
  startProfileOperation(State::cancellingSecurityRequest,
                        mergingCall([requestID](const AccountClient& client, const StoredAccountSession& session,
                                                std::stop_token stop) {
                          return client.cancelAccountSecurityRequest(requestID, session.accessToken, stop);
                        }, false));
}

// Puts a pending request first and drops the old entry with the same id, so it is not listed
// twice. With A, B, C listed, a pending answer for B gives B, A, C, while one that is no longer
// pending gives A, C.
void AccountProfileController::mergeAccountSecurityRequest(const AccountSecurityRequest& request) {
  if (!accountProfileDetails()) return;
  auto details = *accountProfileDetails();
  std::vector<AccountSecurityRequest> pending;
  if (request.isPending()) pending.push_back(request);
  for (auto& entry : details.pendingSecurityRequests) {
    if (entry.id != request.id) pending.push_back(std::move(entry));
  }
  // The cut takes entries from the end, so the request just merged at the front is the last that
  // could be lost.
  if (pending.size() > maximumPendingSecurityRequests) pending.resize(maximumPendingSecurityRequests);
  details.pendingSecurityRequests = std::move(pending);
  accountProfileDetails.set(std::move(details));
}

void AccountProfileController::replacePendingAccountSecurityRequests(const std::vector<AccountSecurityRequest>& requests) {
  if (!accountProfileDetails()) return;
  auto details = *accountProfileDetails();
  details.pendingSecurityRequests.clear();
  for (const auto& request : requests) {
    // The limit counts the entries kept, not those read, so requests that are not pending use up
    // no places. The service's order is preserved, and entries past the limit are left out.
    if (request.isPending() && details.pendingSecurityRequests.size() < maximumPendingSecurityRequests) {
      details.pendingSecurityRequests.push_back(request);
    }
  }
  accountProfileDetails.set(std::move(details));
}

}  // namespace velmora::mac
