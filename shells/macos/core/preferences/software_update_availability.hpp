#pragma once
// Whether the app may offer its software update command: only a stable distribution build with a
// trusted Developer ID signature that declares a usable HTTPS feed address and a 32-byte
// update-signing key. Every other build says why updates are unavailable. A pure policy; this
// system has no updater of the app's own (the package manager updates it).

#include <optional>
#include <string>
#include <string_view>

#include "support/code_signature_status.hpp"
#include "support/url.hpp"

namespace velmora::mac {

enum class SoftwareUpdateUnavailabilityReason {
  notStableDistribution,
  localAdHocBuild,
  adHocSignature,
  unsignedInvalidOrUntrustedSignature,
  invalidFeedURL,
  invalidPublicEDKey
};

struct SoftwareUpdateAvailability {
  std::optional<SoftwareUpdateUnavailabilityReason> unavailable;  // none: available
  bool isAvailable() const { return !unavailable; }
  bool operator==(const SoftwareUpdateAvailability&) const = default;
};

namespace SoftwareUpdateAvailabilityPolicy {
SoftwareUpdateAvailability evaluate(bool isStableDistributionBuild, bool isLocalAdHocBuild,
                                    const std::optional<std::string>& feedURLValue,
                                    const std::optional<std::string>& publicEDKey,
                                    MacApplicationCodeSignatureStatus codeSignatureStatus);
// An https address with a host and no user information.
std::optional<Url> validFeedURL(const std::optional<std::string>& text);
// Standard Base64 of exactly 32 bytes, blanks around it allowed.
bool isValidPublicEDKey(const std::optional<std::string>& text);
}  // namespace SoftwareUpdateAvailabilityPolicy

}  // namespace velmora::mac
