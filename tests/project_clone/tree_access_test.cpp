// Progress lines, the copy throttle, the cancel test, and descriptor-bound tree access.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "project_clone/progress.hpp"
#include "project_clone/secure_root.hpp"
#include "support/stderr_capture.hpp"
#include "project_clone/clone_fixture.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Stderr is captured before the first update, since the lines go there. Four of 1000 bytes is 0
// percent, equal to the last percent on record, so nothing is written; ten bytes make 1 percent
// and bring the first line.
TEST(CloneProgress, ThrottleWritesOneLinePerWholePercentAndForcedLines) {
  ProjectCloneCopyProgress progress{1000, 4, 0, 0, true, 0, true};
  velmora::testing::StderrCapture capture;
  progress.add_bytes(4);  // 0 %: nothing
  ASSERT_TRUE(progress.emit_if_needed(false));
  progress.add_bytes(6);  // 1 %
  ASSERT_TRUE(progress.emit_if_needed(false));
  ASSERT_TRUE(progress.emit_if_needed(false));  // unchanged
  ASSERT_TRUE(progress.emit_if_needed(true));   // forced
  // The sum is now 4 + 6 + 5000 = 5010 bytes. Only the percent is capped: current_bytes still
  // shows 5010 against a total of 1000.
  progress.add_bytes(5000);                      // beyond the total: capped at 100
  ASSERT_TRUE(progress.emit_if_needed(false));
  const std::string lines = capture.finish();
  std::vector<std::string> raw;
  std::vector<nlohmann::json> parsed;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    // Each record must end in a newline. The cut leaves the newline out, because parsing starts
    // from the bare line, and the next record begins one past it.
    raw.push_back(lines.substr(start, end - start));
    parsed.push_back(nlohmann::json::parse(raw.back()));
    start = end + 1;
  }
  // Three lines are the 1 percent update, its forced repeat and the capped 100. The 0 percent call
  // and the unchanged call add none.
  ASSERT_EQ(parsed.size(), 3u) << lines;
  EXPECT_EQ(parsed[0]["percent"], 1);
  EXPECT_EQ(parsed[1]["percent"], 1);
  EXPECT_EQ(parsed[2]["percent"], 100);
  // The raw text is compared because parsed JSON would hide a change in key order or spacing. The
  // file count stays 0 as only bytes were added.
  EXPECT_EQ(raw[2],
            R"({"schema_version":"clone_project_progress.v1","phase":"copying","message":"Copying project files",)"
            R"("current_bytes":5010,"total_bytes":1000,"current_files":0,"total_files":4,"percent":100})");
}

// With a total of zero there is no ratio to report, so the percent is an empty optional and not 0
// or 100.
TEST(CloneProgress, EmptyProjectHasNoPercentAndOnlyItsFirstAndForcedLines) {
  ProjectCloneCopyProgress progress{0, 0, 0, 0, true, 0, true};
  EXPECT_FALSE(ProjectCloneProgressEvent::copy(0, 0).percent);
  EXPECT_FALSE(ProjectCloneProgressEvent::bytes(0).percent);
  velmora::testing::StderrCapture capture;
  ASSERT_TRUE(progress.emit_if_needed(false));  // the first update after the start line
  // Without a percent there is nothing that can advance between unforced calls, so a repeat must
  // stay silent. The forced call then gives the second of the two newlines counted below.
  ASSERT_TRUE(progress.emit_if_needed(false));  // then nothing
  ASSERT_TRUE(progress.emit_if_needed(true));
  const std::string lines = capture.finish();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // The key is left out of the line altogether; a null value would fail here too.
  EXPECT_EQ(lines.find("percent"), std::string::npos) << lines;
}

// Fifty of 100 bytes is 50 percent while the last percent is 0, so a line is due and the call has
// to attempt the write.
TEST(CloneProgress, FailedWriteIsAnIoErrorAndLeavesTheThrottleAlone) {
  ProjectCloneCopyProgress progress{100, 1, 50, 0, true, 0, true};
  // This duplicate is how stderr comes back after the write. It is restored before any assertion,
  // so a failing one can still print its message.
  const int saved = ::dup(2);
  ::close(2);
  const Status written = progress.emit_if_needed(false);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<VelmoraError::Io>());
  // The state moves on only after a successful write. With 0 still recorded, 50 percent counts as
  // unreported and a later call can write it.
  EXPECT_EQ(progress.last_percent, 0);
  EXPECT_TRUE(progress.reported_with_total);
}

