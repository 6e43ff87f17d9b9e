#include "account_devices/device_transfer_identity.hpp"

namespace velmora::mac {

// The transfer identity's rules come with the devices subsystem; until then none is built.
std::optional<AccountDeviceTransferIdentity> AccountDeviceTransferIdentity::make(std::string_view, std::string_view,
                                                                                 std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> AccountDevicePairingCode::normalized(std::string_view) { return std::nullopt; }

std::optional<std::string> AccountDevicePairingCode::expected(std::string_view, const AccountDeviceTransferIdentity&) {
  return std::nullopt;
}

}  // namespace velmora::mac
