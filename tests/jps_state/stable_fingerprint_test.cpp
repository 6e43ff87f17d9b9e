/*
 * Pins what a file or text contributes to a fingerprint and when an input is refused. The expected
 * digests are taken over byte strings assembled by hand, so a change of field order or width shows
 * up at once. The refusal tests open a real file, alter it or its path behind the open descriptor,
 * and expect the later validation to fail with an exact message. Temp paths are canonicalized
 * where exact path errors are compared, because a path that changes through canonicalization is
 * itself an error. The last two tests cover the byte budget of mirror comparison and the lending
 * of scratch buffers.
 */
#include "jps_state/stable_fingerprint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "jps_capability/fingerprint_stream.hpp"
#include "jps_capability/inspection_scratch.hpp"
#include "jps_watch/mirror_file.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
// The modification time takes sixteen bytes in the layout, so the test needs a 128-bit integer.
// `__extension__` keeps pedantic builds from warning about this non-standard type.
__extension__ typedef unsigned __int128 Uint128;

// Finishing also starts the hasher over: the framing test feeds the same hasher again after this
// call and expects a digest of the new input alone.
std::string digest_of(FingerprintHasher& hasher) { return digest::to_hex(hasher.finish()); }

// Writes the most significant byte first, so `big_endian(4, 8)` is seven zero bytes and then 4.
// Bits above `bytes` are dropped silently, and `bytes` must not exceed 8, since a shift by 64 or
// more is undefined.
std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A text is fed as its length in eight big-endian bytes and then its bytes, which keeps "ab", "c"
// apart from "a", "bc". An empty text still feeds its eight zero bytes.
TEST(HeadlessJpsStableFingerprint, TextFramingIsLengthPrefixed) {
  FingerprintHasher hasher;
  fingerprint_text(hasher, "");
  EXPECT_EQ(digest_of(hasher), digest::to_hex(digest::sha256(std::string(8, '\0'))));
  fingerprint_text(hasher, "abc");
  // The explicit 11 is 8 length bytes plus 3 of text; without it the string would end at the first
  // zero byte and be empty.
  EXPECT_EQ(digest_of(hasher), digest::to_hex(digest::sha256(std::string("\0\0\0\0\0\0\0\3abc", 11))));
}

TEST(HeadlessJpsStableFingerprint, StreamFeedsNameRevisionAndBytesInTheFixedLayout) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.xml";
  testing::write_file(file, "<project/>");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  std::string expected = big_endian(4, 8) + "name";
  expected += big_endian(static_cast<std::uint64_t>(st.st_size), 8);
  // Widened before the multiplication, so that the seconds cannot overflow while they are turned
  // into nanoseconds.
  const auto nanos =
      static_cast<Uint128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<Uint128>(st.st_mtim.tv_nsec);
  // High half first. It is zero for present-day times, because 64 bits of nanoseconds reach past
  // the year 2500, but its eight bytes are still part of the layout.
  expected += big_endian(static_cast<std::uint64_t>(nanos >> 64), 8) + big_endian(static_cast<std::uint64_t>(nanos), 8);
  // The mode is the one field of four bytes; the others take eight, whatever the width of the
  // platform's own type.
  expected += big_endian(st.st_dev, 8) + big_endian(st.st_ino, 8) + big_endian(st.st_mode, 4) +
              big_endian(st.st_nlink, 8) + big_endian(static_cast<std::uint64_t>(st.st_ctim.tv_sec), 8) +
              big_endian(static_cast<std::uint64_t>(st.st_ctim.tv_nsec), 8);
  // 12 is the 8-byte length plus "name". 68 is 8 for the size, 16 for the modification time, 8 + 8
  // + 4 + 8 for device, inode, mode and links, and 16 for the change time.
  ASSERT_EQ(expected.size(), 12u + 68u);
  expected += "<project/>";

  FingerprintHasher hasher;
  const auto revision = fingerprint_stream::append(hasher, file, "model file", 1024, false, "name");
  ASSERT_TRUE(revision) << revision.error().text();
  EXPECT_EQ(revision->size, 10u);
  EXPECT_EQ(digest_of(hasher), digest::to_hex(digest::sha256(expected)));

  // The same bytes through the per-thread scratch give the same digest.
  FingerprintHasher scoped_hasher;
  inspection_scratch::scoped(
      [&] { ASSERT_TRUE(fingerprint_stream::append(scoped_hasher, file, "model file", 1024, false, "name")); });
  EXPECT_EQ(digest_of(scoped_hasher), digest::to_hex(digest::sha256(expected)));
}

