/*
 * Runs toolchain discovery against a temporary home directory and checks the snapshots it returns.
 * The request chooses the path taken: a fresh scan of known locations, which may then be stored as
 * JSON at the cache path, or an answer drawn from that cache alone. The fixture sets HOME before
 * each test, and several tests plant a cache file of a chosen age, size or content to find where a
 * hit turns into an empty answer or an error.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/toolchain_discovery.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/toolchain_fixtures.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// A request: cache path, --cache-only, --write-cache and --max-results.
ToolchainDiscoveryRequest request_of(std::optional<fs::path> cache_path, bool cache_only, bool write_cache,
                                     std::optional<std::uint64_t> max_results = std::nullopt) {
  ToolchainDiscoveryRequest request;
  // Left unset, discovery applies its own limits; on a cache hit that means up to 64 IDEs and 64
  // runtimes.
  request.max_results = max_results;
  request.cache_path = std::move(cache_path);
  request.cache_only = cache_only;
  request.write_cache = write_cache;
  return request;
}

// A temporary HOME holding one IDE (with its runtime) and one JDK of its own.
class ToolchainDiscovery : public ::testing::Test {
 protected:
  ToolchainDiscovery() : home_("HOME", dir_.path().c_str()) {
    // The bundle sits in the Applications directory under HOME, which is why the scan reports its
    // source as home_applications.
    testing::make_ide_bundle(dir_ / "Applications", "IntelliJ IDEA.app", testing::IdeBundleLayout().with_jbr("21.0.3"));
    testing::make_java_home(dir_ / ".jdks" / "corretto-17.0.9", "17.0.9");
  }

  // A cache file observed `observed` with `ides` IDEs and `runtimes` runtimes.
  fs::path cache_file(std::uint64_t observed, std::size_t ides = 1, std::size_t runtimes = 1) {
    // Scope, safety flag and warnings get stale marker values that a cache hit is expected to
    // replace. The foreign platform is expected to come through unchanged.
    ToolchainDiscoverySnapshot snapshot;
    snapshot.schema_version = std::string(kToolchainDiscoverySchema);
    snapshot.observed_at_unix_ms = observed;
    snapshot.mode = "known_locations";
    snapshot.platform = "linux-from-elsewhere";
    snapshot.search_scope = "old scope";
    snapshot.safety.arbitrary_root_walk = true;
    // Default-made entries are enough, because the tests that use this file compare their number
    // and not their content.
    snapshot.ide_installations.resize(ides);
    snapshot.runtime_candidates.resize(runtimes);
    snapshot.scan_warnings = {"old warning"};
    snapshot.warnings = {"old warning"};
    const fs::path path = dir_ / "cache.json";
    testing::write_file(path, to_json_text(snapshot, true));
    return path;
  }

  // For requests that should succeed. An error is recorded as a test failure and an empty snapshot
  // returned; tests that expect an error call discover_toolchains themselves.
  static ToolchainDiscoverySnapshot run(const ToolchainDiscoveryRequest& request) {
    auto snapshot = discover_toolchains(request);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    return snapshot ? *snapshot : ToolchainDiscoverySnapshot{};
  }

  static bool lists_own(const ToolchainDiscoverySnapshot& snapshot, std::string_view runtime_name) {
    for (const auto& runtime : snapshot.runtime_candidates) {
      if (runtime.name == runtime_name) return true;
    }
    return false;
  }

  // The order of these two members matters: dir_ is built first, so home_ can read its path, and
  // destroyed last, so the directory outlives the changed HOME.
  testing::TempDir dir_;
  testing::ScopedEnv home_;
};

TEST_F(ToolchainDiscovery, FreshScanWrittenAndReadBack) {
  // Neither "deep" nor "er" exists yet, so writing the cache has to create the parent directories
  // too.
  const ToolchainDiscoveryRequest request = request_of(dir_ / "deep" / "er" / "toolchains.json", false, true);
  const auto written = run(request);
  EXPECT_EQ(written.mode, "known_locations");
  EXPECT_EQ(written.platform, "macos");
  ASSERT_EQ(written.ide_installations.size(), 1u);
  EXPECT_EQ(written.ide_installations[0].source, "home_applications");
  EXPECT_TRUE(written.ide_installations[0].bundled_runtime_id);
  EXPECT_TRUE(lists_own(written, "corretto-17.0.9"));
  EXPECT_TRUE(written.cache_status.cache_written);
  EXPECT_FALSE(written.cache_status.cache_hit);
  EXPECT_EQ(written.cache_status.cache_path, (dir_ / "deep" / "er" / "toolchains.json").string());
  // Both times count from the observation: the snapshot expires after 24 * 60 * 60 * 1000 =
  // 86,400,000 ms, and the next refresh is put at 30 seconds or later.
  EXPECT_EQ(written.cache_status.expires_at_unix_ms, written.observed_at_unix_ms + 86'400'000);
  EXPECT_EQ(written.cache_status.next_refresh_not_before_unix_ms, written.observed_at_unix_ms + 30'000);

  // The returned snapshot reports the write, but the copy on disk holds false for that flag, so it
  // is reset here before the texts are compared.
  auto stored = written;
  stored.cache_status.cache_written = false;
  EXPECT_EQ(testing::read_file(*request.cache_path), to_json_text(stored, true));
  for (const auto& entry : fs::directory_iterator(dir_ / "deep" / "er")) {
    EXPECT_EQ(entry.path().filename(), "toolchains.json");  // no temporary file left
  }

  // Reading back changes the mode to "cache" but keeps the time of the original scan, so a read
  // does not extend the life of the stored data.
  const auto cached = run(request_of(request.cache_path, true, false));
  EXPECT_TRUE(cached.cache_status.cache_hit);
  EXPECT_FALSE(cached.cache_status.cache_written);
  EXPECT_EQ(cached.mode, "cache");
  EXPECT_EQ(cached.observed_at_unix_ms, written.observed_at_unix_ms);
  EXPECT_EQ(cached.ide_installations, written.ide_installations);
  EXPECT_EQ(cached.runtime_candidates, written.runtime_candidates);
}

TEST_F(ToolchainDiscovery, CachePathAndWriteFlagAreBothNeededToWrite) {
  const fs::path path = dir_ / "never.json";
  // A path without the write flag is still reported in the status. The reverse case below, a flag
  // without a path, is not an error; the snapshot just says nothing was written.
  const auto unwritten = run(request_of(path, false, false));
  EXPECT_EQ(unwritten.cache_status.cache_path, path.string());
  EXPECT_FALSE(unwritten.cache_status.cache_written);
  EXPECT_FALSE(run(request_of(std::nullopt, false, true)).cache_status.cache_written);
  // --cache-only never scans and never writes.
  const auto only = run(request_of(path, true, true));
  EXPECT_TRUE(only.runtime_candidates.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ToolchainDiscovery, EmptyAnswersFromAnUnusableCache) {
  // Asking for the cache without naming one gives an empty answer, not an error. The expiry is
  // filled in all the same, while the unset path is left out of the JSON altogether rather than
  // written as null.
  const auto without_path = run(request_of(std::nullopt, true, false));
  EXPECT_EQ(without_path.mode, "cache");
  EXPECT_FALSE(without_path.cache_status.cache_hit);
  EXPECT_FALSE(without_path.cache_status.cache_path);
  EXPECT_TRUE(without_path.cache_status.expires_at_unix_ms);
  EXPECT_EQ(to_json_text(without_path.cache_status, false).find("cache_path"), std::string::npos);

  const fs::path path = dir_ / "cache.json";
  const std::uint64_t now = unix_time_millis();
  // All four are misses and not errors. The wrong-schema row carries the current time, so its age
  // cannot be what disqualifies it, and the last row is one byte longer than the size limit.
  const std::pair<std::string, std::string> unusable[] = {
      {"missing", ""},
      {"null", "null"},
      {"wrong schema", R"({"schema_version":"toolchain_discovery.v0","observed_at_unix_ms":)" + std::to_string(now) +
                           R"(,"platform":"macos","ide_installations":[],"runtime_candidates":[]})"},
      {"over the bound", std::string(kToolchainCacheMaxBytes + 1, ' ')},
  };
  for (const auto& [what, content] : unusable) {
    // Clears what the round before left behind; removing a file that does not exist is no error.
    fs::remove(path);
    if (what != "missing") testing::write_file(path, content);
    const auto empty = run(request_of(path, true, false));
    EXPECT_FALSE(empty.cache_status.cache_hit) << what;
    EXPECT_EQ(empty.cache_status.cache_path, path.string()) << what;
    EXPECT_EQ(empty.schema_version, "toolchain_discovery.v1") << what;
    EXPECT_TRUE(empty.ide_installations.empty() && empty.runtime_candidates.empty()) << what;
  }
  // Stale by one millisecond more than a day (with room for the time this test takes).
  cache_file(now - 86'400'000 - 1);
  // The variable now was read before the loop above, so at this point the file can only be older
  // than its nominal age.
  EXPECT_FALSE(run(request_of(path, true, false)).cache_status.cache_hit);
}

TEST_F(ToolchainDiscovery, CacheHitIsRestampedAndBounded) {
  const std::uint64_t now = unix_time_millis();
  // One minute short of a day old, which leaves the reads below 60 seconds before the file goes
  // stale. The 70 IDEs and 130 runtimes exceed the highest limits of 64 and 128.
  const fs::path path = cache_file(now - 86'400'000 + 60'000, 70, 130);
  const auto hit = run(request_of(path, true, false));
  EXPECT_TRUE(hit.cache_status.cache_hit);
  EXPECT_EQ(hit.platform, "linux-from-elsewhere");  // the file's value, unchecked
  EXPECT_EQ(hit.search_scope, "bounded_macos_applications_jvms_toolbox_and_app_owned_portable_toolchains");
  EXPECT_EQ(hit.safety, ToolchainDiscoverySafety{});
  EXPECT_TRUE(hit.scan_warnings.empty());
  EXPECT_TRUE(hit.warnings.empty());
  EXPECT_EQ(hit.ide_installations.size(), 64u);
  EXPECT_EQ(hit.runtime_candidates.size(), 64u);
  EXPECT_EQ(hit.cache_status.expires_at_unix_ms, hit.observed_at_unix_ms + 86'400'000);

  // Each row holds the requested bound, then the expected numbers of IDEs and runtimes. Zero is
  // raised to 1, 500 is held to 64 and 128, and 100 cuts the 130 runtimes to 100 while the IDEs
  // stop at 64.
  const std::pair<std::uint64_t, std::pair<std::size_t, std::size_t>> bounds[] = {
      {0, {1, 1}}, {500, {64, 128}}, {100, {64, 100}}};
  for (const auto& [bound, sizes] : bounds) {
    const auto cut = run(request_of(path, true, false, bound));
    EXPECT_EQ(cut.ide_installations.size(), sizes.first) << bound;
    EXPECT_EQ(cut.runtime_candidates.size(), sizes.second) << bound;
  }

  // A file from the future is a hit that expires more than a day ahead.
  cache_file(now + 3'600'000);
  const auto future = run(request_of(path, true, false));
  EXPECT_TRUE(future.cache_status.cache_hit);
  EXPECT_GT(*future.cache_status.expires_at_unix_ms, now + 86'400'000);
}

TEST_F(ToolchainDiscovery, FailuresOfReadingAndWriting) {
  const fs::path path = dir_ / "cache.json";
  // The byte 0xff cannot occur in UTF-8. Unlike the unusable contents above, which count as
  // misses, this is reported as an Io error.
  testing::write_file(path, "\"\xff\"");
  const auto latin = discover_toolchains(request_of(path, true, false));
  ASSERT_FALSE(latin);
  EXPECT_TRUE(latin.error().is<VelmoraError::Io>());

  fs::create_directories(dir_ / "a-directory");
  const auto directory = discover_toolchains(request_of(dir_ / "a-directory", true, false));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "io error: Is a directory (os error 21)");

  // A directory at the cache path is refused before anything is written.
  fs::create_directories(dir_ / "target.json" / "inside");
  const auto renamed = discover_toolchains(request_of(dir_ / "target.json", false, true));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(),
            "refusing to replace cache file `" + (dir_ / "target.json").string() + "`: it is not a regular file");

  // A regular file where the parent directory should be makes the write impossible, and the caller
  // gets that error instead of a snapshot with cache_written false.
  testing::write_file(dir_ / "file", "");
  const auto parent = discover_toolchains(request_of(dir_ / "file" / "cache.json", false, true));
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().is<VelmoraError::Io>());
}

}  // namespace
}  // namespace velmora::ide_runtime
