#include "store/app_store_notifications_neighbours.hpp"

namespace velmora::mac {

// ---- Notifications ---------------------------------------------------------------------------------

void AppStore::NotificationsNeighbours::stopAccountSecurityNotificationPolling() {
  store_.accountHooks_->stopAccountSecurityNotificationPolling();
}

void AppStore::NotificationsNeighbours::startAccountSecurityNotificationPollingIfSignedIn() {
  const auto profile = store_.accountProfile();
  if (!profile) return;
  store_.noteHook("startAccountSecurityNotificationPolling");
  store_.accountSecurityNotifications().startAccountSecurityNotificationPollingIfNeeded(*profile);
}

void AppStore::NotificationsNeighbours::resetAccountSecurityNotificationBaseline() {
  store_.noteHook("resetAccountSecurityNotificationBaseline");
  store_.accountSecurityNotifications().requireFreshBaseline();
}

std::string AppStore::NotificationsNeighbours::notificationConfigPath() const { return store_.effectiveConfigPath(""); }

std::optional<std::string> AppStore::NotificationsNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}

bool AppStore::NotificationsNeighbours::isTelegramBindingBusy() const { return store_.isTelegramBindingBusy(); }

void AppStore::NotificationsNeighbours::setTelegramBindingBusy(bool busy) { store_.isTelegramBindingBusy.set(busy); }

void AppStore::NotificationsNeighbours::publishTelegramBindingFailure(const std::string& message) {
  auto state = store_.telegramBindingStore_->loadState();
  state.lastError = message;
  store_.telegramBinding.set(std::move(state));
}

void AppStore::NotificationsNeighbours::publishTelegramBinding(TelegramNotificationBindingState state) {
  store_.telegramBinding.set(std::move(state));
}

std::expected<TelegramNotificationBindingState, std::string>
AppStore::NotificationsNeighbours::unbindTelegramBinding() {
  auto unbound = store_.telegramBindingStore_->unbind();
  if (!unbound) return std::unexpected(describe(unbound.error()));
  return std::move(*unbound);
}

const TelegramNotificationBindingState& AppStore::NotificationsNeighbours::telegramBinding() const {
  return store_.telegramBinding();
}

std::string AppStore::NotificationsNeighbours::accountServerURL() const { return store_.accountServerURL(); }

// The account's profile details are not read by this build yet.
std::optional<AccountSecurityRelayChannelStatus> AppStore::NotificationsNeighbours::relayChannelStatus(
    ServerLifecycleNotificationChannel) const {
  return std::nullopt;
}

}  // namespace velmora::mac
