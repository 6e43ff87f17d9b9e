#pragma once
// Which device the devices page shows: this Mac's record first, and a selection that survives the
// list changing (a device that disappears hands the selection to the one after it, else the one
// before it, else the first). Pure.

#include <optional>
#include <string>
#include <vector>

#include "account_devices/account_device.hpp"
#include "account_devices/account_device_records.hpp"
#include "devices_page/device_presentation.hpp"

namespace velmora::mac::DevicesSelectionPolicy {

// The ids of the current devices in input order, then the others in input order.
std::vector<std::string> orderedDeviceIDs(const std::vector<AccountDevice>& devices,
                                          const std::optional<std::string>& currentDeviceID);
std::optional<std::string> reconciledSelection(const std::optional<std::string>& selectedDeviceID,
                                               const std::vector<std::string>& previousOrderedDeviceIDs,
                                               const std::vector<std::string>& currentOrderedDeviceIDs);

}  // namespace velmora::mac::DevicesSelectionPolicy

namespace velmora::mac {

// The one-line trust status of a device's transfer identity, as its card shows it.
struct AccountDeviceTransferTrustStatus {
  std::string text;
  AccountDevicePresentationTone tone;
  bool operator==(const AccountDeviceTransferTrustStatus&) const = default;
  static AccountDeviceTransferTrustStatus of(const AccountDevice& device, bool isCurrent,
                                             const std::optional<AccountDeviceTransferFingerprints>& trusted);
};

}  // namespace velmora::mac
