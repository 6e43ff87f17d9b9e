#pragma once
// ChromeDriver provisioning: find the installed browser and check its major version against the
// pin, then return the pinned driver from the private cache, re-verified on every call, or put it
// there first: a Chrome for Testing row downloads its archive over a hardened HTTPS client and
// extracts the one expected binary in memory; the distribution's row copies its file. Nothing
// that fails its pin is ever written to the cache, and an entry that fails is never replaced.
// Blocking (the download is bounded by its time-outs); any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "webdriver/pins.hpp"

namespace velmora::webdriver {

inline constexpr std::uint64_t kMaxChromeDriverArchiveBytes = 33'554'432;

struct InstalledChrome {
  std::filesystem::path binary;
  std::string version;
  bool operator==(const InstalledChrome&) const = default;
};

struct ChromeDriverInstall {
  std::string version;
  std::string url;
  std::filesystem::path install_dir;
  std::filesystem::path binary;
  bool downloaded = false;
  ChromeDriverPlatform platform = ChromeDriverPlatform::Linux64;
  bool operator==(const ChromeDriverInstall&) const = default;
};

// Where provisioning looks and what it trusts; the build's own by default, a test's own table,
// download base, CA file and browser paths otherwise.
struct ChromeDriverSources {
  ChromeDriverPins pins = build_chromedriver_pins();
  // Tried after `CHROME_BINARY`.
  std::vector<std::filesystem::path> chrome_candidates = {"/usr/bin/chromium", "/usr/bin/google-chrome"};
  std::string ca_file;  // empty: the system's
};

class ChromeDriverManager {
 public:
  // Never fails: an unusable root or client is reported when provisioning needs it.
  explicit ChromeDriverManager(const std::filesystem::path& cache_root, ChromeDriverSources sources = {});
  // The cache "tools/chromedriver" beside the running engine.
  static Result<ChromeDriverManager> adjacent_to_current_executable(ChromeDriverSources sources = {});

  Result<ChromeDriverInstall> ensure_release() const;
  Result<std::string> download_pinned_archive(const PinnedChromeDriverRelease& release) const;

  const ChromeDriverSources& sources() const noexcept { return sources_; }

 private:
  Result<std::string> copy_distribution_binary(const PinnedChromeDriverRelease& release) const;

  std::optional<std::filesystem::path> cache_root_;
  std::string cache_root_error_;
  ChromeDriverSources sources_;
};

// The first candidate (`CHROME_BINARY`, then the sources' paths) that is a regular file and
// prints a four-part version for "--version"; none when no candidate answers.
Result<std::optional<InstalledChrome>> detect_installed_chrome(const ChromeDriverSources& sources);

Status ensure_compatible_chrome_major(std::string_view installed, std::string_view pinned);

// The pinned binary out of an archive held in memory (at most 8 entries, one of them exactly
// "chromedriver-{platform}/{binary}").
Result<std::string> extract_verified_binary(std::string_view archive, ChromeDriverPlatform platform,
                                            std::string_view archive_pin, std::string_view binary_pin);

ChromeDriverInstall install_from_release(const PinnedChromeDriverRelease& release,
                                         const std::filesystem::path& install_dir, const std::filesystem::path& binary,
                                         bool downloaded);

}  // namespace velmora::webdriver
