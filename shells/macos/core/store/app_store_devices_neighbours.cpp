#include "store/app_store_devices_neighbours.hpp"

namespace velmora::mac {

// ---- Devices -------------------------------------------------------------------------------------------

const AccountAuthState& AppStore::DevicesNeighbours::accountAuthState() const { return store_.accountAuthState(); }
Async<AccountAuthResult<AccountSignedInClientAndSession>> AppStore::DevicesNeighbours::signedInClientAndSession(
    TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) {
  return store_.accountSession().signedInClientAndSession(std::move(task), minimumAccessValidity,
                                                          std::move(rejectedAccessToken));
}
void AppStore::DevicesNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
bool AppStore::DevicesNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
std::optional<std::string> AppStore::DevicesNeighbours::currentAppVersion() const {
  return store_.accountSession().currentAppVersion();
}
void AppStore::DevicesNeighbours::invalidateAccountDeviceAuthorizationState(const std::string& message) {
  store_.accountSession().invalidateAccountDeviceAuthorizationState(message);
}

}  // namespace velmora::mac
