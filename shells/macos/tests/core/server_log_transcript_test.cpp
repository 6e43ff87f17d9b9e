// The private server log transcript (two unlinked files in a temporary directory) and the log
// search over it.

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "server_ops/server_log_search.hpp"
#include "support/mac_test_support.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {
namespace {

using Kind = ServerLogTranscriptError::Kind;
using ErrorKind = ServerLogSearchError::Kind;

// Seven points per UTF-16 unit, counting how often it is asked.
struct CountingMeasurer final : TextMeasurer {
  // Mutable because width() is const, and atomic so that the count holds whichever thread does the
  // measuring.
  mutable std::atomic<int> calls{0};
  double width(std::string_view text) const override {
    ++calls;
    return 7.0 * static_cast<double>(unicode::utf16Length(text));
  }
};

// The member order matters. TMPDIR must point at the test's own directory before the transcript is
// created, and since members are destroyed in reverse, the transcript goes before the variable and
// the directory do.
class Transcript : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  std::shared_ptr<CountingMeasurer> measurer = std::make_shared<CountingMeasurer>();
  std::unique_ptr<ServerLogTranscript> transcript = [&] {
    auto made = ServerLogTranscript::create(measurer);
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value. After a failure the member is null.
    EXPECT_TRUE(made) << made.error().description();
    return made ? std::move(*made) : nullptr;
  }();
};

// The result must hold an error: calling error() on an expected that has a value is undefined.
Kind kindOf(const auto& result) { return result.error().kind; }

TEST_F(Transcript, AppendsPagesAndKeepsItsFigures) {
  // Both files are unlinked at once: nothing is left in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const auto empty = transcript->snapshot();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->generation, 1u);
  // An empty append is no change: the snapshot it returns equals the one before, revision
  // included.
  EXPECT_EQ(transcript->append({}), empty);

  // Sequences need not start at 1 and may have gaps; they must only rise. The revision counts
  // appends, not lines, so three lines raise it by one. The widest row is row 0 with 10 units of 7
  // points, or 70; in row 1 the emoji counts as two units and the accented letter as one.
  const auto s = transcript->append({{5, std::string(10, 'a')}, {6, "caf\xc3\xa9 \xf0\x9f\x98\x80 x"}, {7, ""}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lineCount, 3);
  EXPECT_EQ(s->revision, 1u);
  EXPECT_EQ(s->lastSequence, 7u);
  EXPECT_EQ(s->widestLineRow, 0);  // 10 UTF-16 units, as many as row 1's; the first stays
  EXPECT_EQ(s->maxUTF16Length, 10);
  EXPECT_DOUBLE_EQ(s->maximumRenderedLineWidth, 70);
  EXPECT_EQ(kindOf(transcript->append({{6, "x"}})), Kind::nonIncreasingSequence);
  // A batch is taken whole or not at all. Sequence 9 would be acceptable after 7, but the 8 behind
  // it refuses both, and the line count stays at 3.
  EXPECT_EQ(kindOf(transcript->append({{9, "x"}, {8, "y"}})), Kind::nonIncreasingSequence);
  EXPECT_EQ(transcript->snapshot()->lineCount, 3);

  // The arguments are the first row, the row past the last, the snapshot, the most rows and the
  // most content bytes. Reaching the row cap shortens the page without an error. An empty range at
  // the very end is valid, while an end beyond the snapshot's rows or before the start is
  // invalidRange.
  const auto all = transcript->lines(0, 3, *s, 10, 1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].text, "caf\xc3\xa9 \xf0\x9f\x98\x80 x");
  EXPECT_EQ((*all)[2], (ServerLogLine{7, ""}));
  EXPECT_EQ(transcript->lines(1, 3, *s, 1, 1000)->size(), 1u);
  EXPECT_TRUE(transcript->lines(3, 3, *s, 1, 1000)->empty());
  EXPECT_EQ(kindOf(transcript->lines(0, 4, *s, 1, 1000)), Kind::invalidRange);
  EXPECT_EQ(kindOf(transcript->lines(2, 1, *s, 1, 1000)), Kind::invalidRange);
  EXPECT_EQ(transcript->line(1, *s, 100)->value().sequence, 6u);
  // A row past the end gives an empty optional inside a successful result, unlike the range error
  // of lines().
  EXPECT_FALSE(transcript->line(3, *s, 100)->has_value());
  // row() goes from a sequence to its row. Sequence 8 lies above the last one and 1 below the
  // first, so neither has a row.
  EXPECT_EQ(transcript->row(6, *s), 1);
  EXPECT_FALSE(transcript->row(8, *s));
  EXPECT_FALSE(transcript->row(1, *s));

  // A snapshot from before further appends still reads its rows.
  const auto later = transcript->append({{20, "more"}});
  EXPECT_EQ(transcript->lines(0, 3, *s, 10, 1000)->size(), 3u);
  EXPECT_EQ(later->widestLineRow, 0);
}

