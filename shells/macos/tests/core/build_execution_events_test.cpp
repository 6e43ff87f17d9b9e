// Build execution lines of app-owned Builds: the phases, the record's checks and the decoder.

#include <gtest/gtest.h>

#include "engine_client/build_execution_events.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using Phase = AppOwnedBuildExecutionPhase;
using Event = AppOwnedBuildExecutionEvent;

// Builds a complete stream line: prefix, JSON and the newline that tells the decoder the record is
// finished. Changes replace a field or add a new one.
std::string line(const testing::JSONFields& changes = {}) {
  return Event::streamPrefix +
         testing::jsonObject({{"schema_version", R"("velmora_build_execution.v1")"}, {"phase", R"("started")"}},
                             changes) +
         "\n";
}

// Uses a fresh decoder per call, so no partial line carries over. A dropped record simply yields
// no event, so it shows up as an empty result.
std::optional<Event> decodeOne(const std::string& text) {
  AppOwnedBuildExecutionStreamDecoder decoder;
  auto events = decoder.consume(text);
  if (events.size() != 1) return std::nullopt;
  return events[0];
}

TEST(BuildExecutionEvents, Phases) {
  // "started" is the one phase that leaves the Build open. Of the ending phases, just
  // "not_required" and "completed" let the launch go ahead.
  for (auto phase : {Phase::started, Phase::notRequired, Phase::completed, Phase::failed, Phase::cancellationFailed,
                     Phase::stopped}) {
    EXPECT_EQ(isTerminal(phase), phase != Phase::started) << rawValue(phase);
    EXPECT_EQ(completesPrelaunchSuccessfully(phase), phase == Phase::notRequired || phase == Phase::completed);
  }
  EXPECT_EQ(rawValue(Phase::cancellationFailed), "cancellation_failed");
}

TEST(BuildExecutionEvents, RecordChecks) {
  const auto lowMemory = decodeOne(line({{"phase", R"("not_required")"}, {"reason", R"("low_memory")"}}));
  ASSERT_TRUE(lowMemory);
  EXPECT_EQ(lowMemory->phase, Phase::notRequired);
  EXPECT_EQ(lowMemory->reason, AppOwnedBuildExecutionReason::lowMemory);
  // A null reason reads the same as a missing one.
  EXPECT_EQ(decodeOne(line({{"reason", "null"}})), decodeOne(line()));
  // 256 characters are still accepted; 257 in the list below drop the record.
  EXPECT_EQ(decodeOne(line({{"correlation_id", '"' + std::string(256, 'c') + '"'}}))->correlationID->size(), 256u);

  const testing::JSONFields dropped[] = {
      {{"phase", R"("completed")"}, {"reason", R"("low_memory")"}},
      {{"phase", R"("not_required")"}, {"reason", R"("busy")"}},
      {{"correlation_id", '"' + std::string(257, 'c') + '"'}},
      {{"schema_version", R"("velmora_build_execution.v2")"}},
      {{"phase", R"("finished")"}},
      {{"phase", ""}},
      {{"correlation_id", "5"}},
  };
  for (const auto& changes : dropped) EXPECT_FALSE(decodeOne(line(changes))) << line(changes);
}

TEST(BuildExecutionEvents, DecoderLines) {
  AppOwnedBuildExecutionStreamDecoder decoder;
  const std::string one = line();
  // The line arrives in three pieces, cut at 7 and 37. The first two produce nothing, and the
  // piece with the newline releases the event.
  EXPECT_TRUE(decoder.consume(one.substr(0, 7)).empty());
  EXPECT_TRUE(decoder.consume(one.substr(7, 30)).empty());
  EXPECT_EQ(decoder.consume(one.substr(37)).size(), 1u);
  // The middle line has another prefix and is skipped without disturbing its neighbours, so two
  // events remain.
  EXPECT_EQ(decoder.consume(line() + "VELMORA_LIFECYCLE_EVENT_JSON:{}\n" + line({{"phase", R"("completed")"}})).size(),
            2u);
  std::string crlf = line();
  // Inserted before the final newline, so the line ends in "\r\n".
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_EQ(decoder.consume(crlf).size(), 1u);
  // The prefix counts only at the start of a line.
  EXPECT_TRUE(decoder.consume("x" + line()).empty());

  const std::string base = line({{"pad", R"("")"}});
  // base already holds everything but the padding. Its size less 1 leaves out the newline, so the
  // fill brings prefix and JSON together to exactly the limit, and one more "x" exceeds it.
  const std::string fill(AppOwnedBuildExecutionStreamDecoder::maximumRecordUTF8Bytes - (base.size() - 1), 'x');
  EXPECT_EQ(decoder.consume(line({{"pad", '"' + fill + '"'}})).size(), 1u);
  EXPECT_TRUE(decoder.consume(line({{"pad", '"' + fill + "x\""}})).empty());
  // An oversized line must not spoil the line after it.
  EXPECT_EQ(decoder.consume(line()).size(), 1u);

  std::string last = line();
  last.pop_back();
  EXPECT_TRUE(decoder.consume(last).empty());
  // finish treats the remaining text as a last line, since a stream may end without a newline.
  EXPECT_EQ(decoder.finish().size(), 1u);
  std::string unfinished = line({{"pad", '"' + fill + "x\""}});
  unfinished.pop_back();
  EXPECT_TRUE(decoder.consume(unfinished).empty());
  // The size limit holds for that last line too.
  EXPECT_TRUE(decoder.finish().empty());
}

}  // namespace
}  // namespace velmora::mac
