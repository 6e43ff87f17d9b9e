/*
 * Follows a driver from the pin table to the cached binary: finding an installed Chrome,
 * validating pins, unpacking an archive, downloading it and copying a local program.
 * ChromeDriverSources carries what the manager works from, such as pins, Chrome candidates and the
 * CA file, so the tests can put scripts, a loopback server and files of their own in its place.
 * ensure_release ties the steps together: it fills the cache on the first call and verifies the
 * entry on later ones. Archive and binary have separate hashes, and the expected errors tell which
 * of them failed.
 */
#include "webdriver/provisioning.hpp"

#include <sys/stat.h>

#include "digest/sha256.hpp"
#include "ide_runtime/portable_fixture.hpp"
#include "support/driver_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "webdriver/cache.hpp"

namespace velmora::webdriver {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Matched exactly, folder included, and the folder has to fit the platform handed to
// extract_verified_binary.
constexpr std::string_view kEntry = "chromedriver-mac-arm64/chromedriver";

// An executable script answering --version with `output` (and exit status `status`).
fs::path version_script(const fs::path& dir, const std::string& name, const std::string& output, int status = 0) {
  const auto path = dir / name;
  // The output goes between single quotes in the shell script, so it must not contain one itself.
  write_file(path, "#!/bin/sh\necho '" + output + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ChromeDriverProvisioning, InstalledChromeDetection) {
  TempDir dir;
  ChromeDriverSources sources;
  // The script three prints a version of only three parts, failing prints a full one but exits
  // with 1, and good prints four parts with other text around them.
  sources.chrome_candidates = {version_script(dir.path(), "three", "Chromium 1.2.3"),
                               version_script(dir.path(), "failing", "Chromium 9.9.9.9", 1),
                               version_script(dir.path(), "good", "Google Chrome 151.0.7922.71 (Official)")};
  fs::create_symlink(dir.path() / "good", dir.path() / "link");
  {
    testing::ScopedEnv chrome("CHROME_BINARY", (dir.path() / "link").c_str());
    auto found = detect_installed_chrome(sources).value();
    ASSERT_TRUE(found);
    // The result names the file that the link leads to, not the link given in CHROME_BINARY.
    EXPECT_EQ(found->binary, dir.path() / "good");
    // Just the dotted number is taken from the printed line; the product name before it and the
    // word in brackets after it are dropped.
    EXPECT_EQ(found->version, "151.0.7922.71");
  }
  testing::ScopedEnv chrome("CHROME_BINARY", dir.path().c_str());  // a directory: skipped
  sources.chrome_candidates = {dir.path() / "missing", dir.path() / "three"};
  // An empty optional inside a success: one candidate does not exist and the other has no
  // four-part version, and finding no Chrome is a normal answer, not an error.
  EXPECT_EQ(detect_installed_chrome(sources).value(), std::nullopt);

  EXPECT_TRUE(ensure_compatible_chrome_major("151.0.1.2", "151.0.7922.71"));
  EXPECT_EQ(ensure_compatible_chrome_major("150.0.1.2", "151.0.7922.71").error().text(),
            "ChromeDriver browser automation is unavailable: installed Chrome major 150 does not match build-pinned "
            "ChromeDriver major 151; update Velmora");
  // x is not a number, and .1 has nothing before its dot. The message tells which of the two
  // versions could not be read.
  EXPECT_EQ(ensure_compatible_chrome_major("x.1", "151").error().text(), "installed Chrome version `x.1` is malformed");
  EXPECT_EQ(ensure_compatible_chrome_major("151", ".1").error().text(),
            "pinned ChromeDriver version `.1` is malformed");
}

TEST(ChromeDriverProvisioning, BuildPins) {
  const auto& pins = build_chromedriver_pins();
  // Runs over the table built into the program, so an inconsistent edit of a row shows up here and
  // not at a user's first launch.
  for (const auto& row : pins.rows) EXPECT_TRUE(validate_pinned_release(pins, row)) << platform_text(row.platform);
  const auto arm = pinned_release_for_version(pins, ChromeDriverPlatform::MacArm64, "151.0.7922.71");
  ASSERT_TRUE(arm);
  EXPECT_TRUE(arm->url.ends_with("/chrome-for-testing-public/151.0.7922.71/mac-arm64/chromedriver-mac-arm64.zip"));
  // Versions are matched whole: 151.0.7922.7 is a prefix of the pinned version and still must not
  // find its row.
  EXPECT_FALSE(pinned_release_for_version(pins, ChromeDriverPlatform::MacArm64, "151.0.7922.7"));

  // Every case starts from a new copy of the valid row and spoils one field, so the error can only
  // come from that field.
  auto broken = *arm;
  broken.url += "x";
  EXPECT_EQ(validate_pinned_release(pins, broken).error().text(),
            "ChromeDriver build pin has an unexpected download URL");
  broken = *arm;
  broken.binary_sha256 = "12";
  EXPECT_EQ(validate_pinned_release(pins, broken).error().text(), "ChromeDriver binary SHA-256 pin is malformed");
  broken = *arm;
  // The policy has to fit the platform: NotMacOS is a valid value in itself but contradicts a
  // mac-arm64 row.
  broken.launch_policy = ChromeDriverLaunchPolicy::NotMacOS;
  EXPECT_EQ(validate_pinned_release(pins, broken).error().text(),
            "ChromeDriver build pin has an inconsistent platform launch policy");
  broken = *arm;
  broken.cdhash = "abc";
  EXPECT_EQ(validate_pinned_release(pins, broken).error().text(), "ChromeDriver macOS CDHash pin is malformed");
  EXPECT_EQ(unavailable_error(ChromeDriverPlatform::Linux64, "156.0.1.2").text(),
            "ChromeDriver browser automation is unavailable: no build-owned pin exists for linux64 version 156.0.1.2; "
            "update Velmora instead of using runtime release metadata");
}

TEST(ChromeDriverProvisioning, ArchiveExtraction) {
  const std::string binary =
      "\x7f"
      "ELF the driver";
  const std::string binary_pin = digest::sha256_hex(binary);
  // The default 0100755 is a regular file with mode 0755. The leading digits carry the file type,
  // which the symlink row (0120777) and the fifo row (0010644) change.
  const auto entry = [](std::string name, std::string data, std::optional<std::uint32_t> mode = 0100755) {
    testing::ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.data = std::move(data);
    spec.unix_mode = mode;
    return spec;
  };
  struct Case {
    std::string name;
    std::vector<testing::ZipEntrySpec> entries;
    std::string error;  // empty: extracted
  };
  // Eight license entries and the binary make nine, one above the limit, so the archive fails on
  // its count although the right binary is in it.
  std::vector<testing::ZipEntrySpec> nine;
  for (int i = 0; i < 8; ++i) nine.push_back(entry("chromedriver-mac-arm64/LICENSE" + std::to_string(i), "l"));
  nine.push_back(entry(std::string(kEntry), binary));
  // In the rows twice and dot dot the correct binary is present, yet a duplicate or one bad
  // neighbour refuses the whole archive. The symlink row fails on its type before its content is
  // compared with the pin.
  const std::vector<Case> cases = {
      {"exact", {entry("chromedriver-mac-arm64/LICENSE", "x"), entry(std::string(kEntry), binary)}, ""},
      {"nine entries", nine, "ChromeDriver ZIP contains 9 entries; expected at most 8"},
      {"twice",
       {entry(std::string(kEntry), binary), entry(std::string(kEntry), binary)},
       "ChromeDriver ZIP does not contain one regular expected binary"},
      {"other folder",
       {entry("chromedriver-mac-x64/chromedriver", binary)},
       "ChromeDriver ZIP does not contain exact entry `chromedriver-mac-arm64/chromedriver`"},
      {"dot dot",
       {entry("chromedriver-mac-arm64/../x", "x"), entry(std::string(kEntry), binary)},
       "ChromeDriver ZIP entry `chromedriver-mac-arm64/../x` has an unsafe type or path"},
      {"symlink",
       {entry(std::string(kEntry), "target", 0120777)},
       "ChromeDriver ZIP entry `chromedriver-mac-arm64/chromedriver` has an unsafe type or path"},
      {"fifo", {entry(std::string(kEntry), binary, 0010644)}, "ChromeDriver ZIP binary entry is not a regular file"},
      {"other bytes", {entry(std::string(kEntry), binary + "!")}, "ChromeDriver binary failed SHA-256 verification"},
  };
  for (const auto& c : cases) {
    testing::ZipSpec spec;
    spec.entries = c.entries;
    // The archive pin is computed from the archive just built, so it matches in every row and the
    // error has to come from the ZIP structure or from the binary pin.
    const std::string archive = testing::build_zip(spec);
    auto extracted =
        extract_verified_binary(archive, ChromeDriverPlatform::MacArm64, digest::sha256_hex(archive), binary_pin);
    // A success is turned into an empty text, so one comparison serves both kinds of row and
    // prints the message when an error is not expected.
    EXPECT_EQ(extracted ? "" : extracted.error().text(), c.error) << c.name;
    if (extracted) {
      EXPECT_EQ(*extracted, binary) << c.name;
    }
  }
  // These three bytes are no ZIP, yet the error names the hash: the archive is verified before it
  // is parsed.
  EXPECT_EQ(extract_verified_binary("zip", ChromeDriverPlatform::MacArm64, binary_pin, binary_pin).error().text(),
            "ChromeDriver archive failed SHA-256 verification");
}

// The Chrome for Testing path against a loopback bucket with a pin table of the test's own.
class ChromeDriverDownload : public ::testing::Test {
 protected:
  // Has to stay ahead of bucket, which takes it in its initializer: members are built in order of
  // declaration.
  testing::portable::TestCa ca;
  testing::portable::FakeServices bucket{ca};
  TempDir cache;
  TempDir files;
  testing::ScopedEnv no_chrome{"CHROME_BINARY", nullptr};
  std::string binary =
      "\x7f"
      "ELF downloaded driver";
  // Kept beside binary because a pin row has a hash for each: archive_sha256 covers the ZIP,
  // binary_sha256 the program inside it.
  std::string archive;
  ChromeDriverSources sources;

  // Turns the mac-arm64 row of the build pins into one that the loopback bucket can serve. The
  // archive is built first because its hash goes into the row, and download_base is set before the
  // loop because the row's URL is derived from it.
  void SetUp() override {
    testing::ZipSpec spec;
    testing::ZipEntrySpec entry;
    entry.name = std::string(kEntry);
    entry.data = binary;
    entry.unix_mode = 0100755;
    spec.entries = {entry};
    archive = testing::build_zip(spec);
    write_file(files / "driver.zip", archive);
    sources.pins = build_chromedriver_pins();
    sources.pins.download_base = "https://127.0.0.1:" + std::to_string(bucket.port) + "/chrome-for-testing-public";
    // Fixes the platform, so the mac-arm64 row is chosen whatever system runs the test.
    sources.pins.host = ChromeDriverPlatform::MacArm64;
    for (auto& row : sources.pins.rows) {
      // The other rows keep the URLs and hashes of the build; only mac-arm64 is served here.
      if (row.platform != ChromeDriverPlatform::MacArm64) continue;
      row.url = pinned_download_url(sources.pins.download_base, row.version, row.platform);
      row.archive_sha256 = digest::sha256_hex(archive);
      row.binary_sha256 = digest::sha256_hex(binary);
    }
    // An empty list keeps a Chrome that happens to be installed on the test machine out of the
    // result.
    sources.chrome_candidates.clear();
    // The bucket is reached over https, so the client has to be told about the CA of the fixture.
    sources.ca_file = ca.ca_cert.string();
  }
  // Must equal the path that pinned_download_url gives for the mac-arm64 row, version included;
  // when the pinned version changes, this text has to change with it or the bucket has no route
  // for the request.
  std::string path() const { return "/chrome-for-testing-public/151.0.7922.71/mac-arm64/chromedriver-mac-arm64.zip"; }
};

TEST_F(ChromeDriverDownload, DownloadsOnceThenReverifiesTheCache) {
  bucket.serve(path() + " 200 body=" + (files / "driver.zip").string() + "\n");
  const ChromeDriverManager manager(cache.path() / "root", sources);
  auto first = manager.ensure_release();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->downloaded);
  // The manager resolves links in its root, hence canonical on the expected side. Below the root
  // come platform, version and file name.
  EXPECT_EQ(first->binary, fs::canonical(cache.path()) / "root/mac-arm64/151.0.7922.71/chromedriver");
  auto second = manager.ensure_release();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->downloaded);
  // The log has one line for each request, so a single newline after two calls means that the
  // second was answered from the cache.
  const std::string requests = bucket.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;

