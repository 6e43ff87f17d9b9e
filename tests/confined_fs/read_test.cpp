/*
 * Exercises confined reads against a real temporary directory, changing the file or its parent at
 * named stages of a read. An outcome has three shapes: an error, a success holding no value when
 * the target is absent, and a success holding bytes. A stage hook stays installed while its
 * StageScope lives, so the tests put successive scenarios in separate blocks. Several blocks build
 * on the file that the block before left behind, so their order matters. Most refusals are
 * compared as complete text, which makes the wording part of what is tested.
 */
#include "confined_fs/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kLabel = "app config";

struct ReadFixture : ::testing::Test {
  TempDir dir;
  // Members initialise in declaration order, so dir has to stay above the two paths built from it.
  fs::path root = dir.path();
  fs::path file = dir / "f";
  // The size limit comes first because most tests vary just that; is_private switches on the
  // stricter owner and mode rules.
  Result<std::optional<std::string>> read(std::uint64_t max, bool is_private = false) {
    return read_optional_with_policy(root, file, ConfinedReadPolicy{max, is_private}, kLabel);
  }
};

TEST_F(ReadFixture, SizeBoundIsInclusiveAndCheckedBeforeReading) {
  write_file(file, "12345");
  // Five bytes against a limit of 5 must pass. The first dereference unwraps the Result and the
  // second unwraps the optional.
  auto exact = read(5);
  ASSERT_TRUE(exact && exact->has_value()) << error_text(exact);
  EXPECT_EQ(**exact, "12345");
  bool read_started = false;
  // The flag proves order: with five bytes and a limit of 4, the refusal must come before this
  // stage is reached, so the flag stays false.
  StageScope hook(once_at("before the bytes are read", [&] { read_started = true; }));
  EXPECT_EQ(error_text(read(4)), refusal(kLabel, file, "the target exceeds its size limit"));
  EXPECT_FALSE(read_started);
  // This is the largest possible limit, where adding one would wrap to 0, so a read that computes
  // limit + 1 unguarded would fail here.
  auto unbounded = read(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(unbounded && unbounded->has_value());
  EXPECT_EQ(**unbounded, "12345");
}

TEST_F(ReadFixture, GrowthAndTruncationDuringTheReadAreCaught) {
  write_file(file, "12345");
  {
    // Five bytes pass the first check against 6, then the file grows to seven. The refusal
    // therefore has to come from the read itself, and its text differs from that of the up-front
    // size check.
    StageScope hook(once_at("before the bytes are read", [&] { write_file(file, "1234567"); }));
    EXPECT_EQ(error_text(read(6)), refusal(kLabel, file, "the target grew beyond its size limit while it was read"));
  }
  {
    // The file still holds the seven bytes of the previous block and shrinks to two after they
    // were read. A limit of 100 keeps the size rule out of play.
    StageScope hook(once_at("after the bytes were read", [&] { ::truncate(file.c_str(), 2); }));
    EXPECT_EQ(error_text(read(100)), refusal(kLabel, file, "the target changed while it was read"));
  }
  {
    // Appending takes the file from two bytes to three, far below the limit, so the change alone
    // must cause the refusal. An ASSERT inside the lambda leaves just the lambda, which must
    // return void for it.
    StageScope hook(once_at("after the bytes were read", [&] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }));
    EXPECT_EQ(error_text(read(100)), refusal(kLabel, file, "the target changed while it was read"));
  }
}

TEST_F(ReadFixture, FifoAndSymlinkAreRefusedWithoutBlocking) {
  // A plain read-only open of a FIFO waits for a writer, and none exists here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(error_text(read(10)), refusal(kLabel, file, "the target is not a regular non-symlink file"));
  fs::remove(file);
  write_file(dir / "victim", "secret");
  // A link as the last component is refused with the path reason, not the file-kind reason that
  // the FIFO gets.
  fs::create_symlink(dir / "victim", file);
  EXPECT_EQ(error_text(read(10)), refusal(kLabel, file, "the path contains a symlink or a non-directory component"));
}

TEST_F(ReadFixture, AbsenceIsEmptyAndCreatesNothing) {
  auto missing = read(10);
  ASSERT_TRUE(missing) << error_text(missing);
  EXPECT_FALSE(missing->has_value());
  // Missing parents count as plain absence too, and the later check that root is empty shows that
  // a and a/b were not created on the way.
  auto missing_dir = read_optional_with_policy(root, dir / "a/b/f", {10, false}, kLabel);
  ASSERT_TRUE(missing_dir) << error_text(missing_dir);
  EXPECT_FALSE(missing_dir->has_value());
  EXPECT_TRUE(entries(root).empty());
  // A missing root is different from a missing target: it is an error that carries an errno.
  EXPECT_TRUE(error_errno(read_optional_with_policy(dir / "gone", dir / "gone/f", {10, false}, kLabel)));
}

