/*
 * Pins how build output is sorted into a kind of memory failure and what follows from that kind. A
 * table feeds whole texts to the classifier, where an empty optional means that no memory failure
 * was recognised. The second test covers the display name, whether heap growth can help, and the
 * JSON spelling in both directions.
 */
#include "build_memory_tuning/failure_kind.hpp"

#include <gtest/gtest.h>

#include "json/fields.hpp"

namespace velmora::build_memory_tuning {
namespace {

using K = BuildMemoryFailureKind;

TEST(BuildMemoryFailureClassification, ClassesOfJvmOutput) {
  // Repeats of one kind still count as that kind, so a hundred heap-space lines give HeapSpace,
  // while two different kinds in one text give OtherOutOfMemory.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "Caused by: java.lang.OutOfMemoryError: Java heap space\n";
  // Spacing must match, but trailing letters are ignored: `Java heap spaces` counts,
  // `OutOfMemoryError:Java` does not. The GC overhead message is enough by itself, yet a bare
  // `OutOfMemoryError` beside it turns the result into OtherOutOfMemory.
  const struct {
    std::string text;
    std::optional<K> expected;
  } cases[] = {
      {"Caused by: OutOfMemoryError: Java heap space", K::HeapSpace},
      {hundred, K::HeapSpace},
      {"OutOfMemoryError: Java heap space\nOutOfMemoryError: Metaspace\n", K::OtherOutOfMemory},
      {"OutOfMemoryError: Java heap spaces", K::HeapSpace},
      {"OutOfMemoryError:Java heap space", K::OtherOutOfMemory},
      {"Exception: GC overhead limit exceeded", K::GcOverhead},
      {"OutOfMemoryError occurred; GC overhead limit exceeded", K::OtherOutOfMemory},
      {"Cannot reserve 16 bytes of direct buffer memory", K::DirectMemory},
      {"Cannot reserve", std::nullopt},
      {"OutOfMemoryError: Cannot reserve 16 bytes of direct buffer memory", K::OtherOutOfMemory},
      {"a\r\nOutOfMemoryError: Metaspace\r\n", K::Metaspace},
      {"OutOfMemoryError: Compressed class space", K::Metaspace},
      {"x OutOfMemoryError: Direct buffer memory", K::DirectMemory},
      {"OutOfMemoryError: unable to create native thread: possibly out of memory", K::NativeThread},
      {"OutOfMemoryError: Requested array size exceeds VM limit", K::ArrayLimit},
      {"Requested array size exceeds VM limit", K::ArrayLimit},
      {"OutOfMemoryError", K::OtherOutOfMemory},
      {"OutOfMemoryError: Java heap space; OutOfMemoryError: Metaspace", K::OtherOutOfMemory},
      {"", std::nullopt},
      {"BUILD FAILED\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_exact_build_memory_failure(c.text), c.expected) << c.text;
  }
}

TEST(BuildMemoryFailureKind, NamesAndResponsiveness) {
  EXPECT_EQ(display_name(K::Metaspace), "Metaspace");
  EXPECT_TRUE(is_responsive_to_heap_growth(K::HeapSpace));
  EXPECT_TRUE(is_responsive_to_heap_growth(K::GcOverhead));
  EXPECT_FALSE(is_responsive_to_heap_growth(K::OtherOutOfMemory));
  const auto codec = json::spellings<K>(kBuildMemoryFailureKindJsonNames);
  EXPECT_EQ(codec.write(K::DirectMemory), "direct_memory");
  EXPECT_EQ(*codec.read(*json::parse("\"gc_overhead\"")), K::GcOverhead);
  // Column 6 is the closing quote of `"heap"`.
  EXPECT_EQ(codec.read(*json::parse("\"heap\"")).error().text(),
            "json error: unknown variant `heap`, expected one of `heap_space`, `gc_overhead`, `metaspace`, "
            "`direct_memory`, `native_thread`, `array_limit`, `other_out_of_memory` at line 1 column 6");
}

}  // namespace
}  // namespace velmora::build_memory_tuning