  // One changed byte: refused, and the entry stays as it is.
  fs::permissions(first->binary, fs::perms::owner_all);
  // The last letter changes from r to x and the length stays the same, so the size cannot give the
  // change away and only the hash can.
  write_file(first->binary,
             "\x7f"
             "ELF downloaded drivex");
  // A damaged entry is not treated as a cache miss: the call fails and does not download the
  // archive again.
  auto third = manager.ensure_release();
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().text().find("failed SHA-256 verification"), std::string::npos);
  EXPECT_TRUE(fs::exists(first->binary));
}

TEST_F(ChromeDriverDownload, RefusedAnswers) {
  const ChromeDriverManager manager(cache.path() / "root", sources);
  const auto release =
      pinned_release_for_version(sources.pins, ChromeDriverPlatform::MacArm64, "151.0.7922.71").value();
  // A redirect is reported as an error and not followed. 33554433 is 32 * 1024 * 1024 + 1, one
  // byte above the limit, while the body is a single letter: the announced length is enough for a
  // refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 301 location=https://elsewhere.example/x",
       "pinned ChromeDriver archive request returned HTTP 301 Moved Permanently"},
      {" 404", "pinned ChromeDriver archive request returned HTTP 404 Not Found"},
      {" 200 text=x length=33554433", "ChromeDriver archive is 33554433 bytes, above the 33554432 byte limit"},
      {" 200 text=", "pinned ChromeDriver archive response was empty"},
  };
  for (const auto& [route, error] : cases) {
    bucket.serve(path() + route + "\n");
    auto downloaded = manager.download_pinned_archive(release);
    EXPECT_EQ(downloaded ? "downloaded" : downloaded.error().text(), error) << route;
  }
  // Plain HTTP is never asked.
  auto plain = sources;
  plain.pins.download_base = "http://127.0.0.1:1/chrome-for-testing-public";
  // The row URLs are rebuilt from the plain base, so the refusal is about the scheme and not about
  // a URL that does not fit its base.
  for (auto& row : plain.pins.rows) row.url = pinned_download_url(plain.pins.download_base, row.version, row.platform);
  const ChromeDriverManager insecure(cache.path() / "root", plain);
  EXPECT_NE(insecure.download_pinned_archive(plain.pins.rows.front()).error().text().find("not allowed"),
            std::string::npos);
}

