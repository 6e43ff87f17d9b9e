/*
 * Tests two checks on paths and an open call built around them. The first looks only at the text
 * of a path, the second asks the file system whether any component is a link. A path that is not
 * plain fails the second check too, even if it leads to an existing file.
 */
#include "jps_state/link_free_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps::link_free_path {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsLinkFreePath, PlainAbsolutePathsHaveNoEmptyDotOrDotDotComponent) {
  // Dots are fine as part of a longer name; only a component that is exactly "." or ".." counts.
  for (const char* plain : {"/a", "/a/b", "/a/.b", "/a/..b", "/a/b.", "/.a", "/a/b c"}) {
    EXPECT_TRUE(is_plain_absolute(plain)) << plain;
  }
  // The root has no component at all, and a trailing slash leaves an empty one, so both are
  // refused.
  for (const char* other : {"", "/", "a/b", "//a", "/a//b", "/a/", "/.", "/..", "/a/.", "/a/..", "/a/./b", "/a/../b"}) {
    EXPECT_FALSE(is_plain_absolute(other)) << other;
  }
}

TEST(HeadlessJpsLinkFreePath, OnlyALinkFreeExistingPathIsItsOwnCanonicalForm) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "real");
  testing::write_file(root / "real/a.jar", "x");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real/a.jar", root / "link.jar");
  EXPECT_TRUE(is_own_canonical_form(root / "real/a.jar"));
  EXPECT_TRUE(is_own_canonical_form(root / "real"));
  EXPECT_FALSE(is_own_canonical_form(root / "linked/a.jar"));  // a linked directory
  EXPECT_FALSE(is_own_canonical_form(root / "link.jar"));      // a final link
  EXPECT_FALSE(is_own_canonical_form(root / "real/absent"));
  EXPECT_FALSE(is_own_canonical_form(root / "real/./a.jar"));  // not plain: left to the full resolution
  EXPECT_TRUE(open(root / "real/a.jar", O_RDONLY | O_NOFOLLOW));
  // O_NOFOLLOW makes the open fail when the last component is a link.
  EXPECT_FALSE(open(root / "link.jar", O_RDONLY | O_NOFOLLOW));
}

}  // namespace
}  // namespace velmora::headless_jps::link_free_path
