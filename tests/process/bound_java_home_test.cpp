/*
 * Binds Java homes and checks which are accepted, what path they launch from and how later changes
 * are noticed. A bound home holds descriptors, so it can follow a directory that moves, while
 * prepare_launch_path and verify_child_java_tree also notice when a name inside the home leads to
 * a different file than at bind time. java_home builds small homes for the tests, but the first
 * test needs a JDK installed at kJdk. Refusals are compared as whole texts through outcome_text.
 */
#include "process/bound_java_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;
using velmora::testing::outcome_text;
using velmora::testing::TempDir;
using velmora::testing::write_file;

constexpr const char* kJdk = "/usr/lib/jvm/java-17-openjdk-amd64";

// A Java home of our own: home/bin/java, modes as given.
fs::path java_home(const fs::path& at, unsigned bin_mode = 0755, unsigned java_mode = 0755) {
  fs::create_directories(at / "bin");
  // The modes are set again by chmod afterwards because the umask can strip bits at creation:
  // under 022, a requested 0775 would end up as 0755 and the unsafe case would vanish.
  write_file(at / "bin/java", "#!/bin/sh\n", java_mode);
  ::chmod((at / "bin/java").c_str(), java_mode);
  ::chmod((at / "bin").c_str(), bin_mode);
  ::chmod(at.c_str(), 0755);
  return at;
}

std::string changed(const fs::path& path) {
  return fmt::format("Web Resources Java home `{}` changed after its runtime descriptors were bound", path.native());
}

TEST(BoundJavaHome, ARootOwnedJdkBindsThroughALinkAndLaunchesFromItsRealPath) {
  TempDir tmp;
  fs::create_directory_symlink(kJdk, tmp / "jdk");
  auto home = BoundJavaHome::bind(tmp / "jdk");
  ASSERT_TRUE(home) << home.error().text();
  // path() keeps the link as the caller gave it, while the launch path below is the real directory
  // behind it.
  EXPECT_EQ(home->path(), tmp / "jdk");
  auto launch = home->prepare_launch_path();
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->path, fs::path(kJdk));
  // text carries its own terminating NUL, so its data can be used directly as a C string.
  EXPECT_EQ(std::string(launch->text.data()), kJdk);
  EXPECT_EQ(launch->text.back(), '\0');
  auto copy = home->duplicate();
  ASSERT_TRUE(copy);
  // The copy has a descriptor of its own, clear of the standard streams 0 to 2.
  EXPECT_GE(copy->root_descriptor(), 3);
  EXPECT_NE(copy->root_descriptor(), home->root_descriptor());
  // The result is an errno value, with 0 for a tree that matches both identities.
  EXPECT_EQ(verify_child_java_tree(copy->root_descriptor(), copy->bin_identity(), copy->java_identity()), 0);
}

TEST(BoundJavaHome, UnsafeHomesAreRefused) {
  TempDir tmp;
  const auto linked = java_home(tmp / "linked");
  // Only bin/java becomes a link here. The home itself may be reached through one, as the test
  // above shows, but this last part may not, even when it points into a JDK.
  fs::remove(linked / "bin/java");
  fs::create_symlink(fs::path(kJdk) / "bin/java", linked / "bin/java");
  struct Case {
    fs::path home;
    std::string expected;
  };
  // The homes are built while the array is initialised. Of the two made in place, one has group
  // write on bin (0775) and the other a java without any execute bit (0644).
  const Case cases[] = {
      {tmp / "missing", fmt::format("Web Resources Java home `{}` cannot be resolved: No such file or directory (os "
                                    "error 2)",
                                    (tmp / "missing").native())},
      {linked, fmt::format("Web Resources Java home `{}` has no safely bindable `bin/java`: Too many levels of symbolic "
                           "links (os error 40)",
                           linked.native())},
      {java_home(tmp / "open-bin", 0775),
       fmt::format("Web Resources Java bin directory for `{}` must be a real directory that is not group/other writable",
                   (tmp / "open-bin").native())},
      {java_home(tmp / "plain-java", 0755, 0644),
       fmt::format("Web Resources Java home `{}` must contain a regular executable `bin/java` that is not group/other "
                   "writable",
                   (tmp / "plain-java").native())},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(BoundJavaHome::bind(c.home)), c.expected) << c.home;
  ::chmod((tmp / "open-bin").c_str(), 0777);
  // bin is still group-writable, so getting the message about the home shows that the home is
  // judged before its bin directory.
  EXPECT_EQ(outcome_text(BoundJavaHome::bind(tmp / "open-bin")),
            fmt::format("Web Resources Java home for `{}` must be a real directory that is not group/other writable",
                        (tmp / "open-bin").native()));
}

TEST(BoundJavaHome, AReplacedJavaIsCaughtByPathAndAMovedHomeLaunchesFromWhereItIs) {
  TempDir tmp;
  const auto path = java_home(tmp / "home");
  auto home = BoundJavaHome::bind(path);
  ASSERT_TRUE(home) << home.error().text();
  // The replacement has the same content and mode but is another file. The descriptors still refer
  // to what was bound, so their own check passes, while the launch path check looks the name up
  // again and meets the newcomer.
  fs::remove(path / "bin/java");
  write_file(path / "bin/java", "#!/bin/sh\n", 0755);
  EXPECT_EQ(outcome_text(home->revalidate_descriptors()), "ok");
  EXPECT_EQ(outcome_text(home->prepare_launch_path()), changed(path));
  auto copy = home->duplicate();
  ASSERT_TRUE(copy);
  // The copy keeps the identities taken at bind time, and the java now found below its root no
  // longer matches them.
  EXPECT_EQ(verify_child_java_tree(copy->root_descriptor(), copy->bin_identity(), copy->java_identity()), ESTALE);

  const auto moving = java_home(tmp / "moving");
  auto moved = BoundJavaHome::bind(moving);
  ASSERT_TRUE(moved) << moved.error().text();
  // A rename leaves the directory's inode as it was, so the held descriptor stays valid and the
  // launch path is the new location.
  fs::rename(moving, tmp / "elsewhere");
  java_home(moving);  // an identical copy at the old path is never used
  auto launch = moved->prepare_launch_path();
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->path, tmp / "elsewhere");
}

}  // namespace
}  // namespace velmora::process
