/*
 * Exercises a compare-and-swap on files: the caller passes the bytes it expects to find and the
 * bytes it wants, with nullopt standing for "no file" on either side. A mismatch at the start
 * leaves the file alone, while a change that slips in later is provoked through the stage hook and
 * must survive too. The tests also count directory entries to catch leftover temporaries.
 */
#include "fast_server_mode_project/atomic_replace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "confined_fs/stage_hook.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace atomic_replace_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_creating_parents;

constexpr std::string_view kPurpose = "updating a Fast Server Mode project file";

// The members depend on each other in declaration order: root needs tmp, and file needs root. The
// root is made canonical so that a symlink in the temporary path doesn't get in the way.
struct Tree {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path file = root / "config/config.xml";

  Tree() { fs::create_directories(root / "config"); }
  // Counts everything in the directory, so a stray temporary raises the number.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "config"), {}));
  }
};

// Runs `action` once when the commit is about to start.
struct BeforeCommit {
  explicit BeforeCommit(std::function<void()> action) {
    // The flag lives inside the closure, hence `mutable`. It is set before the action runs, so an
    // action that reached this stage again would not repeat.
    confined_fs::set_stage_hook([action, done = false](std::string_view stage, std::string_view) mutable {
      if (stage == "before the Fast Server Mode commit" && !done) {
        done = true;
        action();
      }
    });
  }
  // Clears the hook, so the competitor acts only inside its scope.
  ~BeforeCommit() { confined_fs::set_stage_hook({}); }
};

std::string outcome(const Status& status) { return status ? "ok" : status.error().text(); }

TEST(FastServerModeAtomicReplace, CreatesReplacesAndRemovesOnlyFromTheExpectedState) {
  const Tree tree;
  // Expecting nullopt means the file must not exist yet.
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, std::nullopt, "one", false, kPurpose)), "ok");
  EXPECT_EQ(read_file(tree.file), "one");
  ::chmod(tree.file.c_str(), 0640);
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, "one", "two", false, kPurpose)), "ok");
  EXPECT_EQ(read_file(tree.file), "two");
  struct stat st {};
  ASSERT_EQ(::stat(tree.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);  // a replaced project file keeps its permission bits

  // The file holds "two" by now, so the stale expectation "one" is caught up front and the message
  // says "changed before".
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, "one", "three", false, kPurpose)),
            "`" + tree.file.string() + "` changed before " + std::string(kPurpose) + "; it was preserved");
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, std::nullopt, "three", false, kPurpose)),
            "`" + tree.file.string() + "` changed before " + std::string(kPurpose) + "; it was preserved");
  EXPECT_EQ(read_file(tree.file), "two");

  // A nullopt replacement removes the file, again only if its bytes match.
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, "two", std::nullopt, false, kPurpose)), "ok");
  EXPECT_FALSE(fs::exists(tree.file));
  // Removing what is already absent succeeds and does nothing.
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, std::nullopt, std::nullopt, false, kPurpose)), "ok");
  EXPECT_EQ(tree.entries(), 0U);
}

TEST(FastServerModeAtomicReplace, CompetingBytesAreRestoredAndOurTemporaryRemoved) {
  const Tree tree;
  write_file(tree.file, "analysed");
  {
    // The first comparison still sees "analysed"; the other write lands after it, so the message
    // says "changed during" and the editor's bytes must win.
    const BeforeCommit competitor([&] { write_file(tree.file, "saved by the editor"); });
    EXPECT_EQ(
        outcome(replace_path_atomically(tree.root, tree.file, "analysed", "ours", false, kPurpose)),
        "`" + tree.file.string() + "` changed during " + std::string(kPurpose) + "; the competing bytes were restored");
  }
  EXPECT_EQ(read_file(tree.file), "saved by the editor");
  // One entry means that only config.xml is left and the temporary is gone.
  EXPECT_EQ(tree.entries(), 1U);
  {
    // The same race against a removal, which must not delete the newer bytes.
    const BeforeCommit competitor([&] { write_file(tree.file, "saved again"); });
    EXPECT_EQ(
        outcome(replace_path_atomically(tree.root, tree.file, "saved by the editor", std::nullopt, false, kPurpose)),
        "`" + tree.file.string() + "` changed during " + std::string(kPurpose) + "; the competing bytes were restored");
  }
  EXPECT_EQ(read_file(tree.file), "saved again");
  fs::remove(tree.file);
  {
    // Here the path is free at the first check and taken at the commit. Only the start of the
    // message is compared because further detail follows the colon.
    const BeforeCommit competitor([&] { write_file(tree.file, "created first"); });
    const auto created = outcome(replace_path_atomically(tree.root, tree.file, std::nullopt, "ours", false, kPurpose));
    EXPECT_TRUE(created.starts_with("`" + tree.file.string() + "` changed while " + std::string(kPurpose) +
                                    "; it was preserved: "))
        << created;
  }
  EXPECT_EQ(read_file(tree.file), "created first");
  EXPECT_EQ(tree.entries(), 1U);
}

TEST(FastServerModeAtomicReplace, PrivateModeAndBounds) {
  const Tree tree;
  write_file(tree.file, "{}", 0644);
  // With the private flag the bytes match, yet mode 0644 is enough for a refusal.
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, "{}", "{ }", true, kPurpose)),
            "Fast Server Mode restoration state must be a current-user-owned regular file with one link and mode "
            "0600: `" +
                tree.file.string() + "`");
  ::chmod(tree.file.c_str(), 0600);
  // The mode is right now, but the second name raises the link count to two. Removing it makes the
  // same call succeed.
  fs::create_hard_link(tree.file, tree.root / "config/second");
  EXPECT_NE(outcome(replace_path_atomically(tree.root, tree.file, "{}", "{ }", true, kPurpose)), "ok");
  fs::remove(tree.root / "config/second");
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.file, "{}", "{ }", true, kPurpose)), "ok");
  EXPECT_EQ(read_file(tree.file), "{ }");

  // The limit is inclusive: exactly kProjectFileLimit bytes pass, one more is refused.
  const std::string bound(kProjectFileLimit, 'x');
  EXPECT_EQ(outcome(replace_path_atomically(tree.root, tree.root / "config/big", std::nullopt, bound, false, kPurpose)),
            "ok");
  const std::string over(kProjectFileLimit + 1, 'x');
  EXPECT_EQ(
      outcome(replace_path_atomically(tree.root, tree.root / "config/bigger", std::nullopt, over, false, kPurpose)),
      "replacement for `" + (tree.root / "config/bigger").string() + "` exceeds its bounded size");
  // config.xml and big; the refused file left nothing behind.
  EXPECT_EQ(tree.entries(), 2U);

  // A name that is not valid UTF-8 must still give a usable temporary name.
  EXPECT_TRUE(temporary_entry_name(tree.root / "bad\xff", 3).starts_with(".fast-server-mode.velmora-"));
  EXPECT_TRUE(temporary_entry_name(tree.file, 64).ends_with("-64"));
}

}  // namespace atomic_replace_test
}  // namespace velmora::fast_server_mode_project
