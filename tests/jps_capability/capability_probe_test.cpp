/*
 * Covers the capability probe from the placing of its source file to a complete run on a fake IDE.
 * The first test goes through resolve and needs a JDK at the fixed path as well as the jar tool;
 * the others call ensure_probe_source or bootstrap_classpath directly. The source lives in an
 * owner-only folder under the cache and is guarded by a lock file in the cache itself. Each test
 * has its own temporary folder, but calls within a test share its cache, so later steps build on
 * what earlier ones left there.
 */
#include "jps_capability/capability_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "jps_capability/dynamic_capability.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;

const fs::path kJava = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a stray one fails the comparison, and a missing path gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Rebuilds the folder name from the first 32 characters of the source identity. It has to stay in
// step with the name the code under test creates.
fs::path probe_directory(const fs::path& cache) {
  return cache / fmt::format("capability-probe-{}", probe_source_identity().substr(0, 32));
}

TEST(HeadlessJpsCapabilityProbeRealJvm, AFreshProbeOfTheFakeIdeGivesTheCheckedCapability) {
  testing::FakeIdeCopy copy;
  const fs::path cache = copy.dir / "state/controller-cache";
  const auto identity = read_product_identity(copy.ide);
  ASSERT_TRUE(identity);
  const auto capability = resolve(copy.ide, copy.plugins, copy.config, kJava, cache, *identity);
  ASSERT_TRUE(capability) << capability.error().text();
  // The order is part of the check: builder libraries first, then the JARs of the two installed
  // plugins, then the one contributed by the bundled Java plugin.
  std::vector<fs::path> expected = testing::fake_ide_builder_libraries(copy.ide);
  for (const fs::path& entry :
       {copy.plugins / "ij-gosu/lib/jps-gosu.jar", copy.plugins / "ij-studio/lib/jps-studio.jar",
        copy.ide / "plugins/java/lib/java-compile-server.jar"}) {
    expected.push_back(entry);
  }
  EXPECT_EQ(capability->classpath, expected);
  EXPECT_EQ(capability->reflection_opens.size(), 4u);
  EXPECT_EQ(capability->capability_fingerprint, capability->witness.digest);
  EXPECT_EQ(mode_of(probe_directory(cache)), 0700u);
  EXPECT_EQ(mode_of(probe_directory(cache) / std::string(PROBE_SOURCE_FILE_NAME)), 0600u);
  EXPECT_EQ(testing::read_file(probe_directory(cache) / std::string(PROBE_SOURCE_FILE_NAME)), probe_source());

  // A provider JAR declaring another IDE is refused after the run.
  fs::path other_sdk = copy.dir / "other.mf";
  // The final newline matters, because a last manifest line without one may not be parsed.
  testing::write_file(other_sdk, "Build-SDK: IC-2023.1\n");
  const std::string rejar =
      fmt::format("cd '{}' && jar --update --file ij-gosu/lib/jps-gosu.jar --manifest '{}' 2>/dev/null",
                  copy.plugins.string(), other_sdk.string());
  ASSERT_EQ(std::system(rejar.c_str()), 0);
  // The cache is the one filled by the first call, so this also shows that earlier results do not
  // hide a changed JAR.
  const auto refused = resolve(copy.ide, copy.plugins, copy.config, kJava, cache, *identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Zedorizid provider JAR `{}` targets Build-SDK `IC-2023.1`, expected `IC-2024.3.6`",
                        (copy.plugins / "ij-gosu/lib/jps-gosu.jar").string()));
}

