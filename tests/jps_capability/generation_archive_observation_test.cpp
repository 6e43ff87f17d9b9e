/*
 * Tests three checks on the archives and directories behind a JPS class path. An observation
 * remembers inspected archives, and a later fingerprint must either hash the same metadata or
 * report a change. Roots expected to be missing must be shown to be missing without a link on the
 * way. Builder entries are judged against fixed locations under the IDE and the project.
 */
#include "jps_capability/generation_archive_observation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "jps_launch/classpath_roots.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using generation_archive_observation::GenerationArchiveObservation;

// Sets the modification time to whole seconds since the epoch and leaves the access time alone
// through `UTIME_OMIT`. A failed assertion returns from this helper, not from the calling test.
void touch(const fs::path& path, long seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(HeadlessJpsArchiveObservation, RecordedArchivesAreProvedUnchangedAndFeedTheSameBytes) {
  testing::TempDir dir;
  const fs::path jar = dir / "lib.jar";
  testing::write_file(jar, "jar bytes");
  GenerationArchiveObservation observation;
  ASSERT_TRUE(observation.inspect(jar, "classpath archive"));
  // The path contains an extra `.` component, so the size of 1 below shows that records are keyed
  // by the normalized path.
  ASSERT_TRUE(observation.inspect(dir.path() / "." / "lib.jar", "classpath archive"));  // the same archive
  EXPECT_EQ(observation.size(), 1u);

  // One hasher is fed from the record, the other from the file as it is now. Equal digests mean
  // that using a record does not alter the fingerprint.
  FingerprintHasher recorded;
  FingerprintHasher live;
  ASSERT_TRUE(observation.fingerprint(recorded, jar, "classpath archive"));
  // Fingerprinting uses up the record, which is why the jar is inspected again before the change
  // is tested.
  EXPECT_FALSE(observation.records(jar));
  ASSERT_TRUE(fingerprint_path_metadata(live, jar, "classpath archive"));
  EXPECT_EQ(digest::to_hex(recorded.finish()), digest::to_hex(live.finish()));

  ASSERT_TRUE(observation.inspect(jar, "classpath archive"));
  // The bytes and size stay the same; a different modification time is enough to be refused.
  touch(jar, 5'000);
  FingerprintHasher hasher;
  const auto changed = observation.fingerprint(hasher, jar, "classpath archive");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            fmt::format("classpath archive `{}` changed while it was fingerprinted", jar.string()));
}

TEST(HeadlessJpsArchiveObservation, ArchivesBeyondTheBoundAreReturnedButNotRecorded) {
  testing::TempDir dir;
  GenerationArchiveObservation observation;
  // Creates `a0.jar` to `a1024.jar`, which is 1,025 files. The last one is over the bound of 1,024
  // records.
  for (int i = 0; i < 1'025; ++i) {
    const fs::path jar = dir / fmt::format("a{}.jar", i);
    testing::write_file(jar, "x");
    ASSERT_EQ(observation.inspect(jar, "classpath archive").value_or(""), jar);
  }
  EXPECT_EQ(observation.size(), 1'024u);
  EXPECT_FALSE(observation.records(dir / "a1024.jar"));
  FingerprintHasher hasher;
  // An archive without a record must still be fingerprinted successfully; the bound limits what is
  // remembered, not what can be hashed.
  EXPECT_TRUE(observation.fingerprint(hasher, dir / "a1024.jar", "classpath archive"));
}

TEST(HeadlessJpsClasspathRoots, AbsentRootsAreProvedAbsent) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  testing::write_file(dir / "file", "f");
  const std::string r = dir.path().string();
  // A dangling link counts as present because the link itself exists. With `linked/missing` the
  // nearest existing ancestor is the link; with `linked/sub/missing` it is a real directory that
  // resolves to `real/sub`, hence the other text. Below a regular file the lookup itself fails.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "real/missing/deeper", "ok"},
      {r + "/real/./missing", "classes root is not normalized"},
      {r + "/real/missing/", "classes root is not normalized"},
      {dir / "dangling", fmt::format("classes root `{}/dangling` is no longer absent", r)},
      {dir / "linked/missing",
       fmt::format("classes root `{}/linked/missing` has a non-directory or symbolic-link ancestor `{}/linked`", r, r)},
      {dir / "linked/sub/missing",
       fmt::format("classes root `{}/linked/sub/missing` changes identity through ancestor `{}/linked/sub`", r, r)},
      {dir / "file/missing", fmt::format("cannot inspect absent classes root `{}/file/missing`: ", r)},
  };
  for (const auto& c : cases) {
    const auto result = validate_absent_generation_classpath_root(c.path, "classes root");
    const std::string text = result ? "ok" : result.error().text();
    // Compares the beginning only, since the last row ends with a system error message.
    EXPECT_TRUE(text.starts_with(c.error)) << c.path << ": " << text;
  }
}

TEST(HeadlessJpsClasspathRoots, BuilderEntriesStayInTheTestedRoots) {
  // The test creates none of these paths, so the entries are judged by their text.
  const fs::path ide = "/ide/Contents";
  const fs::path project = "/work/project";
  for (const char* good :
       {"/ide/Contents/lib/a.jar", "/ide/Contents/plugins/java/lib/b.jar",
        "/ide/Contents/plugins/gradle/lib/deep/c.jar", "/work/project/studio/plugins/ij-gosu/lib/g.jar"}) {
    EXPECT_TRUE(validate_builder_classpath_entry(good, ide, project)) << good;
  }
  EXPECT_EQ(validate_builder_classpath_entry("/ide/Contents/lib/A.JAR", ide, project).error().text(),
            "JPS builder classpath contains a non-JAR entry");
  // Depth matters in the first row: a subdirectory is refused under the IDE `lib`, although the
  // gradle plugin's `lib` may have one. The second row lacks a plugin name, and the third names a
  // plugin that is not among the tested ones.
  for (const char* bad : {"/ide/Contents/lib/sub/a.jar", "/ide/Contents/plugins/lib/x.jar",
                          "/work/project/studio/plugins/other/lib/o.jar", "/elsewhere/lib/a.jar"}) {
    EXPECT_EQ(validate_builder_classpath_entry(bad, ide, project).error().text(),
              fmt::format("JPS builder classpath entry `{}` escapes the tested IDE/plugin roots", bad));
  }
}

}  // namespace
}  // namespace velmora::headless_jps
