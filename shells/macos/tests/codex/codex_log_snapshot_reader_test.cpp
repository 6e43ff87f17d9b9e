// The Codex log reader over log folders the tests write: which files belong to a process, the byte
// limits and the shared budget, line boundaries, the fresh tail's focus, incremental reads from a
// checkpoint and the focus queries.

#include "codex_routing/codex_log_snapshot_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "codex_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
using Reader = CodexLogWindowSnapshotReader;
using Kind = CodexLogWindowSnapshotReadError::Kind;

// Each reader call takes the current time as an argument, so the tests pin it here and can use
// literal day folders and timestamps. It must stay the same instant as kMod, because file ages are
// counted from kMod while the reader reasons from kNow.
const CodexDate kNow = at("2026-03-04T12:00:00.000Z");
constexpr std::int64_t kMod = 1772625600;  // 2026-03-04T12:00:00Z in seconds

// GoogleTest builds a new fixture for each test, so each test starts with a log root of its own
// and no files left from another. A test lays out files with log(), which fixes their modification
// times, then queries the reader over rootPath().
class CodexLogReader : public ::testing::Test {
 protected:
  fs::path day(const std::string& ymd) { return root_.path() / ymd; }
  // A log file of process `pid` in a day folder, modified `age` seconds before now.
  fs::path log(const std::string& ymd, const std::string& name, const std::string& bytes, int age = 0) {
    const auto path = day(ymd) / name;
    write(path, bytes);
    // This has to follow the write, which would otherwise leave the real clock's time on the file
    // and make the newest-first order depend on the run. A negative age puts the file after kNow:
    // -10 gives 12:00:10.
    touch(path, kMod - age);
    return path;
  }
  std::string rootPath() const { return root_.path().string(); }
  // The defaults give an unshared read at the full byte limit with no minimum timestamp. The
  // parameter order differs from readWithCheckpoint, which takes the refresh flag before the
  // maximum and the minimum timestamp.
  CodexLogReadResult<CodexLogWindowSnapshotReadResult> full(std::int32_t pid, CodexLogReadBudget* budget = nullptr,
                                                            std::int64_t maximum = Reader::maximumReadBytes,
                                                            std::optional<CodexDate> minimum = std::nullopt,
                                                            bool refresh = true) {
    return Reader::readWithCheckpoint(pid, kNow, rootPath(), budget, refresh, maximum, minimum);
  }

  testing::TempDir root_;
};

// The last item gets its line feed too. A file that ends without one makes a full read fail, so
// tests build whole files with this and add a partial line by hand when they want that failure.
std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

TEST_F(CodexLogReader, AProcessIDBelowOneReadsNothing) {
  const auto minimum = at("2026-03-04T10:00:00.000Z");
  const auto result = full(0, nullptr, Reader::maximumReadBytes, minimum);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->snapshot, CodexLogWindowSnapshot::empty());
  // The checkpoint still carries the process ID and the minimum it was asked for, with an empty
  // file list.
  EXPECT_EQ(result->checkpoint, (CodexLogWindowReadCheckpoint{0, minimum, {}}));
  // The process ID is checked before the budget: these calls succeed with nothing left to spend,
  // where a valid process with a non-empty log would get readBudgetExceeded.
  CodexLogReadBudget exhausted(0);
  EXPECT_TRUE(full(-3, &exhausted));
  EXPECT_TRUE(Reader::recentOwnerSyncs(0, kNow, kNow, rootPath(), &exhausted).value().empty());
  EXPECT_EQ(Reader::recentlyFocusedPrimaryRendererWindowID(0, kNow, kNow, rootPath(), &exhausted, true).value(),
            std::nullopt);
  // An incremental read differs from the full one here: process 0 is an error even though the
  // checkpoint names the same process.
  const auto changes = Reader::readChanges(0, {0, std::nullopt, {}}, kNow, rootPath(), nullptr, 100);
  EXPECT_EQ(changes.error().kind, Kind::incompatibleCheckpoint);
}

