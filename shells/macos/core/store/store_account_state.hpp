#pragma once
// The account, its devices, notifications and remote control as far as the store holds them: the
// stores and client factories, the device session's wire state, the trusted peers, and the tasks
// started at construction.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "account/account_auth_state.hpp"
#include "account_devices/account_device_records.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

class AppStoreAccountState {
 public:
  std::uint64_t accountDeviceSnapshotEventCounter() const { return accountDeviceSnapshotEventCounter_; }
  // Tests start the counter near its end.
  void setAccountDeviceSnapshotEventCounterForTesting(std::uint64_t value) {
    accountDeviceSnapshotEventCounter_ = value;
  }
  const std::map<std::string, AccountDeviceTransferFingerprints>& accountCloneTrustedPeerFingerprints() const {
    return accountCloneTrustedPeerFingerprints_;
  }
  const std::shared_ptr<TelegramNotificationBindingStore>& telegramBindingStore() const {
    return telegramBindingStore_;
  }
  // Tasks started at construction (the authorization refresh and the drain loops), for the tests of
  // construction.
  bool startedAuthorizationRefreshTask() const { return authorizationRefreshTaskStarted_; }
  bool startedDrainLoopTask() const { return drainLoopTaskStarted_; }

 protected:
  AccountDeviceSessionWireState accountDeviceSessionWireState_;
  std::shared_ptr<AccountSessionStore> accountSessionStore_;
  std::shared_ptr<AccountRegistrationContinuationStore> accountRegistrationContinuationStore_;
  AccountOriginAccessPolicy accountOriginAccessPolicy_ = AccountOriginAccessPolicy::disabled;
  std::shared_ptr<AccountDeviceIdentityStore> accountDeviceIdentityStore_;
  std::optional<std::string> accountDeviceStateDirectoryOverride_;
  std::shared_ptr<TelegramNotificationBindingStore> telegramBindingStore_;
  std::shared_ptr<TelegramRemoteActionJournal> telegramRemoteActionJournal_;
  // The relay's side of the Telegram binding: the configured origin (the account service's), this
  // Mac's device proofs, the desktop's link opener and the computer's name.
  std::optional<std::string> telegramRelayOriginOverride_;
  std::shared_ptr<AccountDeviceRequestProofProviding> telegramRelayProofProvider_;
  std::function<bool(const std::string&)> telegramLinkOpener_;
  std::function<std::string()> computerName_;
  AccountClientFactory accountPasskeyClientFactory_;
  AccountClientFactory accountAuthenticationClientFactory_;
  AccountClientFactory accountValidationClientFactory_;
  std::map<std::string, AccountDeviceTransferFingerprints> accountCloneTrustedPeerFingerprints_;
  bool authorizationRefreshTaskStarted_ = false;
  bool drainLoopTaskStarted_ = false;
  std::uint64_t accountDeviceSnapshotEventCounter_ = 0;
};

}  // namespace velmora::mac
