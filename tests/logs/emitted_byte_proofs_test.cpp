/*
 * Checks the proofs that re-read an open log to confirm that bytes seen earlier are still there.
 * The tests write a file, record ranges and digests, then alter either the file or the record and
 * expect a particular error. File changes are made in place while the first descriptor stays open,
 * so it keeps seeing the same inode. Three levels are covered: batches of pending lines, digests
 * of ranges and snapshots, and the proof attached to a log source.
 */
#include "logs/emitted_byte_proofs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

using testing::error_text;
using testing::outcome_text;
using testing::TempDir;
using testing::write_file;

platform::UniqueFd open_read(const std::filesystem::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Pending lines for every complete line of `content` read from `start`.
std::vector<PendingLogLine> pending_lines(const std::string& content, std::uint64_t start = 0) {
  std::vector<PendingLogLine> out;
  std::uint64_t at = start;
  for (;;) {
    // Text after the last line feed gets no entry, as an unfinished line is not ready to be
    // proved.
    const std::size_t nl = content.find('\n', at);
    if (nl == std::string::npos) break;
    PendingLogLine line;
    line.start = at;
    // The range is half open and includes the line feed, as does raw_digest; the retained fields
    // leave it out. "first line\n" gives start 0, end 11 and retained_len 10, and the next line
    // starts at 11.
    line.end = nl + 1;
    line.line = content.substr(at, nl - at);
    line.raw_digest = digest::sha256(std::string_view(content).substr(at, nl + 1 - at));
    line.retained_len = nl - at;
    line.retained_digest = digest::sha256(line.line);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// Writes without truncating or replacing the file, so inode and size stay the same and a proof has
// to look at the bytes to notice.
void overwrite(const std::filesystem::path& p, std::uint64_t offset, std::string_view bytes) {
  platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

TEST(EmittedByteProofs, BatchMustStillBeInTheFileAsRead) {
  TempDir dir;
  const auto file = dir / "live.log";
  const std::string content = "first line\nsecond line\nthird\n";
  write_file(file, content);
  auto fd = open_read(file);
  const auto lines = pending_lines(content);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), lines)), "ok");
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), {})), "ok");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);  // positioned reads only

  // The second start moves from 11 to 12 while the first range still ends at 11. The file is
  // untouched, so the ranges themselves are what is refused.
  std::vector<PendingLogLine> gap = {lines[0], lines[1]};
  gap[1].start += 1;
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), gap)),
            "log_read_failed: emitted log byte ranges are not contiguous");

  // Offset 12 is the 'e' of "second", inside the second line's range of 11 to 23.
  overwrite(file, 12, "X");  // same length, rewritten in place
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), lines)),
            "log_source_replaced: live log4j bytes changed before emission");

  // The file now ends inside the second line. Byte 12 is still altered, yet the missing bytes are
  // what gets reported.
  ASSERT_EQ(::truncate(file.c_str(), 15), 0);
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), lines)),
            "log_source_truncated: live log4j output ended during batch proof");
}

TEST(EmittedByteProofs, OversizedSingleLineIsProvedByItsDisplayedPrefix) {
  TempDir dir;
  const auto file = dir / "big.log";
  const std::string big(5 * 1024 * 1024, 'b');
  write_file(file, big + "\n");
  auto fd = open_read(file);
  // raw_digest stays unset: a line this long is proved by its retained prefix and its closing line
  // feed.
  PendingLogLine line;
  line.start = 0;
  line.end = big.size() + 1;
  line.retained_len = stream_line_retention_limit;
  line.retained_digest = digest::sha256(std::string_view(big).substr(0, stream_line_retention_limit));
  line.line = std::string(262123, 'b') + std::string(truncated_line_marker);
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), {&line, 1})), "ok");

  // The second range is one byte long and starts where the first ends, so contiguity holds and the
  // size is what fails. A line over the limit is accepted when it is alone in its batch.
  PendingLogLine two[] = {line, line};
  two[1].start = line.end;
  two[1].end = line.end + 1;
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), two)),
            "log_read_failed: emitted log batch exceeds the bounded validation limit");

  // Range and digest are still right, but the text lacks the truncated form that an oversized line
  // must have.
  PendingLogLine unshaped = line;
  unshaped.line = "short";
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), {&unshaped, 1})),
            "log_read_failed: oversized log line proof is invalid");

  overwrite(file, 0, "c");
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), {&line, 1})),
            "log_source_replaced: live log4j displayed bytes changed before emission");
  // Restores the prefix first, so the next failure can come from the line feed at offset 5242880
  // alone.
  overwrite(file, 0, "b");
  overwrite(file, big.size(), "x");
  EXPECT_EQ(outcome_text(validate_pending_line_file_proofs(fd.get(), {&line, 1})),
            "log_source_replaced: live log4j line boundary changed before emission");
}