TEST_F(Transcript, BoundedPagesAndInvalidText) {
  auto s = transcript->append({{1, std::string(10, 'a')}, {2, std::string(20, 'b')}, {3, std::string(30, 'c')}});
  ASSERT_TRUE(s);
  // The first row takes 10 of the 25 bytes and the second would bring the page to 30, so the page
  // ends after one row. A budget of 60 is exactly 10 + 20 + 30 and takes all three.
  EXPECT_EQ(transcript->lines(0, 3, *s, 10, 25)->size(), 1u);
  EXPECT_EQ(kindOf(transcript->lines(1, 3, *s, 10, 25)), Kind::contentReadLimitExceeded);
  EXPECT_EQ(transcript->lines(0, 3, *s, 10, 60)->size(), 3u);

  s = transcript->append({{4, std::string("bad \xff\xfe end")}});
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. Each is replaced by its own U+FFFD, three bytes
  // long, and the text around them is kept.
  EXPECT_EQ(transcript->line(3, *s, 100)->value().text, "bad \xef\xbf\xbd\xef\xbf\xbd end");
  const int measured = measurer->calls;
  transcript->append({{5, std::string(100, 'p')}});
  EXPECT_EQ(measurer->calls, measured);  // printable ASCII is multiplied, not measured
}

TEST_F(Transcript, ResetMakesOlderSnapshotsStaleAndCloseIsFinal) {
  const auto before = transcript->append({{1, "one"}, {2, "two"}});
  const auto after = transcript->reset();
  ASSERT_TRUE(after);
  // The generation tells snapshots from before and after the reset apart. The revision runs on
  // from 1 to 2 instead of starting again.
  EXPECT_EQ(after->generation, 2u);
  EXPECT_EQ(after->revision, 2u);
  EXPECT_EQ(after->lineCount, 0);
  EXPECT_FALSE(after->widestLineRow);
  EXPECT_EQ(kindOf(transcript->lines(0, 1, *before, 1, 100)), Kind::staleSnapshot);
  // row() answers a stale snapshot with no row, where lines() gives an error; the search below
  // reports the same condition as transcriptUnavailable.
  EXPECT_FALSE(transcript->row(1, *before));
  const auto search = ServerLogSearchEngine::search(*transcript, *before, {.query = "one"});
  EXPECT_EQ(search.error, (ServerLogSearchError{ErrorKind::transcriptUnavailable, 0}));
  EXPECT_TRUE(transcript->append({{1, "again"}}));  // sequences start over after a reset

  transcript->close();
  // Closing twice is allowed. From then on each operation tried below fails with closed.
  transcript->close();
  EXPECT_EQ(kindOf(transcript->append({{9, "x"}})), Kind::closed);
  EXPECT_EQ(kindOf(transcript->snapshot()), Kind::closed);
  EXPECT_EQ(kindOf(transcript->reset()), Kind::closed);
  EXPECT_EQ((ServerLogTranscriptError{Kind::readFailed, 5}).description(),
            "The private log transcript could not be read.");
}

