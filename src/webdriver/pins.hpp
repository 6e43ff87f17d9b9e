#pragma once
// The build-owned ChromeDriver pins: which driver release the engine may run for the installed
// browser, and the digests its archive, binary and launch snapshot must have. Nothing fetched at
// run time is trusted as release metadata.
//
// Besides the Chrome for Testing rows the table may hold one `linux64` row for the
// distribution's ChromeDriver (Debian's chromium-driver): its version and the SHA-256 of its
// binary are read from the installed package when the build is configured, and provisioning
// copies that very file into the private cache instead of downloading an archive. A build
// configured without the package has no such row. Pure; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::webdriver {

enum class ChromeDriverPlatform : std::uint8_t { MacArm64 = 0, MacX64 = 1, Win32 = 2, Win64 = 3, Linux64 = 4 };

// "mac-arm64", "mac-x64", "win32", "win64", "linux64".
std::string_view platform_text(ChromeDriverPlatform platform) noexcept;
// "chromedriver", or "chromedriver.exe" for Windows.
std::string_view binary_file_name(ChromeDriverPlatform platform) noexcept;

enum class ChromeDriverLaunchPolicy : std::uint8_t {
  VerbatimSnapshot = 0,      // the macOS launch snapshot is the verified binary byte for byte
  AdHocSignedSnapshot = 1,   // the macOS snapshot is re-signed on the machine before launch
  NotMacOS = 2,              // Windows rows: no launch pin
  SealedMemorySnapshot = 3,  // Linux: a sealed in-memory copy of the verified binary is executed
};

struct PinnedChromeDriverRelease {
  std::string version;
  std::string url;
  std::string archive_sha256;
  std::string binary_sha256;
  std::optional<std::string> snapshot_sha256;
  // The code identity the running process must present: the code-directory hash on macOS (40
  // hexadecimal characters), the SHA-256 of the sealed executable's content on Linux.
  std::optional<std::string> cdhash;
  ChromeDriverLaunchPolicy launch_policy = ChromeDriverLaunchPolicy::NotMacOS;
  ChromeDriverPlatform platform = ChromeDriverPlatform::Win64;
  // The local file a `linux64` row copies from (its `url` is that file's file: address).
  std::optional<std::filesystem::path> source_path;

  bool operator==(const PinnedChromeDriverRelease&) const = default;
};

// The pin table and where its releases come from.
struct ChromeDriverPins {
  std::string download_base;  // https://…/chrome-for-testing-public
  std::vector<PinnedChromeDriverRelease> rows;
  ChromeDriverPlatform host = ChromeDriverPlatform::Linux64;
};

inline constexpr std::string_view kChromeForTestingVersion = "151.0.7922.71";

// The table this build carries.
const ChromeDriverPins& build_chromedriver_pins();

// "{base}/{version}/{platform}/chromedriver-{platform}.zip".
std::string pinned_download_url(std::string_view base, std::string_view version, ChromeDriverPlatform platform);

// The row of that platform whose version is exactly `version`, or none.
std::optional<PinnedChromeDriverRelease> pinned_release_for_version(const ChromeDriverPins& pins,
                                                                    ChromeDriverPlatform platform,
                                                                    std::string_view version);

// The row checks, in order: the address ("ChromeDriver build pin has an unexpected download
// URL"), the two SHA-256 pins, the platform and launch policy ("ChromeDriver build pin has an
// inconsistent platform launch policy"), then the launch pins.
Status validate_pinned_release(const ChromeDriverPins& pins, const PinnedChromeDriverRelease& release);
// Exactly 40 hexadecimal characters, else "ChromeDriver macOS CDHash pin is malformed".
Status validate_cdhash_pin(std::string_view pin);

// "ChromeDriver browser automation is unavailable: no build-owned pin exists for {platform}{
// version}; update Velmora instead of using runtime release metadata".
VelmoraError unavailable_error(ChromeDriverPlatform platform, std::optional<std::string_view> version);

}  // namespace velmora::webdriver