TEST(HeadlessJpsCapabilityProbe, TheProbeSourceIsPlacedOnceAndVerifiedAfterwards) {
  testing::TempDir dir;
  const fs::path cache = dir / "controller-cache";
  const auto placed = ensure_probe_source(cache);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, probe_directory(cache) / std::string(PROBE_SOURCE_FILE_NAME));
  // Leaves the access time alone and sets the modification time to 1000 seconds after the epoch.
  // Writing the file again would replace that value with the current time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, placed->c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_probe_source(cache));
  struct stat status {};
  ASSERT_EQ(::stat(placed->c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1'000);  // reused, not rewritten

  // A leftover temporary of a writer that is gone is removed under the lock.
  const fs::path leftover =
      probe_directory(cache) / (".VelmoraJpsCapabilityProbe.java.999999999." + std::string(64, 'f') + ".tmp");
  testing::write_file(leftover, "partial", 0600);
  // The source is already in place here, so the cleanup also happens when nothing has to be
  // written.
  ASSERT_TRUE(ensure_probe_source(cache));
  EXPECT_FALSE(fs::exists(leftover));

  std::string changed = std::string(probe_source());
  // Picks a letter that differs from the present one, whichever it is. The length stays the same,
  // so only a comparison of the content can notice the change.
  changed[0] = changed[0] == 'i' ? 'j' : 'i';
  testing::write_file(*placed, changed, 0600);
  EXPECT_EQ(ensure_probe_source(cache).error().text(), "cached capability probe source does not match this binary");
  ::chmod(placed->c_str(), 0644);
  // The content is still the altered one, yet the mode is what gets reported, so the file's mode
  // is checked before its bytes.
  EXPECT_TRUE(ensure_probe_source(cache).error().text().ends_with(
      "must be one owner-only mode 600 regular non-symlink file with stable identity"));
  // Without this removal the next call would fail on the altered file before it could show that
  // the folder is repaired.
  fs::remove(*placed);
  // The user's own folder left wider is narrowed again; one holding another user's entry is refused.
  ::chmod(probe_directory(cache).c_str(), 0755);
  ASSERT_TRUE(ensure_probe_source(cache));
  EXPECT_EQ(fs::status(probe_directory(cache)).permissions(), fs::perms::owner_all);
  testing::write_file(probe_directory(cache) / "planted", "", 0644);
  // Giving a file to another user needs privileges, so this test has to run as root or with an
  // equivalent capability.
  ASSERT_EQ(::chown((probe_directory(cache) / "planted").c_str(), 65534, 65534), 0);
  ::chmod(probe_directory(cache).c_str(), 0755);
  EXPECT_TRUE(ensure_probe_source(cache).error().text().find("is not a private owner-only mode 0700 directory") !=
              std::string::npos);
}

TEST(HeadlessJpsCapabilityProbe, AHeldProbeLockIsWaitedForUntilItsDeadline) {
  testing::TempDir dir;
  const fs::path cache = dir / "controller-cache";
  ASSERT_TRUE(ensure_probe_source(cache));
  const fs::path lock_path = cache / std::string(PROBE_LOCK_FILE_NAME);
  // Opened without O_CREAT, so the earlier call must have made the lock file. An flock belongs to
  // the open file description, which is why this descriptor blocks a separate open in the same
  // process.
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = ensure_probe_source(cache, std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(
      timed_out.error().text(),
      fmt::format("cannot lock `{}`: timed out after 300 ms waiting for an exclusive file lock", lock_path.string()));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(held, LOCK_UN);
  });
  // The lock is freed after about 100 ms, well inside the 5 seconds, so the waiting call has to
  // notice the release and go on.
  EXPECT_TRUE(ensure_probe_source(cache, std::chrono::seconds(5)));
  // The thread must be finished before the descriptor is closed, or its unlock could act on a
  // closed or reused number.
  release.join();
  ::close(held);
}

TEST(HeadlessJpsCapabilityProbe, TheBootstrapClasspathPutsJpsBuildersFirstAndRefusesLinkedJars) {
  testing::FakeIdeCopy copy;
  const auto classpath = bootstrap_classpath(copy.ide);
  ASSERT_TRUE(classpath) << classpath.error().text();
  EXPECT_EQ(classpath->front(), copy.ide / "plugins/java/lib/jps-builders.jar");
  // jps-builders, the nine JARs of lib/ and the Java plugin's other three
  EXPECT_EQ(classpath->size(), 13u);
  // Added only after the plain listing has succeeded. The link points into the same `lib` folder,
  // so it is refused for being a link and not for leading elsewhere.
  fs::create_symlink(copy.ide / "lib/util.jar", copy.ide / "lib/linked.jar");
  EXPECT_EQ(
      bootstrap_classpath(copy.ide).error().text(),
      fmt::format("probe bootstrap JAR `{}` is not a bounded regular JAR", (copy.ide / "lib/linked.jar").string()));
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
