// `discover-toolchains` through the built binary, with a temporary HOME: the fresh scan finds
// the fixtures of that home, the cache file is written and answered from, and failures end the
// run with the error on standard error. Assertions touch only the fixtures' own records.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine_run.hpp"
#include "ide_runtime/records.hpp"
#include "support/toolchain_fixtures.hpp"

namespace velmora::cli {
namespace {

using testing::EngineOptions;
using testing::run_engine;

// Matches on the exact path string and returns a pointer into the snapshot, so the snapshot must
// outlive it. Gives null when no record has that home, which callers must check first. Searching
// by path lets a test pick out its own fixture among other runtimes the scan may report.
const ide_runtime::RuntimeCandidate* find_runtime(const ide_runtime::ToolchainDiscoverySnapshot& snapshot,
                                                  const std::string& home) {
  for (const auto& runtime : snapshot.runtime_candidates) {
    if (runtime.home_path == home) return &runtime;
  }
  return nullptr;
}

// The two runs share one cache path and must stay in this order: the first scans and writes the
// file, the second may only read it.
TEST(DiscoverToolchainsCommand, ScansTheHomeWritesTheCacheAndAnswersFromIt) {
  testing::TempDir dir;
  const auto home = dir / "home";
  const auto ide =
      testing::make_ide_bundle(home / "Applications", "Zedorizid Studio.app",
                               testing::IdeBundleLayout().with_launcher("studio").with_product_info(
                                   R"({"version":"2022.3.3","productCode":"IC","buildNumber":"223.8836.41"})"));
  const auto jdk_home = home / "Library" / "Java" / "JavaVirtualMachines" / "temurin-17.jdk" / "Contents" / "Home";
  testing::make_java_home(jdk_home, "17.0.9");
  const EngineOptions options{.env = {{"HOME", home.string()}}};
  // Nothing in this test creates `app-state`, so a successful write also shows that the run made
  // the missing parent directory.
  const auto cache = dir / "app-state" / "toolchains.json";

  const auto fresh = run_engine({"discover-toolchains", "--cache-path", cache.string(), "--write-cache"}, options);
  ASSERT_EQ(fresh.exit_status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  // Also rules out empty output, for which the next check would pass: `find` gives npos, and
  // `size() - 1` wraps round to the same value.
  ASSERT_TRUE(fresh.out.ends_with("}\n"));
  EXPECT_EQ(fresh.out.find('\n'), fresh.out.size() - 1);  // compact: one line
  const auto scanned = ide_runtime::read_toolchain_snapshot(fresh.out);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(scanned->mode, "known_locations");
  EXPECT_TRUE(scanned->cache_status.cache_written);
  const auto own_ide = std::find_if(scanned->ide_installations.begin(), scanned->ide_installations.end(),
                                    [&](const auto& found) { return found.app_path == ide.string(); });
  ASSERT_NE(own_ide, scanned->ide_installations.end());
  EXPECT_EQ(own_ide->source, "home_applications");
  EXPECT_EQ(own_ide->build_number, "223.8836.41");
  const auto* jdk = find_runtime(*scanned, jdk_home.string());
  ASSERT_NE(jdk, nullptr);
  EXPECT_EQ(jdk->name, "temurin-17.jdk");
  EXPECT_EQ(jdk->source, "user_java_virtual_machines");
  EXPECT_EQ(jdk->version, "17.0.9");

  // The file keeps `cache_written` false although the printed snapshot says true. The equal
  // observation time shows that both come from the same scan.
  const auto stored = ide_runtime::read_toolchain_snapshot(testing::read_file(cache));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->cache_status.cache_written);
  EXPECT_EQ(stored->observed_at_unix_ms, scanned->observed_at_unix_ms);

  const auto cached =
      run_engine({"discover-toolchains", "--cache-path", cache.string(), "--cache-only", "--pretty"}, options);
  ASSERT_EQ(cached.exit_status, 0) << cached.err;
  EXPECT_TRUE(cached.out.starts_with("{\n  \"schema_version\": \"toolchain_discovery.v1\",\n"));
  const auto answered = ide_runtime::read_toolchain_snapshot(cached.out);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->cache_status.cache_hit);
  EXPECT_EQ(answered->mode, "cache");
  // Compares whole records in order, not just the fixture's. This holds whatever else is
  // installed, because the second answer comes from the stored scan and not from a new one.
  EXPECT_EQ(answered->ide_installations, scanned->ide_installations);
}

TEST(DiscoverToolchainsCommand, FailuresGoToStandardError) {
  testing::TempDir dir;
  // The byte 0xFF can't occur in valid UTF-8, so the file exists and opens but its content can't
  // be read as text.
  testing::write_file(dir / "cache.json", "\xff");
  const auto latin = run_engine({"discover-toolchains", "--cache-path", (dir / "cache.json").string(), "--cache-only"},
                                EngineOptions{.env = {{"HOME", dir.path().string()}}});
  EXPECT_EQ(latin.exit_status, 1);
  EXPECT_EQ(latin.out, "");
  EXPECT_NE(latin.err.find("io error: "), std::string::npos) << latin.err;

  // Exit status 2 is a refusal by the argument parser, before the feature starts, so this run
  // needs no temporary HOME.
  const auto malformed = run_engine({"discover-toolchains", "--max-results", "-1"});
  EXPECT_EQ(malformed.exit_status, 2);
  EXPECT_EQ(malformed.out, "");
}

TEST(DiscoverToolchainsCommand, AFifoAtTheCachePathIsNotReplaced) {
  testing::TempDir dir;
  const auto fifo = dir / "cache.json";
  // A FIFO with no writer would block a plain blocking open for reading; a run that did this would
  // hit the time limit in `run_engine`.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto run = run_engine({"discover-toolchains", "--cache-path", fifo.string(), "--write-cache"},
                              EngineOptions{.env = {{"HOME", dir.path().string()}}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "refusing to replace cache file `" + fifo.string() + "`: it is not a regular file\n");
  // Checked after the run because renaming a new file over the path would leave a regular file
  // here.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

}  // namespace
}  // namespace velmora::cli