TEST_F(CodexLogReader, OnlyThisProcessesFilesOfTheLastThreeUTCDays) {
  // The record time is the same in each file, so only the folder, the name and the file type can
  // decide. Each file has its own window ID, which makes a wrongly accepted file show up in the
  // result.
  const auto sync = [](std::int64_t w) { return lines({ownerSyncLine("2026-03-03T10:00:00.000Z", w, kThread, "/")}); };
  log("2026/03/03", "codex-desktop-main-42-t0-a.log", sync(1), 100);
  log("2026/03/02", "codex-desktop-main-42-t0-b.log", sync(2), 200);
  log("2026/02/28", "codex-desktop-main-42-t0-c.log", sync(3), 300);  // four days back
  // 420 begins with 42, so the process ID has to match as a whole field of the name and not as a
  // prefix.
  log("2026/03/04", "codex-desktop-main-420-t0-d.log", sync(4));
  log("2026/03/04", "codex-desktop-main-42-t0-e.log.1", sync(5));
  log("2026/03/04", ".codex-desktop-main-42-t0-f.log", sync(6));
  log("2026/03/04", "codex-desktop-main-42-t1-g.log", sync(7));
  // The link's name would qualify and its target is an accepted file. Following it would only
  // repeat window 1, so the window set cannot reveal it; the count of two checkpoint files does.
  fs::create_symlink(day("2026/03/03") / "codex-desktop-main-42-t0-a.log",
                     day("2026/03/04") / "codex-desktop-link-42-t0-h.log");
  const auto result = full(42);
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
  EXPECT_EQ(result->snapshot.livePrimaryRendererWindowIDs, (std::set<std::int64_t>{1, 2}));
  ASSERT_EQ(result->checkpoint.files.size(), 2u);
  // Checkpoint files are listed newest first: this one is 100 seconds old, the one from 2 March
  // 200.
  EXPECT_EQ(result->checkpoint.files[0].url, (day("2026/03/03") / "codex-desktop-main-42-t0-a.log").string());
}

TEST_F(CodexLogReader, TheSixteenNewestFilesEqualDatesByDescendingPath) {
  // The integer division gives files 0 and 1 age 0, files 2 and 3 age 10, and so on up to 90 for
  // files 18 and 19. The order is therefore 01, 00, 03, 02 and so on, the sixteenth is 14, and
  // files 16 to 19 fall outside the limit.
  for (int i = 0; i < 20; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "codex-desktop-%02d-42-t0-x.log", i);
    // Pairs of files share a modification time.
    log("2026/03/04", name, lines({ownerSyncLine("2026-03-04T10:00:00.000Z", i, kThread, "/")}), 10 * (i / 2));
  }
  const auto result = full(42);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->checkpoint.files.size(), 16u);
  EXPECT_TRUE(result->checkpoint.files[0].url.ends_with("codex-desktop-01-42-t0-x.log"));
  EXPECT_TRUE(result->checkpoint.files[1].url.ends_with("codex-desktop-00-42-t0-x.log"));
  EXPECT_TRUE(result->checkpoint.files[15].url.ends_with("codex-desktop-14-42-t0-x.log"));
  EXPECT_EQ(result->snapshot.latestOwnerSyncByWindowID.size(), 16u);
}

// A limit of zero bytes is a valid request and not an error. The checkpoint records the file's
// whole size although none of it was read, so a later incremental read continues from the present
// end of the file.
TEST_F(CodexLogReader, ZeroBytesGiveNoRecordsButAFullCheckpoint) {
  const auto a = log("2026/03/04", "codex-desktop-a-42-t0-1.log", lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, kThread, "/")}));
  const auto result = full(42, nullptr, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->snapshot, CodexLogWindowSnapshot::empty());
  ASSERT_EQ(result->checkpoint.files.size(), 1u);
  EXPECT_EQ(result->checkpoint.files[0].fileSize, static_cast<std::int64_t>(fs::file_size(a)));
}

TEST_F(CodexLogReader, TheSharedBudgetRefusesTheRangeThatDoesNotFitAndKeepsWhatWasCharged) {
  // The newest file's last 600 bytes, then 2,000 of the older file.
  const auto filler = [](std::size_t size) { return std::string(size - 1, 'x') + "\n"; };
  // The filler is size - 1 letters and a line feed, so the file is exactly 600 bytes and the
  // charges below can be worked out.
  log("2026/03/04", "codex-desktop-a-42-t0-1.log", filler(600));
  log("2026/03/04", "codex-desktop-b-42-t0-2.log", filler(2000), 10);
  CodexLogReadBudget budget(1000);
  const auto result = full(42, &budget);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::readBudgetExceeded);
  // The newest file is charged first: 1,000 - 600 leaves 400. The older file needs 2,000, which is
  // refused whole instead of being cut to 400, and the refused range costs nothing.
  EXPECT_EQ(budget.remainingBytes, 400);
  // The same budget goes on to the next read, where even the newest file's 600 bytes no longer fit
  // in 400.
  EXPECT_EQ(full(42, &budget).error().kind, Kind::readBudgetExceeded);
  CodexLogReadBudget negative(-5);
  EXPECT_EQ(negative.remainingBytes, 0);
  EXPECT_EQ(full(42, &negative).error().kind, Kind::readBudgetExceeded);
}

