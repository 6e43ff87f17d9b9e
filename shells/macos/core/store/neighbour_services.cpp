#include "store/neighbour_services.hpp"

#include "support/preference_values.hpp"

#ifndef VELMORA_ACCOUNT_ORIGIN
#define VELMORA_ACCOUNT_ORIGIN ""
#endif

namespace velmora::mac {

std::expected<std::optional<std::string>, std::string> LoginProbeCredentialStore::readPassword(
    const std::string& account) const {
  const auto found = passwords_.find(account);
  if (found == passwords_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

std::expected<void, std::string> LoginProbeCredentialStore::writePassword(const std::string& account,
                                                                          const std::string& password) {
  passwords_.insert_or_assign(account, password);
  return {};
}

std::expected<void, std::string> LoginProbeCredentialStore::deletePassword(const std::string& account) {
  passwords_.erase(account);
  return {};
}

std::optional<std::string> AccountDeviceIdentityStore::storedDeviceID() const {
  auto id = storedText(*defaults_, key_);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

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

std::string TelegramRelayEndpointResolver::productionServerURL() { return VELMORA_ACCOUNT_ORIGIN; }

std::expected<std::string, std::string> TelegramRelayEndpointResolver::resolve(
    const std::map<std::string, std::string>&) {
  if (auto production = productionServerURL(); !production.empty()) return production;
  return std::unexpected(std::string("No account service address is configured."));
}

}  // namespace velmora::mac
