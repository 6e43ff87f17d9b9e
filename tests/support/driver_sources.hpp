#pragma once
// ChromeDriver sources for tests: a pin table whose one Linux row is a program of the test's
// choosing (the fake WebDriver driver, say), copied into the cache and launched through the real
// bound launch; and the build's own table for the distribution's real ChromeDriver.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"
#include "webdriver/provisioning.hpp"

namespace velmora::testing {

inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return digest::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A table with one linux64 row for `binary`, version `version`; no browser is looked for.
inline webdriver::ChromeDriverSources driver_sources_for(const std::filesystem::path& binary,
                                                         const std::string& version = "1.0.0.1") {
  webdriver::ChromeDriverSources sources;
  sources.pins.rows.clear();
  webdriver::PinnedChromeDriverRelease row;
  row.version = version;
  row.source_path = binary;
  row.url = "file://" + binary.string();
  row.archive_sha256 = row.binary_sha256 = file_sha256(binary);
  row.snapshot_sha256 = row.cdhash = row.binary_sha256;
  row.launch_policy = webdriver::ChromeDriverLaunchPolicy::SealedMemorySnapshot;
  row.platform = webdriver::ChromeDriverPlatform::Linux64;
  sources.pins.rows.push_back(row);
  sources.pins.host = webdriver::ChromeDriverPlatform::Linux64;
  sources.chrome_candidates.clear();
  return sources;
}

// Whether this build pins the distribution's ChromeDriver and the browser is installed.
inline bool real_browser_available() {
  for (const auto& row : webdriver::build_chromedriver_pins().rows) {
    if (row.platform == webdriver::ChromeDriverPlatform::Linux64 && row.source_path &&
        std::filesystem::exists(*row.source_path) && std::filesystem::exists("/usr/bin/chromium")) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::testing
