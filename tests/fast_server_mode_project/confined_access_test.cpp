/*
 * Tests reading below a fixed root without following symlinks. One group reads through directories
 * opened step by step, another checks project-relative paths by their spelling and then by file
 * metadata. The last test replaces directories and files between the steps, to show that a pinned
 * directory or a recorded identity no longer matches afterwards.
 */
#include "fast_server_mode_project/confined_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "confined_fs/stage_hook.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace confined_access_test {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_file_creating_parents;

// The canonical root keeps a symlink in the temporary path from causing refusals the tests don't
// intend.
struct Tree {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
};

// Keeps three results apart: a failure, a file that isn't there, and its bytes. An empty file
// gives "bytes: ", not "absent".
std::string outcome(const Result<std::optional<std::string>>& read) {
  if (!read) return "error: " + read.error().text();
  return *read ? "bytes: " + **read : "absent";
}

TEST(FastServerModeConfinedAccess, ReadsWithinTheBoundAndRefusesWhatIsNotAPlainFile) {
  const Tree tree;
  const fs::path file = tree.root / "dir/file.txt";
  write_file_creating_parents(file, "12345");
  // The bound is inclusive: five bytes fit a limit of 5, and a limit of 4 gives an error instead
  // of a shortened read.
  EXPECT_EQ(outcome(read_confined_path(tree.root, file, 5)), "bytes: 12345");
  EXPECT_EQ(outcome(read_confined_path(tree.root, file, 4)),
            "error: Fast Server Mode target exceeds its bounded size: `" + file.string() + "`");
  EXPECT_EQ(outcome(read_confined_path(tree.root, tree.root / "dir/missing", 5)), "absent");
  // Only a missing last component counts as absent; a missing parent is an error.
  EXPECT_EQ(outcome(read_confined_path(tree.root, tree.root / "nodir/missing", 5)),
            "error: io error: No such file or directory (os error 2)");

  // The link leads to a readable file inside the root and is refused all the same.
  fs::create_symlink(file, tree.root / "dir/link");
  EXPECT_EQ(outcome(read_confined_path(tree.root, tree.root / "dir/link", 5)),
            "error: Fast Server Mode path contains a symlink or non-directory component: `" +
                (tree.root / "dir/link").string() + "`");
  fs::create_directory(tree.root / "dir/sub");
  // A plain open of a FIFO for reading would wait for a writer, so this also shows that the read
  // doesn't hang.
  ASSERT_EQ(::mkfifo((tree.root / "dir/fifo").c_str(), 0600), 0);
  for (const char* name : {"dir/sub", "dir/fifo"}) {
    EXPECT_EQ(
        outcome(read_confined_path(tree.root, tree.root / name, 5)),
        "error: Fast Server Mode target is not a regular non-symlink file: `" + (tree.root / name).string() + "`");
  }
  // Here the link is in the middle of the path and the final file is plain.
  fs::create_directory_symlink(tree.root / "dir", tree.root / "dirlink");
  EXPECT_EQ(outcome(read_confined_path(tree.root, tree.root / "dirlink/file.txt", 5)),
            "error: Fast Server Mode path contains a symlink or non-directory component: `" +
                (tree.root / "dirlink/file.txt").string() + "`");
}

TEST(FastServerModeConfinedAccess, TargetsMustStayBelowAPlainRoot) {
  const Tree tree;
  write_file_creating_parents(tree.root / "a/b", "x");
  const auto refusal = [&](const fs::path& root, const fs::path& target) {
    auto opened = open_confined_target(root, target);
    return opened ? std::string("ok") : opened.error().text();
  };
  // The root itself is no target, since nothing remains once the root is taken off.
  EXPECT_EQ(refusal(tree.root, tree.root),
            "Fast Server Mode target has an unsafe relative path: `" + tree.root.string() + "`");
  // This path would lead to an existing file inside the root; the ".." is enough to refuse it.
  EXPECT_EQ(refusal(tree.root, tree.root / "a/../a/b"),
            "Fast Server Mode target has an unsafe relative path: `" + (tree.root / "a/../a/b").string() + "`");
  // A sibling of the root doesn't lie below it, whether or not it exists.
  EXPECT_EQ(refusal(tree.root / "a", tree.root / "other"),
            "Fast Server Mode target escaped its confinement root: `" + (tree.root / "other").string() + "`");
  // The root must be a real directory, so even a link to a good one is refused.
  fs::create_directory_symlink(tree.root / "a", tree.root / "alias");
  EXPECT_EQ(refusal(tree.root / "alias", tree.root / "alias/b"),
            "Fast Server Mode confinement root is not a regular directory: `" + (tree.root / "alias").string() + "`");
  EXPECT_EQ(refusal(tree.root / "a", tree.root / "a/b"), "ok");
  EXPECT_EQ(open_absolute_directory_nofollow("relative/dir").error().text(),
            "Fast Server Mode requires a normalized absolute directory: `relative/dir`");
}

