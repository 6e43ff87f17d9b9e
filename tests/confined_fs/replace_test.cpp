/*
 * Tests an update that goes ahead when the target's current bytes equal the expected ones,
 * covering creation, replacement and removal. New bytes are prepared in a hidden file beside the
 * target, then renamed into a free name or exchanged with the old file; removal moves the target
 * to a hidden name first. Checks run before and after each commit, and hooks interfere at those
 * points to show what is rolled back. The shared rule is that a competitor's bytes and the old
 * bytes are not lost, even if that leaves a hidden entry behind. Errors from a failed rollback
 * follow the first one after "; ".
 */
#include "confined_fs/replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;
using Bytes = std::optional<std::string_view>;

constexpr std::string_view kLabel = "run configuration";
constexpr std::string_view kSymlinkReason = "the path contains a symlink or a non-directory component";

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// Rewrites a file in place: the same inode gets new bytes.
void rewrite_in_place(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The ASSERT macros return without a value on failure, so this helper has to return void.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Replace : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path();
  fs::path file = dir / "f";
  // An empty expected value means the target must be absent, and an empty replacement means it is
  // to be removed. An empty string is different: it stands for a file of zero bytes.
  Result<void> replace(Bytes expected, Bytes replacement, bool is_private = false, std::uint64_t max = 1024) {
    return compare_replace(root, file, expected, replacement, max, is_private, kLabel);
  }
  // Matches the hidden names made for target "f". Tests pass it as a filter to pick the event for
  // the hidden entry when a stage reports that and "f" separately.
  static bool is_ours(std::string_view name) { return name.starts_with(".f.velmora-"); }
};

TEST_F(Replace, CreatesReplacesAndRemovesLeavingNoHiddenEntries) {
  ::umask(022);
  // The umask belongs to the whole process, and 022 takes no bits from 0600 or 0700, so the modes
  // checked below are exact.
  ASSERT_TRUE(replace(std::nullopt, "one"));
  EXPECT_EQ(read_file(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);  // created 0600, reduced by the umask
  ::chmod(file.c_str(), 04755);
  ASSERT_TRUE(replace("one", "two"));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 04755u);  // the old permission bits, set-id included
  // Removal uses a hidden name as well, so an empty directory shows that both the target and that
  // name are gone.
  ASSERT_TRUE(replace("two", std::nullopt));
  EXPECT_TRUE(entries(root).empty());

  const fs::path deep = dir / "a/b/secret";
  // A private creation makes the missing parents itself, and each of them gets 0700, not just the
  // last.
  ASSERT_TRUE(compare_replace(root, deep, std::nullopt, "s", 10, true, kLabel));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0600u);
  EXPECT_EQ(entries(dir / "a/b"), std::set<std::string>{"secret"});
}

TEST_F(Replace, ComparisonRefusalsChangeNothing) {
  const std::string changed = refusal(kLabel, file, "the target changed before the update; it was preserved");
  EXPECT_EQ(error_text(replace("x", "y")), changed);  // expected bytes, no file
  EXPECT_EQ(error_text(replace("", "y")), changed);   // an empty expectation needs an empty file
  const fs::path deep = dir / "missing/f";
  // The comparison comes before any parent is created, so a refused update does not leave a
  // "missing" directory.
  EXPECT_EQ(error_text(compare_replace(root, deep, "x", "y", 10, false, kLabel)),
            refusal(kLabel, deep, "the target changed before the update; it was preserved"));
  EXPECT_TRUE(entries(root).empty());

  write_file(file, "current");
  // Asking for absence to stay absence still compares, so an existing file makes it a refusal and
  // not a no-op.
  EXPECT_EQ(error_text(replace(std::nullopt, std::nullopt)), changed);
  EXPECT_EQ(error_text(replace(std::nullopt, "y")), changed);
  // "curren" is six of the seven bytes and "currenT" has the right length with a wrong last byte,
  // so neither a prefix match nor a length match is enough.
  EXPECT_EQ(error_text(replace("curren", "y")), changed);
  EXPECT_EQ(error_text(replace("currenT", "y")), changed);
  EXPECT_EQ(read_file(file), "current");
  EXPECT_EQ(entries(root), std::set<std::string>{"f"});

  write_file(file, "");
  // The counterpart of the refusal above: "" matches once a file of zero bytes exists.
  EXPECT_TRUE(replace("", "filled"));
  EXPECT_EQ(read_file(file), "filled");
}

