// The Codex log line grammar and the newest-record merge: which lines become records, how two
// records of one key compete, which windows are live, and how records are ranked.

#include "codex_routing/codex_log_window_snapshot.hpp"

#include <gtest/gtest.h>

#include "codex_fixtures.hpp"

namespace velmora::mac {
namespace {

namespace G = CodexLogLineGrammar;
using namespace testing::codex;

const std::string kTs = "2026-03-04T05:06:07.089Z";

TEST(CodexLogLines, TokensIgnoreRunsOfBlanksAndOneTrailingCarriageReturn) {
  EXPECT_EQ(G::lineTokens("a  \t b\t\tc\r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(G::lineTokens("a b\r\r"), (std::vector<std::string>{"a", "b\r"}));
  // Malformed UTF-8 becomes U+FFFD inside its token.
  EXPECT_EQ(G::lineTokens("x\xff y"), (std::vector<std::string>{"x\xEF\xBF\xBD", "y"}));
  const auto line = ownerSyncLine(kTs, 7, kThread, "/index.html");
  EXPECT_EQ(G::parseOwnerSync("  " + line + " \t\r"), G::parseOwnerSync(line));
}

TEST(CodexLogLines, ExactTimestampsOnly) {
  struct Case {
    std::string token;
    bool exact;
  } cases[] = {
      {"2026-03-04T05:06:07.089Z", true},
      {"2026-13-40T99:99:99.999Z", true},  // the character test only; the date does not convert
      {"2026-03-04T05:06:07Z", false},
      {"2026-03-04T05:06:07.089+01:00", false},
      {"2026-03-04T05:06:07.089z", false},
      {"2026-03-04 05:06:07.089Z", false},
      {"2026-03-04T05:06:07.0891Z", false},
      {"２026-03-04T05:06:07.089Z", true},  // a full-width digit is numeric
  };
  for (const auto& c : cases) EXPECT_EQ(G::isExactISOUTCTimestamp(c.token), c.exact) << c.token;
  EXPECT_FALSE(G::date("2026-13-40T99:99:99.999Z"));
  EXPECT_FALSE(G::date("2026-02-29T00:00:00.000Z"));
  EXPECT_TRUE(G::date("2028-02-29T00:00:00.000Z"));
  EXPECT_EQ(G::timestampText(*G::date(kTs)), kTs);
  EXPECT_EQ(G::timestampText(*G::date(kTs) + std::chrono::microseconds(999)), kTs);
  // A line that starts with a timestamp of another form is no record of any kind.
  EXPECT_FALSE(G::parseOwnerSync(ownerSyncLine("2026-03-04 05:06:07.089Z", 7, kThread, "/index.html")));
  EXPECT_FALSE(G::parsePrimaryRendererState(rendererLine("2026-03-04T05:06:07Z", 7, true)));
}

TEST(CodexLogLines, IntegerFields) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> parsed;
  } cases[] = {{"7", 7},
               {"+7", 7},
               {"-0", 0},
               {"007", 7},
               {"9223372036854775807", INT64_MAX},
               {"-1", std::nullopt},
               {"7x", std::nullopt},
               {"+", std::nullopt},
               {"0x7", std::nullopt},
               {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    const auto line = kTs + " x [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync windowId=" +
                      c.value + " conversationId=c originWebContentsId=1 ownerRoutePath=/";
    const auto sync = G::parseOwnerSync(line);
    ASSERT_EQ(sync.has_value(), c.parsed.has_value()) << c.value;
    if (sync) {
      EXPECT_EQ(sync->windowID, *c.parsed);
    }
  }
  // A blank between the equals sign and the digits leaves the field empty: the line lacks it.
  EXPECT_FALSE(G::parseOwnerSync(kTs + " x [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync "
                                      "windowId= 7 conversationId=c originWebContentsId=1 ownerRoutePath=/"));
}

TEST(CodexLogLines, OwnerSyncFieldsAndTheirRefusals) {
  const auto base = kTs + " anything [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync ";
  const auto sync = G::parseOwnerSync(base + "windowId=3 conversationId=c originWebContentsId=4 ownerRoutePath=/a=b=c extra=1");
  ASSERT_TRUE(sync);
  EXPECT_EQ(*sync, (CodexOwnerSyncFields{kTs, 3, "c", 4, "/a=b=c"}));
  // Twelve tokens: one field missing although the markers match.
  EXPECT_FALSE(G::parseOwnerSync(base + "windowId=3 conversationId=c originWebContentsId=4"));
  // The same key twice rejects the line, even with equal values; a bare key or a bare value is no field.
  EXPECT_FALSE(G::parseOwnerSync(base + "windowId=3 windowId=3 conversationId=c originWebContentsId=4 ownerRoutePath=/"));
  EXPECT_TRUE(G::parseOwnerSync(base + "windowId= =3 windowId=3 conversationId=c originWebContentsId=4 ownerRoutePath=/"));
  // A marker in another letter case is another line.
  EXPECT_FALSE(G::parseOwnerSync(kTs + " x [electron-message-handler] IAB_LIFECYCLE received browser sidebar Owner sync "
                                       "windowId=3 conversationId=c originWebContentsId=4 ownerRoutePath=/"));
}

TEST(CodexLogLines, ReboundRemovalRendererAndFocusLines) {
  const auto rebound = G::parseCapturedSessionRouteRebound(reboundLine(kTs, kThread, 3, 5));
  ASSERT_TRUE(rebound);
  EXPECT_EQ(*rebound, (CodexCapturedSessionRouteReboundFields{kTs, kThread, 5, 3, 3, 5}));
  EXPECT_FALSE(G::parseCapturedSessionRouteRebound(reboundLine(kTs, kThread, 5, 5)));
  auto notInfo = reboundLine(kTs, kThread, 3, 5);
  notInfo.replace(notInfo.find(" info "), 6, " warn ");
  EXPECT_FALSE(G::parseCapturedSessionRouteRebound(notInfo));
  // Owner-sync and removal lines take any token 1.
  auto removal = removalLine(kTs, 4);
  removal.replace(removal.find(" info "), 6, " warn ");
  EXPECT_EQ(G::parsePrimaryRendererState(removal), (CodexPrimaryRendererState{kTs, 4, false, true}));
  EXPECT_EQ(G::parsePrimaryRendererState(rendererLine(kTs, 4, false)), (CodexPrimaryRendererState{kTs, 4, false, false}));
  EXPECT_FALSE(G::parsePrimaryRendererFocusState(rendererLine(kTs, 4, true)));
  EXPECT_FALSE(G::parsePrimaryRendererFocusState(rendererLine(kTs, 4, false, true)));
  // A focus line is also a renderer state line: both records.
  const auto focus = rendererLine(kTs, 4, true, false);
  EXPECT_EQ(G::parsePrimaryRendererFocusState(focus), (CodexPrimaryRendererFocusState{kTs, 4, false}));
  EXPECT_EQ(G::parsePrimaryRendererState(focus), (CodexPrimaryRendererState{kTs, 4, true, false}));
  // Not the primary renderer, or a visibility that is not a Boolean word.
  auto secondary = rendererLine(kTs, 4, true);
  secondary.replace(secondary.find("=primary"), 8, "=secondary");
  EXPECT_FALSE(G::parsePrimaryRendererState(secondary));
  auto yes = rendererLine(kTs, 4, true);
  yes.replace(yes.find("Visible=true"), 12, "Visible=yes");
  EXPECT_FALSE(G::parsePrimaryRendererState(yes));
}

TEST(CodexLogLines, CompleteLinesHoldingAWord) {
  const std::array<std::string_view, 2> words = {"IAB", "focus=true"};
  struct Case {
    std::string bytes;
    bool dropsFirstLine;
    std::vector<std::pair<std::size_t, std::string>> lines;
  } cases[] = {
      {"", false, {}},
      {"IAB\n", false, {{0, "IAB"}}},
      {"IAB\n", true, {}},                                       // the only line may be cut
      {"xIAB\nno\nIAB focus=true\r\nIAB", false, {{0, "xIAB"}, {8, "IAB focus=true\r"}}},  // one line for two words; the unended one left out
      {"IAB\nfocus=true\nIAB\n", true, {{4, "focus=true"}, {15, "IAB"}}},
      {"no line feed IAB", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const auto& line : G::completeLinesHolding(c.bytes, c.dropsFirstLine, words))
      found.emplace_back(line.offset, std::string(line.text));
    EXPECT_EQ(found, c.lines) << ::testing::PrintToString(c.bytes) << " dropsFirstLine " << c.dropsFirstLine;
  }
}

// The byte range a line was found in.
CodexLogRecordOrder order(CodexDate modified, std::string path, std::int64_t offset) {
  return {{}, modified, std::move(path), offset, 0};
}

TEST(CodexLogRecords, MinimumTimestampAndTheNewestRecordPerWindow) {
  const auto minimum = "2026-03-04T05:06:07.000Z";
  CodexLogRecordMerger merger(minimum);
  const auto mod = at("2026-03-04T06:00:00.000Z");
  merger.offer(ownerSyncLine("2026-03-04T05:06:06.999Z", 1, kThread, "/index.html"), order(mod, "/a", 0), 0);
  merger.offer(ownerSyncLine(minimum, 2, kThread, "/index.html"), order(mod, "/a", 0), 1);
  // Equal timestamps: the later modified file wins, then the greater path, then the later line,
  // whatever order the lines come in.
  const auto ts = "2026-03-04T05:10:00.000Z";
  merger.offer(ownerSyncLine(ts, 5, "later-line", "/"), order(mod, "/b", 0), 9);
  merger.offer(ownerSyncLine(ts, 5, "earlier-line", "/"), order(mod, "/b", 0), 8);
  merger.offer(ownerSyncLine(ts, 5, "smaller-path", "/"), order(mod + std::chrono::hours(1), "/a", 0), 0);
  merger.offer(ownerSyncLine(ts, 6, "older-file", "/"), order(mod, "/z", 0), 0);
  merger.offer(ownerSyncLine(ts, 6, "newer-file", "/"), order(mod + std::chrono::seconds(1), "/a", 0), 0);
  const auto syncs = merger.ownerSyncs();
  EXPECT_FALSE(syncs.contains(1));
  ASSERT_TRUE(syncs.contains(2));
  EXPECT_EQ(syncs.at(5).conversationID, "smaller-path");
  EXPECT_EQ(syncs.at(6).conversationID, "newer-file");
}

TEST(CodexLogRecords, LivenessFromTheNewerOfOwnerSyncAndRendererState) {
  CodexLogRecordMerger merger(std::nullopt);
  const auto mod = at("2026-03-04T06:00:00.000Z");
  int line = 0;
  const auto offer = [&](const std::string& text) { merger.offer(text, order(mod, "/log", 0), line++); };
  offer(ownerSyncLine("2026-03-04T05:00:00.000Z", 1, kThread, "/index.html"));  // removed after its sync
  offer(removalLine("2026-03-04T05:00:01.000Z", 1));
  offer(removalLine("2026-03-04T05:00:00.000Z", 2));  // synced after its removal
  offer(ownerSyncLine("2026-03-04T05:00:01.000Z", 2, kThread, "/index.html"));
  offer(ownerSyncLine("2026-03-04T05:00:00.000Z", 3, kThread, "/index.html"));  // a sync alone
  offer(rendererLine("2026-03-04T05:00:00.000Z", 4, true));                     // a visible state alone
  offer(rendererLine("2026-03-04T05:00:00.000Z", 5, false));                    // a hidden state alone
  offer(rendererLine("2026-03-04T05:00:02.000Z", 6, true));                     // shown after its sync
  offer(ownerSyncLine("2026-03-04T05:00:00.000Z", 6, kThread, "/index.html"));
  EXPECT_EQ(merger.liveness(), (std::map<std::int64_t, bool>{{1, false}, {2, true}, {3, true}, {4, true}, {5, false},
                                                              {6, true}}));
  EXPECT_EQ(merger.liveWindowIDs(), (std::set<std::int64_t>{2, 3, 4, 6}));
  EXPECT_TRUE(merger.rendererVisibilities().at(1).isExplicitRemoval);
}

TEST(CodexLogRecords, RanksAreNewestFirstWithGapsForUnconvertibleTimestamps) {
  CodexLogRecordMerger merger(std::nullopt);
  const auto mod = at("2026-03-04T06:00:00.000Z");
  merger.offer(ownerSyncLine("2026-03-04T05:00:03.000Z", 1, "a", "/"), order(mod, "/log", 0), 0);
  merger.offer(ownerSyncLine("2026-03-04T05:00:02.999Z", 2, "b", "/"), order(mod, "/log", 0), 1);
  merger.offer(ownerSyncLine("2026-02-30T05:00:02.000Z", 3, "c", "/"), order(mod, "/log", 0), 2);
  merger.offer(ownerSyncLine("2026-01-01T00:00:00.000Z", 4, "d", "/"), order(mod, "/log", 0), 3);
  const auto syncs = merger.ownerSyncs();
  // "2026-03-04…" > "2026-02-30…" as text: the impossible date ranks second and is left out.
  EXPECT_EQ(syncs.at(1).recencyRank, 0);
  EXPECT_EQ(syncs.at(2).recencyRank, 1);
  EXPECT_FALSE(syncs.contains(3));
  EXPECT_EQ(syncs.at(4).recencyRank, 3);
  merger.offer(reboundLine("2026-03-04T05:00:01.000Z", "z", 1, 2), order(mod, "/log", 0), 4);
  merger.offer(reboundLine("2026-03-04T05:00:01.000Z", "y", 1, 2), order(mod, "/log", 0), 5);
  EXPECT_EQ(merger.rebounds().at("y").recencyRank, 0);
  EXPECT_EQ(merger.rebounds().at("z").recencyRank, 1);
}

}  // namespace
}  // namespace velmora::mac