// A `..` is refused even though it leads to the same file, while `.` and a doubled slash are
// accepted. A link as the last component and a link as a parent directory fail differently: behind
// `linked` lies a regular file, so only the canonical path gives it away.
TEST(HeadlessJpsStableFingerprint, PathsMustBeNormalizedRealAndCanonical) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "real");
  testing::write_file(root / "real/a.txt", "x");
  fs::create_symlink(root / "real/a.txt", root / "link.txt");
  fs::create_directory_symlink(root / "real", root / "linked");
  const std::string r = root.string();
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"relative/a.txt", "path `relative/a.txt` is not absolute"},
      {r + "/real/../real/a.txt", fmt::format("model `{}/real/../real/a.txt` is not a normalized absolute file", r)},
      {r + "/real/./a.txt", ""},
      {r + "//real/a.txt", ""},
      {r + "/link.txt", fmt::format("model `{}/link.txt` is not a real regular file", r)},
      {r + "/linked/a.txt", fmt::format("model `{}/linked/a.txt` changes identity through canonicalization", r)},
      {r + "/missing.txt", fmt::format("cannot inspect model `{}/missing.txt`: ", r)},
  };
  for (const Case& c : cases) {
    // The bound of 16 is well above the one byte of content, so no row can fail because of its
    // size.
    const auto read = read_stable_fingerprint_file(c.path, "model", 16, false);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().text();
      EXPECT_EQ(read->bytes, "x");
    } else {
      ASSERT_FALSE(read) << c.path;
      // Compared as a prefix, because the message for the missing file goes on after its colon.
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    }
  }
  // The link leads to a real directory and is refused all the same: the check is on the path
  // itself, not on its target.
  const auto directory = stable_fingerprint_directory_revision(root / "linked", "root");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), fmt::format("root `{}/linked` is not a real directory", r));
  EXPECT_TRUE(stable_fingerprint_directory_revision(root / "real", "root"));
}

// The bound is inclusive: ten bytes pass with 10 and fail with 9. An empty file is read when the
// last argument is true, whereas `fingerprint_path_metadata` takes no such argument and refuses it
// with the same message as an oversized one.
TEST(HeadlessJpsStableFingerprint, SizeBoundsAndEmptyFiles) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "empty", "");
  testing::write_file(root / "ten", "0123456789");
  const std::string bound_error =
      fmt::format("jar `{}` has an unsafe identity or exceeds its fingerprint bound", (root / "ten").string());
  EXPECT_TRUE(read_stable_fingerprint_file(root / "ten", "jar", 10, false));
  const auto over = read_stable_fingerprint_file(root / "ten", "jar", 9, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), bound_error);
  FingerprintHasher hasher;
  EXPECT_FALSE(fingerprint_stream::append(hasher, root / "ten", "jar", 9, false));

  EXPECT_TRUE(read_stable_fingerprint_file(root / "empty", "jar", 10, true));
  const auto empty = fingerprint_path_metadata(hasher, root / "empty", "jar");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            fmt::format("jar `{}` has an unsafe identity or exceeds its fingerprint bound", (root / "empty").string()));
}

