#pragma once
// The signed-in account's access as the store runs it: the read of the access status after a new
// sign-in and from the gate, the activation e-mail sent again, the step past a confirmed
// activation, the acknowledgement of the documents under review, and the re-reads on a timer
// while the gate shows. One access action at a time, whose answer lands only while its token is
// current; the state itself is published through the account's state machine. Main actor.

#include <memory>
#include <optional>
#include <string>

#include "account/account_auth_state.hpp"
#include "account/legal_records.hpp"
#include "store/account/account_profile.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class AccountAccessController final : public StoreController {
 public:
  // What the access needs of the account.
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    // Publishes `state` through the account's state machine.
    virtual void applyAccountAccessState(AccountAuthState state) = 0;
    virtual bool isAccountAuthBusy() const = 0;
    virtual Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
        TaskHandle task) = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual void enableAccountDeviceSessionRecovery() = 0;
    virtual void startAccountSessionValidationRetry() = 0;
    virtual std::optional<AccountLegalDocumentsResponse> accountLegalDocuments() const = 0;
    virtual std::optional<AccountLegalDocumentDisplayState> accountLegalDocumentDisplayState() const = 0;
    virtual void loadAccountLegalDocuments(bool forceRefresh) = 0;

   protected:
    ~Neighbours() = default;
  };

  AccountAccessController(StoreContext& context, Neighbours& neighbours);

  Published<bool> isAccountAccessBusy{context_.changes(), false};
  Published<std::optional<std::string>> accountAccessMessage{context_.changes(), std::nullopt};

  void refreshAccountAccess();
  void resendAccountActivation();
  void continueAfterAccountActivation();
  void acknowledgeAccountLegalDocuments(const AccountLegalReviewAcknowledgement& acknowledgement);
  // The account state moved from `previous` to the current one: a new sign-in has its access
  // read, the gate is re-read on its timer, and leaving the signed-in states ends both.
  void accountAuthStateApplied(const AccountAuthState& previous);

  bool isPolling() const { return pollTask_ != nullptr; }
  void cancelForRelease();

 private:
  // `signInCheck`: the read after a new sign-in, whose refusal does not validate the session again
  // (the validation's own sign-in would ask again, without end).
  enum class Action { refresh, signInCheck, resend, acknowledge };
  // Cancels the polling and any earlier action; the new action's token.
  std::string beginAccessAction();
  void startAction(Action action, std::optional<AccountLegalReviewAcknowledgement> acknowledgement);
  static Async<void> actionBody(std::weak_ptr<AccountAccessController> weak, TaskHandle task, std::string token,
                                Action action, std::optional<AccountLegalReviewAcknowledgement> acknowledgement);
  // The status read (or sent) as `action` does it, off the main actor.
  static Async<AccountOperationResult<AccountAccessStatus>> readStatus(
      std::weak_ptr<AccountAccessController> weak, TaskHandle task, Action action,
      std::optional<AccountLegalReviewAcknowledgement> acknowledgement);
  // Publishes the state `status` gives; true when the state is still one the access follows.
  bool applyStatus(const AccountAccessStatus& status);
  void armPolling(int poll);
  static Async<void> pollBody(std::weak_ptr<AccountAccessController> weak, TaskHandle task, int poll);
  void cancelPolling();
  void endAction();

  Neighbours& neighbours_;
  TaskHandle actionTask_;
  std::optional<std::string> actionToken_;
  TaskHandle pollTask_;
};

}  // namespace velmora::mac
