/*
 * Checks the heap limit helpers: formatting a byte count, converting mebibytes to bytes, and
 * editing the limit property inside VM argument text. The edit replaces an existing limit where it
 * stands, appends one if there is none, or removes it when no limit is given.
 */
#include <optional>
#include <string>

#include "project/server_memory_limit/server_memory_limit.hpp"

namespace sml = velmora::project::server_memory_limit;

namespace {

TEST(ServerMemoryLimitText, FormatsAndConverts) {
  EXPECT_EQ(sml::format_heap_size(4294967296).value(), "4g");
  // 1610612736 bytes is 1.5 GiB, so it falls back to 1536 whole mebibytes; 1000 fits no larger
  // unit and stays a plain number.
  EXPECT_EQ(sml::format_heap_size(1610612736).value(), "1536m");
  EXPECT_EQ(sml::format_heap_size(1000).value(), "1000");
  EXPECT_FALSE(sml::format_heap_size(0));
  EXPECT_EQ(sml::bytes(4096).value(), 4294967296);
  EXPECT_FALSE(sml::bytes(0));
  // 2^43 MiB is 2^63 bytes, one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(sml::bytes(std::uint64_t{1} << 43));
}

TEST(ServerMemoryLimitText, ReplacesInPlaceAppendsOrClears) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> limit;
    std::string expected;
  };
  // An old MiB property is rewritten under the Bytes name in the same position. Clearing keeps the
  // spaces on both sides, and a separator is added before an appended limit just when the text
  // does not already end in whitespace.
  const Case cases[] = {
      {"-Xms1g -Dvelmora.server.maxHeapMiB=2048 -Xmx4g", 3221225472,
       "-Xms1g -Dvelmora.server.maxHeapBytes=3221225472 -Xmx4g"},
      {"-Xms1g -Dvelmora.server.maxHeapMiB=2048 -Xmx4g", std::nullopt, "-Xms1g  -Xmx4g"},
      {"-Xms1g  \"-Dvelmora.server.maxHeapBytes=5\"\n-X", 7, "-Xms1g  -Dvelmora.server.maxHeapBytes=7\n-X"},
      {"-Xms1g", 2147483648, "-Xms1g -Dvelmora.server.maxHeapBytes=2147483648"},
      {"-Xms1g\n", 1, "-Xms1g\n-Dvelmora.server.maxHeapBytes=1"},
      {"", 2147483648, "-Dvelmora.server.maxHeapBytes=2147483648"},
      {"-Xms1g", std::nullopt, "-Xms1g"},
  };
  for (const auto& c : cases) {
    auto out = sml::replace(c.text, c.limit);
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, c.expected) << c.text;
  }
  // With two limits present there is no single one to replace, so the edit fails.
  EXPECT_FALSE(sml::replace("-Dvelmora.server.maxHeapBytes=1 -Dvelmora.server.maxHeapBytes=2", 5));
  EXPECT_FALSE(sml::replace("-Xms1g", 0));
}

}  // namespace
