#pragma once
// The signed-in account's passkeys as the profile page shows them: the list, adding one through
// the platform prompt after the current password, removing one, and the one-time offer "Enable
// Passkey Sign-In" after an account was created. One passkey operation at a time, shared with
// passkey sign-in through the busy flag; a result lands only while its token holds. Main actor.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/passkey_records.hpp"
#include "store/account/account_controller.hpp"
#include "store/account/account_profile.hpp"
#include "store/confirmations.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class AccountPasskeyManagementController final : public StoreController {
 public:
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    // The passkey area's busy flag and message, shared with passkey sign-in.
    virtual Published<bool>& isPasskeyOperationBusy() = 0;
    virtual Published<std::optional<std::string>>& passkeyErrorMessage() = 0;
    virtual Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
        TaskHandle task) = 0;
    virtual PasskeyAuthorizing& passkeyAuthorizer() = 0;

   protected:
    ~Neighbours() = default;
  };

  static constexpr const char* currentPasswordMessage = "Enter your current password to manage passkeys.";

  AccountPasskeyManagementController(StoreContext& context, Neighbours& neighbours);

  Published<std::vector<AccountPasskeyCredentialSummary>> passkeys{context_.changes(), {}};
  Published<std::optional<PasskeySetupPrompt>> passkeySetupPrompt{context_.changes(), std::nullopt};
  std::optional<std::string> pendingPostRegistrationPasskeyPromptUserID;

  void loadPasskeys();
  void addPasskeyFromSettings(const std::string& currentPassword, const std::optional<std::string>& displayName,
                              bool dismissPromptOnCancel);
  void deletePasskey(const std::string& passkeyID, const std::string& currentPassword);
  void mergePasskey(const AccountPasskeyCredentialSummary& summary);
  void clearPasskeyState(bool preservingPostRegistrationPrompt);
  void presentPasskeyPromptIfNeeded(const AccountAuthState& after);
  void dismissPostRegistrationPasskeyPrompt();
  std::optional<std::string> beginAccountPasskeyOperation();
  bool finishAccountPasskeyOperation(const std::string& token);

 private:
  static Async<void> loadBody(std::weak_ptr<AccountPasskeyManagementController> weak, TaskHandle task,
                              std::string token);
  static Async<void> addBody(std::weak_ptr<AccountPasskeyManagementController> weak, TaskHandle task,
                             std::string token, std::string password, std::optional<std::string> displayName,
                             bool dismissPromptOnCancel);
  static Async<void> deleteBody(std::weak_ptr<AccountPasskeyManagementController> weak, TaskHandle task,
                                std::string token, std::string passkeyID, std::string password);
  static PasskeyFailure failureOf(const AccountOperationFailure& failure);

  Neighbours& neighbours_;
  TaskHandle task_;
  std::optional<std::string> operationID_;
  std::set<std::string> dismissedPromptUserIDs_;
};

}  // namespace velmora::mac
