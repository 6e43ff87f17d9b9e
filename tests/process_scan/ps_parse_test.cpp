/*
 * Feeds fixed ps text to the parsers and checks the numbers, rows, parents and start windows that
 * come out. The small parsers for elapsed time, percentages and fields come first, then the
 * whole-listing parsers for the same kinds of column. Malformed lines are dropped without failing
 * the listing, while oversized values are either clamped or refused.
 */
#include "process_scan/ps_parse.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace velmora::process_scan;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(PsParse, ElapsedForms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // The first case adds up as 86400 + 7200 + 180 + 4 = 93784. A day count that fits 64 bits but
  // overflows once turned into seconds is clamped to the maximum; one that does not fit at all is
  // refused.
  const Case cases[] = {
      {"1-02:03:04", 93784},
      {"05:06", 306},
      {" 01:00:00 ", 3600},
      {"2-00:00", 172800},
      {"42", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"a:01", std::nullopt},
      {"-01:02", std::nullopt},
      {"99999999999999999999-00:00", std::nullopt},
      {"18446744073709551615-00:00", u64_max},
      {"01:+02", 62},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_elapsed_seconds(c.text), c.seconds) << c.text;
}

TEST(PsParse, PercentTenths) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> tenths;
  };
  // Digits after the first decimal are cut, not rounded, so 99.99 gives 999. The value 4294967295
  // fits 32 bits and is clamped when multiplied by ten, while 4294967296 does not fit and is
  // refused.
  const Case cases[] = {{"12.7%", 127},
                        {"3", 30},
                        {".5", std::nullopt},
                        {"99.99", 999},
                        {"0.x", 0},
                        {"%", std::nullopt},
                        {"-1.0", std::nullopt},
                        {"429496729.5", 4294967295u},
                        {"4294967295", 4294967295u},
                        {"4294967296", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_percent_tenths(c.text), c.tenths) << c.text;
}

TEST(PsParse, FieldsSplitAtUnicodeWhiteSpace) {
  auto field = take_unix_ps_field("  abc\u00a0 rest  of");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "abc");
  // The white space run after the field is consumed, but blanks inside the rest are kept.
  EXPECT_EQ(field->second, "rest  of");
  EXPECT_FALSE(take_unix_ps_field("   "));
}

TEST(PsParse, ElapsedObservationSkipsMalformedLinesAndBoundsTheStart) {
  const std::string text =
      "  10     1 01:00 /usr/bin/java -jar app.jar \r\n"
      "  11     1 00:05\n"      // no command
      "  -3     1 00:05 bad\n"  // signed pid
      "  +12    10 42 nope\n"   // elapsed without a colon
      "4294967296 1 00:01 overflow\n"
      "  13    x 00:01 bad parent\n"
      "  14    +10 1-00:00:00 sh -c x\n"
      "garbage\n"
      "  10     1 00:01 again\n";
  auto obs = parse_unix_ps_observation_with_elapsed(text, 100'000'000, 100'000'500);
  ASSERT_EQ(obs.rows.size(), 3u);
  EXPECT_EQ(obs.rows[0].pid, 10u);
  EXPECT_EQ(obs.rows[0].executable, "/usr/bin/java");
  EXPECT_EQ(obs.rows[0].command, "/usr/bin/java -jar app.jar");
  EXPECT_EQ(obs.rows[0].start_time_ms, 100'000'500u - 60'000);
  EXPECT_EQ(obs.rows[1].pid, 14u);
  EXPECT_EQ(obs.parents.at(14), 10u);
  // Elapsed time is in whole seconds, so the process may be almost a second older than shown. The
  // window runs from before - (elapsed + 1 s) to after - elapsed, here 13,599,000 to 13,600,500.
  EXPECT_EQ(obs.start_windows.at(14), (StartWindow{100'000'000u - 86'401'000, 100'000'500u - 86'400'000}));
  EXPECT_EQ(obs.rows[2].pid, 10u);  // a repeated pid stays a second row
  // Windows are keyed by pid, so the later line with 1 s replaces the earlier one with 60 s.
  EXPECT_EQ(obs.start_windows.at(10), (StartWindow{100'000'000u - 2'000, 100'000'500u - 1'000}));
}

TEST(PsParse, StartClampsAtZeroAndWindowNeedsOrder) {
  auto obs = parse_unix_ps_observation_with_elapsed("5 1 10:00 old\n", 1'000, 2'000);
  ASSERT_EQ(obs.rows.size(), 1u);
  // Ten minutes is 600,000 ms, more than either clock value, so the subtraction stops at zero
  // instead of wrapping.
  EXPECT_EQ(obs.rows[0].start_time_ms, 0u);
  EXPECT_EQ(obs.start_windows.at(5), (StartWindow{0, 0}));
  // `after` before `before` by more than a second: no window can be trusted.
  auto skewed = parse_unix_ps_observation_with_elapsed("6 1 00:00 x\n", 10'000, 5'000);
  // The lower bound would be 10,000 - 1,000 = 9,000, above the upper bound of 5,000. Only the
  // window is dropped; the parent is still recorded.
  EXPECT_FALSE(skewed.start_windows.contains(6));
  EXPECT_EQ(skewed.parents.at(6), 1u);
}

TEST(PsParse, ResourceColumns) {
  auto result = parse_unix_ps_observation_with_elapsed_and_resource_usage(
      "7 1 00:10 12.7 0.5 1024 /bin/app -x\n"
      "8 1 00:10 n/a 1.0 junk /bin/other\n"
      "9 1 00:10 1.0 1.0 18014398509481984 /bin/huge\n"
      "10 1 00:10 1.0 1.0\n",
      50'000, 50'000);
  ASSERT_EQ(result.observation.rows.size(), 3u);
  EXPECT_EQ(result.observation.rows[0].command, "/bin/app -x");
  // Memory is given in KiB: 1024 * 1024 = 1,048,576 bytes.
  EXPECT_EQ(result.usage.at(7), (ProcessResourceUsage{1'048'576u, 127u, 5u}));
  // An unreadable column empties only its own value; the row and the other columns stay.
  EXPECT_EQ(result.usage.at(8), (ProcessResourceUsage{std::nullopt, std::nullopt, 10u}));
  // 18014398509481984 * 1024 is 2^64, one past the largest value, so it is clamped.
  EXPECT_EQ(result.usage.at(9).memory_bytes, u64_max);
  EXPECT_FALSE(result.usage.contains(10));
}

TEST(PsParse, WithoutStartTime) {
  auto obs = parse_unix_ps_observation_without_start_time("3 1 /sbin/init splash\n4 1\n5 3   [kworker/0:1]  \n");
  ASSERT_EQ(obs.rows.size(), 2u);
  EXPECT_EQ(obs.rows[0].executable, "/sbin/init");
  EXPECT_FALSE(obs.rows[0].start_time_ms);
  EXPECT_EQ(obs.rows[1].command, "[kworker/0:1]");
  EXPECT_EQ(obs.parents.at(5), 3u);
  EXPECT_TRUE(obs.start_windows.empty());
}

}  // namespace
