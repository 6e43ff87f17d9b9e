#pragma once
// The account's sign-in sessions and recent security events as the profile sheet shows them, and
// revoking one other session, all other sessions, or every session (which signs this Mac out).
// One operation slot with its token; a load waits while this Mac's device connection is not ready.
// Main actor; the service is reached in tasks whose results land only while their token holds.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account_client/account_profile_records.hpp"
#include "store/account/account_profile.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class AccountLoginSecurityController final : public StoreController {
 public:
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    virtual AccountDeviceConnectionState accountDeviceConnectionState() const = 0;
    virtual bool hasAccountDeviceTask() const = 0;
    virtual void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) = 0;
    virtual Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
        TaskHandle task) = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual void startAccountSessionValidationRetry() = 0;
    // The profile reset (which also resets this controller), then this Mac signed out locally.
    virtual void invalidateAccountSessionAfterSecurityResponse(const std::string& message) = 0;

   protected:
    ~Neighbours() = default;
  };

  static constexpr const char* onlyOtherActiveMessage = "Only another active session can be revoked here.";
  static constexpr const char* revocationRefusedMessage = "The server did not accept the session revocation.";
  static constexpr const char* allRevokedMessage = "All account sessions were revoked. Sign in again.";

  AccountLoginSecurityController(StoreContext& context, Neighbours& neighbours);

  Published<std::vector<AccountLoginSecuritySession>> accountLoginSecuritySessions{context_.changes(), {}};
  Published<std::vector<AccountLoginSecurityEvent>> accountLoginSecurityEvents{context_.changes(), {}};
  Published<std::optional<bool>> accountLoginSecurityIsSupported{context_.changes(), std::nullopt};
  Published<bool> isAccountLoginSecurityBusy{context_.changes(), false};
  Published<std::optional<std::string>> accountLoginSecurityErrorMessage{context_.changes(), std::nullopt};

  void loadAccountLoginSecurity();
  // Loads only when nothing was loaded, nothing runs and no load waits.
  void prefetchAccountLoginSecurityIfNeeded();
  void revokeAccountLoginSecuritySession(const std::string& id);
  void revokeOtherAccountLoginSecuritySessions();
  void revokeAllAccountLoginSecuritySessions();
  // The profile reset's part: the slot freed, the lists, the flags and the message cleared.
  void resetAccountLoginSecurity();
  bool accountLoginSecurityLoadPending() const { return loadPending_; }
  bool hasAccountLoginSecurityTask() const { return task_ != nullptr; }

 private:
  using Mutation = std::function<AccountResult<void>(const AccountClient&, const StoredAccountSession&, std::stop_token)>;
  std::string beginOperation();
  bool finishOperation(const std::string& token);
  void finishOperation(const std::string& token, const AccountOperationFailure& failure);
  void performMutation(std::optional<Mutation> mutation);
  static Async<void> operationBody(std::weak_ptr<AccountLoginSecurityController> weak, TaskHandle task,
                                   std::string token, std::optional<Mutation> mutation);
  static Async<void> revokeAllBody(std::weak_ptr<AccountLoginSecurityController> weak, TaskHandle task,
                                   std::string token);
  bool isSignedIn() const { return neighbours_.accountAuthState().isAuthenticated(); }

  Neighbours& neighbours_;
  TaskHandle task_;
  std::optional<std::string> operationID_;
  bool loadPending_ = false;
};

}  // namespace velmora::mac