TEST_F(ReadFixture, ChangesAfterTheReadAreDetected) {
  {
    // Nothing exists when the read starts, so this covers the absent result: it too is checked
    // again before being returned, and the newcomer is left alone.
    StageScope hook(once_at("after the read", [&] { write_file(file, "late"); }));
    EXPECT_EQ(error_text(read(10)),
              refusal(kLabel, file, "an external target appeared after the read; it was preserved"));
    EXPECT_EQ(velmora::testing::read_file(file), "late");
  }
  {
    // The substitute holds the same bytes, "late", as the file it replaces. Comparing contents
    // would miss the swap; it shows in the entry's identity.
    StageScope hook(once_at("after the read", [&] {
      write_file(dir / "other", "late");
      fs::rename(dir / "other", file);
    }));
    EXPECT_EQ(
        error_text(read(10)),
        refusal(kLabel, file, "the identity-bound entry was substituted after the read; the substitute was preserved"));
  }
  {
    StageScope hook(once_at("after the read", [&] { fs::remove(file); }));
    EXPECT_EQ(error_text(read(10)), refusal(kLabel, file, "the identity-bound entry disappeared after the read"));
  }
}

TEST_F(ReadFixture, ParentSwappedForAnIdenticalDirectoryIsDetected) {
  fs::create_directory(dir / "sub");
  write_file(dir / "sub/f", "same");
  const fs::path target = dir / "sub/f";
  // Renaming keeps the first directory alive as "old", so the new "sub" cannot receive its inode
  // number. Path and bytes match, and the directory's identity gives the swap away.
  StageScope hook(once_at("while the target was read", [&] {
    fs::rename(dir / "sub", dir / "old");
    fs::create_directory(dir / "sub");
    write_file(dir / "sub/f", "same");
  }));
  EXPECT_EQ(error_text(read_optional_with_policy(root, target, {10, false}, kLabel)),
            refusal(kLabel, target, "the parent directory changed while the target was read"));
}

TEST_F(ReadFixture, ParentReplacedByALinkIsReportedWithTheReopenError) {
  fs::create_directory(dir / "sub");
  write_file(dir / "sub/f", "same");
  const fs::path target = dir / "sub/f";
  // The link leads to the very directory that was read, yet reopening the parent refuses links.
  // The expected text nests that refusal inside the one about the changed parent.
  StageScope hook(once_at("while the target was read", [&] {
    fs::rename(dir / "sub", dir / "old");
    fs::create_directory_symlink(dir / "old", dir / "sub");
  }));
  EXPECT_EQ(error_text(read_optional_with_policy(root, target, {10, false}, kLabel)),
            refusal(kLabel, target,
                    "the parent directory changed while the target was read: " +
                        refusal(kLabel, target, "the path contains a symlink or a non-directory component")));
}

TEST_F(ReadFixture, PrivateReadsRequireOwnerOnlyFileAndParent) {
  // The parent gets mode 0700 first, so the 0644 file is the one thing wrong in the first two
  // reads.
  fs::create_directory(dir / "state");
  ::chmod((dir / "state").c_str(), 0700);
  const fs::path secret = dir / "state/secret";
  write_file(secret, "token", 0644);
  EXPECT_EQ(error_text(read_optional_with_policy(root, secret, {100, true}, kLabel)),
            refusal(kLabel, secret, "the private target must have mode 0600"));
  EXPECT_EQ(error_text(read_optional_private_trusted_parent(root, secret, 100, kLabel)),
            refusal(kLabel, secret, "the private target must have mode 0600"));

  ::chmod(secret.c_str(), 0600);
  // With the file at 0600 the same read succeeds, and the snapshot form returns the device and
  // inode along with the bytes.
  const auto snapshot = read_optional_private_trusted_parent_snapshot(root, secret, 100, kLabel);
  ASSERT_TRUE(snapshot && snapshot->has_value()) << error_text(snapshot);
  struct stat st {};
  ::stat(secret.c_str(), &st);
  EXPECT_EQ((*snapshot)->bytes, "token");
  EXPECT_EQ((*snapshot)->identity, (FileIdentity{static_cast<std::int64_t>(st.st_dev), st.st_ino}));

  ::chmod((dir / "state").c_str(), 0755);
  // Now the file is acceptable and the parent at 0755 is not, which separates the two checks.
  const std::string parent_reason = "the private target parent must be owned by the current user with mode 0700";
  EXPECT_EQ(error_text(read_optional_private_trusted_parent_snapshot(root, secret, 100, kLabel)),
            refusal(kLabel, secret, parent_reason));
  // The parent is still 0755, but with no file to protect the read reports absence and not a mode
  // error.
  fs::remove(secret);
  const auto absent = read_optional_private_trusted_parent_snapshot(root, secret, 100, kLabel);
  ASSERT_TRUE(absent) << error_text(absent);
  EXPECT_FALSE(absent->has_value());

  // The parent check runs again after the read.
  ::chmod((dir / "state").c_str(), 0700);
  write_file(secret, "token", 0600);
  // Mode 0700 lets the first check pass; the change to 0750 during the read leaves file and bytes
  // untouched, so the repeated check must catch it.
  StageScope hook(once_at("while the target was read", [&] { ::chmod((dir / "state").c_str(), 0750); }));
  EXPECT_EQ(error_text(read_optional_private_trusted_parent(root, secret, 100, kLabel)),
            refusal(kLabel, secret, parent_reason));
}

TEST_F(ReadFixture, AnotherUsersFileIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a file away";
  write_file(file, "x");
  // Root can open the file whoever owns it, so the refusal comes from the ownership check and not
  // from a failed open.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_text(read(10)),
            refusal(kLabel, file, "the target must be single-linked and owned by the current user"));
}

}  // namespace
}  // namespace velmora::confined_fs
