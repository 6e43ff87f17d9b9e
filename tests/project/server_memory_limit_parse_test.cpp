/*
 * Tables for `parse_bytes`, which reads a heap limit from VM arguments and returns bytes, no value
 * when neither property is present, or one fixed message for each refused form.
 */
#include "project/server_memory_limit/parse.hpp"

#include <gtest/gtest.h>

namespace velmora::project::server_memory_limit {
namespace {

TEST(ServerMemoryLimitParse, AcceptedForms) {
  using Limit = std::optional<std::uint64_t>;
  // MiB values are multiplied by 1,048,576, so 1536 gives 1,610,612,736. Results stop at 2^63 - 1,
  // which makes 8,796,093,022,207 the largest MiB value. Property names must match in full:
  // `maxHeapBytesX` is ignored.
  const struct {
    std::string_view text;
    Limit expected;
  } cases[] = {
      {"", std::nullopt},
      {"-Xmx4g -Dvelmora.server.maxHeapBytesX=1", std::nullopt},
      {"-Xms1g -Dvelmora.server.maxHeapBytes=4294967296", 4294967296},
      {"-Dvelmora.server.maxHeapMiB=1536", 1610612736},
      {"\"-Dvelmora.server.maxHeapBytes=1000\"", 1000},
      {"-Dvelmora.server.maxHeapMiB=8796093022207", 8796093022207ULL * 1048576},
      {"-Dvelmora.server.maxHeapBytes=9223372036854775807", 9223372036854775807ULL},
      {"-Dvelmora.server.maxHeapBytes=007", 7},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bytes(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ServerMemoryLimitParse, RefusedForms) {
  // 17,592,186,044,416 MiB is 2^64 bytes, which would wrap to 0 in 64 bits and must be caught
  // before multiplying. A limit given twice is refused even when both values agree, and so is a
  // valid one followed by an unclosed quote.
  for (std::string_view text : {
           "-Dvelmora.server.maxHeapBytes=+5",
           "-Dvelmora.server.maxHeapBytes=5k",
           "-Dvelmora.server.maxHeapBytes=0",
           "-Dvelmora.server.maxHeapBytes=",
           "-Dvelmora.server.maxHeapBytes",
           "-Dvelmora.server.maxHeapMiB=0",
           "-Dvelmora.server.maxHeapMiB=8796093022208",
           "-Dvelmora.server.maxHeapMiB=17592186044416",
           "-Dvelmora.server.maxHeapBytes=9223372036854775808",
           "-Dvelmora.server.maxHeapBytes=18446744073709551616",
           "-Dvelmora.server.maxHeapBytes=1 -Dvelmora.server.maxHeapMiB=1",
           "-Dvelmora.server.maxHeapBytes=1 -Dvelmora.server.maxHeapBytes=1",
           "-Dvelmora.server.maxHeapBytes=1 -Da='x",
           "-Dvelmora.server.maxHeapBytes=${limit}",
       }) {
    const auto parsed = parse_bytes(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), kLimitGrammarMessage) << text;
  }
}

}  // namespace
}  // namespace velmora::project::server_memory_limit
