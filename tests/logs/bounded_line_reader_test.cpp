/*
 * Drives the line reader over real files and checks how it splits, truncates, hashes and resumes.
 * A read gives a line, a notice that no full line is there yet, or a notice that the work budget
 * ran out; progress on a partial line lives in the reader, so a test keeps one reader across
 * calls. The last two tests cover a reader limited to a file prefix and one opened from a bound
 * log record.
 */
#include "logs/bounded_line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

using testing::error_text;
using testing::TempDir;
using testing::write_file;

// The stream is closed when the function returns, so the bytes are in the file before the next
// read.
void append(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

platform::UniqueFd open_read(const std::filesystem::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  return fd;
}

BoundedLineReader reader_for(const std::filesystem::path& p, std::uint64_t limit = stream_line_retention_limit) {
  return BoundedLineReader(std::make_unique<DescriptorByteSource>(open_read(p)), limit);
}

// Reports a missing line with ADD_FAILURE and returns an empty one, because the ASSERT macros
// cannot be used in a function that returns a value.
LogLine expect_line(BoundedLineReader& reader, std::optional<std::uint64_t> budget = stream_read_work_budget) {
  auto r = reader.read_line(budget);
  EXPECT_TRUE(r.has_value());
  if (!r || !std::holds_alternative<LogLine>(*r)) {
    ADD_FAILURE() << "no line";
    return {};
  }
  return std::get<LogLine>(std::move(*r));
}

// A complete line found here is taken from the reader and lost, so call this where none is
// expected.
bool is_no_line_yet(BoundedLineReader& reader) {
  auto r = reader.read_line(stream_read_work_budget);
  return r && std::holds_alternative<NoLineYet>(*r);
}

TEST(BoundedLineReader, SplitsAtLineFeedsKeepingCarriageReturnsAndHashingEveryByte) {
  TempDir dir;
  const auto file = dir / "a.log";
  write_file(file, std::string("a\r\nb\n") + "tail");
  auto reader = reader_for(file);

  const LogLine first = expect_line(reader);
  EXPECT_EQ(first.text, "a\r");
  // The line feed counts as consumed but is not retained: "a\r\n" gives 3 and 2, and the two
  // digests differ by that byte.
  EXPECT_EQ(first.consumed, 3u);
  EXPECT_EQ(first.retained_len, 2u);
  EXPECT_EQ(first.line_digest, digest::sha256("a\r\n"));
  EXPECT_EQ(first.retained_digest, digest::sha256("a\r"));
  EXPECT_EQ(expect_line(reader).consumed, 2u);

  // An unfinished line stays in the reader until its line feed arrives.
  EXPECT_TRUE(is_no_line_yet(reader));
  append(file, "er\n");
  const LogLine grown = expect_line(reader);
  EXPECT_EQ(grown.text, "tailer");
  // Counts the 4 bytes of "tail" read by the earlier call plus the 3 of "er\n".
  EXPECT_EQ(grown.consumed, 7u);
  EXPECT_EQ(grown.line_digest, digest::sha256("tailer\n"));
  EXPECT_TRUE(is_no_line_yet(reader));
}

TEST(BoundedLineReader, TruncatesAtTheRetentionLimit) {
  TempDir dir;
  const auto file = dir / "long.log";
  const std::string exact(262144, 'x');
  const std::string over(262145, 'y');
  const std::string long_line(300000, 'z');
  write_file(file, exact + "\n" + over + "\n" + long_line + "\n");
  auto reader = reader_for(file);

  const LogLine at_limit = expect_line(reader);
  EXPECT_EQ(at_limit.text, exact);
  EXPECT_EQ(at_limit.retained_len, 262144u);

  const LogLine one_over = expect_line(reader);
  EXPECT_TRUE(one_over.text.ends_with(truncated_line_marker));
  EXPECT_EQ(one_over.consumed, 262146u);

  const LogLine truncated = expect_line(reader);
  // Length and digest describe the first 262144 raw bytes, not the shown text, whose last 21 bytes
  // are the marker: 262123 + 21 = 262144. The line digest still covers the full 300001 bytes.
  EXPECT_EQ(truncated.retained_len, 262144u);
  EXPECT_EQ(truncated.retained_digest, digest::sha256(std::string(262144, 'z')));
  EXPECT_EQ(truncated.line_digest, digest::sha256(long_line + "\n"));
  EXPECT_EQ(truncated.text.size(), 262144u);
  std::string expected(262123, 'z');
  expected.append(truncated_line_marker);
  EXPECT_EQ(truncated.text, expected);
}

TEST(BoundedLineReader, CutsReplacementGrowthAtACharacterBoundary) {
  TempDir dir;
  const auto file = dir / "ff.log";
  std::string content(262144, '\xFF');
  content.push_back('\n');
  write_file(file, content);
  auto reader = reader_for(file);
  const LogLine line = expect_line(reader);
  EXPECT_EQ(line.retained_len, 262144u);
  // The raw line fits the limit, so there is no marker; the text is cut because 0xFF is invalid
  // UTF-8 and grows to 3 bytes. 262144 / 3 leaves one byte over, too little for another character.
  EXPECT_FALSE(line.text.ends_with(truncated_line_marker));
  EXPECT_EQ(line.text.size(), 262143u);  // 87,381 replacement characters of 3 bytes
  EXPECT_EQ(line.text.substr(0, 3), "\uFFFD");
}

TEST(BoundedLineReader, WorkBudgetSplitsAHugeLineAcrossCalls) {
  TempDir dir;
  const auto file = dir / "huge.log";
  const std::string huge(10 * 1024 * 1024, 'q');
  write_file(file, huge + "\nnext\n");
  auto reader = reader_for(file);
  for (int i = 0; i < 2; ++i) {
    auto r = reader.read_line(stream_read_work_budget);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<BudgetReached>(*r)) << i;
  }
  const LogLine line = expect_line(reader);
  // The two calls without a line kept their progress: 10 * 1024 * 1024 bytes plus the line feed
  // are counted and hashed here.
  EXPECT_EQ(line.consumed, 10485761u);
  EXPECT_EQ(line.line_digest, digest::sha256(huge + "\n"));
  EXPECT_EQ(expect_line(reader).text, "next");
}

