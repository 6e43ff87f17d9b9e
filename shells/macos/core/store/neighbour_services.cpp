#include "store/neighbour_services.hpp"

namespace velmora::mac {

AccountClientFactory unavailableAccountClientFactory() {
  return [](const std::string&) -> std::expected<std::shared_ptr<AccountClient>, AccountClientUnavailable> {
    return std::unexpected(AccountClientUnavailable{});
  };
}

TelegramNotificationBindingState TelegramNotificationBindingStore::loadState() const {
  TelegramNotificationBindingState state;
  state.configPath = rootDirectory_ + "/notification-config.generated.toml";
  state.statePath = rootDirectory_ + "/telegram-binding-state.json";
  return state;
}

std::expected<TelegramNotificationBindingState, std::string>
TelegramNotificationBindingStore::reconcileRelayOnlyAccountDeviceIdentity(const std::string&,
                                                                          const std::string&) const {
  return loadState();
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringCompanyOverrides(
    const std::map<std::string, std::string>&) {
  return {};
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringDetailedMessageOverrides(
    const std::map<std::string, bool>&) {
  return {};
}

std::expected<void, std::string> TelegramNotificationBindingStore::syncMonitoringNotificationDeliveryOverrides(
    const std::map<std::string, bool>&) {
  return {};
}

}  // namespace velmora::mac
