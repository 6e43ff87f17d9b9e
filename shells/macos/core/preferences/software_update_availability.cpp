/*
 * Decides whether updates can be offered by testing the build, its signature, the feed address and
 * the signing key in turn. The first failed test supplies the single reason reported, so a build
 * with several problems names only the earliest. The address and key checks also work on their
 * own, and both trim their text and reject absent or blank values.
 */
#include "preferences/software_update_availability.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The number of bytes standard Base64 text decodes to; none for text that is not Base64.
std::optional<std::size_t> base64DecodedSize(std::string_view text) {
  // Base64 comes in groups of four characters; this also ensures at least four, so the subtraction
  // of 2 below cannot wrap around.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may fill only the last two places, and once it starts no other character may
      // follow: "AB=C" is refused by the branch below.
      if (i < text.size() - 2) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  // Each group holds three bytes, less one per padding character: 44 characters with one "=" give
  // 44 / 4 * 3 - 1 = 32.
  return text.size() / 4 * 3 - padding;
}

}  // namespace

std::optional<Url> SoftwareUpdateAvailabilityPolicy::validFeedURL(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  auto url = Url::parse(trimmed);
  // The scheme is compared in lower case, so "HTTPS" passes too.
  if (!url || text::ascii_lower(url->scheme) != "https" || !url->host || url->host->empty()) return std::nullopt;
  if (url->user || url->password) return std::nullopt;
  return url;
}

bool SoftwareUpdateAvailabilityPolicy::isValidPublicEDKey(const std::optional<std::string>& text) {
  if (!text) return false;
  // An empty optional never equals 32, so malformed Base64 fails here without a separate test.
  return base64DecodedSize(text::trim(*text)) == 32u;
}

SoftwareUpdateAvailability SoftwareUpdateAvailabilityPolicy::evaluate(bool isStableDistributionBuild,
                                                                      bool isLocalAdHocBuild,
                                                                      const std::optional<std::string>& feedURLValue,
                                                                      const std::optional<std::string>& publicEDKey,
                                                                      MacApplicationCodeSignatureStatus signature) {
  using R = SoftwareUpdateUnavailabilityReason;
  if (!isStableDistributionBuild) return {R::notStableDistribution};
  if (isLocalAdHocBuild) return {R::localAdHocBuild};
  if (signature == MacApplicationCodeSignatureStatus::adHoc) return {R::adHocSignature};
  if (signature == MacApplicationCodeSignatureStatus::unsignedInvalidOrUntrusted) {
    return {R::unsignedInvalidOrUntrustedSignature};
  }
  if (!validFeedURL(feedURLValue)) return {R::invalidFeedURL};
  if (!isValidPublicEDKey(publicEDKey)) return {R::invalidPublicEDKey};
  return {};
}

}  // namespace velmora::mac