// The allocated size of this process's open transcript content file (unlinked, so found by its
// descriptor).
std::int64_t contentFileBlocksBytes() {
  // Each entry is a symbolic link to what the descriptor has open. For an unlinked file the link
  // text still contains the old name, so a substring search finds it. If a link cannot be read,
  // the error code form yields an empty path and the loop moves on.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.find("velmora-server-log-content-") == std::string::npos) continue;
    struct stat st {};
    // st_blocks counts units of 512 bytes that are really allocated. The file's size would not do,
    // because it can stay large after ranges inside the file have been released.
    if (::stat(fd.path().c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  return -1;
}

TEST(TranscriptStorage, PastItsLimitTheOldestPagesAreDroppedAndTheirStorageReleased) {
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  // Ten-byte lines take 34 bytes each with their index record: three pages' worth is kept.
  constexpr std::int64_t rowBytes = 34, pageRows = ServerLogTranscript::droppedPageRows;
  // A page is 256 rows, so the limit is 3 * 256 * 34 + 100 = 26212 bytes. The first 700 lines take
  // 23800 and fit. With 1000 lines it would be 34000, so one page goes and the remaining 744 lines
  // take 25296.
  auto made = ServerLogTranscript::create(std::make_shared<CountingMeasurer>(), 3 * pageRows * rowBytes + 100);
  ASSERT_TRUE(made);
  auto& transcript = **made;
  // Five digits keep each text at exactly ten bytes, on which the row size and the content totals
  // below depend.
  const auto text = [](int n) { return fmt::format("line-{:05}", n); };
  std::vector<ServerLogLine> lines;
  for (int n = 1; n <= 700; ++n) lines.push_back({static_cast<std::uint64_t>(n), text(n)});
  const auto early = transcript.append(lines);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->droppedLineCount, 0);

  lines.clear();
  for (int n = 701; n <= 1000; ++n) lines.push_back({static_cast<std::uint64_t>(n), text(n)});
  const auto s = transcript.append(lines);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->droppedLineCount, pageRows);
  EXPECT_EQ(s->droppedContentByteCount, pageRows * 10);
  EXPECT_EQ(s->lineCount, 1000 - pageRows);
  EXPECT_EQ(s->contentByteCount, (1000 - pageRows) * 10);
  EXPECT_EQ(s->lastSequence, 1000u);
  EXPECT_EQ(transcript.line(0, *s, 100)->value().text, text(257));
  EXPECT_EQ(transcript.lines(s->lineCount - 1, s->lineCount, *s, 1, 100)->front().text, text(1000));
  EXPECT_EQ(transcript.row(257, *s), 0);
  EXPECT_FALSE(transcript.row(3, *s));

  // The earlier snapshot still reads what is kept, in its own rows, and nothing that was dropped.
  EXPECT_EQ(kindOf(transcript.lines(0, 10, *early, 10, 1000)), Kind::staleSnapshot);
  EXPECT_EQ(transcript.line(300, *early, 100)->value().text, text(301));
  EXPECT_EQ(transcript.row(301, *early), 300);
  EXPECT_FALSE(transcript.row(2, *early));

  // Search covers the kept lines only.
  EXPECT_TRUE(ServerLogSearchEngine::search(transcript, *s, {.query = "line-00002"}).occurrences.empty());
  EXPECT_EQ(ServerLogSearchEngine::search(transcript, *s, {.query = "line-00999"}).occurrences.size(), 1u);

  // A much larger tail keeps dropping whole pages; the storage stays near the limit.
  for (int batch = 0; batch < 40; ++batch) {
    lines.clear();
    for (int n = 0; n < 1000; ++n) {
      const int sequence = 1001 + batch * 1000 + n;
      lines.push_back({static_cast<std::uint64_t>(sequence), text(sequence % 100000)});
    }
    // One batch of 1000 lines takes 34000 bytes, more than the whole limit, so an append must be
    // able to drop rows that it has just brought itself.
    ASSERT_TRUE(transcript.append(lines));
  }
  const auto last = transcript.snapshot();
  EXPECT_LE(last->lineCount * rowBytes, 3 * pageRows * rowBytes + 100);
  EXPECT_EQ(last->droppedLineCount % pageRows, 0);
  // Dropped and kept lines together must account for each line appended: 1000 at first and 40
  // batches of 1000.
  EXPECT_EQ(last->droppedLineCount + last->lineCount, 41000);
  const auto allocated = contentFileBlocksBytes();
  ASSERT_GE(allocated, 0);
  // The content appended comes to 410000 bytes, while at most 770 rows, about 7.7 KB, are kept.
  // The bound leaves room for rounding to blocks but not for unreleased pages.
  EXPECT_LT(allocated, 64 * 1024) << "the dropped pages' storage is released";

  // A reset starts with nothing dropped.
  const auto reset = transcript.reset();
  EXPECT_EQ(reset->droppedLineCount, 0);
  EXPECT_EQ(reset->droppedContentByteCount, 0);
}

