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

std::string TelegramRelayEndpointResolver::productionServerURL() { return AccountProductionOrigin::current(); }

std::expected<std::string, std::string> TelegramRelayEndpointResolver::resolve(
    const std::map<std::string, std::string>&) {
  if (auto production = productionServerURL(); !production.empty()) return production;
  return std::unexpected(std::string("No account service address is configured."));
}

}  // namespace velmora::mac
