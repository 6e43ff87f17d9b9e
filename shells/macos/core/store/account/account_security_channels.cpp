// Where the account's security alerts go besides e-mail: Telegram through this Mac's binding, and
// the Webex and Teams relay channels. The channels shown come only from the service's answers.

#include "store/account/account_profile.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Checks run from the profile to the binding and then the ids, and a failed one returns before the
// profile slot is taken. A missing profile returns silently; the later checks leave a message that
// tells the user what to do.
void AccountProfileController::linkTelegramToAccountSecurity() {
  if (!accountProfile()) return;
  const auto binding = neighbours_.telegramBinding();
  if (binding.phase != TelegramNotificationBindingPhase::connected) {
    accountProfileErrorMessage.set("Connect Telegram in Settings first.");
    return;
  }
  const auto device = neighbours_.currentAccountDeviceID();
  // A missing device id becomes an empty view, so absent and blank ids meet the same check below.
  // The string owns its copy of the trimmed text.
  const std::string deviceID(device ? text::trim(*device) : std::string_view());
  if (deviceID.empty()) {
    accountProfileErrorMessage.set("This Mac is still registering. Try again in a moment.");
    return;
  }
  const std::string clientID(text::trim(binding.clientID));
  const std::string bindingID(text::trim(binding.bindingID));
  // A connected phase does not prove that the ids are filled in, so blank ones are refused here
  // rather than sent.
  if (clientID.empty() || bindingID.empty()) {
    accountProfileErrorMessage.set("Reconnect Telegram in Settings before enabling security alerts.");
    return;
  }
  const AccountSecurityTelegramBindingRequest request{deviceID, clientID, bindingID};
  // The request is captured by value because the call runs in a task after this method has
  // returned.
  startProfileOperation(AccountProfileOperationState::linkingTelegram,
                        [request](const AccountClient& client, const StoredAccountSession& session,
                                  std::stop_token stop) -> AccountResult<Applied> {
                          auto answer = client.connectAccountSecurityTelegram(request, session.accessToken, stop);
                          if (!answer) return std::unexpected(std::move(answer).error());
                          // The answer is not applied here: the closure carries it back to
                          // profileOperationBody, which runs it if the operation's token is still
                          // accepted.
                          return [telegram = answer->telegram](AccountProfileController& self) {
                            self.applyAccountSecurityTelegramBinding(telegram);
                          };
                        });
}

void AccountProfileController::unlinkTelegramFromAccountSecurity() {
  if (!accountProfile()) return;
  // Needs no binding or device id from this Mac, so alerts can be unlinked even while Telegram is
  // not connected here.
  startProfileOperation(AccountProfileOperationState::unlinkingTelegram,
                        [](const AccountClient& client, const StoredAccountSession& session,
                           std::stop_token stop) -> AccountResult<Applied> {
                          auto answer = client.disconnectAccountSecurityTelegram(session.accessToken, stop);
                          if (!answer) return std::unexpected(std::move(answer).error());
                          return [telegram = answer->telegram](AccountProfileController& self) {
                            self.applyAccountSecurityTelegramBinding(telegram);
                          };
                        });
}

void AccountProfileController::applyAccountSecurityTelegramBinding(const AccountSecurityTelegramBinding& binding) {
  if (!accountProfileDetails()) return;
  // Changes a copy and publishes it as a whole through set; the other profile fields keep their
  // values.
  auto details = *accountProfileDetails();
  details.profile.securityNotifications.telegram = binding;
  accountProfileDetails.set(std::move(details));
}

// The update carries both relay channels, so the one the user did not touch must be sent with its
// present state or it would be switched as well.
void AccountProfileController::setAccountSecurityRelayNotificationsEnabled(ServerLifecycleNotificationChannel channel,
                                                                           bool isEnabled) {
  if (!accountProfile() || !accountProfileDetails()) return;
  using Status = AccountSecurityRelayChannelStatus;
  const auto& channels = accountProfileDetails()->profile.securityNotifications;
  // Any channel other than Webex is handled as Teams.
  const bool webex = channel == ServerLifecycleNotificationChannel::webex;
  const Status chosen = webex ? channels.webex.status : channels.teams.status;
  const Status other = webex ? channels.teams.status : channels.webex.status;
  // An unavailable channel cannot be switched, and a request for the state it already has sends
  // nothing: enabled with isEnabled true compares true with true and returns.
  if (chosen == Status::unavailable || (chosen == Status::enabled) == isEnabled) return;
  AccountSecurityNotificationPreferencesUpdate update;
  // With Webex enabled and Teams being switched on, webex is false and other is enabled, so both
  // fields become true.
  update.webexEnabled = webex ? isEnabled : other == Status::enabled;
  update.teamsEnabled = webex ? other == Status::enabled : isEnabled;
  startProfileOperation(AccountProfileOperationState::updatingSecurityNotificationChannels,
                        [update](const AccountClient& client, const StoredAccountSession& session,
                                 std::stop_token stop) -> AccountResult<Applied> {
                          auto answer =
                              client.updateAccountSecurityNotificationPreferences(update, session.accessToken, stop);
                          if (!answer) return std::unexpected(std::move(answer).error());
                          return [details = std::move(*answer)](AccountProfileController& self) {
                            // The answer holds complete profile details, so they are applied whole
                            // rather than channel by channel.
                            self.applyAccountProfileDetails(details);
                          };
                        });
}

}  // namespace velmora::mac
