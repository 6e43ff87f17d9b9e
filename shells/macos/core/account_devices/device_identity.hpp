#pragma once
// This Mac's account device identifier and the public half of its device identity. The app keeps
// the identifier in the user defaults ("Velmora.accountDeviceID"); the engine keeps the identity
// itself ("device.toml" in its device state directory, the secret keys in the keychain). Any
// thread: the identity store serialises the first creation of an identifier within the process,
// and the inspector waits at most 30 s for the engine directory's lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_devices/device_transfer_identity.hpp"
#include "platform/user_defaults.hpp"
#include "private_state/private_local_state.hpp"

namespace velmora::mac {

class AccountDeviceIdentityStore {
 public:
  inline static const std::string defaultKey = "Velmora.accountDeviceID";
  explicit AccountDeviceIdentityStore(std::shared_ptr<UserDefaults> defaults, std::string key = defaultKey)
      : defaults_(std::move(defaults)), key_(std::move(key)) {}

  // A stored text trimmed and lower-cased when it is a UUID; none otherwise.
  static std::optional<std::string> normalizedDeviceID(std::string_view text);

  // The stored identifier (normalised; the stored text is left as it is), or a new random one
  // stored in place of anything unusable.
  std::string currentDeviceID() const;
  std::optional<std::string> storedDeviceID() const;
  // Stores the normalised form; an unusable text changes nothing.
  void writeDeviceID(std::string_view text) const;
  // The engine's persisted identity wins: its identifier is stored when it differs.
  std::optional<std::string> reconcileWithPersistedIdentityDeviceID(const std::optional<std::string>& deviceID) const;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::string key_;
};

class AccountDeviceLocalPublicIdentity {
 public:
  // None unless the identifier is canonical, the key well formed, the pairing code already
  // normalised and the code the one this identifier and transfer identity must show.
  static std::optional<AccountDeviceLocalPublicIdentity> make(std::string deviceID, std::string requestSigningPublicKey,
                                                              AccountDeviceTransferIdentity transferIdentity,
                                                              std::string pairingCode);

  const std::string& deviceID() const { return deviceID_; }
  const std::string& requestSigningPublicKey() const { return requestSigningPublicKey_; }
  const AccountDeviceTransferIdentity& transferIdentity() const { return transferIdentity_; }
  const std::string& pairingCode() const { return pairingCode_; }
  bool operator==(const AccountDeviceLocalPublicIdentity&) const = default;

  // Whether the service's record of a registered device carries exactly this identity.
  bool matchesRegistrationResponse(const AccountDevice& device) const;
  // The device with this identity's keys and marked current, when its id is this one's in any
  // letter case (the id kept as the service wrote it); none for another device.
  std::optional<AccountDevice> applyingToCurrentDevice(const AccountDevice& device) const;

 private:
  AccountDeviceLocalPublicIdentity() = default;
  std::string deviceID_;
  std::string requestSigningPublicKey_;
  AccountDeviceTransferIdentity transferIdentity_;
  std::string pairingCode_;
};

// Whether the engine's device state directory holds a persisted identity: a safe "device.toml".
class DescriptorAccountDeviceLocalStateInspector {
 public:
  explicit DescriptorAccountDeviceLocalStateInspector(std::string stateDirectory)
      : stateDirectory_(std::move(stateDirectory)) {}
  // False for a missing directory (nothing is created) or no identity file; the directory's
  // errors otherwise (a linked or foreign "device.toml" among them).
  PrivateLocalStateResult<bool> hasPersistedIdentity() const;

 private:
  std::string stateDirectory_;
};

}  // namespace velmora::mac
