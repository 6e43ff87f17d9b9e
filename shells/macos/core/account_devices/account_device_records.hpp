#pragma once
// The account-device records the store reads so far: the trusted clone peers (device id to the two
// fingerprints of the peer's transfer identity) and whether a build text is a timestamp build.
// Readers never fail: a missing or unreadable value reads as no trusted peers.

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
}  // namespace AccountClonePeerTrustPersistence

namespace AccountDeviceApplicationVersionPresentation {
// Exactly 14 characters, all ASCII digits.
bool isTimestampBuild(std::string_view build);

// An application version text as devices report it, "3.1 (812)", split into its version and build.
struct Parts {
  std::optional<std::string> version = {};
  std::optional<std::string> build = {};
  bool operator==(const Parts&) const = default;
};
// Trimmed; a text ending in ")" with " (" after its first character and non-blank parts on both
// sides splits there (the last "(" before the final ")"); any other non-empty text is all version.
Parts make(const std::optional<std::string>& rawValue);
}  // namespace AccountDeviceApplicationVersionPresentation

}  // namespace velmora::mac
