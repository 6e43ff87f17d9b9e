#include "store/neighbour_services.hpp"

#include <cstdlib>

#include "support/preference_values.hpp"

#ifndef VELMORA_ACCOUNT_ORIGIN
#define VELMORA_ACCOUNT_ORIGIN ""
#endif

namespace velmora::mac {

namespace {

std::string homeOrCurrent(std::optional<std::string> homeDirectory) {
  if (homeDirectory) return *homeDirectory;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

LoginProbeCredentialStore::LoginProbeCredentialStore(std::string service, PrivateStoreMode mode,
                                                     std::optional<std::string> homeDirectory)
    : mode_(mode), service_(std::move(service)), items_(homeOrCurrent(std::move(homeDirectory))) {}

std::expected<std::optional<std::string>, std::string> LoginProbeCredentialStore::readPassword(
    const std::string& account) const {
  if (mode_ == PrivateStoreMode::inMemory) {
    const auto found = passwords_.find(account);
    if (found == passwords_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  auto read = items_.read(service_, account);
  if (!read) return std::unexpected("The credential item could not be read: " + read.error().text());
  return std::move(*read);
}

std::expected<void, std::string> LoginProbeCredentialStore::writePassword(const std::string& account,
                                                                          const std::string& password) {
  if (mode_ == PrivateStoreMode::inMemory) {
    passwords_.insert_or_assign(account, password);
    return {};
  }
  if (auto written = items_.write(service_, account, password); !written) {
    return std::unexpected("The credential item could not be written: " + written.error().text());
  }
  return {};
}

std::expected<void, std::string> LoginProbeCredentialStore::deletePassword(const std::string& account) {
  if (mode_ == PrivateStoreMode::inMemory) {
    passwords_.erase(account);
    return {};
  }
  if (auto removed = items_.remove(service_, account); !removed) {
    return std::unexpected("The credential item could not be removed: " + removed.error().text());
  }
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