TEST(BoundedLineReader, SnapshotReaderStopsAtItsLimitAndLeavesTheOffset) {
  TempDir dir;
  const auto file = dir / "prefix.log";
  std::string content;
  for (int i = 0; i < 20; ++i) content += "line " + std::to_string(i) + " of the log\n";  // 16-17 bytes each
  write_file(file, content);
  auto fd = open_read(file);
  // The snapshot reader gets the bare descriptor, so `fd` has to stay open while it reads.
  BoundedLineReader reader(std::make_unique<FileSnapshotReader>(fd.get(), 0, 100), gradle_proof_line_retention_limit);
  std::uint64_t consumed = 0;
  for (;;) {
    auto r = reader.read_line(std::nullopt);
    ASSERT_TRUE(r);
    if (!std::holds_alternative<LogLine>(*r)) {
      EXPECT_TRUE(std::holds_alternative<NoLineYet>(*r));
      break;
    }
    consumed += std::get<LogLine>(*r).consumed;
  }
  const std::size_t whole_lines_end = content.rfind('\n', 99) + 1;
  EXPECT_EQ(consumed, whole_lines_end);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(BoundedLineReader, OpensBoundFilesWhereTheSourceStarts) {
  TempDir dir;
  const auto file = dir / "bound.log";
  write_file(file, "old line\nnew line\n", 0600);
  BoundServerLog bound;
  bound.file = open_read(file);
  bound.source = {BoundServerLogSource::AppOwned{}};
  {
    auto opened = open_bound_log_reader(bound);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->start_offset, 0u);
    EXPECT_EQ(expect_line(opened->reader).text, "old line");
  }
  // Without a boundary there is no offset to start from, so opening fails instead of starting at
  // 0.
  bound.source = {BoundServerLogSource::LiveLog4j{"studio", std::nullopt, 1}};
  auto unfinalized = open_bound_log_reader(bound);
  ASSERT_FALSE(unfinalized);
  EXPECT_EQ(error_text(unfinalized.error()), "unbound_log_source: live log4j attach boundary was not finalized");

  LiveLog4jAttachBoundary boundary;
  boundary.attach_offset = 4;
  boundary.starts_mid_line = true;
  bound.source = {BoundServerLogSource::LiveLog4j{"studio", boundary, 1}};
  auto attached = open_bound_log_reader(bound);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->start_offset, 4u);
  EXPECT_TRUE(attached->skip_first_line);
  // Offset 4 falls inside "old line". The reader still returns the rest of that line; dropping it
  // is left to the caller, which is told by skip_first_line.
  EXPECT_EQ(expect_line(attached->reader).text, "line");
}

}  // namespace
}  // namespace velmora::logs
