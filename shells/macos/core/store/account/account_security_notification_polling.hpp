#pragma once
// The account's security notification feed shown as system notifications while signed in with
// system notifications and security alerts on and this Mac's device connection ready: one loop per
// account-service origin and account, resuming after the cursor this Mac stored, a fresh baseline
// after security alerts were switched on, 15 s between cycles (30 s after a failure), and up to ten
// full pages back to back. Main actor; a loop ends at its next check once another replaced it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/security_notification_cursor_store.hpp"
#include "account_client/security_notification_page_processor.hpp"
#include "store/account/account_profile.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class AccountSecurityNotificationPolling final : public StoreController {
 public:
  class Neighbours {
   public:
    virtual bool systemNotificationsEnabled() const = 0;
    virtual bool systemSecurityNotificationsEnabled() const = 0;
    virtual const AccountAuthState& accountAuthState() const = 0;
    virtual AccountDeviceConnectionState accountDeviceConnectionState() const = 0;
    virtual Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
        TaskHandle task) = 0;
    virtual SystemNotificationDelivering& systemNotificationDelivery() = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual void startAccountSessionValidationRetry() = 0;

   protected:
    ~Neighbours() = default;
  };

  struct ServiceIdentity {
    std::string serverOrigin;
    std::string accountID;
    bool operator==(const ServiceIdentity&) const = default;
  };
  struct Cycle {
    std::optional<std::int64_t> cursor;
    std::chrono::nanoseconds retry;
  };
  static constexpr std::chrono::seconds completedWait{15};
  static constexpr std::chrono::seconds failedWait{30};
  static constexpr int maximumFullPagesPerCycle = 10;

  AccountSecurityNotificationPolling(StoreContext& context, Neighbours& neighbours,
                                     std::shared_ptr<AccountSecurityNotificationCursorStore> cursors);

  void startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile);
  void stopAccountSecurityNotificationPolling();
  // Security alerts were switched on: the next start records the feed's position and shows nothing before it.
  void requireFreshBaseline() { requireFreshBaseline_ = true; }
  bool isPolling() const { return task_ != nullptr; }
  const std::optional<ServiceIdentity>& serviceIdentity() const { return identity_; }

 private:
  bool isCurrent(const ServiceIdentity& identity, const std::string& generation) const;
  static Async<void> loop(std::weak_ptr<AccountSecurityNotificationPolling> weak, TaskHandle task,
                          ServiceIdentity identity, std::string generation, std::optional<std::int64_t> cursor);
  static Async<Cycle> cycle(std::weak_ptr<AccountSecurityNotificationPolling> weak, TaskHandle task,
                            ServiceIdentity identity, std::string generation, std::optional<std::int64_t> cursor);

  Neighbours& neighbours_;
  std::shared_ptr<AccountSecurityNotificationCursorStore> cursors_;
  TaskHandle task_;
  std::string generation_;
  std::optional<ServiceIdentity> identity_;
  bool requireFreshBaseline_ = false;
};

}  // namespace velmora::mac
