/*
 * Checks the conversion between byte counts and Gradle heap sizes such as 2g or 512m in both
 * directions, with the limits of 64-bit arithmetic on each side. Formatting may round up but never
 * down, and parsing accepts a few spellings and quotes whatever it refuses.
 */
#include "server_memory_tuning/heap_size.hpp"

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"

namespace velmora::server_memory_tuning {
namespace {

using testing::outcome_text;

TEST(FormatGradleHeapSize, WholeGibibytesAsGElseMebibytesRoundedUp) {
  // One byte over 1 GiB needs 1025m, and 1.5 GiB becomes 1536m as it isn't a whole number of GiB.
  // The last value is 2^64 - 2^20, the largest multiple of 1 MiB in 64 bits; one byte more would
  // round up to 2^64 and is refused below.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1, "1m"},
      {1'073'741'824, "1g"},
      {1'073'741'825, "1025m"},
      {1'610'612'736, "1536m"},
      {18'446'744'073'708'503'040ULL, "17592186044415m"},
  };
  for (const auto& [bytes, text] : cases) {
    auto formatted = format_gradle_heap_size(bytes);
    ASSERT_TRUE(formatted) << bytes;
    EXPECT_EQ(*formatted, text);
    // Read back, a size is the size rounded up to whole MiB.
    EXPECT_EQ(parse_gradle_heap_size_bytes(*formatted).value(), (bytes + 1048575) / 1048576 * 1048576);
  }
  EXPECT_EQ(outcome_text(format_gradle_heap_size(0)), "JVM heap size must be greater than zero");
  EXPECT_EQ(outcome_text(format_gradle_heap_size(18'446'744'073'708'503'041ULL)), "JVM heap size is too large");
}

TEST(ParseGradleHeapSizeBytes, AcceptsUnitsAndOptionPrefixRefusesTheRest) {
  EXPECT_EQ(parse_gradle_heap_size_bytes(" -Xmx2G ").value(), 2'147'483'648ULL);
  EXPECT_EQ(parse_gradle_heap_size_bytes("+512m").value(), 536'870'912ULL);
  EXPECT_EQ(parse_gradle_heap_size_bytes("-Xms64k").value(), 65'536ULL);
  // 17179869183 is 2^34 - 1, the most GiB that fit 64 bits; the next value, in the refused list,
  // would be exactly 2^64 bytes.
  EXPECT_EQ(parse_gradle_heap_size_bytes("17179869183g").value(), 17'179'869'183ULL << 30);
  for (const char* refused : {"1024", "0g", "-2g", "2 g", "+g", "2gb", "17179869184g", "4q", "2\xC3\xA9", "g"}) {
    EXPECT_EQ(outcome_text(parse_gradle_heap_size_bytes(refused)),
              std::string("invalid JVM heap size `") + refused + "`; expected a positive integral k, m, or g value")
        << refused;
  }
  // The prefix is removed before the message is made, so the quoted size is empty.
  EXPECT_EQ(outcome_text(parse_gradle_heap_size_bytes("-Xmx")),
            "invalid JVM heap size ``; expected a positive integral k, m, or g value");
}

}  // namespace
}  // namespace velmora::server_memory_tuning