TEST(HeadlessJpsStableFingerprint, ChangesAfterTheOpenAreRefused) {
  testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "jdk.table.xml";
  testing::write_file(file, "0123456789");
  const std::string changed = fmt::format("table `{}` changed while it was fingerprinted", file.string());

  // Same size, new modification time.
  auto opened = open_stable_fingerprint_file(file, "table", 64, false);
  ASSERT_TRUE(opened);
  // `UTIME_OMIT` leaves the access time alone. The size and inode stay the same, so the times are
  // all that can reveal this change.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto validated = validate_stable_fingerprint_file(opened->descriptor.get(), file, "table", opened->revision);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().text(), changed);

  // Replaced by a rename after the open: the path's identity is another file's.
  opened = open_stable_fingerprint_file(file, "table", 64, false);
  ASSERT_TRUE(opened);
  // The replacement has the same bytes and size. The descriptor still refers to the old inode, so
  // the change shows only when the path is looked at again.
  testing::write_file(file.string() + ".new", "0123456789");
  fs::rename(file.string() + ".new", file);
  validated = validate_stable_fingerprint_file(opened->descriptor.get(), file, "table", opened->revision);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().text(), changed);

  // Grown after the open.
  opened = open_stable_fingerprint_file(file, "table", 64, false);
  ASSERT_TRUE(opened);
  {
    // Appends through a second descriptor, as another process would; the one being validated is
    // never written to.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  validated = validate_stable_fingerprint_file(opened->descriptor.get(), file, "table", opened->revision);
  EXPECT_FALSE(validated);
}

TEST(HeadlessJpsStableFingerprint, ADirectorySwappedForALinkAfterTheOpenIsRefused) {
  // The file keeps its inode and times; only the path's canonical form tells the change.
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "options");
  const fs::path file = root / "options/jdk.table.xml";
  testing::write_file(file, "0123456789");
  auto opened = open_stable_fingerprint_file(file, "table", 64, false);
  ASSERT_TRUE(opened) << opened.error().text();
  // Taken while `options` is still a real directory, to be checked again after the swap.
  const auto directory = stable_fingerprint_directory_revision(root / "options", "options");
  ASSERT_TRUE(directory);
  fs::rename(root / "options", root / "moved");
  fs::create_directory_symlink(root / "moved", root / "options");
  const auto validated = validate_stable_fingerprint_file(opened->descriptor.get(), file, "table", opened->revision);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().text(), fmt::format("table `{}` changed while it was fingerprinted", file.string()));
  // A fresh open names the precise cause, whereas validation of the earlier open reports just that
  // the file changed.
  const auto reopened = open_stable_fingerprint_file(file, "table", 64, false);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text(),
            fmt::format("table `{}` changes identity through canonicalization", file.string()));
  const auto revalidated = validate_stable_fingerprint_directory_revision(root / "options", "options", *directory);
  ASSERT_FALSE(revalidated);
  EXPECT_EQ(revalidated.error().text(), fmt::format("options `{}/options` is not a real directory", root.string()));
}

// An append has to check its input before it feeds anything. Had the name "large" been hashed
// before the size check failed, the two digests at the end would differ.
TEST(HeadlessJpsStableFingerprint, FailedAppendLeavesTheDigestUnchanged) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "good", "good bytes");
  testing::write_file(root / "large", std::string(100, 'x'));

  FingerprintHasher tried;
  fingerprint_text(tried, "head");
  EXPECT_FALSE(fingerprint_stream::append(tried, root / "large", "input", 50, false, "large"));
  EXPECT_FALSE(fingerprint_stream::append(tried, root / "absent", "input", 50, false));
  ASSERT_TRUE(fingerprint_stream::append(tried, root / "good", "input", 50, false));

  FingerprintHasher clean;
  fingerprint_text(clean, "head");
  ASSERT_TRUE(fingerprint_stream::append(clean, root / "good", "input", 50, false));
  EXPECT_EQ(digest_of(tried), digest_of(clean));
}

// Equality sees the difference between five seconds before the epoch and the default time, but the
// digest does not. Code that looks for a change has to compare revisions, not digests alone.
TEST(HeadlessJpsStableFingerprint, TimesBeforeTheEpochFingerprintAsZeroButStayDistinct) {
  StableFingerprintFileRevision before_epoch;
  before_epoch.modified = FingerprintTime{-5, 0};
  StableFingerprintFileRevision absent;
  EXPECT_NE(before_epoch, absent);
  FingerprintHasher a;
  FingerprintHasher b;
  before_epoch.fingerprint(a);
  absent.fingerprint(b);
  EXPECT_EQ(digest_of(a), digest_of(b));
}

