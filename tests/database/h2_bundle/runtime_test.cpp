/*
 * Finds, inspects and rechecks an H2 JAR and a java executable, using real files in a temporary
 * directory. Inspection yields a file's bytes and identity; resolving picks both files and keeps
 * their identities; the later calls compare those identities with what is on disk. The fixture's
 * helpers reduce results to strings so that tests can compare paths and error texts directly.
 * Environment variables and the current directory belong to the whole process, so tests that
 * depend on them set them first.
 */
#include "database/h2_bundle/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database::h2_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_file_creating_parents;

// A project with an H2 JAR in admin/lib and an executable standing in for java beside it.
class H2Runtime : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration and each path builds on an earlier one, so
  // this order must stay.
  TempDir dir;
  // Made canonical because the temporary directory may itself be reached through a link, and the
  // tests compare these paths with canonical results.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "project";
  fs::path jar = root / "admin/lib/h2-2.1.214.jar";
  // Lies outside root on purpose: the confinement checks need an otherwise acceptable file that is
  // not in the project.
  fs::path java = base / "jdk/bin/java";

  void SetUp() override {
    write_file_creating_parents(jar, "PK jar bytes");
    write_file_creating_parents(java, "#!/bin/sh\n", 0755);
  }
  std::string inspected(const fs::path& path, bool executable, std::optional<fs::path> confinement = std::nullopt) {
    auto observed = inspect_runtime_file(path, executable, confinement, "H2 Java executable");
    return observed ? "ok" : observed.error().text();
  }
  // Without java_path the search uses JAVA_HOME and PATH; without jar_path it looks in the
  // project's admin/lib. Success gives both canonical paths with a blank between them.
  std::string resolved(std::optional<fs::path> java_path = std::nullopt,
                       std::optional<fs::path> jar_path = std::nullopt) {
    auto runtime = resolve_h2_runtime(root, java_path, jar_path);
    if (!runtime) return runtime.error().text();
    return runtime->java.canonical_path.string() + " " + runtime->h2_jar.canonical_path.string();
  }
};

TEST_F(H2Runtime, InspectionRecordsTheFile) {
  auto observed = inspect_runtime_file(jar, false, root, "project H2 JAR");
  ASSERT_TRUE(observed) << observed.error().text();
  struct stat st {};
  // The expected metadata is read here independently of the code under test.
  ASSERT_EQ(::lstat(jar.c_str(), &st), 0);
  EXPECT_EQ(observed->bytes, "PK jar bytes");
  EXPECT_EQ(observed->identity.canonical_path, jar);
  EXPECT_EQ(observed->identity.sha256_hex, digest::sha256_hex("PK jar bytes"));
  EXPECT_EQ(observed->identity.size_bytes, 12u);
  // Seconds are widened to 64 bits before the multiplication, so 2 s and 5 ns give 2000000005.
  EXPECT_EQ(observed->identity.modified_unix_nanos,
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + st.st_mtim.tv_nsec);
  EXPECT_EQ(observed->identity.inode, st.st_ino);
  EXPECT_EQ(observed->identity.link_count, 1u);
  EXPECT_EQ(observed->identity.mode, st.st_mode);
  EXPECT_TRUE(same_runtime_metadata(st, st));
}

// Each case differs from an accepted file in one respect: 0775 adds just the group write bit to
// 0755, and c2 raises the link count of c to 2. The make functions run inside the loop, right
// before the inspection, and use separate names so that no case disturbs another.
TEST_F(H2Runtime, UnstableFilesAreRefused) {
  const std::string unstable = "H2 Java executable is not a stable single-link regular file";
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"executable", [&] { return java; }, "ok"},
      {"mode 0644",
       [&] {
         write_file(base / "a", "x", 0644);
         return base / "a";
       },
       unstable},
      {"group-writable",
       [&] {
         write_file(base / "b", "x", 0775);
         return base / "b";
       },
       unstable},
      {"second hard link",
       [&] {
         write_file(base / "c", "x", 0755);
         fs::create_hard_link(base / "c", base / "c2");
         return base / "c";
       },
       unstable},
      {"empty",
       [&] {
         write_file(base / "d", "", 0755);
         return base / "d";
       },
       unstable},
      {"directory", [&] { return base / "jdk"; }, unstable},
      {"link",
       [&] {
         fs::create_symlink(java, base / "e");
         return base / "e";
       },
       "H2 Java executable must not be a symlink"},
      {"dot-dot", [&] { return base / "jdk/../jdk/bin/java"; }, "H2 Java executable path is invalid"},
      {"empty path", [&] { return fs::path(); }, "H2 Java executable path is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(inspected(c.make(), true), c.result) << c.name;
  // Comparing from position 0 tests the prefix alone, as the rest of the message comes from the
  // system.
  EXPECT_EQ(inspected(base / "missing", true).rfind("io error: ", 0), 0u);
  // A relative path is taken against the current directory.
  ASSERT_EQ(::chdir(base.c_str()), 0);
  EXPECT_EQ(inspected("jdk/bin/java", true), "ok");
  // Outside the confinement root, also through a directory link inside it.
  EXPECT_EQ(inspected(java, true, root), "H2 Java executable must remain inside the selected project");
  // The path root/jdk/bin/java begins with root as text but resolves to base/jdk/bin/java. Its
  // last component is a regular file, so the refusal comes from the confinement and not from the
  // symlink rule.
  fs::create_directory_symlink(base / "jdk", root / "jdk");
  EXPECT_EQ(inspected(root / "jdk/bin/java", true, root), "H2 Java executable must remain inside the selected project");
}

