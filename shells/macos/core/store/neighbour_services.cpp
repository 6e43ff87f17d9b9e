#include "store/neighbour_services.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/user_defaults_file.hpp"
#include "support/preference_values.hpp"
#include "text/base64url.hpp"

namespace velmora::mac {

LoginProbeCredentialStore::LoginProbeCredentialStore(std::string service, PrivateStoreMode mode,
                                                     std::optional<std::string> homeDirectory)
    : mode_(mode) {
  if (mode_ == PrivateStoreMode::inMemory) return;
  if (!homeDirectory) {
    const char* home = std::getenv("HOME");
    homeDirectory = home ? home : "";
  }
  directory_ = *homeDirectory + "/Library/Keychains/Velmora/" + text::base64url_encode(service);
}

// The account (an entry id, any text) encoded, so it can never name another path.
std::string LoginProbeCredentialStore::itemPath(const std::string& account) const {
  return directory_ + "/" + text::base64url_encode(account);
}

std::expected<std::optional<std::string>, std::string> LoginProbeCredentialStore::readPassword(
    const std::string& account) const {
  if (mode_ == PrivateStoreMode::inMemory) {
    const auto found = passwords_.find(account);
    if (found == passwords_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  using Kind = user_defaults_file::StoreRead::Kind;
  auto read = user_defaults_file::readStoreFile(itemPath(account));
  switch (read.kind) {
    case Kind::absent:
      return std::optional<std::string>();
    case Kind::bytes:
      return std::optional<std::string>(std::move(read.bytes));
    case Kind::link:
      return std::unexpected("The credential item is a symbolic link.");
    case Kind::unopenable:
      return std::unexpected(std::string("The credential item could not be opened: ") +
                             std::strerror(read.errorNumber));
    case Kind::unusable:
      return std::unexpected("The credential item is unusable: " + read.problem);
  }
  return std::optional<std::string>();
}

std::expected<void, std::string> LoginProbeCredentialStore::writePassword(const std::string& account,
                                                                          const std::string& password) {
  if (mode_ == PrivateStoreMode::inMemory) {
    passwords_.insert_or_assign(account, password);
    return {};
  }
  switch (user_defaults_file::replaceStoreFile(itemPath(account), password)) {
    case user_defaults_file::ReplaceOutcome::replaced:
      return {};
    case user_defaults_file::ReplaceOutcome::refused:
      return std::unexpected("The credential item is not a regular file.");
    case user_defaults_file::ReplaceOutcome::failed:
      break;
  }
  return std::unexpected("The credential item could not be written.");
}

std::expected<void, std::string> LoginProbeCredentialStore::deletePassword(const std::string& account) {
  if (mode_ == PrivateStoreMode::inMemory) {
    passwords_.erase(account);
    return {};
  }
  if (::unlink(itemPath(account).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::string("The credential item could not be removed: ") + std::strerror(errno));
  return {};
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

std::string TelegramRelayEndpointResolver::productionServerURL() { return AccountProductionOrigin::current(); }

std::expected<std::string, std::string> TelegramRelayEndpointResolver::resolve(
    const std::map<std::string, std::string>&) {
  if (auto production = productionServerURL(); !production.empty()) return production;
  return std::unexpected(std::string("No account service address is configured."));
}

}  // namespace velmora::mac