// The first line is complete and would be a valid record, yet it is not returned either: a file
// that does not end at a line boundary counts as changed during the read.
TEST_F(CodexLogReader, AFileWrittenInTheMiddleOfALineFailsTheWholeRead) {
  const auto path = log("2026/03/04", "codex-desktop-a-42-t0-1.log",
                        lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, kThread, "/")}) + "2026-03-04T10:00:01.000Z par");
  const auto result = full(42);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CodexLogWindowSnapshotReadError{Kind::fileChangedDuringRead, path.string(), 0}));
}

TEST_F(CodexLogReader, TheFocusIsSoughtOnlyInTheFreshTailOfTheNewestFile) {
  const auto focus = rendererLine("2026-03-04T10:00:00.000Z", 8, true, true);
  // With its line feed the padding is one byte longer than the tail, so the focus line before it
  // lies wholly outside. The full read still covers that line, which is why window 8 stays live
  // below without being the focus.
  const std::string padding = std::string(Reader::maximumFreshTailBytes, 'p') + "\n";
  log("2026/03/04", "codex-desktop-a-42-t0-1.log", lines({focus}) + padding);
  auto result = full(42);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->snapshot.mostRecentPrimaryRendererFocus);
  EXPECT_TRUE(result->snapshot.livePrimaryRendererWindowIDs.contains(8));  // still a renderer state
  // Inside the tail: the last focused line wins, an unfocused line after it does not replace it.
  log("2026/03/04", "codex-desktop-a-42-t0-1.log",
      lines({rendererLine("2026-03-04T10:00:00.000Z", 8, true, true), rendererLine("2026-03-04T10:00:01.000Z", 9, true, true),
             rendererLine("2026-03-04T10:00:02.000Z", 8, true, false)}));
  result = full(42);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->snapshot.mostRecentPrimaryRendererFocus,
            (CodexLogWindowSnapshot::FocusSync{9, at("2026-03-04T10:00:01.000Z")}));
}

// The two files test two separate filters. In the first, a record one millisecond before the
// minimum is dropped and one exactly at it is kept. The second was modified at 09:00, so it is
// skipped although its 10:30 record would pass by itself.
TEST_F(CodexLogReader, AMinimumTimestampDropsOlderFilesAndRecords) {
  log("2026/03/04", "codex-desktop-a-42-t0-1.log",
      lines({ownerSyncLine("2026-03-04T09:59:59.999Z", 1, kThread, "/"), ownerSyncLine("2026-03-04T10:00:00.000Z", 2, kThread, "/")}),
      60);
  log("2026/03/04", "codex-desktop-b-42-t0-2.log", lines({ownerSyncLine("2026-03-04T10:30:00.000Z", 3, kThread, "/")}),
      3 * 3600);  // modified before the minimum: not read
  const auto result = full(42, nullptr, Reader::maximumReadBytes, at("2026-03-04T10:00:00.000Z"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->snapshot.livePrimaryRendererWindowIDs, (std::set<std::int64_t>{2}));
  EXPECT_EQ(result->checkpoint.files.size(), 1u);
  EXPECT_EQ(result->checkpoint.generationCutoffTimestamp, at("2026-03-04T10:00:00.000Z"));
}

TEST_F(CodexLogReader, IncrementalReadsContinueExactlyAfterTheCheckpoint) {
  const auto path = log("2026/03/04", "codex-desktop-a-42-t0-1.log",
                        lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, kThread, "/index.html"),
                               ownerSyncLine("2026-03-04T10:00:01.000Z", 2, kOtherThread, "/index.html")}));
  auto first = full(42);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot.latestOwnerSyncByWindowID.at(2).recencyRank, 0);

  // One appended line adds a window and the other removes window 1, which was known only from the
  // first read. The delta must report that removal although it holds no owner sync for the window.
  append(path, lines({ownerSyncLine("2026-03-04T10:00:02.000Z", 3, kThread, "/index.html"), removalLine("2026-03-04T10:00:03.000Z", 1)}));
  touch(path, kMod + 5);
  // This file is not in the first checkpoint, so it is read from its start. Its time of 12:00:10
  // is later than the first file's 12:00:05, which puts it at the head of the new checkpoint.
  const auto second = log("2026/03/04", "codex-desktop-b-42-t0-2.log",
                          lines({ownerSyncLine("2026-03-04T10:00:04.000Z", 4, kThread, "/index.html")}), -10);
  auto delta = Reader::readChanges(42, first->checkpoint, kNow, rootPath(), nullptr, Reader::maximumIncrementalReadBytes);
  ASSERT_TRUE(delta) << static_cast<int>(delta.error().kind);
  // A delta holds only what the new bytes say, so windows 1 and 2 have no owner sync in it. Ranks
  // are counted within the delta and start again at 0.
  EXPECT_EQ(delta->latestOwnerSyncByWindowID.size(), 2u);
  EXPECT_EQ(delta->latestOwnerSyncByWindowID.at(4).recencyRank, 0);
  EXPECT_EQ(delta->latestOwnerSyncByWindowID.at(3).recencyRank, 1);
  EXPECT_EQ(delta->latestRendererVisibilityByWindowID, (std::map<std::int64_t, bool>{{1, false}, {3, true}, {4, true}}));
  ASSERT_EQ(delta->checkpoint.files.size(), 2u);
  EXPECT_EQ(delta->checkpoint.files[0].url, second.string());

  // Nothing new with an exhausted budget: an empty delta and the same checkpoint.
  CodexLogReadBudget exhausted(0);
  // No file has grown, so zero bytes are needed and a budget of zero is enough.
  const auto again = Reader::readChanges(42, delta->checkpoint, kNow, rootPath(), &exhausted, 100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->latestOwnerSyncByWindowID.empty());
  EXPECT_EQ(again->checkpoint, delta->checkpoint);
  // More new bytes than allowed: nothing is read.
  append(second, std::string(199, 'y') + "\n");
  touch(second, kMod + 20);
  EXPECT_EQ(Reader::readChanges(42, delta->checkpoint, kNow, rootPath(), nullptr, 100).error().kind,
            Kind::readBudgetExceeded);
  // A checkpoint belongs to one process. A negative byte limit, as in the check below, is reported
  // with the same error kind and not as an exceeded budget.
  EXPECT_EQ(Reader::readChanges(7, delta->checkpoint, kNow, rootPath(), nullptr, 100).error().kind,
            Kind::incompatibleCheckpoint);
  EXPECT_EQ(Reader::readChanges(42, delta->checkpoint, kNow, rootPath(), nullptr, -1).error().kind,
            Kind::incompatibleCheckpoint);
}