TEST(EmittedByteProofs, RangeAndSnapshotDigests) {
  TempDir dir;
  const auto file = dir / "blocks.log";
  // Two blocks of 1048576 bytes plus one byte. The pattern repeats every 23 bytes, which does not
  // divide the block size, so the second block starts with 'g' rather than 'a' and a mixed-up
  // block offset changes the digest.
  std::string content(2097153, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  write_file(file, content);
  auto fd = open_read(file);

  auto two = digest_file_snapshot(fd.get(), 2097152);
  ASSERT_TRUE(two);
  // An exact multiple of the block size gives no empty block at the end; one byte more gives a
  // third block of length 1.
  ASSERT_EQ(two->block_digests.size(), 2u);
  EXPECT_EQ(two->block_digests[1], digest::sha256(std::string_view(content).substr(1048576, 1048576)));
  EXPECT_EQ(two->total_digest, digest::sha256(std::string_view(content).substr(0, 2097152)));

  auto three = digest_file_snapshot(fd.get(), 2097153);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->block_digests.size(), 3u);
  EXPECT_EQ(three->block_digests[2], digest::sha256(std::string_view(content).substr(2097152, 1)));

  auto empty = digest_file_snapshot(fd.get(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->block_digests.empty());
  EXPECT_EQ(empty->total_digest, digest::sha256(""));
  // One byte past the end of the file is an error, not a digest over fewer bytes.
  auto past = digest_file_snapshot(fd.get(), 2097154);
  ASSERT_FALSE(past);
  EXPECT_EQ(error_text(past.error()), "log_source_truncated: Gradle log snapshot ended during proof");

  auto range = sha256_file_range(fd.get(), 50, 100);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, digest::sha256(std::string_view(content).substr(50, 100)));

  const auto short_file = dir / "short.log";
  write_file(short_file, std::string(120, 's'));
  auto short_fd = open_read(short_file);
  // From offset 50 the file has 70 of the 100 bytes asked for.
  auto beyond = sha256_file_range(short_fd.get(), 50, 100);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(error_text(beyond.error()), "log_source_truncated: Gradle log proof block ended during validation");
}

TEST(EmittedByteProofs, ByteBeforeOffsetTellsMidLineStarts) {
  TempDir dir;
  const auto file = dir / "lines.log";
  write_file(file, "ab\ncd");
  auto fd = open_read(file);
  // The byte looked at is the one before the offset: none for 0, the line feed at 2 for offset 3,
  // and 'c' at 3 for offset 4. Offset 6 would need byte 5, but the file ends after byte 4.
  EXPECT_EQ(byte_before_offset_is_not_newline(fd.get(), 0), false);
  EXPECT_EQ(byte_before_offset_is_not_newline(fd.get(), 3), false);
  EXPECT_EQ(byte_before_offset_is_not_newline(fd.get(), 4), true);
  EXPECT_FALSE(byte_before_offset_is_not_newline(fd.get(), 6));  // past the end
}

TEST(EmittedByteProofs, SourceProofsFollowTheSourceKind) {
  TempDir dir;
  const auto file = dir / "source.log";
  const std::string content = "0123456789abcdef\nmore\n";
  write_file(file, content);
  auto fd = open_read(file);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const auto dev = static_cast<std::int32_t>(st.st_dev);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  using S = BoundServerLogSource;

  // These two sources carry no recorded proof, so there is nothing to compare.
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::AppOwned{}}, fd.get())), "ok");
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{}}, fd.get())), "ok");
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::IdeConsole{"a", "p", "s", dev, ino, 1}}, fd.get())), "ok");
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::IdeConsole{"a", "p", "s", dev, ino + 1, 1}}, fd.get())),
            "log_source_replaced: IDE console capture no longer matches the proof-opened inode");

  S::Gradle gradle;
  // 17 is the length of the first line with its line feed, so "more\n" lies outside the proof.
  gradle.proof_end = 17;
  gradle.proof_device = dev;
  gradle.proof_inode = ino;
  const auto snapshot = digest_file_snapshot(fd.get(), 17);
  ASSERT_TRUE(snapshot);
  gradle.block_digests = snapshot->block_digests;
  gradle.total_digest = snapshot->total_digest;
  EXPECT_EQ(outcome_text(validate_source_file_proof({gradle}, fd.get())), "ok");
  // The 17 bytes fit in one block, so the added digest equals the first one. Both are correct for
  // the data, and the wrong number of blocks is what fails.
  gradle.block_digests.push_back(gradle.total_digest);
  EXPECT_EQ(outcome_text(validate_source_file_proof({gradle}, fd.get())),
            "log_source_replaced: Gradle launch proof no longer matches the opened log");

  // The anchor covers 7 bytes from offset 10, "abcdef\n". The byte before it is '9', so the attach
  // point is in mid-line.
  LiveLog4jAttachBoundary boundary{dev, ino, 10, {digest::sha256("abcdef\n"), 10, 7}, true};
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{"s", boundary, 1}}, fd.get())), "ok");
  auto changed = boundary;
  changed.anchor.digest = digest::sha256("other");
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{"s", changed, 1}}, fd.get())),
            "log_source_replaced: live log4j attach generation boundary changed");
  auto before_attach = boundary;
  // The anchored bytes are unchanged, but the anchor at 10 no longer starts at the attach offset.
  before_attach.attach_offset = 20;
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{"s", before_attach, 1}}, fd.get())),
            "log_source_replaced: live log4j attach generation boundary changed");
  auto beyond = boundary;
  beyond.anchor.offset = 100;
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{"s", beyond, 1}}, fd.get())),
            "log_source_replaced: live log4j attach boundary no longer matches the opened inode");
  auto overflow = boundary;
  // Adding the length 7 to the largest 64-bit value wraps round to 6, which would look like an end
  // inside the file, so the sum needs its own check.
  overflow.anchor.offset = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(outcome_text(validate_source_file_proof({S::LiveLog4j{"s", overflow, 1}}, fd.get())),
            "log_source_replaced: live log4j attach anchor overflowed");
}

}  // namespace
}  // namespace velmora::logs
