// Removing a profile tree from a folder other users share: only our own entries go, links are
// removed and never followed, and nothing on another mount is touched.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/owned_tree_removal.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Giving entries to this user takes the right to change ownership, so the tests that do it stop at
// their chown assertion when run without that privilege.
constexpr uid_t kNobody = 65534;

TEST(OwnedTreeRemoval, RemovesOurTreeAndLinksButNeverWhatTheyPointAt) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  writeFile(outside / "keep.txt", "keep");
  const fs::path tree = dir.path() / "shared" / "profile";
  writeFile(tree / "a" / "b" / "c.txt", "x");
  // One link sits below the top level and one directly in the tree, one to a folder and one to a
  // file; following either would endanger keep.txt.
  fs::create_directory_symlink(outside, tree / "a" / "link-to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");

  const auto removal = removeOwnedTree(dir.path() / "shared", "profile");
  EXPECT_TRUE(removal.removed);
  EXPECT_EQ(removal.leftOut, 0u);
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testing::readFile(outside / "keep.txt"), "keep");
}

TEST(OwnedTreeRemoval, LeavesAnotherUsersEntriesAndWhatHoldsThem) {
  TempDir dir;
  const fs::path tree = dir.path() / "profile";
  writeFile(tree / "mine.txt", "x");
  writeFile(tree / "theirs" / "inside.txt", "y");
  writeFile(tree / "sub" / "their-file.txt", "z");
  ASSERT_EQ(::chown((tree / "theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((tree / "sub" / "their-file.txt").c_str(), kNobody, kNobody), 0);

  const auto removal = removeOwnedTree(dir.path(), "profile");
  EXPECT_FALSE(removal.removed);
  // The count is of refused entries, not of everything that stays: "theirs" is one and
  // "their-file.txt" the other. "inside.txt" remains with its folder, and "sub" and "profile"
  // remain because they are not empty, yet none of these adds to it.
  EXPECT_EQ(removal.leftOut, 2u);
  EXPECT_FALSE(fs::exists(tree / "mine.txt"));
  EXPECT_TRUE(fs::exists(tree / "theirs" / "inside.txt"));
  EXPECT_TRUE(fs::exists(tree / "sub" / "their-file.txt"));
}

TEST(OwnedTreeRemoval, RefusesNamesThatAreNoTreeOfOurs) {
  TempDir dir;
  writeFile(dir.path() / "target" / "keep.txt", "keep");
  writeFile(dir.path() / "plain-file", "keep");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "planted");
  writeFile(dir.path() / "foreign" / "keep.txt", "keep");
  ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), kNobody, kNobody), 0);
  // In turn: a link to a folder, a file, another user's folder, names that resolve to the parent
  // or to the shared folder itself, and a name that does not exist.
  for (const std::string name : {"planted", "plain-file", "foreign", "..", ".", "", "target/..", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(removeOwnedTree(dir.path(), name).removed);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "plain-file"));
  EXPECT_TRUE(fs::exists(dir.path() / "foreign" / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "planted"));
}

// A file system mounted inside the tree, and a folder from elsewhere on the same file system bound
// into it (one device, another mount), keep their files; in a mount namespace of the child's own.
TEST(OwnedTreeRemoval, NeverCrossesAMount) {
  TempDir dir;
  const fs::path tree = dir.path() / "profile";
  writeFile(tree / "mine.txt", "x");
  writeFile(dir.path() / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(tree / "mounted");
  fs::create_directories(tree / "bound");
  // The child leaves through _exit, so it never runs the TempDir destructor on the folder the
  // parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Mounts are made private first; otherwise, where "/" is shared, the two mounts below would
    // propagate back to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tree / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount((dir.path() / "elsewhere").c_str(), (tree / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    // Written after mounting, this file lives in the tmpfs that only the child sees, so the child
    // must do the checking.
    writeFile(tree / "mounted" / "keep.txt", "keep");
    const auto removal = removeOwnedTree(dir.path(), "profile");
    const bool kept = fs::exists(tree / "mounted" / "keep.txt") && fs::exists(dir.path() / "elsewhere" / "keep.txt") &&
                      !fs::exists(tree / "mine.txt");
    ::_exit(!removal.removed && removal.leftOut == 2 && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 means the removal's outcome was wrong.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no mount namespace here";
}

}  // namespace
}  // namespace velmora::mac