TEST(CloneCancel, AnyObjectAtThePathCancelsAndNothingIsRead) {
  TempDir tmp;
  // No marker path means that cancelling is not possible for this clone, so the answer is false
  // without touching the disk.
  EXPECT_FALSE(is_clone_cancel_requested(std::nullopt));
  EXPECT_FALSE(is_clone_cancel_requested(tmp / "absent"));
  fs::create_directory(tmp / "dir");
  EXPECT_TRUE(is_clone_cancel_requested(tmp / "dir"));
  // Mode 0 stops an ordinary user from opening the file, so a check that read the marker would
  // fail where one that looks only for existence succeeds.
  velmora::testing::write_file(tmp / "empty", "", 0);  // unreadable: still a cancel
  EXPECT_EQ(check_clone_cancel(tmp / "empty"), StageOutcome::cancelled);
  // The check does not consume the marker, so later checks in the same clone see the cancel as
  // well.
  EXPECT_TRUE(fs::exists(tmp / "empty"));
}

// The walk's result has two levels: an error, or an optional that is empty when the walk was
// cancelled. Either one records a failure here and gives an empty list, which the caller's
// comparison then rejects too.
std::vector<std::pair<std::string, SecureCloneEntryKind>> listing(const SecureCloneRoot& root) {
  auto entries = root.entries(std::nullopt);
  EXPECT_TRUE(entries && *entries) << (entries ? "" : entries.error().text());
  std::vector<std::pair<std::string, SecureCloneEntryKind>> out;
  if (entries && *entries) {
    for (const auto& entry : **entries) out.emplace_back(entry.relative_path.native(), entry.kind);
  }
  return out;
}

TEST(SecureCloneRoot, WalkIsPreOrderInByteOrderAndNeverEntersLinks) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  write_file_creating_parents(root / "b/inner.txt", "x");
  write_file_creating_parents(root / "a", "x");
  write_file_creating_parents(root / "C", "x");
  // The link points at a directory inside the root, so a walk that followed it would also list
  // link/inner.txt.
  fs::create_directory_symlink(root / "b", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened) << opened.error().text();
  using K = SecureCloneEntryKind;
  // Byte order puts the capital C (0x43) before a (0x61), and pre-order puts b directly before its
  // content. The fifo is listed as Other without being opened as a file.
  const std::vector<std::pair<std::string, K>> expected = {
      {"C", K::File}, {"a", K::File}, {"b", K::Directory}, {"b/inner.txt", K::File}, {"fifo", K::Other}, {"link", K::Symlink}};
  EXPECT_EQ(listing(*opened), expected);
  // The contents removal unlinks the link itself and leaves its target.
  const auto target_dir = opened->open_directory("");
  // An empty relative path stands for the root itself. The equal inode numbers show that the
  // returned descriptor refers to the same directory.
  ASSERT_TRUE(target_dir);
  struct stat root_status {}, dup_status {};
  ::fstat(opened->directory(), &root_status);
  ::fstat(target_dir->get(), &dup_status);
  EXPECT_EQ(root_status.st_ino, dup_status.st_ino);
  // The link is made before its target exists, which symlinks allow. Its target lies outside the
  // root, so following it during removal would delete the file keep.
  fs::create_directory_symlink(tmp / "outside", root / "b/out");
  fs::create_directory(tmp / "outside");
  write_file_creating_parents(tmp / "outside/keep", "x");
  // Removal works from the descriptor and empties the directory but leaves the directory itself,
  // so is_empty can still be asked of its path.
  ASSERT_TRUE(remove_clone_directory_contents_unix(opened->directory()));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(fs::exists(tmp / "outside/keep"));
}

