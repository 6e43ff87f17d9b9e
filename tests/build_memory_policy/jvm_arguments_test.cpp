/*
 * Checks how a JVM option string is split into arguments, how one -Xmx is taken from them, and how
 * single arguments are classified as loading options from elsewhere or as sizing memory in a way
 * the plan does not model. The label passed in, "L" here, opens the messages.
 */
#include "build_memory_policy/jvm_arguments.hpp"

#include <gtest/gtest.h>

namespace velmora::build_memory_policy {
namespace {

using Args = std::vector<std::string>;

TEST(SplitJvmArguments, WhitespaceAndQuotes) {
  // The ideographic space U+3000 and U+2008 separate arguments, while the non-breaking U+00A0 and
  // U+2007 do not. Quotes are removed and join with the text beside them, and an empty pair still
  // makes an empty argument. A backslash escapes nothing, so the quote after it opens as usual.
  const struct {
    std::string_view text;
    Args expected;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a\tb\u3000c\nd", {"a", "b", "c", "d"}},
      {"a\u00A0b", {"a\u00A0b"}},
      {"a\u2007b\u2008c", {"a\u2007b", "c"}},
      {"\"\"", {""}},
      {"x '' y", {"x", "", "y"}},
      {"-Dname=\"a b\"c", {"-Dname=a bc"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"a\\\"b c\"", {"a\\b c"}},
      {"  -Xmx2g   -Xms1g  ", {"-Xmx2g", "-Xms1g"}},
  };
  for (const auto& c : cases) {
    const auto args = split_jvm_arguments(c.text, "L");
    ASSERT_TRUE(args) << c.text << ": " << args.error().text();
    EXPECT_EQ(*args, c.expected) << c.text;
  }
  EXPECT_EQ(split_jvm_arguments("-Da=\"b", "L").error().text(), "L has an unterminated \" quote");
  EXPECT_EQ(split_jvm_arguments("x 'y", "L").error().text(), "L has an unterminated ' quote");
}

TEST(JvmMaxHeap, OneXmxOrNone) {
  EXPECT_EQ(*parse_jvm_max_heap_mebibytes("-Xms256m -Xmx2g", "L"), std::optional<std::uint64_t>{2048});
  EXPECT_EQ(*parse_jvm_max_heap_mebibytes("-Xms256m", "L"), std::nullopt);
  // One byte over 256 MiB rounds up to 257.
  EXPECT_EQ(*parse_jvm_max_heap_mebibytes("-Xmx268435457", "L"), std::optional<std::uint64_t>{257});
  EXPECT_EQ(parse_jvm_max_heap_mebibytes("-Xmx2g -Xmx2g", "L").error().text(), "L defines -Xmx more than once");
  // The first -Xmx reports its own failure before the repetition.
  EXPECT_EQ(parse_jvm_max_heap_mebibytes("-Xmx1m -Xmx2g", "L").error().text(), "-Xmx in L must be at least 256 MiB");
  // The whole string must split cleanly first, so a usable -Xmx does not rescue it.
  EXPECT_EQ(parse_jvm_max_heap_mebibytes("-Xmx2g 'x", "L").error().text(), "L has an unterminated ' quote");
  // -XX:MaxHeapSize is not an alternative form of -Xmx.
  EXPECT_EQ(*parse_jvm_max_heap_mebibytes("-XX:MaxHeapSize=2g", "L"), std::nullopt);
}

TEST(JvmArgumentKinds, IndirectionAndUnmodeledSizing) {
  // An @ counts only at the start, and -XX:Flags counts with or without a value.
  for (const std::string_view a : {"@args.txt", "-XX:VMOptionsFile=/x", "-XX:Flags=.hotspotrc", "-XX:Flags"}) {
    EXPECT_TRUE(is_jvm_option_indirection_argument(a)) << a;
  }
  for (const std::string_view a : {"", "-XX:+PrintFlagsFinal", "x@y"}) {
    EXPECT_FALSE(is_jvm_option_indirection_argument(a)) << a;
  }
  for (const std::string_view a : {"-XX:MaxRAMPercentage=50", "-XX:MaxHeapSize=2g", "-XX:MaxRAM", "-Xss512k",
                                   "-XX:ActiveProcessorCount=2", "-XX:ZMarkStackSpaceLimit=1g"}) {
    EXPECT_TRUE(is_unmodeled_jvm_memory_sizing_argument(a)) << a;
  }
  // Names must match in full and in case, and the on/off form -XX:-MaxRAM does not match. -Xmx and
  // -Xms are left out because the heap parsing handles them.
  for (const std::string_view a : {"-XX:+UseG1GC", "-XX:MaxHeapSizeX=1", "-Xmn256m", "-Xmx2g", "-Xms1g", "-XX:-MaxRAM",
                                   "-XX:maxheapsize=1g", "-Dx=-Xss1"}) {
    EXPECT_FALSE(is_unmodeled_jvm_memory_sizing_argument(a)) << a;
  }
}

}  // namespace
}  // namespace velmora::build_memory_policy
