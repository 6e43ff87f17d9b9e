#pragma once
// A device of the account as the service lists it, and the public transfer identity and pairing
// code of a device. The transfer identity's key checks and the pairing-code rule belong to the
// devices subsystem; until it exists no transfer identity can be built and no pairing code
// derived (both answer none), so nothing here can claim that a device carries this Mac's keys.

#include <optional>
#include <string>
#include <string_view>

#include "account_devices/account_device_records.hpp"

namespace velmora::mac {

struct AccountDevice {
  std::string id;
  std::optional<std::string> displayName = {};
  std::optional<std::string> platform = {};
  std::optional<std::string> appVersion = {};
  std::optional<std::string> deviceKind = {};
  std::optional<std::string> metadataUpdatedAt = {};
  std::optional<std::string> lastSeenAt = {};
  std::optional<std::string> requestSigningPublicKey = {};
  std::optional<std::string> transferEncryptionPublicKey = {};
  std::optional<std::string> transferSigningPublicKey = {};
  std::optional<std::string> transferEncryptionFingerprint = {};
  std::optional<std::string> transferSigningFingerprint = {};
  bool current = false;
  bool operator==(const AccountDevice&) const = default;
};

struct AccountDeviceTransferIdentity {
  std::string encryptionPublicKey;
  std::string signingPublicKey;
  AccountDeviceTransferFingerprints fingerprints;
  bool operator==(const AccountDeviceTransferIdentity&) const = default;

  // The identity of these keys and fingerprints, when each fingerprint is its key's.
  static std::optional<AccountDeviceTransferIdentity> make(std::string_view encryptionPublicKey,
                                                           std::string_view signingPublicKey,
                                                           std::string_view encryptionFingerprint,
                                                           std::string_view signingFingerprint);
};

namespace AccountDevicePairingCode {
// The canonical form of a pairing code.
std::optional<std::string> normalized(std::string_view code);
// The code a device with this id and transfer identity must show.
std::optional<std::string> expected(std::string_view deviceID, const AccountDeviceTransferIdentity& identity);
}  // namespace AccountDevicePairingCode

}  // namespace velmora::mac
