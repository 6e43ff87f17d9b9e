#include "jps_memory/heap_telemetry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::headless_jps::full_build_memory {
namespace {

TEST(HeapTelemetry, ParsesOnlyAPlausibleHeap) {
  using Fields = std::vector<std::string_view>;
  const auto parse = [](const Fields& fields) { return HeapTelemetry::parse(fields); };
  EXPECT_EQ(parse({"2147483648", "1000", "500", "3", "40", "9000", "12"}),
            (HeapTelemetry{2147483648, 1000, 500, 3, 40, 9000, 12}));
  EXPECT_TRUE(parse({"+100", "100", "0", "0", "0", "1", "1"}));  // no GC and no post-GC peak
  EXPECT_TRUE(parse({"137438953472", "1", "0", "0", "0", "1", "1"}));
  const Fields refused[] = {
      {"100", "100", "0", "0", "0", "1"},                          // six
      {"100", "100", "0", "0", "0", "1", "1", "1"},                // eight
      {"100", "-1", "0", "0", "0", "1", "1"},                      // negative
      {"100", "100", "0", "0", "0", "1", "0"},                     // no samples
      {"100", "100", "0", "0", "0", "0", "1"},                     // no lifetime
      {"100", "50", "51", "1", "0", "1", "1"},                     // post-GC above sampled
      {"100", "101", "0", "0", "0", "1", "1"},                     // sampled above max
      {"100", "0", "0", "0", "0", "1", "1"},                       // nothing sampled
      {"0", "0", "0", "0", "0", "1", "1"},                         // no heap
      {"137438953473", "1", "0", "0", "0", "1", "1"},              // above 128 GiB
      {"100", "100", "10", "0", "0", "1", "1"},                    // post-GC peak without GC
      {"100", "100", "0", "0", "", "1", "1"},                      // empty
      {"100", "100", "0", "0", "+", "1", "1"},                     // sign alone
      {"100", "100", "0", "0", "18446744073709551616", "1", "1"},  // overflow
  };
  for (const Fields& fields : refused) EXPECT_FALSE(parse(fields)) << fields.size() << " " << fields[1];
}

}  // namespace
}  // namespace velmora::headless_jps::full_build_memory