TEST_F(H2Runtime, ProjectJarDiscovery) {
  EXPECT_EQ(resolved(java), java.string() + " " + jar.string());
  // Near misses that must not count as candidates: one lacks the .jar ending, the other has more
  // text after it.
  write_file(root / "admin/lib/h2-tools.txt", "x");
  write_file(root / "admin/lib/h2.jar.bak", "x");
  EXPECT_EQ(resolved(java), java.string() + " " + jar.string());
  // Upper case and a missing version do not exclude a JAR, so there are now two candidates and the
  // search reports this instead of choosing.
  write_file(root / "admin/lib/H2.JAR", "PK");
  EXPECT_EQ(resolved(java), "multiple project H2 JARs were found; select the exact H2 JAR");
  // Named explicitly, one of several is taken; outside the project it is refused.
  EXPECT_EQ(resolved(java, jar), java.string() + " " + jar.string());
  write_file(base / "h2.jar", "PK");
  EXPECT_EQ(resolved(java, base / "h2.jar"), "project H2 JAR must remain inside the selected project");

  // Back to one candidate, which is then replaced by a link to the same JAR. Discovery passes over
  // links, so it finds nothing.
  fs::remove(root / "admin/lib/H2.JAR");
  fs::rename(jar, base / "h2-2.1.214.jar");
  fs::create_symlink(base / "h2-2.1.214.jar", jar);
  EXPECT_EQ(resolved(java), "a project-local admin/lib/h2-*.jar was not found");
  // A missing folder is an I/O error, unlike a folder without a suitable JAR.
  fs::remove_all(root / "admin");
  EXPECT_EQ(resolved(java).rfind("io error: ", 0), 0u);
}

// JAVA_HOME and PATH find a java through links (as a system's java is found), canonicalised; a
// given java that is a link is refused.
TEST_F(H2Runtime, JavaDiscovery) {
  // Builds a chain of two links, path/bin/java to home/bin/java to the real file, so the expected
  // result shows that it is followed to its end.
  fs::create_directories(base / "home/bin");
  fs::create_symlink(java, base / "home/bin/java");
  fs::create_directories(base / "path/bin");
  fs::create_symlink(base / "home/bin/java", base / "path/bin/java");
  const std::string jar_text = " " + jar.string();
  {
    ScopedEnv home("JAVA_HOME", (base / "home").c_str());
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(resolved(), java.string() + jar_text);
    // The link that was just accepted through JAVA_HOME is refused when it is named explicitly.
    EXPECT_EQ(resolved(base / "home/bin/java"), "H2 Java executable must not be a symlink");
  }
  // Stays in force to the end of the test, so that the remaining blocks depend on PATH alone.
  ScopedEnv no_home("JAVA_HOME", nullptr);
  {
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(resolved(), "H2 Java executable was not supplied and PATH is unavailable");
  }
  {
    // The relative entry (a java there) is passed over.
    ASSERT_EQ(::chdir(base.c_str()), 0);
    ScopedEnv path("PATH", ("jdk/bin:" + (base / "none").string() + ":" + (base / "path/bin").string()).c_str());
    EXPECT_EQ(resolved(), java.string() + jar_text);
  }
  {
    // A PATH that is set but leads to no java gets a different message from an absent PATH.
    ScopedEnv path("PATH", (base / "none").c_str());
    EXPECT_EQ(resolved(), "H2 Java executable was not found; select a project JDK");
  }
}

TEST_F(H2Runtime, ChangesAfterBindingAreSeen) {
  auto runtime = resolve_h2_runtime(root, java, std::nullopt);
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_TRUE(revalidate_h2_runtime(*runtime));
  auto bytes = read_h2_runtime_file(runtime->h2_jar, false, "project H2 JAR");
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "PK jar bytes");

  // The same bytes written again: its times moved.
  usleep(20'000);
  // The pause of 20 ms before this write lets the file's timestamp move even where the file
  // system's clock is coarse. Equal content is not enough to keep the identity.
  write_file(jar, "PK jar bytes");
  EXPECT_EQ(revalidate_h2_runtime(*runtime).error().text(), "H2 Java or JAR identity changed after validation");
  EXPECT_EQ(read_h2_runtime_file(runtime->h2_jar, false, "project H2 JAR").error().text(),
            "project H2 JAR changed after approval");
  // The JAR still differs at this point, yet the missing java is what gets reported, as an I/O
  // error.
  fs::remove(java);
  EXPECT_EQ(revalidate_h2_runtime(*runtime).error().text().rfind("io error: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::database::h2_bundle