TEST(FastServerModeConfinedAccess, ProjectPathsAreCheckedLexicallyAndByMetadata) {
  const Tree tree;
  write_file_creating_parents(tree.root / "modules/configuration/config/config.xml", "<config/>");
  EXPECT_EQ(outcome(read_optional_project_file(tree.root, "modules/configuration/config/config.xml")),
            "bytes: <config/>");
  EXPECT_EQ(outcome(read_optional_project_file(tree.root, "modules/configuration/config/absent.xml")), "absent");
  // Unlike read_confined_path(), this reader names the missing parent instead of passing on the
  // system error.
  EXPECT_EQ(outcome(read_optional_project_file(tree.root, "modules/missing/config.xml")),
            "error: Fast Server Mode path parent is missing: `" + (tree.root / "modules/missing").string() + "`");
  // Absolute, climbing and dot-prefixed spellings are refused by their form, and the message shows
  // the path as given.
  for (const char* unsafe : {"/etc/passwd", "modules/../x", "./modules"}) {
    EXPECT_EQ(outcome(read_optional_project_file(tree.root, unsafe)),
              std::string("error: unsafe Fast Server Mode relative path `") + unsafe + "`");
  }
  // A file in the middle of the path gets its own message, apart from the missing parent above.
  write_file(tree.root / "modules/plain", "x");
  EXPECT_EQ(outcome(read_optional_project_file(tree.root, "modules/plain/x")),
            "error: Fast Server Mode path parent is not a directory: `" + (tree.root / "modules/plain").string() + "`");
  // The link target is relative and sits right next to it, so the refusal is about the link and
  // not about escaping.
  fs::create_symlink("config.xml", tree.root / "modules/configuration/config/linked.xml");
  EXPECT_EQ(outcome(read_optional_project_file(tree.root, "modules/configuration/config/linked.xml")),
            "error: Fast Server Mode path contains a symlink: `" +
                (tree.root / "modules/configuration/config/linked.xml").string() + "`");
}

TEST(FastServerModeConfinedAccess, ChangesDuringTheReadAreNeverReturned) {
  const Tree tree;
  const fs::path file = tree.root / "dir/file.txt";
  write_file_creating_parents(file, "before");
  // The parent directory is replaced between the pinned walk and the second check.
  const auto pinned = open_confined_target(tree.root, file).value();
  // The pinned handle stays with the directory now called "old", while the path leads to a new
  // one. The names are the same as before, so only the identity of the directory can reveal the
  // swap.
  fs::rename(tree.root / "dir", tree.root / "old");
  write_file_creating_parents(file, "other");
  EXPECT_FALSE(confined_target_is_current(tree.root, file, pinned).value());
  // A file that appears between the failed open and the probe is reported, not read.
  const auto fresh = open_confined_target(tree.root, tree.root / "dir/late").value();
  EXPECT_EQ(require_confined_entry_identity(fresh, "late", EntryIdentity{}, tree.root / "dir/late").error().text(),
            "Fast Server Mode target disappeared while it was read: `" + (tree.root / "dir/late").string() + "`");
  // `fresh` stands for the parent directory and the entry name is passed separately, so it serves
  // for file.txt as well.
  const auto identity = open_confined_entry_metadata(fresh, "file.txt", file).value();
  ASSERT_TRUE(identity);
  // The untouched file has to pass first, or the refusal below would prove nothing.
  EXPECT_TRUE(require_confined_entry_identity(fresh, "file.txt", *identity, file));
  // The new text also has another length, 13 bytes instead of 5, so the change does not rest on
  // timestamps alone.
  write_file(file, "other, longer");
  EXPECT_EQ(require_confined_entry_identity(fresh, "file.txt", *identity, file).error().text(),
            "Fast Server Mode target identity changed while it was read: `" + file.string() + "`");
}

}  // namespace confined_access_test
}  // namespace velmora::fast_server_mode_project