TEST_F(CodexLogReader, AReplacedTruncatedRewrittenOrVanishedFileBreaksTheCheckpoint) {
  const std::string body = lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, kThread, "/index.html")});
  const auto path = log("2026/03/04", "codex-desktop-a-42-t0-1.log", body);
  const auto checkpoint = full(42)->checkpoint;
  // The checkpoint stays fixed while the disk changes, so each call compares the new state with
  // the same old one. The first call, before any change, shows that the failure after it comes
  // from the replacement.
  const auto readChanges = [&] {
    return Reader::readChanges(42, checkpoint, kNow, rootPath(), nullptr, Reader::maximumIncrementalReadBytes);
  };
  ASSERT_TRUE(readChanges());
  // Another file of the same name (made before the old one goes, so it has an inode of its own).
  write(path.string() + ".new", body + body);
  // The replacement is longer than the original, so by size alone it would look like an ordinary
  // append. Its different inode is what gives it away.
  fs::rename(path.string() + ".new", path);
  touch(path, kMod + 1);
  EXPECT_EQ(readChanges().error().kind, Kind::incompatibleCheckpoint);
  // The same file, truncated.
  const auto inPlace = log("2026/03/04", "codex-desktop-b-42-t0-2.log", body + body, -100);
  const auto second = full(42)->checkpoint;
  ::truncate(inPlace.c_str(), static_cast<off_t>(body.size()));
  // The file is now shorter than the size in the checkpoint, so there is no valid position to
  // continue from.
  touch(inPlace, kMod + 200);
  EXPECT_EQ(Reader::readChanges(42, second, kNow, rootPath(), nullptr, 1 << 20).error().kind,
            Kind::incompatibleCheckpoint);
  // Rewritten in place with the same size.
  write(inPlace, body + body);
  touch(inPlace, kMod - 100);
  const auto third = full(42)->checkpoint;
  // Since the third checkpoint only the modification time has moved, while size and inode are the
  // same. A newer time without growth is taken as a rewrite, because an append would have made the
  // file larger.
  touch(inPlace, kMod + 300);
  EXPECT_EQ(Reader::readChanges(42, third, kNow, rootPath(), nullptr, 1 << 20).error().kind,
            Kind::incompatibleCheckpoint);
  // Gone from the listing.
  fs::remove(inPlace);
  EXPECT_EQ(Reader::readChanges(42, third, kNow, rootPath(), nullptr, 1 << 20).error().kind,
            Kind::incompatibleCheckpoint);
}

