#pragma once
// The trusted clone peers (device id to the two fingerprints of the peer's transfer identity, kept
// in user defaults) and a device's app version as it is shown. Neither reading nor saving fails: a
// missing or unreadable value reads as no trusted peers.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

struct AccountDeviceTransferFingerprints {
  std::string encryption;
  std::string signing;
  bool operator==(const AccountDeviceTransferFingerprints&) const = default;
  // 64 lower-case hexadecimal characters.
  static bool isFingerprint(std::string_view text);
};

namespace AccountClonePeerTrustPersistence {
inline const std::string userDefaultsKey = "accountCloneTrustedPeerFingerprintsV2";
inline const std::string legacyUserDefaultsKey = "accountCloneTrustedPeerFingerprintsV1";
// Trimmed of white space and line breaks, then lower-cased.
std::string normalizedDeviceID(std::string_view deviceID);
std::map<std::string, AccountDeviceTransferFingerprints> load(const UserDefaults& defaults);
// Writes the whole map under normalised ids (fingerprints as given) and drops the legacy value,
// whose trust does not carry over.
void save(const std::map<std::string, AccountDeviceTransferFingerprints>& trusted, UserDefaults& defaults);
}  // namespace AccountClonePeerTrustPersistence

// A device's app version text split into the version and the build in parentheses after it
// ("2.4.1 (118)"); a text that does not read so stays whole as the version.
struct AccountDeviceApplicationVersionPresentation {
  std::optional<std::string> version;
  std::optional<std::string> build;
  bool operator==(const AccountDeviceApplicationVersionPresentation&) const = default;

  static AccountDeviceApplicationVersionPresentation make(const std::optional<std::string>& rawValue);
  // The build unless it is a timestamp build, which means nothing to a user.
  std::optional<std::string> userFacingBuild() const;
  // Exactly 14 characters, all ASCII digits.
  static bool isTimestampBuild(std::string_view build);
};

}  // namespace velmora::mac
