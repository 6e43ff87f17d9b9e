// What a log window says: byte counts, the footer, the signed-out messages, the window's title and
// which project row offers a log button.

#include <gtest/gtest.h>

#include "server_ops/server_log_viewer_presentation.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

namespace P = ServerLogViewerPresentation;

TEST(ServerLogViewerPresentation, ByteCountsAndTheFooter) {
  // Kilobytes are shown whole and larger units with one decimal when it isn't zero: 1536 is 1.5 KB
  // and reads "2 KB", while 1572864 keeps "1.5 MB". The unit is settled after rounding, so
  // 1048064, which is 1023.5 KB, rounds to 1024 and moves up to "1 MB".
  const std::pair<std::uint64_t, std::string> counts[] = {
      {0, "Zero KB"},       {1, "1 byte"},          {1023, "1023 bytes"},      {1024, "1 KB"},
      {1536, "2 KB"},       {1048064, "1 MB"},      {1572864, "1.5 MB"},       {2097152, "2 MB"},
      {1073741824, "1 GB"}, {1610612736, "1.5 GB"}, {1649267441664, "1.5 TB"},
  };
  for (const auto& [bytes, text] : counts) EXPECT_EQ(P::memoryStyleByteCount(bytes), text) << bytes;

  // With no process, snapshot or source, the optional parts stay empty so they can be left out,
  // but the line and byte counts still carry text.
  const auto none = P::footer(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(none.pid);
  EXPECT_EQ(none.lines, "0 lines");
  EXPECT_EQ(none.bytes, "Zero KB");
  EXPECT_FALSE(none.dropped);
  EXPECT_FALSE(none.source);
  ServerLogTranscriptSnapshot snapshot;
  snapshot.lineCount = 12;
  snapshot.contentByteCount = 2048;
  snapshot.droppedLineCount = 512;
  const auto some = P::footer(42, snapshot, "console");
  EXPECT_EQ(some.pid, "PID 42");
  EXPECT_EQ(some.lines, "12 lines");
  EXPECT_EQ(some.bytes, "2 KB");
  EXPECT_EQ(some.dropped, "512 earlier lines dropped");
  EXPECT_EQ(some.source, "console");
}

TEST(ServerLogViewerPresentation, AccessMessagesTitlesAndStatusTexts) {
  using A = AccountAuthState;
  const std::string signIn = "Sign in from the main window to reconnect this local log viewer.";
  // The three states short of a finished login share one text. An authenticated account gets
  // another, since signing in again would not help there.
  EXPECT_EQ(P::accessMessage({A::Unauthenticated{}}), signIn);
  EXPECT_EQ(P::accessMessage({A::RegistrationRequested{}}), signIn);
  EXPECT_EQ(P::accessMessage({A::PendingLogin{}}), signIn);
  EXPECT_EQ(P::accessMessage({A::Authenticated{}}), "The local log viewer is temporarily unavailable.");

  // Both results are dereferenced unchecked, so these arguments must stay ones that make accepts.
  const auto target = *ServerLogViewerTarget::make("/w/p", "Server", "Named");
  const auto unnamed = *ServerLogViewerTarget::make("/w/p", "Server", "");
  auto blank = testing::ide("p", "/w/p", "Server", {"Server"});
  EXPECT_EQ(P::displayProjectName(target, {}), "Named");
  // With no stored name and no discovered project, the name falls back to the last component of
  // the root: "/w/p" gives "p".
  EXPECT_EQ(P::displayProjectName(unnamed, {}), "p");
  IdeDiscoveryEntry::Fields fields = blank.fields();
  // A discovered name is trimmed and wins over the target's own. One that trims to nothing, as
  // below, counts as missing, so "Named" returns.
  fields.displayName = "  Shown \n";
  EXPECT_EQ(P::displayProjectName(target, {IdeDiscoveryEntry(fields)}), "Shown");
  fields.displayName = " \n";
  EXPECT_EQ(P::displayProjectName(target, {IdeDiscoveryEntry(fields)}), "Named");

  using S = ServerLogViewerStatus;
  EXPECT_EQ(ServerLogStatusPresentation::of({S::Streaming{1}}).capsuleTitle, "Live");
  EXPECT_EQ(ServerLogStatusPresentation::of({S::Streaming{1}}).emptyStateHeadline, "Waiting for the first log line…");
  EXPECT_EQ(ServerLogStatusPresentation::of({S::Failed{}}).capsuleTitle, "Unavailable");
  // Retry belongs to states where the stream is over. The states below are still in progress or
  // unresolved, so they offer none.
  for (const S& status : {S{S::Ended{}}, S{S::Failed{}}})
    EXPECT_TRUE(ServerLogStatusPresentation::of(status).offersRetry);
  for (const S& status : {S{S::Waiting{}}, S{S::Connecting{}}, S{S::Unverifiable{}}, S{S::Ambiguous{}}})
    EXPECT_FALSE(ServerLogStatusPresentation::of(status).offersRetry);
}

TEST(ServerLogViewerPresentation, AProjectRowOffersLogsWhileItsServerStartsOrRuns) {
  const auto project = testing::ide("p", "/w/p", "Server", {"Server", "Batch"});
  const std::vector<ProcessScanEntry> running{testing::server(9, "/w/p", "Server")};
  EXPECT_FALSE(P::projectLogTarget(project, false, {}, "Server"));
  // The starting flag is enough without a scanned process, and the selected name is trimmed before
  // it is matched and stored.
  const auto starting = P::projectLogTarget(project, true, {}, " Server\n");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->applicationName(), "Server");
  EXPECT_EQ(starting->projectRoot(), "/w/p");
  EXPECT_EQ(starting->projectName(), "p");
  // The scanned process runs "Server", yet "Batch" gets a target too: the selection has to be one
  // of the project's applications, not the one that is running. "Other" is not in that list, and a
  // missing selection gives no target even while starting.
  EXPECT_TRUE(P::projectLogTarget(project, false, running, "Batch"));
  EXPECT_FALSE(P::projectLogTarget(project, false, running, "Other"));
  EXPECT_FALSE(P::projectLogTarget(project, true, running, std::nullopt));
}

}  // namespace
}  // namespace velmora::mac