TEST(SecureCloneRoot, RefusedPathShapesAndSwappedComponents) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  write_file_creating_parents(root / "d/f.txt", "x");
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  // Absolute paths, parent steps and a leading dot are refused by shape. "d/../d" fails although
  // it would lead back to an existing directory.
  for (const char* bad : {"/etc/passwd", "../p", "d/../d", "./d"}) {
    const auto refused = opened->open_directory(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), kCloneTargetChanged) << bad;
  }
  // Doubled slashes and a dot after the first component add no step to the path, so this still
  // opens d.
  EXPECT_TRUE(opened->open_directory("d//./"));
  EXPECT_FALSE(opened->open_regular_file("d"));  // a directory is not a regular file
  // A directory replaced by a link after the listing: the kernel refuses the next open through it.
  fs::rename(root / "d", tmp / "moved");
  // The file f.txt can still be reached through this link by an ordinary open, so the refusal
  // comes from the link and not from a missing file.
  fs::create_directory_symlink(tmp / "moved", root / "d");
  const auto through_link = opened->open_regular_file("d/f.txt");
  ASSERT_FALSE(through_link);
  // A refusal by the kernel arrives as an Io error, unlike the refused shapes above, which carry
  // the target-changed text.
  EXPECT_TRUE(through_link.error().is<VelmoraError::Io>());
  // The root moved away and another directory put at its path.
  fs::rename(root, tmp / "p-moved");
  fs::create_directory(root);
  // The held descriptor still refers to the moved directory while the path now names a new one,
  // and this mismatch is what the check reports.
  const auto verified = opened->verify_path_identity();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), kCloneTargetChanged);
}

TEST(SecureCloneRoot, CommitRefusesAReplacedTargetAndLeavesBothFiles) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  write_file_creating_parents(root / "f.txt", "old");
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  const auto current = opened->open_regular_file("f.txt");
  ASSERT_TRUE(current);
  // The descriptor tells the commit which file the caller looked at. The path still leads to that
  // file, so the replacement goes through.
  ASSERT_TRUE(replace_secure_clone_file(*opened, "f.txt", current->get(), "new"));
  EXPECT_EQ(read_file(root / "f.txt"), "new");
  // A fresh descriptor is taken after the first commit, so the swap below is the only difference
  // between it and the path.
  const auto again = opened->open_regular_file("f.txt");
  write_file_creating_parents(tmp / "other", "other");
  // The rename puts another inode under the same name, while the descriptor still holds the file
  // with the content "new".
  fs::rename(tmp / "other", root / "f.txt");
  const Status refused = replace_secure_clone_file(*opened, "f.txt", again->get(), "lost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCloneTargetChanged);
  EXPECT_EQ(read_file(root / "f.txt"), "other");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // no temporary left
}

TEST(SecureCloneRoot, CancelMarkerStopsAWalk) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  for (int i = 0; i < 20; ++i) write_file_creating_parents(root / ("d" + std::to_string(i)) / "f", "x");
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  // The marker exists before the walk starts, so the outcome does not depend on timing.
  velmora::testing::write_file(tmp / "cancel", "");
  const auto walked = opened->entries(tmp / "cancel");
  // A cancelled walk is a success with an empty optional, not an error. Callers must test both
  // levels before they use the entries.
  ASSERT_TRUE(walked);
  EXPECT_FALSE(*walked);
}

// A tree deeper than the process's descriptors allow fails with an error naming the path.
TEST(SecureCloneRoot, TooDeepATreeFailsWithItsPathNotACrash) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  fs::path deep = root;
  for (int i = 0; i < 120; ++i) deep /= "d";
  fs::create_directories(deep);
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  rlimit low = saved;
  low.rlim_cur = 64;
  // The limit drops after the tree is built and the root is open. With 120 levels against 64
  // descriptors, both the walk and the removal run out. It is restored before the assertions,
  // because a failing ASSERT returns at once and would leave later tests with the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto walked = opened->entries(std::nullopt);
  const Status removed = remove_clone_directory_contents_unix(opened->directory());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(walked);
  // Only the start of the path is compared, since the depth reached depends on how many
  // descriptors the process already holds.
  EXPECT_THAT(walked.error().text(), ::testing::StartsWith("project clone tree is too deep to open `d/d/d/"));
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().text(), ::testing::HasSubstr("too deep"));
}

}  // namespace
}  // namespace velmora::project_clone