TEST(TranscriptStorage, AMissingTemporaryDirectoryIsReported) {
  testing::ScopedEnv tmp("TMPDIR", "/nonexistent/velmora-tmp");
  const auto made = ServerLogTranscript::create(std::make_shared<CountingMeasurer>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, Kind::temporaryStorageUnavailable);
  EXPECT_EQ(made.error().errorNumber, ENOENT);
}

ServerLogSearchResult find(const std::vector<ServerLogLine>& lines, ServerLogSearchQuery query) {
  return ServerLogSearchEngine::search(lines, query);
}

std::vector<ServerLogTextRange> rangesOf(const ServerLogSearchResult& result) {
  std::vector<ServerLogTextRange> out;
  for (const auto& o : result.occurrences) out.push_back(o.range);
  return out;
}

TEST(ServerLogSearch, LiteralSearch) {
  EXPECT_EQ(find({{1, "abababab"}}, {.query = ""}), ServerLogSearchResult::empty());
  // The length is checked before any line is read, so the error comes even with no lines to
  // search.
  const auto tooLong = find({}, {.query = std::string(1025, 'q')});
  EXPECT_EQ(tooLong.error->message(), "Find pattern is limited to 1024 UTF-8 bytes");

  EXPECT_EQ(rangesOf(find({{1, "ababab"}}, {.query = "ab"})),
            (std::vector<ServerLogTextRange>{{0, 2}, {2, 2}, {4, 2}}));
  // Matches do not overlap: the search goes on behind a match, so "aa" is found at 0 and 2 but not
  // at 1.
  EXPECT_EQ(find({{1, "aaaa"}}, {.query = "aa"}).matchCount(), 2u);
  EXPECT_EQ(find({{1, "the WARN line"}}, {.query = "warn"}).matchCount(), 1u);
  EXPECT_EQ(find({{1, "the WARN line"}}, {.query = "warn", .isCaseSensitive = true}).matchCount(), 0u);
  EXPECT_EQ(find({{1, "caf\xc3\x89 CAF\xc3\xa9"}}, {.query = "caf\xc3\xa9"}).matchCount(), 2u);
  // Long ASCII lines are lower-cased a word at a time: the letters' neighbours stay apart.
  EXPECT_EQ(rangesOf(find({{1, "xxxxxxx@ABCXYZ[`{ Tail"}}, {.query = "@abcxyz[`{"})),
            (std::vector<ServerLogTextRange>{{7, 10}}));
  // "@" and "`" differ by 0x20, the same bit that separates upper from lower case. Setting that
  // bit on each byte would turn "@ABC" into "`abc" and give a false match here.
  EXPECT_EQ(find({{1, "xxxxxxx@ABCXYZ[`{ Tail"}}, {.query = "`abc"}).matchCount(), 0u);

  // UTF-16 ranges: after an emoji a match sits 2 units further than its character position.
  EXPECT_EQ(rangesOf(find({{1, "\xf0\x9f\x98\x80 error"}}, {.query = "ERROR"})),
            (std::vector<ServerLogTextRange>{{3, 5}}));

  const std::vector<ServerLogLine> three{{1, "x x"}, {2, "x"}};
  const auto capped = find(three, {.query = "x", .maximumMatches = 2});
  EXPECT_EQ(capped.matchCount(), 2u);
  EXPECT_TRUE(capped.isTruncated);
  EXPECT_EQ(capped.matchingLineCount(), 1u);
  EXPECT_EQ(capped.rangesByLine.at(1).size(), 2u);
  EXPECT_FALSE(find({{1, "x x"}}, {.query = "x", .maximumMatches = 2}).isTruncated);

  std::stop_source stop;
  stop.request_stop();
  // A stop request is reported with the same kind as an exhausted time budget.
  EXPECT_EQ(ServerLogSearchEngine::search(three, {.query = "x"}, stop.get_token()).error->kind,
            ErrorKind::evaluationTimedOut);
}