TEST(ChromeDriverProvisioning, TheDistributionDriverIsCopiedIntoTheCache) {
  TempDir dir;
  const auto driver = dir.path() / "driver";
  write_file(driver,
             "\x7f"
             "ELF distribution driver");
  // The pin is taken from the file as it is at this point. The same sources are used again after
  // the rewrite below, when the pin no longer fits.
  auto sources = testing::driver_sources_for(driver);
  const ChromeDriverManager manager(dir.path() / "cache", sources);
  auto install = manager.ensure_release();
  ASSERT_TRUE(install) << install.error().text();
  // downloaded means newly placed in the cache: a local copy counts too, and the repeated call
  // further down reports false.
  EXPECT_TRUE(install->downloaded);
  EXPECT_EQ(install->binary, fs::canonical(dir.path()) / "cache/linux64/1.0.0.1/chromedriver");
  EXPECT_EQ(testing::read_file(install->binary), testing::read_file(driver));
  struct stat st {};
  // The cache root itself has to be private, not just the install directory below it.
  ASSERT_EQ(::stat((dir.path() / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_FALSE(manager.ensure_release()->downloaded);

  // The source changed since the build took its pin: nothing is copied.
  write_file(driver,
             "\x7f"
             "ELF another driver");
  // Needs a new root: the first cache already holds a verified entry, and the call would be
  // answered from it.
  const ChromeDriverManager fresh(dir.path() / "cache2", sources);
  EXPECT_EQ(fresh.ensure_release().error().text(), "ChromeDriver binary failed SHA-256 verification");

  // No row for this system.
  sources.pins.rows.clear();
  // Without a row there is no version to name, so the message goes straight from the platform to
  // the advice.
  EXPECT_EQ(ChromeDriverManager(dir.path() / "cache3", sources).ensure_release().error().text(),
            "ChromeDriver browser automation is unavailable: no build-owned pin exists for linux64; update Velmora "
            "instead of using runtime release metadata");
}

}  // namespace
}  // namespace velmora::webdriver