TEST_F(Replace, SizeLimitIsCheckedBeforeAnythingIsOpened) {
  // The root does not exist, so any attempt to open it would give another error. Getting the size
  // refusal, five bytes against 4, proves which check runs first.
  const fs::path nowhere = "/nonexistent-root/f";
  EXPECT_EQ(error_text(compare_replace("/nonexistent-root", nowhere, std::nullopt, "12345", 4, false, kLabel)),
            refusal(kLabel, nowhere, "the replacement exceeds its size limit"));
  // The limit is inclusive: five bytes against 5 are accepted.
  EXPECT_TRUE(replace(std::nullopt, "12345", false, 5));
}

TEST_F(Replace, NoOpsWriteNothing) {
  bool prepared = false;
  // Reaching this stage means that a hidden file was written, so the flag detects work even if it
  // was cleaned up afterwards.
  StageScope hook([&](std::string_view stage, std::string_view) {
    if (stage == "after temporary preparation") prepared = true;
  });
  EXPECT_TRUE(replace(std::nullopt, std::nullopt));
  // With both values empty and the parent missing, the request already holds, and it must succeed
  // without creating the parent.
  EXPECT_TRUE(compare_replace(root, dir / "missing/f", std::nullopt, std::nullopt, 10, false, kLabel));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  write_file(file, "same");
  // A replacement would bring in a new inode, so an equal number shows that the existing file was
  // left in place.
  const ino_t before = inode_of(file);
  EXPECT_TRUE(replace("same", "same"));
  EXPECT_EQ(inode_of(file), before);
  EXPECT_FALSE(prepared);
}