TEST(HeadlessJpsMirrorFile, HardLinksAndOversizedFilesAreNoMirrorsAndTheBudgetIsChargedUpFront) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "a", "0123456789");
  testing::write_file(root / "b", "0123456789");
  testing::write_file(root / "c", "0123456780");
  fs::create_hard_link(root / "a", root / "a2");
  // With `a2` present the inode has two links; removing it brings `a` back to one and makes it
  // acceptable.
  EXPECT_FALSE(OpenedMirrorFile::open(root / "a"));
  fs::remove(root / "a2");

  auto a = OpenedMirrorFile::open(root / "a");
  auto b = OpenedMirrorFile::open(root / "b");
  auto c = OpenedMirrorFile::open(root / "c");
  ASSERT_TRUE(a && b && c);
  // Comparing two ten-byte files costs 20, the sum of both sizes. With 19 nothing is charged and
  // the answer is no, even though the files are equal.
  std::uint64_t budget = 19;
  EXPECT_FALSE(files_are_bounded_byte_identical(*a, *b, budget));
  EXPECT_EQ(budget, 19u);
  budget = 20;
  EXPECT_TRUE(files_are_bounded_byte_identical(*a, *b, budget));
  EXPECT_EQ(budget, 0u);
  // The files differ in their last byte, and the full 20 is still spent: 100 becomes 80.
  budget = 100;
  EXPECT_FALSE(files_are_bounded_byte_identical(*a, *c, budget));
  EXPECT_EQ(budget, 80u);

  {
    const int fd = ::open((root / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so the limit can be tested cheaply. A file of exactly
    // the maximum is accepted and one byte more is not.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MIRROR_FILE_MAX_BYTES)), 0);
    ::close(fd);
  }
  EXPECT_TRUE(OpenedMirrorFile::open(root / "big"));
  ASSERT_EQ(::truncate((root / "big").c_str(), static_cast<off_t>(MIRROR_FILE_MAX_BYTES + 1)), 0);
  EXPECT_FALSE(OpenedMirrorFile::open(root / "big"));

  // A rewrite in place is noticed by the final identity check.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {42, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b").c_str(), times, 0), 0);
  // Enough for both files, so the refusal comes from the changed time and not from the budget.
  budget = 20;
  EXPECT_FALSE(files_are_bounded_byte_identical(*a, *b, budget));
}

TEST(HeadlessJpsInspectionScratch, NestedBorrowsGetTheirOwnBufferAndTheScopeReleasesIt) {
  std::uint8_t* outer_data = nullptr;
  inspection_scratch::scoped([&] {
    inspection_scratch::with_buffer(100, [&](std::span<std::uint8_t> outer) {
      outer_data = outer.data();
      EXPECT_EQ(outer.size(), 100u);
      // The outer buffer is still lent out here, so sharing it would let the inner body overwrite
      // the outer one's data.
      inspection_scratch::with_buffer(7, [&](std::span<std::uint8_t> inner) {
        EXPECT_EQ(inner.size(), 7u);
        EXPECT_NE(inner.data(), outer.data());
      });
    });
    // A failing body leaves the shared buffer free for the next borrow.
    const Status failed = inspection_scratch::with_buffer(
        5, [](std::span<std::uint8_t>) -> Status { return VelmoraError::message("body failed"); });
    EXPECT_FALSE(failed);
    // The same address shows that the failed body gave the shared buffer back.
    inspection_scratch::with_buffer(5, [&](std::span<std::uint8_t> again) { EXPECT_EQ(again.data(), outer_data); });
    inspection_scratch::scoped([] {});  // an inner scope keeps the buffer
    EXPECT_TRUE(inspection_scratch::detail::holds_memory());
  });
  EXPECT_FALSE(inspection_scratch::detail::holds_memory());
  // Outside a scope a borrow still works, and nothing is kept once it ends.
  inspection_scratch::with_buffer(3, [](std::span<std::uint8_t> own) {
    EXPECT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0], 0);
  });
  EXPECT_FALSE(inspection_scratch::detail::holds_memory());
}

}  // namespace
}  // namespace velmora::headless_jps
