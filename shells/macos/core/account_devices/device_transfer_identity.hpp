#pragma once
// A device's public transfer identity (the encryption key a peer encrypts a clone to, the signing
// key a peer checks its manifests with, and their fingerprints) and the pairing code the user
// reads on one Mac and types on the other. The code is computed on each side from the device id
// and the identity, so a service that substitutes keys shows a different code. Every check gives
// none or false, never a reason: callers word their own messages. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "account_devices/account_device.hpp"
#include "account_devices/account_device_records.hpp"

namespace velmora::mac {

struct AccountDeviceTransferIdentity {
  std::string encryptionPublicKey;
  std::string signingPublicKey;
  AccountDeviceTransferFingerprints fingerprints;
  bool operator==(const AccountDeviceTransferIdentity&) const = default;

  // The keys trimmed, the encryption key not empty, the signing key 64 lower-case hexadecimal
  // digits, and each fingerprint (untrimmed) the SHA-256 of its trimmed key's text.
  static std::optional<AccountDeviceTransferIdentity> make(std::string_view encryptionPublicKey,
                                                           std::string_view signingPublicKey,
                                                           std::string_view encryptionFingerprint,
                                                           std::string_view signingFingerprint);
  // The identity a device record publishes; none when any of its four fields is absent.
  static std::optional<AccountDeviceTransferIdentity> make(const AccountDevice& device);
  // The fingerprint of a key's text form.
  static std::string fingerprint(std::string_view keyText);
};

namespace AccountDevicePairingCode {
// Crockford base32: the ten digits, then the upper-case letters without I, L, O and U.
inline constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view placeholder = "XXXX-XXXX-XXXX-XXXX";
// What the user typed or pasted in canonical form: upper-cased, dashes and white space anywhere
// skipped, exactly 16 alphabet symbols; no look-alike is substituted.
std::optional<std::string> normalized(std::string_view code);
// The code a device with this id (a UUID in either case) and transfer identity must show.
std::optional<std::string> expected(std::string_view deviceID, const AccountDeviceTransferIdentity& identity);
std::optional<std::string> expected(const AccountDevice& device);
// The typed text names exactly the peer's code; an absent side never matches.
bool matches(std::string_view typed, const std::optional<std::string>& expectedCode);
}  // namespace AccountDevicePairingCode

}  // namespace velmora::mac