// The cutoff of 09:30 drops window 3. Window 1 keeps its later sync, which ties with window 2 at
// 10:00:02; window 1 comes first in the list and gets rank 0.
TEST_F(CodexLogReader, RecentOwnerSyncsTakeTheNewestOfEachWindow) {
  log("2026/03/04", "codex-desktop-a-42-t0-1.log",
      lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, "old", "/"), ownerSyncLine("2026-03-04T10:00:02.000Z", 1, "new", "/"),
             ownerSyncLine("2026-03-04T10:00:02.000Z", 2, "two", "/"), ownerSyncLine("2026-03-04T09:00:00.000Z", 3, "early", "/")}));
  const auto syncs = Reader::recentOwnerSyncs(42, at("2026-03-04T09:30:00.000Z"), kNow, rootPath(), nullptr);
  ASSERT_TRUE(syncs);
  ASSERT_EQ(syncs->size(), 2u);
  EXPECT_EQ((*syncs)[0].conversationID, "new");
  EXPECT_EQ((*syncs)[0].recencyRank, 0);
  EXPECT_EQ((*syncs)[1].conversationID, "two");
  CodexLogReadBudget exhausted(0);
  EXPECT_EQ(Reader::recentOwnerSyncs(42, kNow, kNow, rootPath(), &exhausted).error().kind, Kind::readBudgetExceeded);
}

TEST_F(CodexLogReader, FocusQueriesNameOneFocusedWindow) {
  const auto path = log("2026/03/04", "codex-desktop-a-42-t0-1.log",
                        lines({rendererLine("2026-03-04T10:00:00.000Z", 1, true, true),
                               rendererLine("2026-03-04T10:00:01.000Z", 2, true, true)}));
  const auto recent = [&](bool refresh) {
    return Reader::recentlyFocusedPrimaryRendererWindowID(42, at("2026-03-04T09:00:00.000Z"), kNow, rootPath(),
                                                          nullptr, refresh);
  };
  EXPECT_EQ(recent(true).value(), std::nullopt);  // two windows say focused
  // On the same two lines this query takes the latest focus, window 2 at 10:00:01, where the query
  // above gives no answer unless exactly one window is focused.
  EXPECT_EQ(Reader::mostRecentlyFocusedPrimaryRendererWindowID(42, at("2026-03-04T09:00:00.000Z"), kNow, rootPath(),
                                                               nullptr, true)
                .value(),
            2);
  // Only a window's newest focus line counts, so this one cancels the earlier focus of window 1
  // and leaves window 2 as the single candidate.
  append(path, lines({rendererLine("2026-03-04T10:00:02.000Z", 1, true, false)}));
  EXPECT_EQ(recent(true).value(), 2);
  // Lines before `notBefore` do not count.
  EXPECT_EQ(Reader::recentlyFocusedPrimaryRendererWindowID(42, at("2026-03-04T10:00:01.001Z"), kNow, rootPath(),
                                                           nullptr, true)
                .value(),
            std::nullopt);
}

TEST_F(CodexLogReader, TheBudgetRemembersEachProcessesFiles) {
  log("2026/03/04", "codex-desktop-a-42-t0-1.log", lines({ownerSyncLine("2026-03-04T10:00:00.000Z", 1, kThread, "/")}), 10);
  // The file list is kept in the budget object, so the three later reads must share this one. It
  // is large enough that the byte limit plays no part.
  CodexLogReadBudget budget(1 << 20);
  ASSERT_TRUE(full(42, &budget));
  log("2026/03/04", "codex-desktop-b-42-t0-2.log", lines({ownerSyncLine("2026-03-04T10:00:01.000Z", 2, kThread, "/")}));
  // Without a refresh the reader uses the list stored by the first read, so the file added since
  // then, and its window 2, stay unseen.
  auto cached = full(42, &budget, Reader::maximumReadBytes, std::nullopt, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->snapshot.livePrimaryRendererWindowIDs, (std::set<std::int64_t>{1}));
  auto refreshed = full(42, &budget, Reader::maximumReadBytes, std::nullopt, true);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->snapshot.livePrimaryRendererWindowIDs, (std::set<std::int64_t>{1, 2}));
  // The refreshed list replaced the cached one.
  cached = full(42, &budget, Reader::maximumReadBytes, std::nullopt, false);
  EXPECT_EQ(cached->snapshot.livePrimaryRendererWindowIDs, (std::set<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace velmora::mac
