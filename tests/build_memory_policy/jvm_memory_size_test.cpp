/*
 * Checks the conversion of JVM sizes such as 2g into bytes and MiB, and of plain MiB numbers from
 * settings. translate_jvm_memory_size only converts, while parse_jvm_memory_size also holds -Xmx
 * to the allowed heap range. The option name passed in therefore decides whether the range
 * applies, besides appearing in the messages.
 */
#include "build_memory_policy/jvm_memory_size.hpp"

#include <gtest/gtest.h>

namespace velmora::build_memory_policy {
namespace {

TEST(JvmMemorySize, SizesAndUnits) {
  // MiB are rounded up, so 1 byte counts as 1 and 1048577 bytes as 2. 16777215T is the largest
  // whole t amount that fits: (2^24 - 1) * 2^40 is just below 2^64.
  const struct {
    std::string_view value;
    std::uint64_t bytes;
    std::uint64_t mebibytes;
  } cases[] = {
      {"1k", 1024, 1},
      {"1", 1, 1},
      {"512m", 512ULL << 20, 512},
      {"2G", 2ULL << 30, 2048},
      {"1t", 1ULL << 40, 1ULL << 20},
      {"1048577", 1048577, 2},
      {"16777215T", 16777215ULL << 40, 16777215ULL << 20},
  };
  for (const auto& c : cases) {
    const auto size = translate_jvm_memory_size(c.value, "L", "-Xms");
    ASSERT_TRUE(size) << c.value << ": " << size.error().text();
    EXPECT_EQ(size->bytes, c.bytes) << c.value;
    EXPECT_EQ(size->mebibytes, c.mebibytes) << c.value;
  }
}

TEST(JvmMemorySize, FailuresInCheckOrder) {
  // The order of checks shows in 0x, which is reported as zero before its unit is looked at, while
  // 5x gets as far as the unit. 18446744073709551616 is 2^64 and fails as a bare number; 16777216t
  // fails only when multiplied, as 2^24 * 2^40 = 2^64.
  const struct {
    std::string_view value;
    std::string_view message;
  } cases[] = {
      {"", "L has an empty -Xms value"},
      {"g", "L has an invalid -Xms size; expected positive integer bytes or a k/m/g/t suffix"},
      {"-1g", "L has an invalid -Xms size; expected positive integer bytes or a k/m/g/t suffix"},
      {"1.5g", "L has an invalid -Xms size; expected positive integer bytes or a k/m/g/t suffix"},
      {" 1g", "L has an invalid -Xms size; expected positive integer bytes or a k/m/g/t suffix"},
      {"18446744073709551616", "L has an -Xms magnitude that overflows unsigned 64-bit accounting"},
      {"0x", "L has a zero -Xms value"},
      {"0", "L has a zero -Xms value"},
      {"5x", "L has an invalid -Xms unit; expected k, m, g, or t"},
      {"16777216t", "L has an -Xms value that overflows byte accounting"},
  };
  for (const auto& c : cases) {
    const auto size = parse_jvm_memory_size(c.value, "L", "-Xms");
    ASSERT_FALSE(size) << c.value;
    EXPECT_EQ(size.error().text(), c.message) << c.value;
  }
}

TEST(JvmMemorySize, MaxHeapPolicyAppliesOnlyToXmx) {
  // Below the minimum the message names only the lower bound; above the maximum it names both. The
  // limits themselves are allowed, as 128g = 131072 MiB shows.
  EXPECT_EQ(parse_jvm_memory_size("255m", "L", "-Xmx").error().text(), "-Xmx in L must be at least 256 MiB");
  EXPECT_EQ(parse_jvm_memory_size("129g", "L", "-Xmx").error().text(), "-Xmx in L must be between 256 and 131072 MiB");
  EXPECT_EQ(parse_jvm_memory_size("128g", "L", "-Xmx")->mebibytes, 131072u);
  EXPECT_EQ(parse_jvm_memory_size("256m", "L", "-Xmx")->mebibytes, 256u);
  // 1m is far under the heap minimum, yet it passes as -Xms, and also as -Xmx when it is only
  // translated.
  EXPECT_EQ(parse_jvm_memory_size("1m", "L", "-Xms")->bytes, 1048576u);
  EXPECT_EQ(translate_jvm_memory_size("1m", "L", "-Xmx")->bytes, 1048576u);
  EXPECT_EQ(validate_heap_range(255, "X").error().text(), "X must be between 256 and 131072 MiB");
}

TEST(JvmMemorySize, XmxAcceptsTheHeapRangeRoundedUp) {
  const struct {
    std::string_view value;
    std::uint64_t mebibytes;
  } cases[] = {{"512m", 512}, {"1G", 1024}, {"268435456", 256}, {"268435457", 257}};
  for (const auto& c : cases) EXPECT_EQ(parse_jvm_memory_size(c.value, "L", "-Xmx")->mebibytes, c.mebibytes);
  EXPECT_EQ(parse_jvm_memory_size("131073m", "L", "-Xmx").error().text(),
            "-Xmx in L must be between 256 and 131072 MiB");
  // Both overflows are reported ahead of the range: the first number does not fit in 64 bits, and
  // the second is 2^34 * 2^40 = 2^74 bytes.
  EXPECT_EQ(parse_jvm_memory_size("99999999999999999999", "L", "-Xmx").error().text(),
            "L has an -Xmx magnitude that overflows unsigned 64-bit accounting");
  EXPECT_EQ(parse_jvm_memory_size("17179869184t", "L", "-Xmx").error().text(),
            "L has an -Xmx value that overflows byte accounting");
}

TEST(HeapMebibytes, PlainWholeNumbersInRange) {
  // Surrounding blanks, including U+3000, and one plus sign are accepted.
  for (const std::string_view ok : {"2048", " 2048 ", "+2048", "\t2048\u3000"}) {
    EXPECT_EQ(*parse_heap_mebibytes(ok, "H"), 2048u) << ok;
  }
  // A number too big for 64 bits is treated like one that is not a number.
  for (const std::string_view bad : {"2048m", "-1", "2.5", "", "+", "-", "18446744073709551616"}) {
    EXPECT_EQ(parse_heap_mebibytes(bad, "H").error().text(), "H must be a positive integral MiB value") << bad;
  }
  // Zero parses as a whole number, so the range refuses it rather than the syntax message.
  for (const std::string_view out : {"0", "255", "131073"}) {
    EXPECT_EQ(parse_heap_mebibytes(out, "H").error().text(), "H must be between 256 and 131072 MiB") << out;
  }
}

}  // namespace
}  // namespace velmora::build_memory_policy
