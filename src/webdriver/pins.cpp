// The build-owned ChromeDriver pin table.

#include "webdriver/pins.hpp"

#include <fmt/format.h>

#include "text/hex.hpp"
#include "webdriver/cache.hpp"
#include "webdriver/distribution_pin.hpp"

namespace velmora::webdriver {

namespace {

// The Chrome for Testing rows. This build could not reach the download service to take the
// digests of the archives it names, so their digests are zero: those rows validate and are
// carried, but no archive or binary ever matches them. A release build writes the real digests.
constexpr std::string_view kUnknownDigest = "0000000000000000000000000000000000000000000000000000000000000000";
// Kept apart from the digest above because the lengths differ: validate_cdhash_pin wants 40
// characters, is_sha256_pin 64.
constexpr std::string_view kUnknownCdhash = "0000000000000000000000000000000000000000";

// The length is compared first, so empty text fails for the one length used here, 40.
// validate_pinned_release relies on this when it turns a missing hash into an empty string.
bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!text::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

// Linux64 is neither Mac nor Windows, so both of these helpers return false for it and callers
// must treat it as its own case.
bool is_mac(ChromeDriverPlatform platform) {
  return platform == ChromeDriverPlatform::MacArm64 || platform == ChromeDriverPlatform::MacX64;
}
bool is_windows(ChromeDriverPlatform platform) {
  return platform == ChromeDriverPlatform::Win32 || platform == ChromeDriverPlatform::Win64;
}

// Builds the table row by row. `host` is not set here, so it keeps the default from the struct,
// and download_base has to be filled before the first row because each archive address is built
// from it.
ChromeDriverPins make_build_pins() {
  ChromeDriverPins pins;
  pins.download_base = std::string(kChromeDriverDownloadBase);
  const auto cft = [&](ChromeDriverPlatform platform, ChromeDriverLaunchPolicy policy) {
    PinnedChromeDriverRelease row;
    row.version = std::string(kChromeForTestingVersion);
    row.url = pinned_download_url(pins.download_base, row.version, platform);
    row.archive_sha256 = row.binary_sha256 = std::string(kUnknownDigest);
    // Windows rows leave both launch pins empty. Mac rows need both, since validate_pinned_release
    // rejects a Mac row that lacks either.
    if (policy != ChromeDriverLaunchPolicy::NotMacOS) {
      row.snapshot_sha256 = std::string(kUnknownDigest);
      row.cdhash = std::string(kUnknownCdhash);
    }
    row.launch_policy = policy;
    row.platform = platform;
    pins.rows.push_back(std::move(row));
  };
  cft(ChromeDriverPlatform::MacArm64, ChromeDriverLaunchPolicy::VerbatimSnapshot);
  cft(ChromeDriverPlatform::MacX64, ChromeDriverLaunchPolicy::AdHocSignedSnapshot);
  cft(ChromeDriverPlatform::Win32, ChromeDriverLaunchPolicy::NotMacOS);
  cft(ChromeDriverPlatform::Win64, ChromeDriverLaunchPolicy::NotMacOS);
  // An empty configured version means the table gets no linux64 row. The function is not a
  // template, so the body is still compiled in that case and the constants it names must exist
  // either way.
  if constexpr (!kDistributionChromeDriverVersion.empty()) {
    PinnedChromeDriverRelease row;
    row.version = std::string(kDistributionChromeDriverVersion);
    row.source_path = std::filesystem::path(std::string(kDistributionChromeDriverPath));
    row.url = "file://" + row.source_path->string();
    // The "archive" is the binary itself: nothing is unpacked.
    row.archive_sha256 = row.binary_sha256 = std::string(kDistributionChromeDriverSha256);
    // Must follow the digest assignment above. Validation accepts a sealed-memory row only if both
    // launch pins equal the binary digest.
    row.snapshot_sha256 = row.cdhash = row.binary_sha256;
    row.launch_policy = ChromeDriverLaunchPolicy::SealedMemorySnapshot;
    row.platform = ChromeDriverPlatform::Linux64;
    pins.rows.push_back(std::move(row));
  }
  return pins;
}

}  // namespace

// The text becomes part of the download address, the cache directory and the expected ZIP entry
// name, so changing one value moves all three. The result points to a literal and stays valid for
// the whole run.
std::string_view platform_text(ChromeDriverPlatform platform) noexcept {
  switch (platform) {
    case ChromeDriverPlatform::MacArm64:
      return "mac-arm64";
    case ChromeDriverPlatform::MacX64:
      return "mac-x64";
    case ChromeDriverPlatform::Win32:
      return "win32";
    case ChromeDriverPlatform::Win64:
      return "win64";
    case ChromeDriverPlatform::Linux64:
      break;
  }
  return "linux64";
}

std::string_view binary_file_name(ChromeDriverPlatform platform) noexcept {
  return is_windows(platform) ? "chromedriver.exe" : "chromedriver";
}

// The table is built on the first call, once even if several threads arrive together, and the
// reference stays valid until the program ends.
const ChromeDriverPins& build_chromedriver_pins() {
  static const ChromeDriverPins pins = make_build_pins();
  return pins;
}

// The platform text goes in twice: version 151.0.7922.71 on Win64 adds
// /151.0.7922.71/win64/chromedriver-win64.zip to the base. The base must not end in a slash, or
// the address would contain two.
std::string pinned_download_url(std::string_view base, std::string_view version, ChromeDriverPlatform platform) {
  return fmt::format("{}/{}/{}/chromedriver-{}.zip", base, version, platform_text(platform), platform_text(platform));
}

// Returns a copy of the first matching row, so the result does not depend on the table's lifetime.
// Versions are compared as whole text: 151.0.7922.7 does not find 151.0.7922.71.
std::optional<PinnedChromeDriverRelease> pinned_release_for_version(const ChromeDriverPins& pins,
                                                                    ChromeDriverPlatform platform,
                                                                    std::string_view version) {
  for (const auto& row : pins.rows) {
    if (row.platform == platform && row.version == version) return row;
  }
  return std::nullopt;
}

Status validate_cdhash_pin(std::string_view pin) {
  if (!is_hex_of_length(pin, 40)) return VelmoraError::message("ChromeDriver macOS CDHash pin is malformed");
  return ok();
}

// Uses only the download base from `pins`; it does not check that `release` is one of the table's
// rows.
Status validate_pinned_release(const ChromeDriverPins& pins, const PinnedChromeDriverRelease& release) {
  const std::string expected_url = release.source_path
                                       ? "file://" + release.source_path->string()
                                       : pinned_download_url(pins.download_base, release.version, release.platform);
  if (release.url != expected_url)
    return VelmoraError::message("ChromeDriver build pin has an unexpected download URL");
  if (!is_sha256_pin(release.archive_sha256))
    return VelmoraError::message("ChromeDriver archive SHA-256 pin is malformed");
  if (!is_sha256_pin(release.binary_sha256))
    return VelmoraError::message("ChromeDriver binary SHA-256 pin is malformed");
  const auto inconsistent = [] {
    return VelmoraError::message("ChromeDriver build pin has an inconsistent platform launch policy");
  };
  // Each policy is tied to its platforms. The Windows and Linux cases finish inside the switch,
  // while the two Mac policies share the checks after it.
  switch (release.launch_policy) {
    case ChromeDriverLaunchPolicy::NotMacOS:
      if (!is_windows(release.platform)) return inconsistent();
      return ok();
    case ChromeDriverLaunchPolicy::SealedMemorySnapshot:
      // The sealed copy is made from a local file, so a Linux row without source_path is
      // inconsistent even when its digests are well formed.
      if (release.platform != ChromeDriverPlatform::Linux64 || !release.source_path) return inconsistent();
      // The sealed copy is the verified binary: its digest and the code identity are that pin.
      if (release.snapshot_sha256 != release.binary_sha256 || release.cdhash != release.binary_sha256) {
        return VelmoraError::message("ChromeDriver Linux launch snapshot pin is malformed");
      }
      return ok();
    case ChromeDriverLaunchPolicy::VerbatimSnapshot:
    case ChromeDriverLaunchPolicy::AdHocSignedSnapshot:
      break;
  }
  if (!is_mac(release.platform)) return inconsistent();
  if (!release.snapshot_sha256 || !is_sha256_pin(*release.snapshot_sha256)) {
    return VelmoraError::message("ChromeDriver macOS launch snapshot SHA-256 pin is malformed");
  }
  // A missing hash becomes empty text, which fails the length test and so gives the same error as
  // a malformed one.
  return validate_cdhash_pin(release.cdhash.value_or(""));
}

// With a version the message reads "for linux64 version 151.0.7922.71", without one just "for
// linux64". ensure_release passes the installed browser's version when it found one.
VelmoraError unavailable_error(ChromeDriverPlatform platform, std::optional<std::string_view> version) {
  return VelmoraError::message(fmt::format(
      "ChromeDriver browser automation is unavailable: no build-owned pin exists for {}{}; update Velmora instead of "
      "using runtime release metadata",
      platform_text(platform), version ? fmt::format(" version {}", *version) : std::string()));
}

}  // namespace velmora::webdriver