TEST(ServerLogSearch, RegularExpressionSearch) {
  const std::vector<ServerLogLine> lines{{1, "ERROR one"}, {2, "warn two"}, {3, "Error \xf0\x9f\x98\x80 three"}};
  const auto found = find(lines, {.query = "error \\S+", .mode = ServerLogSearchMode::regularExpression});
  EXPECT_EQ(found.matchCount(), 2u);
  EXPECT_EQ(found.occurrences[1].range, (ServerLogTextRange{0, 8}));  // the emoji is two units
  // Both "^" here and "q*" below can match an empty stretch of text. Such matches are not counted.
  EXPECT_EQ(find(lines, {.query = "^", .mode = ServerLogSearchMode::regularExpression}).matchCount(), 0u);
  EXPECT_EQ(find(lines, {.query = "q*", .mode = ServerLogSearchMode::regularExpression}).matchCount(), 0u);
  EXPECT_EQ(find(lines, {.query = "(", .mode = ServerLogSearchMode::regularExpression}).error->message(),
            "Invalid regular expression");
  EXPECT_EQ(
      find(lines, {.query = "x", .mode = ServerLogSearchMode::regularExpression, .maximumRegexEvaluationDuration = 0})
          .error->kind,
      ErrorKind::evaluationTimedOut);
  // The lower-case "o" occurs once in each of the three lines, so the cap of two leaves one out.
  const auto truncated = find(
      lines,
      {.query = "o", .mode = ServerLogSearchMode::regularExpression, .isCaseSensitive = true, .maximumMatches = 2});
  EXPECT_TRUE(truncated.isTruncated);
  EXPECT_EQ(truncated.matchCount(), 2u);

  // Lines without a pattern's required text are passed over; the text is read only where it is plain.
  const auto count = [](std::string text, std::string query, bool isCaseSensitive = false) {
    return find({{1, std::move(text)}}, {.query = std::move(query),
                                         .mode = ServerLogSearchMode::regularExpression,
                                         .isCaseSensitive = isCaseSensitive})
        .matchCount();
  };
  EXPECT_EQ(count("x TIMEOUT AFTER 30 ms", "timeout after [0-9]+ ms"), 1u);
  EXPECT_EQ(count("x TIMEOUT AFTER 30 ms", "timeout after [0-9]+ ms", true), 0u);
  // The literal is split because a hex escape takes all the hex digits that follow: the "e" of
  // "elvin" would become part of \xaa.
  EXPECT_EQ(count("\xe2\x84\xaa"
                  "elvin 5",
                  "kelvin \\d"),
            1u);  // the Kelvin sign matches "k"
  // Neither side of an alternation is required text, so both words must be found. Optional and
  // repeated letters, as in "u?" and "b{2}", are no plain text to look for either.
  EXPECT_EQ(count("color abbc", "colou?r|ab{2}c"), 2u);
  EXPECT_EQ(count("color abbc", "(?:colou?r) ab{2}c"), 1u);
  // Under (?x) spaces in the pattern are ignored, so taking "time out" as required text would pass
  // over a line that matches.
  EXPECT_EQ(count("timeout", "(?x) time out"), 1u);
  EXPECT_EQ(count("Ab", "\\x{41}b", true), 1u);
  EXPECT_EQ(count("a.b", "a\\.b"), 1u);

  // Catastrophic backtracking ends after about the budget, with nothing found.
  const std::vector<ServerLogLine> hostile{{1, std::string(40, 'a') + "!"}};
  const auto started = std::chrono::steady_clock::now();
  const auto slow = find(hostile, {.query = "(a+)+$",
                                   .mode = ServerLogSearchMode::regularExpression,
                                   .isCaseSensitive = true,
                                   .maximumRegexEvaluationDuration = 0.2});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.error->kind, ErrorKind::evaluationTimedOut);
  EXPECT_TRUE(slow.occurrences.empty());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(Transcript, SearchPagesThroughTheTranscript) {
  std::vector<ServerLogLine> lines;
  for (std::uint64_t i = 1; i <= 5000; ++i) lines.push_back({i, i % 1000 == 0 ? "needle here" : "hay"});
  const auto s = transcript->append(lines);
  ASSERT_TRUE(s);
  const auto result = ServerLogSearchEngine::search(*transcript, *s, {.query = "NEEDLE"});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.matchingLineCount(), 5u);
  // The last hit is in the last of 5000 lines, which shows that the search went through to the end
  // of the transcript.
  EXPECT_EQ(result.occurrences.back().sequence, 5000u);
}

}  // namespace
}  // namespace velmora::mac