TEST_F(Replace, SymlinksAtTheTargetOrAParentAreNeverFollowed) {
  write_file(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", file);
  // The expected bytes equal those of the link's target, so following the link would make this
  // update succeed.
  EXPECT_EQ(error_text(replace("victim", "owned")), refusal(kLabel, file, kSymlinkReason));
  // Expecting absence does not help either: a link at the name is not taken for a missing file.
  EXPECT_EQ(error_text(replace(std::nullopt, "owned")), refusal(kLabel, file, kSymlinkReason));
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path through = dir / "link/f";
  // Here the link is a parent, and following it would have created "f" inside "real".
  EXPECT_EQ(error_text(compare_replace(root, through, std::nullopt, "owned", 10, false, kLabel)),
            refusal(kLabel, through, kSymlinkReason));
  EXPECT_EQ(read_file(dir / "victim"), "victim");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(Replace, InvalidUtf8NameGetsGenericHiddenNames) {
  // The byte 0xFF cannot occur in valid UTF-8. The target keeps its odd name, while the hidden
  // name is built from "confined-target" in its place.
  const fs::path odd = dir / "odd\xFF";
  std::set<std::string> seen;
  StageScope hook([&](std::string_view stage, std::string_view name) {
    if (stage == "after temporary preparation") seen.insert(std::string(name));
  });
  ASSERT_TRUE(compare_replace(root, odd, std::nullopt, "x", 10, false, kLabel));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(is_hidden_entry_of(*seen.begin(), "confined-target")) << *seen.begin();
}

TEST_F(Replace, CompetingBytesInTheSameInodeAreRestored) {
  write_file(file, "base");
  // The rewrite keeps the inode, so the refusal speaks of competing bytes and not of a substituted
  // entry. The filter picks the event for "f", as this stage is also reported for the hidden name.
  StageScope hook(once_at(
      "immediately before commit", [&] { rewrite_in_place(file, "competitor"); },
      [](std::string_view name) { return name == "f"; }));
  EXPECT_EQ(error_text(replace("base", "mine")),
            refusal(kLabel, file, "the target changed during replacement; the competing bytes were restored"));
  EXPECT_EQ(read_file(file), "competitor");
  EXPECT_EQ(entries(root), std::set<std::string>{"f"});
}

TEST_F(Replace, SecondOfTwoUpdatesFromTheSameBaseFails) {
  write_file(file, "base");
  StageScope hook(once_at("immediately before commit", [&] {
    // Clears the hook so that the nested update passes through the same stage undisturbed.
    set_stage_hook({});
    EXPECT_TRUE(replace("base", "first"));
  }));
  // The nested update has put a new inode at "f", so the outer one stops there although both
  // started from the same "base".
  EXPECT_EQ(
      error_text(replace("base", "second")),
      refusal(kLabel, file,
              "the identity-bound entry was substituted immediately before commit; the substitute was preserved"));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(entries(root), std::set<std::string>{"f"});
}

TEST_F(Replace, ForeignFileAfterTheExchangeIsPreservedWithOurs) {
  write_file(file, "base");
  write_file(dir / "foreign", "foreign");
  // After the exchange "f" holds the new file and the hidden name holds the old one. This rename
  // overwrites the new file, so undoing the exchange would displace the foreign one.
  StageScope hook(once_at("immediately after replacement commit", [&] { fs::rename(dir / "foreign", file); }));
  const std::string error = error_text(replace("base", "mine"));
  // Further text about the failed rollback follows, so just the beginning is compared.
  EXPECT_TRUE(error.starts_with(refusal(
      kLabel, file,
      "the identity-bound entry was substituted immediately after replacement commit; the substitute was preserved; ")))
      << error;
  EXPECT_EQ(read_file(file), "foreign");
  // The old file stays under the hidden name: nothing was lost.
  int hidden = 0;
  for (const auto& name : entries(root)) {
    if (name == "f") continue;
    EXPECT_TRUE(is_hidden_entry_of(name, "f"));
    EXPECT_EQ(read_file(dir / name), "base");
    ++hidden;
  }
  EXPECT_EQ(hidden, 1);
}

TEST_F(Replace, ExchangeIsUndoneWhenTheNewFileGainsALink) {
  write_file(file, "base");
  // The second link breaks the single-link rule on the new file after it is in place. The old file
  // still exists under the hidden name, so the exchange can be reversed.
  StageScope hook(once_at("immediately after replacement commit", [&] { fs::create_hard_link(file, dir / "extra"); }));
  const std::string error = error_text(replace("base", "mine"));
  EXPECT_TRUE(
      error.starts_with(refusal(kLabel, file, "the target must be single-linked and owned by the current user")))
      << error;
  EXPECT_EQ(read_file(file), "base");
  // The extra name is a link of its own to the new inode, so the rollback does not take its bytes
  // away.
  EXPECT_EQ(read_file(dir / "extra"), "mine");
}

TEST_F(Replace, CreationRacesKeepTheForeignFile) {
  {
    // Filtering on "f" places the foreign file ahead of the check for an absent target, which then
    // reports it without trying the rename.
    StageScope hook(once_at(
        "immediately before commit", [&] { write_file(file, "foreign"); },
        [](std::string_view name) { return name == "f"; }));
    EXPECT_EQ(error_text(replace(std::nullopt, "mine")),
              refusal(kLabel, file, "an external target appeared immediately before commit; it was preserved"));
    EXPECT_EQ(read_file(file), "foreign");
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
  fs::remove(file);
  {
    // After the last check, just before the exclusive rename.
    StageScope hook(once_at(
        "immediately before commit", [&] { write_file(file, "foreign"); }, is_ours));
    // Here that check has already passed, so the rename itself must refuse to overwrite. Errno 17
    // is EEXIST on Linux, and its text is appended to the reason.
    EXPECT_EQ(error_text(replace(std::nullopt, "mine")),
              refusal(kLabel, file, "the target changed during creation; it was preserved: File exists (os error 17)"));
    EXPECT_EQ(read_file(file), "foreign");
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
}

TEST_F(Replace, CreationIsUndoneWhenAFollowUpCheckFails) {
  StageScope hook(once_at("immediately after creation commit", [&] { fs::create_hard_link(file, dir / "extra"); }));
  const std::string error = error_text(replace(std::nullopt, "mine"));
  EXPECT_TRUE(
      error.starts_with(refusal(kLabel, file, "the target must be single-linked and owned by the current user")))
      << error;
  // There was no earlier file to bring back, so undoing a creation means that the name is free
  // again.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(dir / "extra"), "mine");
}

// A change while the moved entry's identity is captured undoes the move by held descriptors.
TEST_F(Replace, ChangeDuringCaptureAfterTheMoveIsUndone) {
  write_file(file, "base");
  {
    // Changing the mode leaves inode and bytes alone, which shows that the captured identity
    // covers more than those. The new file must then give way to "base" again.
    StageScope hook(once_at(
        "after actual-entry capture", [&] { ::chmod(file.c_str(), 0640); },
        [](std::string_view name) { return name == "f"; }));
    const std::string error = error_text(replace("base", "mine"));
    EXPECT_EQ(error, refusal(kLabel, file,
                             "the raw entry identity changed after actual-entry capture; every observed entry was "
                             "preserved"));
    EXPECT_EQ(read_file(file), "base");
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
  {
    // In a removal the moved file sits under the hidden name, so the filter is is_ours and not
    // "f".
    StageScope hook(once_at(
        "after actual-entry capture",
        [&] {
          for (const auto& name : entries(root)) ::chmod((dir / name).c_str(), 0600);
        },
        is_ours));
    // Just the failure is checked here, not its text; what matters is that the file is back under
    // its own name.
    EXPECT_FALSE(replace("base", std::nullopt));
    EXPECT_EQ(read_file(file), "base");
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
}

TEST_F(Replace, ExactCreationRollbackKeepsAnEntryThatTookTheTemporaryName) {
  std::string temporary;
  StageScope hook([&](std::string_view stage, std::string_view name) {
    // The temporary name must be noted now, since creation renames the file to "f" and frees that
    // name.
    if (stage == "after temporary preparation") temporary = name;
    // The extra link makes the follow-up check fail, and the squatter blocks the name to which the
    // rollback would move the file. Testing for "extra" limits this to the first event.
    if (stage == "immediately after creation commit" && !fs::exists(dir / "extra")) {
      fs::create_hard_link(file, dir / "extra");
      write_file(dir / temporary, "squatter");
    }
  });
  const std::string error = error_text(replace(std::nullopt, "mine"));
  EXPECT_TRUE(
      error.starts_with(refusal(kLabel, file, "the target must be single-linked and owned by the current user") + "; " +
                        refusal(kLabel, file, "an entry appeared before exact creation rollback; it was preserved")))
      << error;
  // With the way back blocked, the new file stays at "f" and the squatter is not overwritten.
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_EQ(read_file(dir / temporary), "squatter");
}

TEST_F(Replace, RemovalGoesThroughQuarantineAndRestoresRewrittenBytes) {
  write_file(file, "old");
  std::string quarantine;
  {
    StageScope hook([&](std::string_view stage, std::string_view name) {
      if (stage == "immediately after removal commit" && name != "f") quarantine = name;
    });
    ASSERT_TRUE(replace("old", std::nullopt));
  }
  // This hidden name ends in "-64", while the names checked for remove_exact_named_entry end in
  // "-128".
  EXPECT_TRUE(quarantine.ends_with("-64")) << quarantine;
  EXPECT_TRUE(entries(root).empty());

  write_file(file, "old");
  // The rewrite happens in the same inode just before the move, so it is the bytes that reveal it.
  // Moving the entry back restores them.
  StageScope hook(once_at("immediately before removal commit", [&] { rewrite_in_place(file, "rewritten"); }));
  EXPECT_EQ(error_text(replace("old", std::nullopt)),
            refusal(kLabel, file, "the target changed during removal; the competing bytes were restored"));
  EXPECT_EQ(read_file(file), "rewritten");
  EXPECT_EQ(entries(root), std::set<std::string>{"f"});
}

// Deleting the swapped-out old file fails in three ways, told apart by its link count.
TEST_F(Replace, OldFileCleanupFailuresKeepEveryByte) {
  // The unusual mode 0640 lets the first block check that the recovery file takes over the old
  // permissions.
  write_file(file, "old", 0640);
  {
    // Deleting the hidden entry removes the last link to the old inode. Its bytes then have to be
    // written again from what was read earlier, under a recovery name.
    StageScope hook(once_at("immediately before cleanup", [&] {
      for (const auto& name : entries(root)) {
        if (name != "f") fs::remove(dir / name);
      }
    }));
    const std::string error = error_text(replace("old", "new"));
    const std::string marker = "recovery entry `";
    const std::size_t at = error.find(marker);
    ASSERT_NE(at, std::string::npos) << error;
    ASSERT_TRUE(error.ends_with("`")) << error;
    // Cuts out the name between the marker and the closing backtick. The marker is 16 characters
    // long, so with at = 0 and a text of 27 characters the name has 27 - 0 - 16 - 1 = 10.
    const std::string recovery = error.substr(at + marker.size(), error.size() - at - marker.size() - 1);
    EXPECT_TRUE(
        error.starts_with(refusal(kLabel, file, "the identity-bound entry disappeared immediately before cleanup; ")))
        << error;
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(read_file(dir / recovery), "old");
    EXPECT_EQ(mode_of(dir / recovery), 0640u);
    EXPECT_TRUE(is_hidden_entry_of(recovery, "f"));
    // The next block treats every name but "f" as the swapped-out file, so the recovery entry must
    // go first.
    fs::remove(dir / recovery);
  }
  {
    StageScope hook(once_at("immediately before cleanup", [&] {
      for (const auto& name : entries(root)) {
        // The old inode now has two links, the hidden name and this one. Its bytes are not in
        // danger, so the new file stays in place and nothing is re-created.
        if (name != "f") fs::create_hard_link(dir / name, dir / "second-link");
      }
    }));
    // The final clean-up of the temporary name refuses the old file too: it is not ours.
    const std::string error = error_text(replace("new", "newer"));
    EXPECT_TRUE(error.starts_with(
        refusal(kLabel, file, "the target must be single-linked and owned by the current user") + "; " +
        refusal(kLabel, file, "the original inode unexpectedly has 2 links; all remaining links were preserved")))
        << error;
    EXPECT_EQ(read_file(file), "newer");
    EXPECT_EQ(read_file(dir / "second-link"), "new");
    fs::remove(dir / "second-link");
    // The old file is still under its hidden name after the refused clean-up; removing it leaves
    // "f" alone for the last block.
    for (const auto& name : entries(root)) {
      if (name != "f") fs::remove(dir / name);
    }
  }
  {
    // Moved away before the deletion and back before the rollback: the exchange is undone.
    std::string hidden;
    StageScope hook([&](std::string_view stage, std::string_view name) {
      // The first event moves the old file aside, so cleanup finds its name empty while the inode
      // still has a link. An empty hidden string limits this to one time.
      if (stage == "immediately before cleanup" && hidden.empty()) {
        hidden = name;
        fs::rename(dir / hidden, dir / "aside");
      } else if (stage == "before replacement rollback" && fs::exists(dir / "aside")) {
        fs::rename(dir / "aside", dir / hidden);
      }
    });
    // Comparing the complete text also shows that the rollback added no error of its own.
    EXPECT_EQ(error_text(replace("newer", "newest")),
              refusal(kLabel, file, "the identity-bound entry disappeared immediately before cleanup"));
    EXPECT_EQ(read_file(file), "newer");
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
}

TEST_F(Replace, RemovalCleanupFailuresBringTheFileBack) {
  write_file(file, "old", 0600);
  {
    // The target has already been moved, so this loop deletes the quarantined file, the last link
    // to the old inode.
    StageScope hook(once_at("immediately before cleanup", [&] {
      for (const auto& name : entries(root)) fs::remove(dir / name);
    }));
    EXPECT_EQ(error_text(replace("old", std::nullopt, true)),
              refusal(kLabel, file, "the identity-bound entry disappeared immediately before cleanup"));
    EXPECT_EQ(read_file(file), "old");  // re-created from the bytes that were read
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries(root), std::set<std::string>{"f"});
  }
  {
    StageScope hook(once_at("immediately before cleanup", [&] {
      // The quarantined file is the one entry at this point, so "second-link" is created once and
      // the inode has two links.
      for (const auto& name : entries(root)) fs::create_hard_link(dir / name, dir / "second-link");
    }));
    EXPECT_EQ(
        error_text(replace("old", std::nullopt)),
        refusal(kLabel, file, "the target must be single-linked and owned by the current user") + "; " +
            refusal(kLabel, file, "the removed inode unexpectedly has 2 links; all remaining links were preserved"));
    // The bytes survive through the second link, so the refusal reports the link count and no copy
    // has to be made.
    EXPECT_EQ(read_file(dir / "second-link"), "old");
  }
}

}  // namespace
}  // namespace velmora::confined_fs
